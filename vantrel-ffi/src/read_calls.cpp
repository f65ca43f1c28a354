// The reading calls, on writers and readers alike: the searches (single,
// batch, restricted to allowed ids, excluding ids), lookup by id, the id
// list, membership, counts and settings, and the two calls that change only
// how the file is held in memory (warming, huge pages).
//
// On a writer they share its lock (so they run in parallel with each other);
// on a reader each takes its mutex. A reader follows the writer's latest
// commit before it looks at the data.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/id_table.hpp"
#include "index/search_entry.hpp"
#include "index_handle.hpp"

using namespace vantrel;
using namespace vantrel::ffi;

namespace {



// The checks every single-query search makes once the handle is held.
Status check_search_arguments(const float* query, std::size_t k, const std::uint64_t* out_ids,
                              const float* out_distances) {
  // These checks run inside the handle's guard, so a NULL or poisoned handle is reported ahead of
  // a bad buffer. The query's length is not looked at here; it travels with the span into the
  // index's search.
  if (out_distances == nullptr || out_ids == nullptr || query == nullptr) return argument_error(kBufferIsNull);
  if (k == 0) return argument_error("k is 0\nhelp: pass how many results to return, at least 1");
  return {};
}

// Writes exactly as many entries as there are results, so both arrays need room for that many.
// Slots past them keep their old contents, which is why the batch search pads its rows first.
std::size_t write_results(const std::vector<SearchResult>& results, std::uint64_t* out_ids, float* out_distances) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    out_ids[i] = results[i].id;
    out_distances[i] = results[i].distance;
  }
  return results.size();
}

// A search with an id filter: `keep_members` true keeps ids in `set`, false
// keeps ids outside it. An empty exclusion set searches plainly.
std::size_t search_with_set(vantrel_index* handle, const float* query, std::size_t len, std::size_t k,
                            const std::uint64_t* ids, std::size_t count, const char* null_message,
                            bool keep_members, std::uint64_t* out_ids, float* out_distances) {
  // The id set is built before the handle is touched, so hashing a long list does not hold up
  // other calls on the lock. It also means that a bad id list is reported ahead of a NULL handle.
  return run_call<std::size_t>(0, [&]() -> Result<std::size_t> {
    // NULL is accepted with a count of 0 and gives an empty set.
    if (ids == nullptr && count > 0) return argument_error(null_message);
    // Repeated ids collapse into one entry.
    auto set = keep_members ? id_set(ids, count, "allowed_count", "allowed_ids")
                            : id_set(ids, count, "excluded_count", "excluded_ids");
    if (!set) return fail(std::move(set.error()));
    return with_read(handle, [&](auto& index) -> Result<std::size_t> {
      if (auto checked = check_search_arguments(query, k, out_ids, out_distances); !checked) {
        return fail(std::move(checked.error()));
      }
      const std::span<const float> q(query, len);
      // The predicates are named locals, so they and the set they refer to stay alive until the
      // search returns.
      const auto in_set = [&](std::uint64_t id) { return set->contains(id); };
      const auto outside_set = [&](std::uint64_t id) { return !set->contains(id); };
      // An empty allowed set still filters, so no id can pass; it does not mean "no restriction".
      Result<std::vector<SearchResult>> results =
          keep_members ? index.search(q, k, IdFilter(in_set))
          : set->empty() ? index.search(q, k)
                         : index.search(q, k, IdFilter(outside_set));
      if (!results) return fail(std::move(results.error()));
      return write_results(*results, out_ids, out_distances);
    });
  });
}

// vantrel_len, vantrel_is_empty and vantrel_deleted_count: a reader first
// follows the writer; if it cannot, the failure is recorded but the count of
// the last commit it saw is still given. Nullopt when the handle is NULL or
// poisoned (recorded too). Runs inside the caller's fault barrier.
template <class Count>
std::optional<std::size_t> snapshot_count(vantrel_index* handle, Count count) {
  // Kept apart from the call's own Result so that a failed refresh can be reported along with a
  // count.
  std::optional<Error> stale;
  auto counted = with_read(handle, [&](auto& index) -> Result<std::size_t> {
    // The branch is chosen at compile time, so the writer type needs no `refresh`.
    if constexpr (kIsReader<decltype(index)>) {
      if (auto synced = index.refresh(); !synced) stale.emplace(std::move(synced.error()));
    }
    // The count is taken under the same guard as the refresh, so on a reader no other call can
    // come between the two.
    return count(index);
  });
  if (!counted) {
    set_last_error(counted.error());
    return std::nullopt;
  }
  // A count can be returned while the last error is set, so a caller that must know whether it is
  // current has to look at the error code as well.
  if (stale) {
    set_last_error(*stale);
  } else {
    clear_last_error();
  }
  return *counted;
}

