/*
 * Turns the exception being handled into report text by rethrowing it inside a helper whose catch
 * clauses extract the message.
 */
#include "fault.hpp"

#include <stdexcept>

namespace vantrel {
namespace {

std::string payload_of_current_fault() {
  try {
    // With no exception being handled, this bare throw calls std::terminate.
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

std::string panic_message_of_current_fault() {
  return "Vantrel panicked: " + payload_of_current_fault() +
         "\nhelp: this is a bug in Vantrel; please report it, with this message";
}

}  // namespace vantrel
