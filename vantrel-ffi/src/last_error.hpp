// The per-thread last error of the C interface.
//
// Each thread has one slot, empty or holding (code, message); it is created on
// first use and freed when the thread ends. Only the calling thread's slot is
// ever touched, so no lock is involved.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"

namespace vantrel::ffi {

// What a failed call records: a code (1 to 12) and its message.
struct Failure {
  std::int32_t code = 1;
  std::string message;

  // The error's full chain text, with code = kind + 1.
  static Failure from(const Error& error);
};

inline std::int32_t error_code(ErrorKind kind) noexcept { return static_cast<std::int32_t>(kind) + 1; }

// Replaces the slot; NUL characters in the message become the two characters
// backslash and zero. The previous message is freed now.
void set_last_error(Failure failure) noexcept;
void set_last_error(const Error& error) noexcept;
void clear_last_error() noexcept;

std::int32_t last_error_code() noexcept;
const char* last_error_message() noexcept;  // NULL when the slot is empty

// Records the result of a call: on success clears the slot and returns the
// value; on failure records the error and returns `fallback`.
template <class T>
T complete(Result<T>&& result, T fallback) noexcept {
  if (result) {
    clear_last_error();
    return std::move(*result);
  }
  set_last_error(result.error());
  return fallback;
}

}  // namespace vantrel::ffi
