/*
 * Pins the byte form of the index file's header and the rules for reading it back. Headers are
 * serialized with to_bytes, usually laid in a zero-padded slot, sometimes altered, and handed to
 * from_bytes. Its result has two levels: an error for a copy this release must refuse outright, an
 * empty optional for a copy that is merely invalid, and otherwise the header. An altered copy has
 * to be resealed if a check other than the checksum is to decide. Further tests cover the choice
 * between the file's two copies and which fields the graph hash depends on.
 */
#include "format/file_header.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>

#include "format/le_bytes.hpp"
#include "format/xxh3.hpp"

namespace vantrel::format {

namespace {

// The view excludes the terminating zero, so "abc" is hashed as 3 bytes. Nothing is copied; the
// text must outlive the span.
std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// The constant is XXH3-64 of empty input with seed 0. The other two lines show that 0 is the
// default seed and that the seed does enter the hash.
TEST(Xxh3, MatchesKnownValues) {
  EXPECT_EQ(xxh3_64({}), 0x2D06800538D394C2ull);
  EXPECT_EQ(xxh3_64({}, 0), xxh3_64({}));
  EXPECT_NE(xxh3_64(as_bytes("abc"), 1), xxh3_64(as_bytes("abc"), 0));
}

FileHeader sample_header() {
  FileHeader h;
  h.sequence = 41;
  h.dimensions = 768;
  h.max_connections = 16;
  h.layer0_connections = 32;
  h.max_layers = 16;
  h.metric = 1;
  h.flags = kFlagIdTable;
  h.segment_doublings = 6;
  h.heap_chunk_shift = 16;
  h.heap_doublings = 12;
  h.precision = 1;
  // Has to agree with precision 1 above: to_bytes derives the stored version from the precision,
  // and a different value here would make the parsed header unequal to this one.
  h.write_version = kFormatHalf;
  h.slot_count = 123456;
  h.entry_point = 77;
  h.top_layer = 4;
  h.delete_epoch = 9;
  h.pending_delete_epoch = 0;
  h.deleted_count = 12;
  h.allocation_end = 0x50000000;
  h.segment_count = 8;
  h.heap_chunk_count = 2;
  h.heap_cursor = (std::uint64_t{1} << 32) | 4096;
  h.segment_table_pages = {0x30000, 0x7000000};
  h.heap_table_pages = {0x40000};
  h.next_id = 999999;
  return h;
}

// A copy in its 64 KiB slot, as the file holds it.
std::vector<std::byte> in_slot(const std::vector<std::byte>& serialized) {
  // The rest of the slot stays zero. It lies beyond the header's own length, so it takes no part
  // in the checksum. The serialized bytes must fit in the slot.
  std::vector<std::byte> slot(kHeaderCopySize);
  std::copy(serialized.begin(), serialized.end(), slot.begin());
  return slot;
}

// Rewrites the checksum after a deliberate change, so that only the change is judged.
void reseal(std::vector<std::byte>& bytes) {
  // The length comes from the bytes themselves, so a test that changes it must store the new
  // length before resealing, and that length must not exceed the vector.
  const std::uint32_t length = load_le<std::uint32_t>(bytes.data(), 0x20);
  // The checksum is defined over the copy with its own field zeroed, so the old value has to go
  // before hashing.
  store_le<std::uint64_t>(bytes.data(), 0x10, 0);
  store_le<std::uint64_t>(bytes.data(), 0x10, xxh3_64(std::span(bytes).first(length)));
}

TEST(FileHeader, RoundTrips) {
  const FileHeader h = sample_header();
  const auto bytes = to_bytes(h);
  // 136 fixed bytes, 8 for each of the two segment table pages and the one heap table page, and 8
  // for next_id at the end: 168 in all.
  EXPECT_EQ(bytes.size(), 144u + 8 * 3);
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data(), 0x08), 4u);
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data(), 0x0C), 4u);
  auto parsed = from_bytes(in_slot(bytes));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_TRUE(parsed->has_value());
  EXPECT_EQ(**parsed, h);
}

