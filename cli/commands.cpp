#include "commands.hpp"

#include <sched.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <span>
#include <unordered_set>

#include "index/index_options.hpp"
#include "index/index_reader.hpp"
#include "index/integrity_check.hpp"
#include "index/vector_index.hpp"
#include "input_files.hpp"
#include "progress.hpp"
#include "storage/storage.hpp"

namespace vantrel::cli {
namespace {

using storage::FileHeader;
using storage::Storage;

int report(const Error& error) {
  std::fprintf(stderr, "error: %s\n", error.text().c_str());
  return 1;
}

// The shortest text that reads back as the same float.
std::string float_text(float value) {
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string size_text(std::uint64_t bytes) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buffer;
}

// The settings of an index from its file's newest header.
Result<FileHeader> header_of(const std::string& path) {
  auto newest = Storage::read_newest_header(path);
  if (!newest) return fail(std::move(newest.error()));
  return std::move(newest->header);
}

IndexOptions options_of(const FileHeader& header) {
  IndexOptions options;
  options.metric = header.metric;
  options.precision = header.precision;
  options.max_connections = header.max_connections;
  return options;
}

// Opens an index that exists as its writer (never creating one).
Result<VectorIndex> open_existing_writer(const std::string& path) {
  auto header = header_of(path);
  if (!header) return fail(std::move(header.error()));
  return VectorIndex::open(path, header->dimensions, options_of(*header));
}

// Keeps this process on its first `threads` processors; the index links a
// batch on as many threads as the process may use.
void limit_processors(unsigned threads) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  if (taken > 0) (void)::sched_setaffinity(0, sizeof kept, &kept);
}

Result<std::unordered_set<std::uint64_t>> id_set(const std::string& path) {
  auto ids = read_ids(path);
  if (!ids) return fail(std::move(ids.error()));
  return std::unordered_set<std::uint64_t>(ids->begin(), ids->end());
}

}  // namespace

int build(const BuildArguments& arguments) {
  auto vectors = read_vectors(arguments.input);
  if (!vectors) return report(vectors.error());
  std::vector<std::uint64_t> ids;
  if (arguments.ids) {
    auto read = read_ids(*arguments.ids);
    if (!read) return report(read.error());
    ids = std::move(*read);
    if (ids.size() != vectors->count) {
      return report(raised(ErrorKind::InvalidArgument,
                           *arguments.ids + " gives " + std::to_string(ids.size()) + " ids for the " +
                               std::to_string(vectors->count) + " vectors of " + arguments.input +
                               "\nhelp: give one id per vector, in the same order"));
    }
  }

  // An existing index keeps its settings; options given say what it must be.
  IndexOptions options;
  std::error_code code;
  if (std::filesystem::exists(arguments.index, code) && std::filesystem::file_size(arguments.index, code) > 0) {
    auto header = header_of(arguments.index);
    if (!header) return report(header.error());
    options = options_of(*header);
  }
  if (arguments.metric) options.metric = *arguments.metric == "cosine" ? kMetricCosine : kMetricEuclidean;
  if (arguments.precision) options.precision = *arguments.precision == "half" ? kPrecisionHalf : kPrecisionFull;
  if (arguments.max_connections) options.max_connections = *arguments.max_connections;
  options.ef_construction = arguments.ef_construction;
  if (arguments.threads) limit_processors(*arguments.threads);

  auto index = VectorIndex::open(arguments.index, static_cast<std::uint32_t>(vectors->dimensions), options);
  if (!index) return report(index.error());

  const auto start = std::chrono::steady_clock::now();
  const std::size_t batch = std::clamp<std::size_t>(1'000'000 / vectors->dimensions, 256, 16384);
  Progress progress(vectors->count);
  for (std::size_t first = 0; first < vectors->count; first += batch) {
    const std::size_t count = std::min(batch, vectors->count - first);
    const auto floats = std::span<const float>(vectors->floats).subspan(first * vectors->dimensions,
                                                                        count * vectors->dimensions);
    Status added;
    if (ids.empty()) {
      if (auto given = index->add_batch(floats); !given) added = fail(std::move(given.error()));
    } else {
      added = index->add_batch_with_ids(std::span(ids).subspan(first, count), floats);
    }
    if (!added) {
      progress.finish();
      std::fprintf(stderr, "error: after %zu of %zu vectors (none of them flushed): %s\n", first, vectors->count,
                   added.error().text().c_str());
      return 1;
    }
    progress.update(first + count);
  }
  if (auto flushed = index->flush(); !flushed) {
    progress.finish();
    return report(flushed.error());
  }
  progress.finish();
  const double seconds = seconds_since(start);
  std::printf("Added %zu vectors of %zu dimensions to %s in %.1f s (%.0f vectors/s); it holds %llu (%s, %s precision, "
              "max_connections %u)\n",
              vectors->count, vectors->dimensions, arguments.index.c_str(), seconds,
              static_cast<double>(vectors->count) / std::max(seconds, 1e-9),
              static_cast<unsigned long long>(index->len()), metric_name(options.metric).c_str(),
              precision_name(options.precision).c_str(), unsigned{options.max_connections});
  index->release();
  return 0;
}

