// What the environment asks of the longer test suites: the long mode
// (VANTREL_LONG_TESTS=1) and numbers such as kill counts, seeds and run
// times. Read afresh on each call; any thread may call these.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace vantrel::testing {

// True when the long mode of the crash tests is asked for (VANTREL_LONG_TESTS=1).
inline bool long_tests() {
  const char* value = std::getenv("VANTREL_LONG_TESTS");
  return value != nullptr && std::string_view(value) == "1";
}

// The whole number in the variable `name`, or `fallback` when it is unset or empty.
inline std::uint64_t setting_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// The number of seconds in the variable `name`, or `fallback` when it is unset or empty.
inline double setting_seconds(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtod(value, nullptr) : fallback;
}

}  // namespace vantrel::testing