// Known answers that pin the byte form: every field holds a value no other
// field holds, and is read back at its offset written out as a number, so a
// field written at another field's place fails here even though writing and
// reading would agree with each other.
FileHeader distinct_header() {
  FileHeader h;
  h.sequence = 0x0102030405060708;
  h.dimensions = 768;
  h.max_connections = 17;
  h.layer0_connections = 34;
  h.max_layers = 15;
  h.metric = 1;
  h.flags = kFlagIdTable | kFlagCompacting;
  h.table_page_shift = 12;
  h.segment_shift = 9;
  h.segment_doublings = 6;
  h.heap_chunk_shift = 18;
  h.heap_doublings = 10;
  // Precision 0 is stored as version 3. write_version is left at its default, which must be 3 as
  // well for the parsed copy to compare equal at the end of the test.
  h.precision = 0;
  h.slot_count = 123456;
  h.entry_point = 77777;
  h.top_layer = 5;
  h.delete_epoch = 41;
  h.pending_delete_epoch = 42;
  h.deleted_count = 43;
  h.allocation_end = 0x50000000;
  h.segment_count = 19;
  h.heap_chunk_count = 2;
  h.heap_cursor = (std::uint64_t{1} << 32) | 4096;
  h.segment_table_pages = {0x30000, 0x7000000, 0x9000000};
  h.heap_table_pages = {0x40000};
  h.next_id = 999999;
  return h;
}

// Assembles the value byte by byte without load_le, so a mistake shared by load_le and store_le
// can't cancel out. The bytes 00 03 00 00 give 3 << 8 = 768. The width may be at most 8, the size
// of the result.
std::uint64_t le_at(const std::vector<std::byte>& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::to_integer<std::uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

TEST(FileHeader, FieldsLieAtTheirOffsets) {
  const auto bytes = to_bytes(distinct_header());
  // Stops the test on a wrong size, because the reads below index the vector without bounds
  // checks.
  ASSERT_EQ(bytes.size(), 176u);  // 144 + 8 x (3 + 1)
  struct Field {
    const char* name;
    std::size_t offset;
    std::size_t width;
    std::uint64_t value;
  };
  // Offsets after 0x88 depend on the table sizes: three segment table pages take 24 bytes, so the
  // heap table starts at 0xA0 and next_id at 0xA8, ending at 176. The checksum at 0x10 is left out
  // here and compared further down.
  const Field fields[] = {
      {"magic", 0x00, 8, 0x004C4552544E4156},  // "VANTREL" and a zero byte
      {"read_version", 0x08, 4, 3},
      {"write_version", 0x0C, 4, 3},
      {"sequence", 0x18, 8, 0x0102030405060708},
      {"header_length", 0x20, 4, 176},
      {"dimensions", 0x24, 4, 768},
      {"max_connections", 0x28, 2, 17},
      {"layer0_connections", 0x2A, 2, 34},
      {"max_layers", 0x2C, 1, 15},
      {"metric", 0x2D, 1, 1},
      {"flags", 0x2E, 1, 3},
      {"table_page_shift", 0x2F, 1, 12},
      {"segment_shift", 0x30, 1, 9},
      {"segment_doublings", 0x31, 1, 6},
      {"heap_chunk_shift", 0x32, 1, 18},
      {"heap_doublings", 0x33, 1, 10},
      {"precision", 0x34, 1, 0},
      {"reserved after precision", 0x35, 3, 0},
      {"slot_count", 0x38, 8, 123456},
      {"entry_point", 0x40, 8, 77777},
      {"top_layer", 0x48, 4, 5},
      {"reserved after top_layer", 0x4C, 4, 0},
      {"delete_epoch", 0x50, 8, 41},
      {"pending_delete_epoch", 0x58, 8, 42},
      {"deleted_count", 0x60, 8, 43},
      {"allocation_end", 0x68, 8, 0x50000000},
      {"segment_count", 0x70, 4, 19},
      {"heap_chunk_count", 0x74, 4, 2},
      {"heap_cursor", 0x78, 8, 0x0000000100001000},
      {"segment table page count", 0x80, 4, 3},
      {"heap table page count", 0x84, 4, 1},
      {"segment table page 0", 0x88, 8, 0x30000},
      {"segment table page 1", 0x90, 8, 0x7000000},
      {"segment table page 2", 0x98, 8, 0x9000000},
      {"heap table page 0", 0xA0, 8, 0x40000},
      {"next_id", 0xA8, 8, 999999},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(le_at(bytes, f.offset, f.width), f.value);
  }

  // XXH3-64, seed 0, over the copy with its checksum field zeroed.
  auto zeroed = bytes;
  std::fill(zeroed.begin() + 0x10, zeroed.begin() + 0x18, std::byte{0});
  // The expected value comes from the xxHash library directly, not from the xxh3_64 wrapper, so
  // the wrapper is checked too.
  EXPECT_EQ(le_at(bytes, 0x10, 8), XXH3_64bits(zeroed.data(), zeroed.size()));

  // metric and precision can hold only 0 or 1: the other way round once more,
  // with the half-precision versions.
  FileHeader half = distinct_header();
  half.metric = 0;
  half.precision = 1;
  const auto half_bytes = to_bytes(half);
  EXPECT_EQ(le_at(half_bytes, 0x2D, 1), 0u);
  EXPECT_EQ(le_at(half_bytes, 0x34, 1), 1u);
  EXPECT_EQ(le_at(half_bytes, 0x08, 4), 4u);
  EXPECT_EQ(le_at(half_bytes, 0x0C, 4), 4u);

  auto parsed = from_bytes(in_slot(bytes));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->has_value());
  EXPECT_EQ(**parsed, distinct_header());
}

