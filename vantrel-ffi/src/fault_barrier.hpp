// The fault barrier that every exported function runs its body under.
//
// An internal fault (an exception: a bug, never bad input) must not cross the
// C boundary. `guarded` catches it, records code 12 with "Vantrel panicked:
// {payload}" as the calling thread's last error and returns the call's error
// value. Locks the body held are released by their guards while the fault
// unwinds (see handle.hpp for poisoning). A fault while handling a fault ends
// the process (the function is noexcept).
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "last_error.hpp"

namespace vantrel::ffi {

// Records the fault being handled as the last error (call only from a catch).
void record_current_fault() noexcept;

template <class R, class Body>
R guarded(R fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    record_current_fault();
    return fallback;
  }
}

template <class Body>
void guarded_void(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    record_current_fault();
  }
}

}  // namespace vantrel::ffi
