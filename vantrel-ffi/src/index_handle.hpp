// The concrete handle that the C interface hands out: a VectorIndex (writer)
// behind a read-write lock, or an IndexReader behind a mutex.
//
// Made by the open calls (open_calls.cpp), owned by the application until
// vantrel_free, which runs the index's release step (stopping and joining its
// warming thread) under the fault barrier before destroying the handle.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "handle.hpp"
#include "index/id_table.hpp"
#include "index/index_reader.hpp"
#include "index/vector_index.hpp"
#include "vantrel.h"

struct vantrel_index final : vantrel::ffi::BasicHandle<vantrel::VectorIndex, vantrel::IndexReader> {
  using BasicHandle::BasicHandle;
};

namespace vantrel::ffi {

// Whether a handle body was given the reader (for the few calls that treat it
// differently).
template <class Index>
inline constexpr bool kIsReader = std::is_same_v<std::remove_cvref_t<Index>, IndexReader>;

// Runs `body` under the fault barrier and records its Result: success clears
// the last error and returns the value, failure records the error and
// returns `fallback`.
template <class T, class Body>
T run_call(T fallback, Body&& body) noexcept {
  return guarded(fallback, [&]() -> T { return complete<T>(std::forward<Body>(body)(), fallback); });
}

// Whether `count` elements of T can lie in one array: their bytes do not
// exceed the largest object's size. A caller's array holds as many elements
// as its count says, so a count beyond this is wrong whatever the array.
template <class T>
constexpr bool fits_in_memory(std::size_t count) noexcept {
  return count <= static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);
}

// The error of a check made by the C layer itself.
inline std::unexpected<Error> argument_error(std::string message,
                                             ErrorKind kind = ErrorKind::InvalidArgument) {
  return fail(kind, std::move(message));
}

using IdSet = absl::flat_hash_set<std::uint64_t, IdHasher>;

// The set of a search's allowed or excluded ids (`ids` not NULL when
// `count` > 0); a count no array can hold is refused with `count_name`'s
// message.
inline Result<IdSet> id_set(const std::uint64_t* ids, std::size_t count, const char* count_name,
                            const char* ids_name) {
  if (!fits_in_memory<std::uint64_t>(count)) {
    return argument_error(std::string(count_name) + " is " + std::to_string(count) +
                          ", more ids than any array holds\nhelp: pass the number of ids in " + ids_name);
  }
  IdSet set;
  if (count > 0) {
    set.reserve(count);
    set.insert(ids, ids + count);
  }
  return set;
}

inline constexpr char kBufferIsNull[] = "A buffer pointer is NULL\nhelp: pass a pointer to each buffer";

// The checks of a batch search's arguments, in order: NULL buffers, dim or
// k of 0, and count times dim or k overflowing (arrays of that many floats
// or results, whose bytes no array can hold: a row of k results is filled in
// whole).
inline Status check_search_batch(const float* queries, std::size_t count, std::size_t dim, std::size_t k,
                                 const std::uint64_t* out_ids, const float* out_distances) {
  if (out_distances == nullptr || out_ids == nullptr || queries == nullptr) return argument_error(kBufferIsNull);
  if (dim == 0 || k == 0) {
    return argument_error("dim is " + std::to_string(dim) + " and k is " + std::to_string(k) +
                          ", but both have to be at least 1\nhelp: pass the index's dimensions as dim, and how "
                          "many results to return per query as k");
  }
  std::size_t floats = 0;
  std::size_t entries = 0;
  if (__builtin_mul_overflow(count, dim, &floats) || __builtin_mul_overflow(count, k, &entries) ||
      !fits_in_memory<float>(floats) || !fits_in_memory<std::uint64_t>(entries)) {
    return argument_error("count times dim or k overflows\nhelp: search in smaller batches");
  }
  return {};
}

}  // namespace vantrel::ffi