// The inner-product metric is a new value of the metric byte, not a new
// format: a file naming it keeps its precision's version, and a release that
// knows only metrics 0 and 1 refuses it by the metric check.
TEST(FileHeader, InnerProductMetricKeepsTheFormatVersion) {
  FileHeader h = sample_header();
  h.metric = 2;
  // The sample has precision 1 and its version; both are changed together so that the final
  // comparison of whole headers can hold.
  h.precision = 0;
  h.write_version = 3;
  const auto bytes = to_bytes(h);
  EXPECT_EQ(le_at(bytes, 0x2D, 1), 2u);
  EXPECT_EQ(le_at(bytes, 0x08, 4), 3u);
  auto parsed = from_bytes(in_slot(bytes));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_TRUE(parsed->has_value());
  EXPECT_EQ(**parsed, h);
}

TEST(FileHeader, VersionFollowsPrecision) {
  // Quantized files carry 5, so that a release reading up to 4 refuses them.
  for (const auto& [precision, version] : {std::pair{0, 3u}, std::pair{1, 4u}, std::pair{2, 5u}}) {
    FileHeader h = sample_header();
    h.precision = static_cast<std::uint8_t>(precision);
    h.write_version = 7;  // not consulted when writing
    const auto bytes = to_bytes(h);
    EXPECT_EQ(load_le<std::uint32_t>(bytes.data(), 0x08), version);
    EXPECT_EQ(load_le<std::uint32_t>(bytes.data(), 0x0C), version);
    auto parsed = from_bytes(in_slot(bytes));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    ASSERT_TRUE(parsed->has_value());
    // Only the precision is compared, since the header read back carries the derived version and
    // not the 7 set above.
    EXPECT_EQ((*parsed)->precision, precision);
  }
}

TEST(FileHeader, EverySingleBitFlipInvalidatesTheCopy) {
  const auto original = to_bytes(sample_header());
  // Starts after the magic and the two version fields. A flip in the version can produce an error
  // instead of an invalid copy: bit 3 of byte 0x08 turns 4 into 12, a format newer than this
  // release reads.
  for (std::size_t byte = 0x10; byte < original.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // Each flip starts from an intact copy, so exactly one bit differs from the original.
      auto slot = in_slot(original);
      slot[byte] ^= std::byte{static_cast<unsigned char>(1u << bit)};
      auto parsed = from_bytes(slot);
      // Damage must show up as an empty optional rather than an error; newest() can then still
      // take the other copy.
      ASSERT_TRUE(parsed.has_value()) << "byte " << byte << " bit " << bit << ": " << parsed.error().text();
      ASSERT_FALSE(parsed->has_value()) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(FileHeader, HeaderWithoutNextIdIsValid) {
  FileHeader h = sample_header();
  auto bytes = to_bytes(h);
  // next_id is the last field, so cutting 8 bytes removes exactly that and leaves 160. The shorter
  // length is stored before reseal(), which hashes as many bytes as the length says.
  bytes.resize(bytes.size() - 8);
  store_le<std::uint32_t>(bytes.data(), 0x20, static_cast<std::uint32_t>(bytes.size()));
  reseal(bytes);
  auto parsed = from_bytes(in_slot(bytes));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->has_value());
  // A header that ends before next_id reads as having 0 there.
  EXPECT_EQ((*parsed)->next_id, 0u);
  h.next_id = 0;
  EXPECT_EQ(**parsed, h);
}

// These copies are rejected without an error: from_bytes succeeds but holds no header. The next
// test covers the copies that are errors.
TEST(FileHeader, InvalidCopies) {
  const auto good = to_bytes(sample_header());
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"shorter than 136 bytes", std::vector<std::byte>(good.begin(), good.begin() + 135)});
  {
    auto b = in_slot(good);
    b[0] = std::byte{'X'};
    cases.push_back({"foreign magic", b});
  }
  for (std::uint32_t version : {0u, 1u, 2u}) {
    auto b = in_slot(good);
    store_le<std::uint32_t>(b.data(), 0x08, version);
    // With the checksum made right again, the old version number is the only reason left to reject
    // the copy.
    reseal(b);
    cases.push_back({"older format version", b});
  }
  {
    auto b = in_slot(good);
    store_le<std::uint32_t>(b.data(), 0x20, 135);
    cases.push_back({"length below 136", b});
  }
  {
    // A length beyond the bytes given is refused, never trusted.
    std::vector<std::byte> b(good.begin(), good.end());
    store_le<std::uint32_t>(b.data(), 0x20, static_cast<std::uint32_t>(good.size() + 1));
    cases.push_back({"length beyond the slice", b});
  }
  {
    auto b = in_slot(good);
    std::fill(b.begin(), b.end(), std::byte{0});
    cases.push_back({"zeros", b});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = from_bytes(c.bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_FALSE(parsed->has_value());
  }
}

