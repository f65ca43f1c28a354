/*
 * Checks how store_list rewrites a neighbour list in place: entries that stay keep their position,
 * and new values fill the gaps. Small hand-written cases fix the rule, a random list with repeats
 * is compared with a plain pairwise version of it, and a very large list is checked for kept
 * positions and contents. The lists are plain vectors that NeighborList views, so each result is
 * read straight from the vector.
 */
#include "storage/neighbor_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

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
  // In the first case 7 stays at place 0, 5 takes the place of 9, and the 3 is emptied. Zero is a
  // real slot number, not an empty mark, so leftover zeroed places must become E.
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

// Long lists match old and new entries through a sort instead of comparing
// every pair; the placement must be exactly the same.
TEST(StoreList, LongListsPlaceEntriesExactlyAsTheRuleSays) {
  constexpr std::size_t kCapacity = 2000;
  std::mt19937 random(5);
  std::vector<std::uint32_t> before(kCapacity);
  for (std::uint32_t& v : before) v = random() % 4 == 0 ? E : random() % 3000;  // with repeats
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < kCapacity / 2; ++i) values.push_back(before[random() % kCapacity]);
  for (std::size_t i = 0; i < kCapacity / 2; ++i) values.push_back(static_cast<std::uint32_t>(random() % 6000));
  std::shuffle(values.begin(), values.end(), random);
  // The values drawn from the old list may include E, which marks a free place and can't be stored
  // as a neighbour.
  values.erase(std::remove(values.begin(), values.end(), E), values.end());

  std::vector<std::uint32_t> memory = before;
  store_list(NeighborList(memory.data(), memory.size()), values);

  // The rule: each old entry matched by the first equal unplaced value stays;
  // the other values fill the remaining places in order; the rest is emptied.
  std::vector<bool> placed(values.size()), kept(kCapacity);
  for (std::size_t p = 0; p < kCapacity; ++p) {
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (!placed[v] && values[v] == before[p]) {
        // Marking the value as used lets it keep one entry only: with {4, 4, 8} and {4}, the
        // second 4 is not kept.
        placed[v] = kept[p] = true;
        break;
      }
    }
  }
  std::vector<std::uint32_t> expected = before;
  std::size_t next = 0;
  for (std::size_t p = 0; p < kCapacity; ++p) {
    // Kept places are passed over, so an emptied place can come before a kept entry.
    if (kept[p]) continue;
    while (next < values.size() && placed[next]) ++next;
    expected[p] = next < values.size() ? values[next++] : E;
  }
  EXPECT_EQ(memory, expected);
}

TEST(StoreList, TheLargestListKeepsEveryStayingEntryInPlace) {
  // M = 32,767: 65,534 entries on layer 0, all distinct; half stay.
  constexpr std::size_t kCapacity = 65534;
  std::vector<std::uint32_t> before(kCapacity);
  std::iota(before.begin(), before.end(), 0u);
  std::mt19937 random(6);
  std::shuffle(before.begin(), before.end(), random);
  std::vector<std::uint32_t> values;
  for (std::size_t p = 0; p < kCapacity; p += 2) values.push_back(before[p]);
  // The old entries run from 0 to 65533, so numbers from 65534 up can't match any of them.
  for (std::uint32_t v = 0; v < kCapacity / 4; ++v) values.push_back(kCapacity + v);
  std::shuffle(values.begin(), values.end(), random);

  std::vector<std::uint32_t> memory = before;
  store_list(NeighborList(memory.data(), memory.size()), values);
  for (std::size_t p = 0; p < kCapacity; p += 2) ASSERT_EQ(memory[p], before[p]) << p;
  std::vector<std::uint32_t> stored(memory);
  // 32767 kept and 16383 new values leave 16384 places empty; these are dropped so that the sorted
  // contents can be compared.
  stored.erase(std::remove(stored.begin(), stored.end(), E), stored.end());
  std::sort(stored.begin(), stored.end());
  std::sort(values.begin(), values.end());
  EXPECT_EQ(stored, values);
}

}  // namespace
}  // namespace vantrel::storage
