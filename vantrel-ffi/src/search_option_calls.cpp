// The searches that take a vantrel_search_options record: one query, or a
// batch on several threads, each with a beam width for the call and allowed
// and excluded ids together (a result is allowed, when a list of allowed ids
// is given, and not excluded).
//
// On a writer they share its lock, on a reader they take its mutex; a batch
// holds it throughout, so its threads search one state of the index: the
// writer as it stands, or the reader's snapshot of the commit it followed
// once before the first query. The id sets are built once per call; the
// threads only read them.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "index/id_table.hpp"
#include "index/search_entry.hpp"
#include "index_handle.hpp"
#include "os/thread.hpp"
#include "records.hpp"

using namespace vantrel;
using namespace vantrel::ffi;

namespace {


// No batch starts more threads than this, however many it is given.
constexpr std::size_t kMostThreads = 1024;


// What a record asks of a search, its id lists made sets.
struct SearchSettings {
  std::optional<std::size_t> ef;
  bool allowed_only = false;
  IdSet allowed;
  IdSet excluded;
  std::uint32_t threads = 0;

  bool filters() const noexcept { return allowed_only || !excluded.empty(); }
  bool keeps(std::uint64_t id) const {
    return (!allowed_only || allowed.contains(id)) && !excluded.contains(id);
  }
};

Result<SearchSettings> settings_of(const vantrel_search_options* given) {
  auto record = read_record(given, "vantrel_search_options");
  if (!record) return fail(std::move(record.error()));
  const vantrel_search_options& o = *record;
  if (auto flags = check_flags(o.flags, VANTREL_SEARCH_ALLOWED, "VANTREL_SEARCH_ALLOWED"); !flags) {
    return fail(std::move(flags.error()));
  }
  SearchSettings settings;
  settings.allowed_only = (o.flags & VANTREL_SEARCH_ALLOWED) != 0;
  if (o.allowed_count > 0 && o.allowed_ids == nullptr) {
    return argument_error(
        "allowed_ids is NULL\nhelp: pass the ids a result may have, or clear VANTREL_SEARCH_ALLOWED to search them "
        "all");
  }
  if (o.allowed_count > 0 && !settings.allowed_only) {
    return argument_error("allowed_count is " + std::to_string(o.allowed_count) +
                          ", but flags lacks VANTREL_SEARCH_ALLOWED\nhelp: set VANTREL_SEARCH_ALLOWED to keep only "
                          "those ids, or pass allowed_count 0 to search them all");
  }
  if (o.excluded_count > 0 && o.excluded_ids == nullptr) {
    return argument_error("excluded_ids is NULL\nhelp: pass the ids to leave out, or excluded_count 0");
  }
  auto allowed = id_set(o.allowed_ids, o.allowed_count, "allowed_count", "allowed_ids");
  if (!allowed) return fail(std::move(allowed.error()));
  auto excluded = id_set(o.excluded_ids, o.excluded_count, "excluded_count", "excluded_ids");
  if (!excluded) return fail(std::move(excluded.error()));
  settings.allowed = std::move(*allowed);
  settings.excluded = std::move(*excluded);
  if (o.ef != 0) settings.ef = o.ef;
  settings.threads = o.threads;
  return settings;
}

// One query on `index` with the settings; `synced` searches a reader's
// current snapshot without following the writer again (any thread may).
template <class Index>
Result<std::vector<SearchResult>> search_with(Index& index, std::span<const float> query, std::size_t k,
                                              const SearchSettings& settings, bool synced) {
  const auto keeps = [&](std::uint64_t id) { return settings.keeps(id); };
  std::optional<IdFilter> filter;
  if (settings.filters()) filter.emplace(keeps);
  if constexpr (kIsReader<Index>) {
    if (synced) return index.search_snapshot(query, k, filter, settings.ef);
  }
  return index.search(query, k, filter, settings.ef);
}

void write_row(const std::vector<SearchResult>& results, std::size_t k, std::uint64_t* ids, float* distances) {
  std::fill_n(ids, k, std::numeric_limits<std::uint64_t>::max());
  std::fill_n(distances, k, std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < results.size() && i < k; ++i) {
    ids[i] = results[i].id;
    distances[i] = results[i].distance;
  }
}

// Searches the rows of a batch on `threads` threads (the calling one among
// them), each taking the next row from a shared counter. The failure kept is
// that of the lowest row that failed: rows are handed out in order, so every
// row before it was searched, and written. An internal fault on a worker is
// rethrown here once all have stopped.
template <class Index>
Status search_rows(Index& index, const float* queries, std::size_t count, std::size_t dim, std::size_t k,
                   const SearchSettings& settings, std::size_t threads, std::uint64_t* out_ids,
                   float* out_distances) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::optional<std::pair<std::size_t, Error>> first_failure;
  std::exception_ptr fault;
  const auto work = [&]() noexcept {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t row = next.fetch_add(1, std::memory_order_relaxed);
        if (row >= count) return;
        auto results = search_with(index, std::span(queries + row * dim, dim), k, settings, true);
        if (!results) {
          const std::lock_guard guard(failure_lock);
          if (!first_failure || row < first_failure->first) {
            first_failure.emplace(row, batch_query_error(std::move(results.error()), row));
          }
          stop.store(true, std::memory_order_relaxed);
          return;
        }
        write_row(*results, k, out_ids + row * k, out_distances + row * k);
      }
    } catch (...) {
      const std::lock_guard guard(failure_lock);
      if (!fault) fault = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
  };
  {
    // Threads the system will not start leave their rows to the others.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  if (fault) std::rethrow_exception(fault);
  if (first_failure) return fail(std::move(first_failure->second));
  return {};
}

}  // namespace