TEST(FileHeader, CopiesThisReleaseCannotUseAreErrors) {
  struct Case {
    const char* name;
    std::size_t offset;
    // 4 stores four bytes; any other value stores a single byte.
    int width;
    std::uint32_t value;
    // Set where the checksum must be right for the check under test to be reached.
    bool reseal;
    ErrorKind kind;
    std::string message;
  };
  const std::string restore = "\nhelp: vantrel check lists what is damaged; restore the index from a backup, or rebuild it from its vectors";
  // The page counts are judged against the header's length. Four heap table pages and the sample's
  // two segment table pages would need 136 + 8 x 6 = 184 bytes, but the length is 168.
  const Case cases[] = {
      // The version is looked at before the length and the checksum.
      {"newer format", 0x08, 4, 6, false, ErrorKind::Other,
       "The file is in format 6, and this release of Vantrel reads up to 5.\nhelp: open it with a newer release of "
       "Vantrel"},
      {"513 segment table pages", 0x80, 4, 513, true, ErrorKind::Corrupt,
       "Corrupt file header: table page counts don't match its length" + restore},
      {"heap tables past the length", 0x84, 4, 4, true, ErrorKind::Corrupt,
       "Corrupt file header: table page counts don't match its length" + restore},
      {"unknown metric", 0x2D, 1, 3, true, ErrorKind::Corrupt,
       "The file header names distance metric 3, which this release doesn't know\nhelp: open it with a newer "
       "release of Vantrel; if it is from this one, it is damaged"},
      {"unknown precision", 0x34, 1, 7, true, ErrorKind::Corrupt,
       "The file header names precision 7, which this release doesn't know\nhelp: open it with a newer release of "
       "Vantrel; if it is from this one, it is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case alters a fresh sample, so the changes don't add up.
    auto b = in_slot(to_bytes(sample_header()));
    if (c.width == 4) {
      store_le<std::uint32_t>(b.data(), c.offset, c.value);
    } else {
      store_le<std::uint8_t>(b.data(), c.offset, static_cast<std::uint8_t>(c.value));
    }
    if (c.reseal) reseal(b);
    auto parsed = from_bytes(b);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), c.kind);
    EXPECT_EQ(parsed.error().text(), c.message);
  }
}

TEST(FileHeader, LargestTablesParse) {
  FileHeader h = sample_header();
  // 512 pages is the most a table may have; the test above shows 513 refused. Two full tables give
  // 144 + 8 x 1024 = 8336 bytes, which still fits in a slot.
  h.segment_table_pages.assign(512, 0x30000);
  h.heap_table_pages.assign(512, 0x40000);
  const auto bytes = to_bytes(h);
  EXPECT_EQ(bytes.size(), 8336u);
  auto parsed = from_bytes(in_slot(bytes));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->has_value());
  EXPECT_EQ(**parsed, h);
}

