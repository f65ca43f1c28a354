// Internal faults as the boundaries report them. An exception escaping the
// core is a bug, never bad input; the C functions and the Python module catch
// it, report it with one message, and poison the index when it unwound
// through that index's exclusive lock (its state may be half changed).
// Plain functions and a stack guard; any thread may use them.
#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace vantrel {

// "Vantrel panicked: {payload}" with the advice to report it, for the
// exception being handled (call only inside a catch). The payload is the
// text thrown (a string or an exception's what()), or "no message".
std::string panic_message_of_current_fault();

// Sets `poisoned` when destroyed while an exception unwinds past it.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& poisoned) noexcept
      : poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_at_entry_) poisoned_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool>& poisoned_;
  int exceptions_at_entry_;
};

}  // namespace vantrel
