// What vantrel_open_v2 hands the index it opens, seen inside the handle: the
// flags for warming and huge pages, the lock wait, ef_search and the
// settings taken from the file, for writers and readers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "index_handle.hpp"
#include "vantrel.h"
#include "../support/temp_dir.hpp"

namespace vantrel::ffi {
namespace {

// Serves both as the snapshot taken from an open index and as the expected row of a case.
struct Seen {
  bool warm = false;
  bool huge_pages = false;
  std::int64_t lock_wait_ms = 0;
  std::uint64_t ef_search = 0;
  std::uint16_t max_connections = 0;
};

Seen seen(vantrel_index* handle) {
  // The lambda is generic so that it fits whichever index type the handle holds, and it copies the
  // options out instead of keeping a reference past the read call.
  auto got = handle->read([](const auto& index) -> Result<Seen> {
    return Seen{index.options().warm, index.options().use_huge_pages,
                index.options().lock_wait.count(), index.options().ef_search, index.options().max_connections};
  });
  EXPECT_TRUE(got.has_value());
  return got.value_or(Seen{});
}

TEST(OpenOptions, FlagsWaitAndWidthsReachTheIndex) {
  testing::TempDir dir;
  const std::string path = dir.file("index.vantrel");
  // The file is made with 8 connections and an ef_search of 50, the values expected below wherever
  // a case doesn't override them.
  vantrel_index* made = vantrel_open_with_options(path.c_str(), 4, 8, 200, 50);
  ASSERT_NE(made, nullptr);
  vantrel_free(made);

  struct Case {
    std::uint32_t flags;
    std::uint32_t lock_wait_ms;
    std::uint32_t ef_search;
    Seen expected;
  };
  // An ef_search of 0 asks for the file's own value: 0 yields 50, while 7 and 90 are taken as
  // given.
  const Case cases[] = {
      {0, 0, 0, {false, false, 0, 50, 8}},
      {VANTREL_OPEN_WARM, 250, 7, {true, false, 250, 7, 8}},
      {VANTREL_OPEN_HUGE_PAGES, 0, 0, {false, true, 0, 50, 8}},
      {VANTREL_OPEN_READER | VANTREL_OPEN_WARM | VANTREL_OPEN_HUGE_PAGES, 0, 90, {true, true, 0, 90, 8}},
      {VANTREL_OPEN_READER, 0, 0, {false, false, 0, 50, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    // The braces zero every field, so anything not assigned here stays 0.
    vantrel_open_options options{};
    options.size = sizeof options;
    options.flags = c.flags;
    options.lock_wait_ms = c.lock_wait_ms;
    options.ef_search = c.ef_search;
    vantrel_index* handle = vantrel_open_v2(path.c_str(), &options);
    ASSERT_NE(handle, nullptr) << vantrel_last_error_message();
    EXPECT_EQ(handle->is_reader(), (c.flags & VANTREL_OPEN_READER) != 0);
    const Seen got = seen(handle);
    EXPECT_EQ(got.warm, c.expected.warm);
    EXPECT_EQ(got.huge_pages, c.expected.huge_pages);
    // The lock wait is compared for writers only; the 0 in the reader rows is not checked.
    if (!handle->is_reader()) {
      EXPECT_EQ(got.lock_wait_ms, c.expected.lock_wait_ms);
    }
    EXPECT_EQ(got.ef_search, c.expected.ef_search);
    EXPECT_EQ(got.max_connections, c.expected.max_connections);
    vantrel_free(handle);
  }
}

}  // namespace
}  // namespace vantrel::ffi
