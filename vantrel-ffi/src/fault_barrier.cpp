#include "fault_barrier.hpp"

namespace vantrel::ffi {
namespace {

std::string payload_of_current_fault() {
  try {
    throw;
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string("no message");
  } catch (const std::string& text) {
    return text;
  } catch (const std::exception& fault) {
    return fault.what();
  } catch (...) {
    return "no message";
  }
}

}  // namespace

void record_current_fault() noexcept {
  // Building the message may itself fail (out of memory); then the fault is
  // reported without its payload rather than not at all.
  std::string message;
  try {
    message = "Vantrel panicked: " + payload_of_current_fault() +
              "\nhelp: this is a bug in Vantrel; please report it, with this message";
  } catch (...) {
    message.clear();
  }
  set_last_error(Failure{error_code(ErrorKind::Other), std::move(message)});
}

}  // namespace vantrel::ffi