// Shared by `vantrel_len` and `vantrel_is_empty`, so both judge by the same count.
constexpr auto kLiveCount = [](const auto& index) -> std::size_t { return index.len(); };

// vantrel_dimensions, vantrel_metric and vantrel_precision: a failure is
// recorded, a success leaves the last error as it was.
template <class T, class Setting>
T setting(vantrel_index* handle, T fallback, Setting get) noexcept {
  // Uses `guarded` and not `run_call`, because `run_call` clears the last error on success.
  return guarded(fallback, [&]() -> T {
    auto value = with_read(handle, [&](auto& index) -> Result<T> { return get(index); });
    if (!value) {
      set_last_error(value.error());
      return fallback;
    }
    return *value;
  });
}

}  // namespace

extern "C" {

size_t vantrel_search(vantrel_index* index, const float* query, size_t len, size_t k, uint64_t* out_ids,
                      float* out_distances) {
  return run_call<std::size_t>(0, [&] {
    return with_read(index, [&](auto& readable) -> Result<std::size_t> {
      if (auto checked = check_search_arguments(query, k, out_ids, out_distances); !checked) {
        return fail(std::move(checked.error()));
      }
      auto results = readable.search(std::span(query, len), k);
      if (!results) return fail(std::move(results.error()));
      // The return value may be below k, and only that many slots are filled.
      return write_results(*results, out_ids, out_distances);
    });
  });
}

size_t vantrel_search_batch(vantrel_index* index, const float* queries, size_t count, size_t dim, size_t k,
                            uint64_t* out_ids, float* out_distances) {
  return run_call<std::size_t>(0, [&]() -> Result<std::size_t> {
    // Checked here as well as in `with_read`, so that a NULL handle is an error even for an empty
    // batch.
    if (index == nullptr) return fail(null_handle_error());
    // An empty batch succeeds before the buffers are checked, so they may be NULL. Its 0 equals
    // the failure value; the last error, cleared on success, tells the two apart.
    if (count == 0) return 0;
    // This has to precede the loop, whose offsets q * dim and q * k rely on the products not
    // overflowing.
    if (auto checked = check_search_batch(queries, count, dim, k, out_ids, out_distances); !checked) {
      return fail(std::move(checked.error()));
    }
    // One guard covers the whole batch, so a long batch keeps writing calls waiting on a writer,
    // and all other calls waiting on a reader.
    return with_read(index, [&](auto& readable) -> Result<std::size_t> {
      for (std::size_t q = 0; q < count; ++q) {
        // Queries lie one after another: with dim 3, query 2 covers floats 6 to 8.
        auto results = readable.search(std::span(queries + q * dim, dim), k);
        // One failing query fails the call, which then returns 0, although the rows of earlier
        // queries have already been written. The query's position goes into the error.
        if (!results) return fail(batch_query_error(std::move(results.error()), q));
        std::uint64_t* row_ids = out_ids + q * k;
        float* row_distances = out_distances + q * k;
        // The return value counts queries, not results, so short rows are marked by padding. With
        // k 5 and 3 results, the last two slots hold the largest 64-bit id and an infinite
        // distance.
        std::fill_n(row_ids, k, std::numeric_limits<std::uint64_t>::max());
        std::fill_n(row_distances, k, std::numeric_limits<float>::infinity());
        write_results(*results, row_ids, row_distances);
      }
      return count;
    });
  });
}

size_t vantrel_search_filtered(vantrel_index* index, const float* query, size_t len, size_t k,
                               const uint64_t* allowed_ids, size_t allowed_count, uint64_t* out_ids,
                               float* out_distances) {
  // `true` keeps only the listed ids. With allowed_count 0 the call finds nothing, and a NULL
  // allowed_ids is then no error.
  return search_with_set(index, query, len, k, allowed_ids, allowed_count,
                         "allowed_ids is NULL\nhelp: pass the ids a result may have, or call vantrel_search to "
                         "search them all",
                         true, out_ids, out_distances);
}

size_t vantrel_search_excluding(vantrel_index* index, const float* query, size_t len, size_t k,
                                const uint64_t* excluded_ids, size_t excluded_count, uint64_t* out_ids,
                                float* out_distances) {
  // `false` keeps the ids outside the list.
  return search_with_set(index, query, len, k, excluded_ids, excluded_count,
                         "excluded_ids is NULL\nhelp: pass the ids to leave out, or call vantrel_search to search "
                         "them all",
                         false, out_ids, out_distances);
}

int32_t vantrel_get(vantrel_index* index, uint64_t id, float* out, size_t len) {
  // Returns 1 when the vector was copied, 0 when the id has none and -1 on failure; `out` is
  // written only in the first case.
  return run_call<std::int32_t>(-1, [&]() -> Result<std::int32_t> {
    if (out == nullptr) return argument_error("out is NULL\nhelp: pass space for vantrel_dimensions(index) floats");
    return with_read(index, [&](auto& readable) -> Result<std::int32_t> {
      const std::uint32_t dimensions = readable.dimensions();
      // The length has to match exactly; a larger buffer is refused too.
      if (len != dimensions) {
        return argument_error("out has space for " + std::to_string(len) +
                                  " floats, but this index holds vectors of " + std::to_string(dimensions) +
                                  "\nhelp: pass len = vantrel_dimensions(index), with space for that many",
                              ErrorKind::DimensionMismatch);
      }
      auto vector = readable.get(id);
      if (!vector) return fail(std::move(vector.error()));
      // The lookup has two layers: the outer Result carries failures, and the inner value is empty
      // when the id is not there.
      if (!*vector) return 0;
      const std::vector<float>& stored = **vector;
      // The smaller of the two sizes bounds the copy, so it can neither overrun `out` nor read
      // past the stored vector.
      std::copy_n(stored.begin(), std::min(stored.size(), len), out);
      return 1;
    });
  });
}

size_t vantrel_ids(vantrel_index* index, uint64_t* out, size_t cap) {
  return run_call<std::size_t>(0, [&]() -> Result<std::size_t> {
    if (out == nullptr && cap > 0) {
      return argument_error("out is NULL\nhelp: pass space for cap ids, or cap 0 to count them");
    }
    return with_read(index, [&](auto& readable) -> Result<std::size_t> {
      auto ids = readable.ids();
      if (!ids) return fail(std::move(ids.error()));
      // Copies at most cap ids but returns the full number, so a caller can spot a short buffer:
      // with cap 10 and 25 ids, 10 are written and 25 is returned. With cap 0 nothing is written,
      // so `out` may be NULL.
      std::copy_n(ids->begin(), std::min(cap, ids->size()), out);
      return ids->size();
    });
  });
}

int32_t vantrel_contains(vantrel_index* index, uint64_t id) {
  return run_call<std::int32_t>(-1, [&] {
    return with_read(index, [&](auto& readable) -> Result<std::int32_t> {
      auto contained = readable.contains(id);
      if (!contained) return fail(std::move(contained.error()));
      // Absence is 0 and failure is -1, so the result must not be tested as a plain boolean.
      return *contained ? 1 : 0;
    });
  });
}

size_t vantrel_len(vantrel_index* index) {
  // Runs under `guarded` alone because `snapshot_count` sets the last error itself; `run_call`
  // would clear a refresh failure it had recorded. A 0 may mean an empty index or a failed call.
  return guarded<std::size_t>(0, [&] { return snapshot_count(index, kLiveCount).value_or(0); });
}

bool vantrel_is_empty(vantrel_index* index) {
  return guarded(false, [&] {
    const auto live = snapshot_count(index, kLiveCount);
    // A failed call gives false, so false does not prove that the index holds anything.
    return live.has_value() && *live == 0;
  });
}

size_t vantrel_deleted_count(vantrel_index* index) {
  return guarded<std::size_t>(0, [&] {
    return snapshot_count(index, [](const auto& readable) -> std::size_t { return readable.deleted_count(); })
        .value_or(0);
  });
}

uint32_t vantrel_dimensions(vantrel_index* index) {
  return setting<std::uint32_t>(index, 0, [](const auto& readable) { return readable.dimensions(); });
}

int32_t vantrel_metric(vantrel_index* index) {
  // The fallback is -1 because 0 is a valid metric; the same holds for precision below.
  return setting<std::int32_t>(index, -1, [](const auto& readable) -> std::int32_t { return readable.metric(); });
}

int32_t vantrel_precision(vantrel_index* index) {
  return setting<std::int32_t>(index, -1, [](const auto& readable) -> std::int32_t { return readable.precision(); });
}

int32_t vantrel_warm(vantrel_index* index) {
  return run_call<std::int32_t>(-1, [&] {
    // Takes the exclusive path because this changes the mappings that searches read. On a reader
    // that path is the ordinary mutex, so the call is allowed there too.
    return with_exclusive(index, [&](auto& held) -> Result<std::int32_t> {
      held.warm();
      return 0;
    });
  });
}

int32_t vantrel_use_huge_pages(vantrel_index* index) {
  return run_call<std::int32_t>(-1, [&] {
    // Guarded like `vantrel_warm`, and likewise 0 says only that the call ran without a fault.
    return with_exclusive(index, [&](auto& held) -> Result<std::int32_t> {
      held.use_huge_pages();
      return 0;
    });
  });
}

}  // extern "C"
