// The concrete handle that the C interface hands out: a VectorIndex (writer)
// behind a read-write lock, or an IndexReader behind a mutex.
//
// Made by the open calls (open_calls.cpp), owned by the application until
// vantrel_free, which runs the index's release step (stopping and joining its
// warming thread) under the fault barrier before destroying the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "handle.hpp"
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

}  // namespace vantrel::ffi
