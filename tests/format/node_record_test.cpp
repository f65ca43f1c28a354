/*
 * Exercises the in-memory node record and its decoding from the older byte layout: a 16-byte
 * header followed by one flat array of 8-byte entries, M0 for layer 0 and M for each layer above
 * it. Records are either built directly and filled through set_neighbors, or laid out by hand with
 * legacy_bytes and passed to from_bytes. Misuse of a built record throws std::logic_error, whereas
 * bad bytes come back as an error value.
 */
#include "format/node_record.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "format/le_bytes.hpp"

namespace vantrel::format {

namespace {

using Slots = std::vector<std::uint64_t>;

// An older-format record of (M, M0, max_layers) with the given header and
// every entry empty unless set.
std::vector<std::byte> legacy_bytes(std::uint16_t m, std::uint16_t m0, std::uint8_t layers, std::uint64_t id,
                                    std::uint8_t layer_count, std::uint32_t epoch) {
  std::vector<std::byte> bytes(NodeRecord::byte_size(m, m0, layers));
  store_le<std::uint64_t>(bytes.data(), 0, id);
  store_le<std::uint8_t>(bytes.data(), 8, layer_count);
  store_le<std::uint32_t>(bytes.data(), 12, epoch);
  // Entry i sits at byte 16 + 8 * i, straight after the header, so the loop covers the array up to
  // the end of the buffer.
  for (std::size_t i = 0; i < NodeRecord::capacity(m, m0, layers); ++i) {
    store_le<std::uint64_t>(bytes.data(), 16 + 8 * i, kEmptyNeighbor);
  }
  return bytes;
}

TEST(NodeRecord, SizesFollowTheParameters) {
  // 16 header bytes plus 8 * (32 + 15 * 16) = 2176 bytes of entries give 2192.
  EXPECT_EQ(NodeRecord::byte_size(16, 32, 16), 2192u);
  EXPECT_EQ(NodeRecord::capacity(16, 32, 1), 32u);
  EXPECT_EQ(NodeRecord::capacity(4, 8, 3), 16u);
}

TEST(NodeRecord, ListsAreSetPerLayerAndShorterListsEmptyTheRest) {
  NodeRecord record(7, 70, 3, 4, 8, 16);
  EXPECT_EQ(record.slot(), 7u);
  EXPECT_EQ(record.header().id, 70u);
  record.set_neighbors(0, Slots{1, 2, 3, 4, 5, 6, 7, 8});
  record.set_neighbors(2, Slots{9});
  record.set_neighbors(0, Slots{5, 4});
  EXPECT_EQ(record.get_neighbors(0), (Slots{5, 4}));
  EXPECT_EQ(record.get_neighbors(1), Slots{});
  EXPECT_EQ(record.get_neighbors(2), Slots{9});
  // Layer 2 starts after layer 0 (M0 entries) and layer 1 (M entries).
  EXPECT_EQ(record.entries()[8 + 4], 9u);
  // Layers at or above the layer count read as empty, whatever they hold.
  record.set_neighbors(5, Slots{1});
  // Setting layer 5 succeeds because the bound for writing is max_layers (16), while reading stops
  // at the layer count (3).
  EXPECT_EQ(record.get_neighbors(5), Slots{});
}

TEST(NodeRecord, BrokenPreconditionsAreInternalFaults) {
  NodeRecord one_layer(0, 0, 1, 4, 8, 1);
  one_layer.set_neighbors(0, Slots{1});
  try {
    one_layer.set_neighbors(1, Slots{1});
    // Reached only if nothing was thrown; FAIL also returns from the test, so the second case
    // would not run.
    FAIL();
  } catch (const std::logic_error& fault) {
    EXPECT_STREQ(fault.what(), "Layer 1 exceeds max_layers 1");
  }
  NodeRecord record(0, 0, 2, 4, 8, 16);
  try {
    // Five neighbors would fit layer 0, which holds 8, but layer 1 holds M = 4.
    record.set_neighbors(1, Slots{1, 2, 3, 4, 5});
    FAIL();
  } catch (const std::logic_error& fault) {
    EXPECT_STREQ(fault.what(), "Too many neighbors:  5 > 4");
  }
}

TEST(NodeRecord, FromBytesDecodesAndChecksInOrder) {
  auto bytes = legacy_bytes(4, 8, 16, 42, 3, 6);
  store_le<std::uint64_t>(bytes.data(), 16, 11);                // layer 0, first entry
  store_le<std::uint64_t>(bytes.data(), 16 + 8 * (8 + 4), 12);  // layer 2
  store_le<std::uint64_t>(bytes.data(), 16 + 8 * (8 + 16), 13);  // layer 5, above the layer count
  auto record = NodeRecord::from_bytes(bytes, 4, 8, 16);
  ASSERT_TRUE(record.has_value()) << record.error();
  // The older layout has no separate slot field, so the slot is taken from the header's id.
  EXPECT_EQ(record->slot(), 42u);
  EXPECT_EQ(record->header().layer_count, 3u);
  EXPECT_EQ(record->header().delete_epoch, 6u);
  EXPECT_EQ(record->get_neighbors(0), Slots{11});
  EXPECT_EQ(record->get_neighbors(2), Slots{12});
  EXPECT_EQ(record->get_neighbors(5), Slots{});
  EXPECT_EQ(record->entries()[8 + 16], 13u);  // copied as it is

  struct Case {
    std::vector<std::byte> bytes;
    const char* reason;
  };
  auto short_bytes = legacy_bytes(4, 8, 16, 1, 1, 0);
  short_bytes.pop_back();
  // The second case breaks two rules at once, and its reason shows that a zero layer count is
  // tested before the sentinel id. The last has 17 layers against a maximum of 16.
  const Case cases[] = {
      {short_bytes, "Byte slice too small for node record"},
      {legacy_bytes(4, 8, 16, INVALID_NODE_ID, 0, 0), "Invalid NodeHeader:  layer_count cannot be 0"},
      {legacy_bytes(4, 8, 16, INVALID_NODE_ID, 1, 0), "Invalid NodeHeader: id is the INVALID_NODE_ID sentinel"},
      {legacy_bytes(4, 8, 16, 1, 17, 0), "Invalid NodeRecord: layer_count exceeds max_layers"},
  };
  for (const Case& c : cases) {
    auto failed = NodeRecord::from_bytes(c.bytes, 4, 8, 16);
    ASSERT_FALSE(failed.has_value());
    EXPECT_STREQ(failed.error(), c.reason);
  }
}

}  // namespace
}  // namespace vantrel::format