int search(const SearchArguments& arguments) {
  auto header = header_of(arguments.index);
  if (!header) return report(header.error());
  IndexOptions options = options_of(*header);
  if (arguments.ef) options.ef_search = *arguments.ef;
  auto reader = IndexReader::open(arguments.index, header->dimensions, options);
  if (!reader) return report(reader.error());
  auto queries = read_vectors(arguments.query);
  if (!queries) return report(queries.error());
  std::optional<std::unordered_set<std::uint64_t>> allowed, excluded;
  if (arguments.allowed) {
    auto set = id_set(*arguments.allowed);
    if (!set) return report(set.error());
    allowed = std::move(*set);
  }
  if (arguments.excluded) {
    auto set = id_set(*arguments.excluded);
    if (!set) return report(set.error());
    excluded = std::move(*set);
  }
  const auto admits = [&](std::uint64_t id) {
    return (!allowed || allowed->contains(id)) && (!excluded || !excluded->contains(id));
  };
  std::optional<IdFilter> filter;
  if (allowed || excluded) filter.emplace(admits);

  const bool json = arguments.format == "json";
  if (!json) std::fputs("query\trank\tid\tdistance\n", stdout);
  for (std::size_t q = 0; q < queries->count; ++q) {
    const auto query = std::span<const float>(queries->floats).subspan(q * queries->dimensions, queries->dimensions);
    auto results = reader->search(query, arguments.k, filter);
    if (!results) {
      std::fflush(stdout);
      std::fprintf(stderr, "error: query %zu: %s\n", q, results.error().text().c_str());
      return 1;
    }
    if (json) {
      nlohmann::ordered_json line;
      line["query"] = q;
      line["ids"] = nlohmann::ordered_json::array();
      line["distances"] = nlohmann::ordered_json::array();
      for (const SearchResult& result : *results) {
        line["ids"].push_back(result.id);
        // The float's shortest text read as a double, so it prints as that text.
        line["distances"].push_back(std::stod(float_text(result.distance)));
      }
      std::fputs((line.dump() + "\n").c_str(), stdout);
    } else {
      for (std::size_t rank = 0; rank < results->size(); ++rank) {
        std::printf("%zu\t%zu\t%llu\t%s\n", q, rank + 1, static_cast<unsigned long long>((*results)[rank].id),
                    float_text((*results)[rank].distance).c_str());
      }
    }
  }
  reader->release();
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int info(const std::string& index, bool json) {
  auto newest = Storage::read_newest_header(index);
  if (!newest) return report(newest.error());
  const FileHeader& h = newest->header;
  std::error_code code;
  const std::uint64_t file_size = std::filesystem::file_size(index, code);
  const std::string undo = Storage::sibling(index, "undo");
  const bool undo_pending = std::filesystem::exists(undo, code) && std::filesystem::file_size(undo, code) > 0;
  nlohmann::ordered_json fields;
  fields["path"] = index;
  fields["dimensions"] = h.dimensions;
  fields["metric"] = metric_name(h.metric);
  fields["precision"] = precision_name(h.precision);
  fields["max_connections"] = h.max_connections;
  fields["len"] = h.slot_count - std::min(h.deleted_count, h.slot_count);
  fields["deleted"] = h.deleted_count;
  fields["slots"] = h.slot_count;
  fields["file_size"] = file_size;
  fields["sequence"] = h.sequence;
  fields["segments"] = h.segment_count;
  fields["heap_chunks"] = h.heap_chunk_count;
  fields["segment_table_pages"] = h.segment_table_pages.size();
  fields["heap_table_pages"] = h.heap_table_pages.size();
  fields["custom_ids"] = (h.flags & storage::kFlagIdTable) != 0;
  fields["undo_pending"] = undo_pending;
  if (json) {
    std::puts(fields.dump().c_str());
  } else {
    for (const auto& [key, value] : fields.items()) {
      std::printf("%-20s %s\n", (key + ":").c_str(),
                  value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    }
  }
  return 0;
}

int check(const std::string& index) {
  auto checked = check_index(index);
  if (!checked) return report(checked.error());
  const IntegrityReport& result = *checked;
  if (!result.sound()) {
    for (const std::string& problem : result.problems) std::printf("problem: %s\n", problem.c_str());
    if (result.unlisted > 0) std::printf("... and %llu more problems\n", static_cast<unsigned long long>(result.unlisted));
    const std::uint64_t total = result.problems.size() + result.unlisted;
    std::fprintf(stderr, "%s is damaged: %llu problem%s\nhelp: restore the index from a backup, or rebuild it from "
                 "its vectors\n",
                 index.c_str(), static_cast<unsigned long long>(total), total == 1 ? "" : "s");
    return 1;
  }
  std::printf("%s is sound: %llu vectors, %llu deleted (header sequence %llu)\n", index.c_str(),
              static_cast<unsigned long long>(result.slots - result.deleted),
              static_cast<unsigned long long>(result.deleted), static_cast<unsigned long long>(result.sequence));
  if (result.unreachable > 0) {
    std::printf("note: %llu live vectors can't be reached on the graph's bottom layer from its entry point, so "
                "searches won't find them; compacting the index rebuilds the graph\n",
                static_cast<unsigned long long>(result.unreachable));
  }
  return 0;
}

int delete_ids(const std::string& index, const std::vector<std::uint64_t>& ids) {
  auto writer = open_existing_writer(index);
  if (!writer) return report(writer.error());
  std::vector<std::uint64_t> absent;
  for (const std::uint64_t id : ids) {
    auto deleted = writer->delete_id(id);
    if (!deleted) return report(deleted.error());
    if (!*deleted) absent.push_back(id);
  }
  if (auto flushed = writer->flush(); !flushed) return report(flushed.error());
  std::printf("Deleted %zu of %zu ids from %s; it holds %llu vectors\n", ids.size() - absent.size(), ids.size(),
              index.c_str(), static_cast<unsigned long long>(writer->len()));
  if (!absent.empty()) {
    std::string list;
    for (const std::uint64_t id : absent) list += " " + std::to_string(id);
    std::printf("not present:%s\n", list.c_str());
  }
  writer->release();
  return 0;
}

int compact(const std::string& index) {
  auto writer = open_existing_writer(index);
  if (!writer) return report(writer.error());
  std::error_code code;
  const std::uint64_t before = std::filesystem::file_size(index, code);
  const std::uint64_t dropped = writer->deleted_count();
  const auto start = std::chrono::steady_clock::now();
  if (auto compacted = writer->compact(); !compacted) return report(compacted.error());
  const std::uint64_t after = std::filesystem::file_size(index, code);
  std::printf("Compacted %s in %.1f s: %llu vectors, %llu deleted ones dropped; %s before, %s now\n", index.c_str(),
              seconds_since(start), static_cast<unsigned long long>(writer->len()),
              static_cast<unsigned long long>(dropped), size_text(before).c_str(), size_text(after).c_str());
  writer->release();
  return 0;
}

}  // namespace vantrel::cli
