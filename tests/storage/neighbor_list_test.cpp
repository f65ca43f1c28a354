#include "storage/neighbor_list.hpp"

#include <gtest/gtest.h>

#include "storage/geometry.hpp"

namespace vantrel::storage {
namespace {

constexpr std::uint32_t E = kEmptySlot;

TEST(StoreList, KeepsEntriesInPlaceAndEmptiesLast) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> before;
    std::vector<std::uint32_t> values;
    std::vector<std::uint32_t> after;
  };
  const Case cases[] = {
      {"kept, replaced, untouched, emptied", {7, 9, E, 3}, {5, 7}, {7, 5, E, E}},
      {"into an empty list", {E, E, E}, {1, 2}, {1, 2, E}},
      {"cut to capacity", {E, E}, {4, 5, 6}, {4, 5}},
      {"same values, other order", {1, 2, 3}, {3, 1, 2}, {1, 2, 3}},
      {"duplicate old values", {4, 4, 8}, {4}, {4, E, E}},
      {"fresh zeroed bytes", {0, 0, 0, 0}, {0, 6}, {0, 6, E, E}},
      {"nothing", {1, E, 2}, {}, {E, E, E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> memory = c.before;
    store_list(NeighborList(memory.data(), memory.size()), c.values);
    EXPECT_EQ(memory, c.after);
  }
}

}  // namespace
}  // namespace vantrel::storage