extern "C" {

size_t vantrel_search_v2(vantrel_index* index, const float* query, size_t len, size_t k,
                         const vantrel_search_options* options, uint64_t* out_ids, float* out_distances) {
  return run_call<std::size_t>(0, [&]() -> Result<std::size_t> {
    auto settings = settings_of(options);
    if (!settings) return fail(std::move(settings.error()));
    return with_read(index, [&](auto& readable) -> Result<std::size_t> {
      if (out_distances == nullptr || out_ids == nullptr || query == nullptr) return argument_error(kBufferIsNull);
      if (k == 0) return argument_error("k is 0\nhelp: pass how many results to return, at least 1");
      auto results = search_with(readable, std::span(query, len), k, *settings, false);
      if (!results) return fail(std::move(results.error()));
      for (std::size_t i = 0; i < results->size(); ++i) {
        out_ids[i] = (*results)[i].id;
        out_distances[i] = (*results)[i].distance;
      }
      return results->size();
    });
  });
}

size_t vantrel_search_batch_v2(vantrel_index* index, const float* queries, size_t count, size_t dim, size_t k,
                               const vantrel_search_options* options, uint64_t* out_ids, float* out_distances) {
  return run_call<std::size_t>(0, [&]() -> Result<std::size_t> {
    if (index == nullptr) return fail(null_handle_error());
    if (count == 0) return 0;
    auto settings = settings_of(options);
    if (!settings) return fail(std::move(settings.error()));
    if (auto checked = check_search_batch(queries, count, dim, k, out_ids, out_distances); !checked) {
      return fail(std::move(checked.error()));
    }
    std::size_t threads = settings->threads;
    if (threads == 0) threads = std::max<std::size_t>(os::available_processors(), 1);
    threads = std::min({threads, count, kMostThreads});
    return with_read(index, [&](auto& readable) -> Result<std::size_t> {
      if constexpr (kIsReader<decltype(readable)>) {
        if (auto synced = readable.sync(); !synced) return fail(std::move(synced.error()));
      }
      if (auto searched = search_rows(readable, queries, count, dim, k, *settings, threads, out_ids, out_distances);
          !searched) {
        return fail(std::move(searched.error()));
      }
      return count;
    });
  });
}

}  // extern "C"
