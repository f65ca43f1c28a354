/*
 * Holds one failure per thread: a setter first builds a cleaned message and then replaces the
 * slot, and the getters read the slot in place. The message pointer leads into that slot, so it is
 * valid only until the same thread next sets or clears the error.
 */
#include "last_error.hpp"

#include <optional>
#include <utility>

namespace vantrel::ffi {
namespace {

struct LastError {
  std::int32_t code;
  std::string message;
};

thread_local std::optional<LastError> slot;

}  // namespace

Failure Failure::from(const Error& error) { return Failure{error_code(error.kind()), error.text()}; }

void set_last_error(Failure failure) noexcept {
  std::string text;
  try {
    text.reserve(failure.message.size());
    for (char c : failure.message) {
      // Readers get a C string, so a raw NUL would cut the message short here.
      if (c == '\0') {
        text += "\\0";
      } else {
        text += c;
      }
    }
  } catch (...) {
    text.clear();  // out of memory: an empty message still carries the code
  }
  slot.reset();
  slot.emplace(LastError{failure.code, std::move(text)});
}

void set_last_error(const Error& error) noexcept {
  try {
    set_last_error(Failure::from(error));
  } catch (...) {
    // Building the chain text can throw; the code alone still gets recorded.
    set_last_error(Failure{error_code(error.kind()), std::string()});
  }
}

void clear_last_error() noexcept { slot.reset(); }

std::int32_t last_error_code() noexcept { return slot ? slot->code : 0; }

const char* last_error_message() noexcept { return slot ? slot->message.c_str() : nullptr; }

}  // namespace vantrel::ffi
