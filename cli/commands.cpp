#include "commands.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <unordered_set>

#include "index/index_options.hpp"
#include "index/index_reader.hpp"
#include "index/integrity_check.hpp"
#include "index/vector_index.hpp"
#include "input_files.hpp"
#include "legacy/legacy_index.hpp"
#include "progress.hpp"
#include "stop_requests.hpp"
#include "format/file_header.hpp"
#include "storage/storage.hpp"

namespace vantrel::cli {

using format::FileHeader;
namespace {

using format::FileHeader;
using storage::Storage;

// The library's advice to programs that call it ("open it with 784
// dimensions", "create it by opening it as a writer first"), put in the
// command's terms. Each pattern matches a whole message of the library's.
struct Rewording {
  std::regex pattern;
  const char* replacement;
};

const std::vector<Rewording>& rewordings() {
  static const std::vector<Rewording> table = [] {
    const auto flags = std::regex::ECMAScript | std::regex::optimize;
    std::vector<Rewording> rows;
    rows.push_back({std::regex("There is no index at (.*)\nhelp: a reader opens an index that exists; create it by "
                               "opening it as a writer first, or check the path",
                               flags),
                    "There is no index at $1\nhelp: check the path, or create the index: vantrel build $1 --input "
                    "FILE"});
    rows.push_back(
        {std::regex("The index at (.*) holds vectors of (\\d+) dimensions, not (\\d+)\nhelp: open it "
                    "with \\d+ dimensions, or create a new index at another path",
                    flags),
         "The index at $1 holds vectors of $2 dimensions, not $3\nhelp: give vectors of $2 dimensions to add "
         "to it, or build a new index at another path for vectors of $3"});
    rows.push_back({std::regex("The index at (.*) was created with (\\w+) distance, so it has to be opened with \\w+ "
                               "distance too, not (\\w+)\nhelp: [\\s\\S]*",
                               flags),
                    "The index at $1 was created with $2 distance, not $3\nhelp: leave out --metric to add to it "
                    "(an index keeps the settings it was created with), or build a new index at another path for $3 "
                    "distance"});
    rows.push_back({std::regex("The index at (.*) keeps its vectors in (\\w+) precision, so it has to be opened with "
                               "\\w+ precision too, not (\\w+)\nhelp: [\\s\\S]*",
                               flags),
                    "The index at $1 keeps its vectors in $2 precision, not $3\nhelp: leave out --precision to add to "
                    "it (an index keeps the settings it was created with), or build a new index at another path for "
                    "$3 precision"});
    rows.push_back({std::regex("This index was created with max_connections (\\d+), so it has to be opened with "
                               "\\d+ too, not (\\d+)\nhelp: [\\s\\S]*",
                               flags),
                    "This index was created with --max-connections $1, not $2\nhelp: leave out --max-connections to "
                    "add to it (an index keeps the settings it was created with), or build a new index at another "
                    "path with $2"});
    rows.push_back({std::regex("(.*) is already open as a writer, in this process or another, and an index has one "
                               "writer at a time\nhelp: [\\s\\S]*",
                               flags),
                    "$1 is being changed by another program (an index has one writer at a time)\nhelp: try again once "
                    "it is done, or pass --lock-wait SECONDS to wait for it; vantrel search, info and check read the "
                    "index meanwhile"});
    rows.push_back({std::regex("([\\s\\S]*), so this one can't write it\nhelp: open it as a reader [\\s\\S]*", flags),
                    "$1, so this one can't write it\nhelp: vantrel search, info and check read it; to change it, use "
                    "the newer release"});
    return rows;
  }();
  return table;
}

Error for_user(Error error) {
  const std::string text = error.text();
  for (const Rewording& row : rewordings()) {
    if (std::regex_match(text, row.pattern)) {
      return raised(error.kind(), std::regex_replace(text, row.pattern, row.replacement));
    }
  }
  return error;
}

int report(Error error) {
  std::fprintf(stderr, "error: %s\n", for_user(std::move(error)).text().c_str());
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
  if (bytes < 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < std::uint64_t{1} << 30) {
    std::snprintf(buffer, sizeof buffer, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  }
  return buffer;
}

// The disk space a file takes: its allocated blocks, which for an index,
// whose regions are reserved ahead and filled as it grows, are fewer than
// its length says.
std::uint64_t disk_use(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Up to `count` bytes of a file from `offset`; fewer where it ends.
std::vector<std::byte> bytes_at(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::vector<std::byte> bytes(count);
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(file ? count : static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return bytes;
}

bool starts_with(const std::vector<std::byte>& bytes, std::span<const std::byte> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// What a file that is no index seems to be, from its first bytes.
std::string nature_of(const std::vector<std::byte>& start, std::uint64_t length) {
  if (length == 0) return "it is empty";
  const auto text = [&](std::string_view word) { return std::as_bytes(std::span(word.data(), word.size())); };
  if (starts_with(start, text("\x93NUMPY"))) return "it is a NumPy array (.npy)";
  if (starts_with(start, text("\x1f\x8b"))) return "it is gzip-compressed data";
  const bool readable = std::all_of(start.begin(), start.end(), [](std::byte b) {
    const auto c = static_cast<unsigned char>(b);
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
  });
  if (readable) {
    std::string line;
    for (const std::byte b : start) {
      const auto c = static_cast<char>(b);
      if (c == '\n' || c == '\r' || line.size() == 24) break;
      line += c;
    }
    return "it is text, beginning \"" + line + "\"";
  }
  return "it doesn't begin with a Vantrel header";
}

// What is wrong with the file at `path` as a whole, judged from its length
// and header copies alone: no index (and what it seems to be), an index in
// the older format, or an index cut short or with no whole header. Nothing
// when the file exists and its shape is sound (or it can't be read).
std::optional<Error> judge_file(const std::string& path) {
  std::error_code code;
  const std::uint64_t length = std::filesystem::file_size(path, code);
  if (code) return std::nullopt;
  const std::vector<std::byte> start = bytes_at(path, 0, 64);
  const std::vector<std::byte> second = bytes_at(path, format::kHeaderCopySize, format::kHeaderMagic.size());
  const std::string restore = "\nhelp: restore the index from a backup, or rebuild it from its vectors";
  if (legacy::is_legacy(start)) {
    return raised(ErrorKind::NotAnIndex, path + " is an index in Vantrel's older file format, which this command "
                                                "doesn't open\nhelp: open it once as a writer through the library "
                                                "(C, C++ or Python), which converts it");
  }
  if (!starts_with(start, format::kHeaderMagic) && !starts_with(second, format::kHeaderMagic)) {
    return raised(ErrorKind::NotAnIndex, path + " is not a Vantrel index: " + nature_of(start, length) +
                                             "\nhelp: check the path; vantrel build creates an index where no file "
                                             "exists yet or the file is empty");
  }
  const std::string damaged = path + " is a damaged Vantrel index: ";
  if (length < format::kRegionsStart) {
    return raised(ErrorKind::Corrupt, damaged + "it ends at byte " + std::to_string(length) +
                                          ", inside its header block (the first " +
                                          std::to_string(format::kRegionsStart) + " bytes)" + restore);
  }
  auto newest = Storage::read_newest_header(path);
  if (!newest) {
    return raised(ErrorKind::Corrupt,
                  damaged + "neither copy of its header (at byte 0 and at byte " +
                      std::to_string(format::kHeaderCopySize) + ") is whole: both fail their checksums" + restore);
  }
  if (length < newest->header.allocation_end) {
    return raised(ErrorKind::Corrupt, damaged + "it is cut short: it ends at byte " + std::to_string(length) +
                                          ", but its header places regions up to byte " +
                                          std::to_string(newest->header.allocation_end) + restore);
  }
  return std::nullopt;
}

// What the file at `path` is, when opening it as an index failed with
// `error`: no index (and what it seems to be), or an index damaged in a
// part this names. Other failures are passed on in the command's terms.
Error what_is_wrong(const std::string& path, Error error) {
  if (error.kind() != ErrorKind::NotAnIndex && error.kind() != ErrorKind::Corrupt) return for_user(std::move(error));
  std::error_code code;
  (void)std::filesystem::file_size(path, code);
  if (code) return for_user(std::move(error));
  if (auto verdict = judge_file(path)) return std::move(*verdict);
  const std::string damaged = path + " is a damaged Vantrel index: ";
  std::string what = error.text();
  if (const auto end = what.find('\n'); end != std::string::npos) what.resize(end);
  if (what.size() > 1 && std::islower(static_cast<unsigned char>(what[1]))) {
    what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
  }
  return raised(ErrorKind::Corrupt, damaged + what + "\nhelp: vantrel check " + path +
                                        " lists what is damaged; restore the index from a backup, or rebuild it from "
                                        "its vectors");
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

// The seconds of --lock-wait as the library's wait (parts of a millisecond
// count as a whole one).
std::chrono::milliseconds lock_wait_of(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

// Opens an index that exists as its writer (never creating one), waiting up
// to `lock_wait` seconds for another writer's lock.
Result<VectorIndex> open_existing_writer(const std::string& path, double lock_wait) {
  auto header = header_of(path);
  if (!header) return fail(what_is_wrong(path, std::move(header.error())));
  IndexOptions options = options_of(*header);
  options.lock_wait = lock_wait_of(lock_wait);
  auto writer = VectorIndex::open(path, header->dimensions, options);
  if (!writer) return fail(what_is_wrong(path, std::move(writer.error())));
  return writer;
}

// A reader of the index at `path`, with the settings its file holds.
Result<IndexReader> open_reader(const std::string& path, FileHeader& header) {
  auto newest = header_of(path);
  if (!newest) return fail(what_is_wrong(path, std::move(newest.error())));
  header = std::move(*newest);
  auto reader = IndexReader::open(path, header.dimensions, options_of(header));
  if (!reader) return fail(what_is_wrong(path, std::move(reader.error())));
  return reader;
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
  // An index already there is added to only when asked: building twice from
  // the same file would otherwise hold every vector twice. An empty file is
  // no index: it takes a new one, as a path without a file does.
  std::error_code code;
  const bool empty_file = std::filesystem::is_regular_file(arguments.index, code) &&
                          std::filesystem::file_size(arguments.index, code) == 0 && !code;
  const bool existing = std::filesystem::is_regular_file(arguments.index, code) && !empty_file;
  if (existing && !arguments.append && !arguments.upsert) {
    return report(raised(ErrorKind::InvalidArgument,
                         arguments.index + " already exists\nhelp: pass --append to add the vectors of " +
                             arguments.input + " to the index there, or give a path where no file exists yet"));
  }
  // An existing index keeps its settings; options given say what it must be.
  IndexOptions options;
  if (existing) {
    auto header = header_of(arguments.index);
    if (!header) return report(what_is_wrong(arguments.index, std::move(header.error())));
    options = options_of(*header);
  }

  // Ctrl-C (or a SIGTERM) stops the build between runs of linking; a build
  // that made the index then removes it, and --append leaves the index at
  // its last flush.
  const StopRequests stop_requests;
  const auto interrupted = [&] {
    std::fprintf(stderr, "%s\n", stop_requests.message("nothing was added").c_str());
    return stop_requests.exit_status();
  };
  auto vectors = read_vectors(arguments.input);
  if (!vectors) return stop_requests.asked() ? interrupted() : report(std::move(vectors.error()));
  std::vector<std::uint64_t> ids;
  if (arguments.ids) {
    auto read = read_ids(*arguments.ids);
    if (!read) return stop_requests.asked() ? interrupted() : report(std::move(read.error()));
    ids = std::move(*read);
    if (ids.size() != vectors->count) {
      return report(raised(ErrorKind::InvalidArgument,
                           *arguments.ids + " gives " + std::to_string(ids.size()) + " ids for the " +
                               std::to_string(vectors->count) + " vectors of " + arguments.input +
                               "\nhelp: give one id per vector, in the same order"));
    }
  }
  if (stop_requests.asked()) return interrupted();

  if (arguments.metric) {
    for (const std::uint8_t metric : {kMetricEuclidean, kMetricCosine, kMetricInner}) {
      if (*arguments.metric == metric_name(metric)) options.metric = metric;
    }
  }
  if (arguments.precision) {
    for (const std::uint8_t precision : {kPrecisionFull, kPrecisionHalf, kPrecisionQuantized}) {
      if (*arguments.precision == precision_name(precision)) options.precision = precision;
    }
  }
  if (arguments.max_connections) options.max_connections = *arguments.max_connections;
  options.ef_construction = arguments.ef_construction;
  options.lock_wait = lock_wait_of(arguments.lock_wait);
  if (arguments.threads) limit_processors(*arguments.threads);

  auto index = VectorIndex::open(arguments.index, static_cast<std::uint32_t>(vectors->dimensions), options);
  if (!index) return report(what_is_wrong(arguments.index, std::move(index.error())));
  // What a build that made the index leaves when it does not finish: no
  // file where there was none, an empty file where there was one. Undone
  // while the index still holds the file's lock.
  const auto undo_creation = [&] {
    if (existing) return;
    std::error_code ignored;
    std::filesystem::remove(Storage::sibling(arguments.index, "undo"), ignored);
    if (empty_file) {
      std::filesystem::resize_file(arguments.index, 0, ignored);
    } else {
      std::filesystem::remove(arguments.index, ignored);
    }
  };
  const auto failed = [&](const std::string& what) {
    undo_creation();
    index->release();
    if (stop_requests.asked()) {
      std::fprintf(stderr, "%s\n", stop_requests.message(existing ? "the index is as it was at its last flush"
                                                                    : "the index it began is removed").c_str());
      return stop_requests.exit_status();
    }
    std::fprintf(stderr, "error: %s\n", what.c_str());
    return 1;
  };

  const auto start = std::chrono::steady_clock::now();
  const std::span<const float> floats(vectors->floats);
  Progress progress(vectors->count);
  progress.update(0);
  const BatchProgress told = [&](std::uint64_t linked) {
    progress.update(linked);
    return !stop_requests.asked();
  };
  Status added;
  std::uint64_t replaced = 0;
  if (arguments.upsert) {
    // Counted before the batch, which checks every id again before it stores anything.
    for (const std::uint64_t id : ids) {
      auto present = index->contains(id);
      if (!present) return failed(for_user(std::move(present.error())).text());
      replaced += *present ? 1 : 0;
    }
    added = index->upsert_batch(ids, floats, 0, told);
  } else if (ids.empty()) {
    if (auto given = index->add_batch(floats, 0, told); !given) added = fail(std::move(given.error()));
  } else {
    added = index->add_batch_with_ids(ids, floats, 0, told);
  }
  progress.finish();
  if (!added) {
    return failed((existing ? "none of the " + std::to_string(vectors->count) + " vectors were " +
                                  (arguments.upsert ? "stored" : "added") +
                                  " (the index is as it was at its last flush): "
                            : std::string("nothing was built (the index it began is removed): ")) +
                  for_user(std::move(added.error())).text());
  }
  if (auto flushed = index->flush(); !flushed) return failed(for_user(std::move(flushed.error())).text());
  const double seconds = seconds_since(start);
  if (arguments.upsert) {
    std::printf("Stored %zu vectors of %zu dimensions in %s in %.1f s (%.0f vectors/s): %llu replaced, %llu added; "
                "it holds %llu, and %llu replaced or deleted ones until a compaction (%s, %s precision, "
                "max_connections %u)\n",
                vectors->count, vectors->dimensions, arguments.index.c_str(), seconds,
                static_cast<double>(vectors->count) / std::max(seconds, 1e-9),
                static_cast<unsigned long long>(replaced),
                static_cast<unsigned long long>(vectors->count - replaced),
                static_cast<unsigned long long>(index->len()), static_cast<unsigned long long>(index->deleted_count()),
                metric_name(options.metric).c_str(), precision_name(options.precision).c_str(),
                unsigned{options.max_connections});
    index->release();
    return 0;
  }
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
  FileHeader header;
  auto reader = open_reader(arguments.index, header);
  if (!reader) return report(std::move(reader.error()));
  // A new index's header is sequence 1 and its first commit sequence 2: a
  // file still at 1 holds only what its creator set up, no vectors yet.
  if (header.sequence <= 1) {
    return report(raised(ErrorKind::NotFound,
                         arguments.index + " holds no commit yet: the writer that created it (such as a first "
                                           "vantrel build) has not flushed, so there is nothing to search\nhelp: "
                                           "search it once the build has finished; vantrel info shows what it holds"));
  }
  if (reader->len() == 0) {
    std::fprintf(stderr, "note: %s holds no vectors, so no query has results\n", arguments.index.c_str());
  }
  auto queries = read_vectors(arguments.query);
  if (!queries) return report(std::move(queries.error()));
  if (queries->dimensions != header.dimensions) {
    return report(raised(ErrorKind::DimensionMismatch,
                         (arguments.query == "-" ? std::string("standard input") : arguments.query) +
                             " holds queries of " + std::to_string(queries->dimensions) + " dimensions, but " +
                             arguments.index + " holds vectors of " + std::to_string(header.dimensions) +
                             "\nhelp: make the queries with the same model as the index's vectors"));
  }
  std::optional<std::unordered_set<std::uint64_t>> allowed, excluded;
  if (arguments.allowed) {
    auto set = id_set(*arguments.allowed);
    if (!set) return report(std::move(set.error()));
    allowed = std::move(*set);
  }
  if (arguments.excluded) {
    auto set = id_set(*arguments.excluded);
    if (!set) return report(std::move(set.error()));
    excluded = std::move(*set);
  }
  const auto admits = [&](std::uint64_t id) {
    return (!allowed || allowed->contains(id)) && (!excluded || !excluded->contains(id));
  };
  std::optional<IdFilter> filter;
  if (allowed || excluded) filter.emplace(admits);

  // Every query is answered before anything is printed, so a query that
  // fails leaves its error alone, not half an answer on stdout.
  std::vector<std::vector<SearchResult>> answers(queries->count);
  for (std::size_t q = 0; q < queries->count; ++q) {
    const auto query = std::span<const float>(queries->floats).subspan(q * queries->dimensions, queries->dimensions);
    auto results = reader->search(query, arguments.k, filter, arguments.ef);
    if (!results) {
      // Damage met on the walk is the file's, not the query's.
      if (results.error().kind() == ErrorKind::Corrupt) {
        return report(what_is_wrong(arguments.index, std::move(results.error())));
      }
      std::fprintf(stderr, "error: query %zu: %s\n", q, for_user(std::move(results.error())).text().c_str());
      return 1;
    }
    answers[q] = std::move(*results);
  }
  reader->release();

  if (arguments.format == "tsv") {
    std::fputs("query\trank\tid\tdistance\n", stdout);
    for (std::size_t q = 0; q < answers.size(); ++q) {
      for (std::size_t rank = 0; rank < answers[q].size(); ++rank) {
        std::printf("%zu\t%zu\t%llu\t%s\n", q, rank + 1, static_cast<unsigned long long>(answers[q][rank].id),
                    float_text(answers[q][rank].distance).c_str());
      }
    }
  } else {
    // json: one array, an object a query (a line each); jsonl: the objects alone.
    const bool array = arguments.format == "json";
    if (array) std::fputs("[", stdout);
    for (std::size_t q = 0; q < answers.size(); ++q) {
      nlohmann::ordered_json object;
      object["query"] = q;
      object["ids"] = nlohmann::ordered_json::array();
      object["distances"] = nlohmann::ordered_json::array();
      for (const SearchResult& result : answers[q]) {
        object["ids"].push_back(result.id);
        // The float's shortest text read as a double, so it prints as that text.
        object["distances"].push_back(std::stod(float_text(result.distance)));
      }
      const char* separator = !array ? "\n" : q + 1 < answers.size() ? ",\n" : "";
      std::fputs((object.dump() + separator).c_str(), stdout);
    }
    if (array) std::fputs("]\n", stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int info(const std::string& index, bool json) {
  // Opened as a reader opens it, so a file that is no index, or is cut short
  // or damaged where an open looks, is reported as such.
  FileHeader h;
  auto reader = open_reader(index, h);
  if (!reader) return report(std::move(reader.error()));
  reader->release();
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
  fields["disk_used"] = disk_use(index);
  fields["sequence"] = h.sequence;
  fields["segments"] = h.segment_count;
  fields["heap_chunks"] = h.heap_chunk_count;
  fields["segment_table_pages"] = h.segment_table_pages.size();
  fields["heap_table_pages"] = h.heap_table_pages.size();
  fields["custom_ids"] = (h.flags & format::kFlagIdTable) != 0;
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
  // A file whose header can't be read is judged as info and search judge
  // it (no index, or where it is damaged); the check lists the problems of
  // an index whose header is whole.
  if (auto verdict = judge_file(index)) return report(std::move(*verdict));
  auto header = header_of(index);
  if (!header) return report(what_is_wrong(index, std::move(header.error())));
  auto checked = check_index(index);
  if (!checked) return report(std::move(checked.error()));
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
  if (result.pending_lists == 0) {
    std::printf("%s is sound: %llu vectors, %llu deleted (header sequence %llu)\n", index.c_str(),
                static_cast<unsigned long long>(result.slots - result.deleted),
                static_cast<unsigned long long>(result.deleted), static_cast<unsigned long long>(result.sequence));
  } else {
    // The last flush is whole; beside it lie a writer's changes, working or
    // abandoned.
    std::printf("%s is sound as of its last flush: %llu vectors, %llu deleted (header sequence %llu); it also "
                "holds a writer's unfinished changes\n",
                index.c_str(), static_cast<unsigned long long>(result.slots - result.deleted),
                static_cast<unsigned long long>(result.deleted), static_cast<unsigned long long>(result.sequence));
    std::printf("note: %s saves the lists of %llu vectors as they were at that flush, which a writer has changed "
                "since; readers read the saved lists, so they answer as the last flush does. A writer that is still "
                "working flushes or drops its changes itself; if none has the index open (one died, or was closed "
                "without a flush), open it as a writer once, which puts the lists back and removes that file: vantrel "
                "compact %s does, as does opening it for writing from a program\n",
                result.undo_path.c_str(), static_cast<unsigned long long>(result.pending_lists), index.c_str());
  }
  if (result.unreachable > 0) {
    // Compaction links the same vectors the same way and leaves about as
    // many unreachable; more neighbours per node is what makes them rare.
    const unsigned connections = header->max_connections;
    std::printf("note: %llu live vectors can't be reached on the graph's bottom layer from its entry point, so "
                "searches won't find them; rebuilding the index from its vectors with a larger --max-connections "
                "than its %u makes that rarer (compacting it doesn't: it links the same vectors the same way)\n",
                static_cast<unsigned long long>(result.unreachable), connections);
  }
  return 0;
}

int delete_ids(const std::string& index, const std::vector<std::uint64_t>& ids, double lock_wait) {
  auto writer = open_existing_writer(index, lock_wait);
  if (!writer) return report(std::move(writer.error()));
  // An id given twice counts once.
  std::vector<std::uint64_t> absent;
  std::unordered_set<std::uint64_t> given;
  for (const std::uint64_t id : ids) {
    if (!given.insert(id).second) continue;
    auto present = writer->contains(id);
    if (!present) return report(std::move(present.error()));
    if (!*present) absent.push_back(id);
  }
  auto deleted = writer->delete_ids(ids);
  if (!deleted) return report(std::move(deleted.error()));
  if (auto flushed = writer->flush(); !flushed) return report(std::move(flushed.error()));
  std::printf("Deleted %llu of %zu ids from %s; it holds %llu vectors\n", static_cast<unsigned long long>(*deleted),
              given.size(), index.c_str(), static_cast<unsigned long long>(writer->len()));
  if (!absent.empty()) {
    std::string list;
    for (const std::uint64_t id : absent) list += " " + std::to_string(id);
    std::printf("not present:%s\n", list.c_str());
  }
  writer->release();
  return 0;
}

int compact(const std::string& index, double lock_wait) {
  auto writer = open_existing_writer(index, lock_wait);
  if (!writer) return report(std::move(writer.error()));
  const std::uint64_t before = disk_use(index);
  const std::uint64_t live = writer->len();
  const std::uint64_t dropped = writer->deleted_count();
  const auto start = std::chrono::steady_clock::now();

  // The copy tells how many vectors it has linked a few times a second.
  Progress progress(live);
  progress.update(0);
  Status compacted = writer->compact([&](std::uint64_t copied) {
    progress.update(std::min(copied, live));
    return true;
  });
  progress.finish();
  if (!compacted) return report(std::move(compacted.error()));
  const std::uint64_t after = disk_use(index);
  std::printf("Compacted %s in %.1f s: %llu vectors, %llu deleted ones dropped; it takes %s of disk now, %s before\n",
              index.c_str(), seconds_since(start), static_cast<unsigned long long>(writer->len()),
              static_cast<unsigned long long>(dropped), size_text(after).c_str(), size_text(before).c_str());
  writer->release();
  return 0;
}

}  // namespace vantrel::cli