TEST(Newest, ChoosesTheHigherSequence) {
  FileHeader a = sample_header();
  FileHeader b = sample_header();
  a.sequence = 7;
  b.sequence = 8;
  auto chosen = newest(a, b);
  ASSERT_TRUE(chosen.has_value());
  // The copy number is the position of the argument: 0 for the first, 1 for the second.
  EXPECT_EQ(chosen->copy, 1u);
  EXPECT_EQ(chosen->header.sequence, 8u);

  // With the arguments swapped the other position wins, so the sequence decides and not the order.
  chosen = newest(b, a);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->copy, 0u);

  // A lone valid copy is chosen whatever its position, which is what lets a file survive damage to
  // one header copy.
  chosen = newest(std::nullopt, a);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->copy, 1u);
  chosen = newest(a, std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->copy, 0u);
}

TEST(Newest, Refusals) {
  FileHeader a = sample_header();
  a.sequence = 7;
  // With equal sequence numbers nothing tells which copy is newer, so neither is picked, even
  // though the two are identical here.
  auto both_equal = newest(a, a);
  ASSERT_FALSE(both_equal.has_value());
  EXPECT_EQ(both_equal.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(both_equal.error().text(),
            "Corrupt file: both header copies have sequence number 7\nhelp: vantrel check lists what is damaged; restore the index from a backup, or "
            "rebuild it from its vectors");

  auto neither = newest(std::nullopt, std::nullopt);
  // The kind differs from the case above: without any valid copy the file may never have been an
  // index, so it is NotAnIndex and not Corrupt.
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().kind(), ErrorKind::NotAnIndex);
  EXPECT_EQ(neither.error().text(),
            "Neither copy of the file's header is valid: it isn't a Vantrel index, or both copies are damaged\nhelp: "
            "check the path; if it was an index, restore it from a backup or rebuild it from its vectors");
}

TEST(GraphHash, HashesTheGraphFieldsInTheirOrder) {
  // The 56 bytes of distinct_header() as the hash reads them.
  std::array<unsigned char, 56> input = {
      0x00, 0x03, 0x00, 0x00,                          // dimensions 768
      0x11, 0x00,                                      // max_connections 17
      0x22, 0x00,                                      // layer0_connections 34
      0x0F,                                            // max_layers 15
      0x01,                                            // metric 1
      0x00, 0x00,                                      // zero
      0x05, 0x00, 0x00, 0x00,                          // top_layer 5
      0x40, 0xE2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // slot_count 123456
      0xD1, 0x2F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // entry_point 77777
      0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // delete_epoch 41
      0x2B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // deleted_count 43
      0x3F, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,  // next_id 999999
  };
  FileHeader h = distinct_header();
  EXPECT_EQ(graph_hash(h), XXH3_64bits(input.data(), input.size()));

  // deleted_count alone moves the hash, to the hash of its own bytes.
  h.deleted_count = 44;
  // deleted_count is the fourth of the 8-byte fields, so its low byte is at 16 + 3 x 8 = 40; 44 is
  // 0x2C and the higher bytes stay zero.
  input[40] = 0x2C;
  EXPECT_NE(graph_hash(h), graph_hash(distinct_header()));
  EXPECT_EQ(graph_hash(h), XXH3_64bits(input.data(), input.size()));
}

TEST(GraphHash, FollowsOnlyTheGraphShapingFields) {
  const FileHeader base = sample_header();
  const std::uint64_t hash = graph_hash(base);

  // All of these are changed together and compared once: an unchanged hash shows that none of them
  // takes part in it.
  FileHeader bookkeeping = base;
  bookkeeping.sequence += 1;
  bookkeeping.allocation_end += 0x10000;
  bookkeeping.segment_table_pages.push_back(0x90000);
  bookkeeping.heap_cursor += 64;
  bookkeeping.pending_delete_epoch = 3;
  bookkeeping.flags ^= kFlagCompacting;
  bookkeeping.precision ^= 1;
  EXPECT_EQ(graph_hash(bookkeeping), hash);

  // From here on each header starts again from base, so a changed hash is owed to the fields
  // altered in that header alone.
  FileHeader added = base;
  added.slot_count += 1;
  EXPECT_NE(graph_hash(added), hash);
  FileHeader deleted = base;
  deleted.deleted_count += 1;
  deleted.delete_epoch += 1;
  EXPECT_NE(graph_hash(deleted), hash);
  FileHeader renumbered = base;
  renumbered.next_id += 1;
  EXPECT_NE(graph_hash(renumbered), hash);
}

}  // namespace
}  // namespace vantrel::format
