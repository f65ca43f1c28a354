// For fixtures that return what they opened: a failed open ends the test at
// once (GoogleTest reports the exception as the test's failure), so that no
// test goes on to use an object that was never made.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace vantrel::testing {

template <class Opened>
auto opened_or_stop(Opened&& opened, const char* what) {
  if (!opened) throw std::runtime_error(std::string(what) + " failed: " + opened.error().text());
  return std::move(*opened);
}

}  // namespace vantrel::testing
