/*
 * Checks the arithmetic that places slots, vectors, records and heap chunks, working on headers in
 * memory with no index file. A shared helper builds a plausible header, Geometry::make turns it
 * into a geometry or an error, and the tests compare the results with numbers worked out by hand.
 * The last test breaks that header in one way per case and expects a Corrupt error with its exact
 * text.
 */
#include "storage/geometry.hpp"

#include <gtest/gtest.h>

namespace vantrel::storage {

using format::FileHeader;
namespace {

// Fields not set here, such as table_page_shift, keep the defaults of FileHeader.
FileHeader header_with(std::uint8_t segment_doublings) {
  FileHeader h;
  h.dimensions = 768;
  h.max_connections = 16;
  h.layer0_connections = 32;
  h.max_layers = 16;
  h.segment_doublings = segment_doublings;
  h.heap_chunk_shift = 16;
  h.heap_doublings = 12;
  return h;
}

TEST(Geometry, SlotsMapToSegmentsByArithmetic) {
  auto g = Geometry::make(header_with(6));
  ASSERT_TRUE(g.has_value());
  // Six doubling segments starting at 1024 slots hold 1024 x (2^6 - 1) = 64512.
  EXPECT_EQ(g->doubling_slots(), 64512u);
  struct Case {
    std::uint64_t slot, segment, index;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1023, 0, 1023},
      {1024, 1, 0},
      {3071, 1, 2047},
      {3072, 2, 0},
      {64511, 5, 32767},
      {64512, 6, 0},
      {64512 + 65535, 6, 65535},
      {64512 + 65536, 7, 0},
      {64512 + 3 * 65536 + 5, 9, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    const SlotPosition p = g->locate(c.slot);
    EXPECT_EQ(p.segment, c.segment);
    EXPECT_EQ(p.index, c.index);
    // capacity(n) counts the slots before segment n, so a slot lies between two neighbouring
    // capacities: 3072 has capacity(2) = 3072 and capacity(3) = 7168.
    EXPECT_LE(g->capacity(p.segment), c.slot);
    EXPECT_GT(g->capacity(p.segment + 1), c.slot);
  }
  EXPECT_EQ(g->segment_slots(0), 1024u);
  EXPECT_EQ(g->segment_slots(5), 32768u);
  EXPECT_EQ(g->segment_slots(6), 65536u);
  // Past the doublings the size stays at 1024 x 2^6, however high the segment number.
  EXPECT_EQ(g->segment_slots(100), 65536u);
  EXPECT_EQ(g->capacity(0), 0u);
  EXPECT_EQ(g->capacity(6), 64512u);
  EXPECT_EQ(g->capacity(8), 64512u + 2 * 65536u);
}

TEST(Geometry, SegmentLayout) {
  auto g = Geometry::make(header_with(6));
  ASSERT_TRUE(g.has_value());
  // 1024 slots: entries 24 KiB, vectors 3 MiB, records of 8 + 4 x 32 bytes.
  EXPECT_EQ(g->vector_offset(1024), 24576u);
  EXPECT_EQ(g->record_offset(1024), 24576u + 768u * 4 * 1024);
  EXPECT_EQ(g->segment_size(0), 24576u + 768u * 4 * 1024 + 136u * 1024);
  // One entry takes 24 bytes, which rounds up to 64.
  EXPECT_EQ(g->vector_offset(1), 64u);  // areas start on 64-byte boundaries
  EXPECT_EQ(g->heap_chunk_size(0), 65536u);
  // 2^16 bytes doubled 12 times is 2^28, and later chunks keep that size.
  EXPECT_EQ(g->heap_chunk_size(12), 1u << 28);
  EXPECT_EQ(g->heap_chunk_size(50), 1u << 28);
}

TEST(Geometry, ImpossibleHeadersAreCorrupt) {
  const std::string impossible =
      "Corrupt file header: impossible dimensions, graph parameters or geometry\nhelp: vantrel check lists what "
      "is damaged; restore the index from a backup, or rebuild it from its vectors";
  struct Case {
    const char* name;
    void (*edit)(FileHeader&);
    std::string message;
  };
  const Case cases[] = {
      {"layer 0 below M", [](FileHeader& h) { h.layer0_connections = 15; }, impossible},
      {"M of 1",
       [](FileHeader& h) {
         // Layer 0 gets 2 so that it is not below M, which leaves M itself as the reason for the
         // refusal.
         h.max_connections = 1;
         h.layer0_connections = 2;
       },
       impossible},
      {"no dimensions", [](FileHeader& h) { h.dimensions = 0; }, impossible},
      {"4097 dimensions", [](FileHeader& h) { h.dimensions = 4097; }, impossible},
      {"no layers", [](FileHeader& h) { h.max_layers = 0; }, impossible},
      {"segments past 2^32 slots", [](FileHeader& h) { h.segment_doublings = 23; }, impossible},
      {"table pages too large", [](FileHeader& h) { h.table_page_shift = 17; }, impossible},
      {"heap chunks past 4 GiB", [](FileHeader& h) { h.heap_doublings = 17; }, impossible},
      {"heap chunk below one entry",
       [](FileHeader& h) {
         // 9 + 19 keeps the largest chunk at 2^28 bytes, as in the valid header, so only the
         // 512-byte first chunk is at fault.
         h.heap_chunk_shift = 9;
         h.heap_doublings = 19;
       },
       "Corrupt file header: heap chunks smaller than one entry\nhelp: vantrel check lists what is damaged; restore the index from a backup, or rebuild "
       "it from its vectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh header per case keeps one edit from hiding the next.
    FileHeader h = header_with(6);
    c.edit(h);
    auto g = Geometry::make(h);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(g.error().text(), c.message);
  }
}

}  // namespace
}  // namespace vantrel::storage
