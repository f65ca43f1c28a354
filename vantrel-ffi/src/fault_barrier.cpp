#include "fault_barrier.hpp"

#include "fault.hpp"

namespace vantrel::ffi {

void record_current_fault() noexcept {
  // Building the message may itself fail (out of memory); then the fault is
  // reported without its payload rather than not at all.
  std::string message;
  try {
    message = panic_message_of_current_fault();
  } catch (...) {
    message.clear();
  }
  set_last_error(Failure{error_code(ErrorKind::Other), std::move(message)});
}

}  // namespace vantrel::ffi
