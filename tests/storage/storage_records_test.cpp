/*
 * Appends vectors and graph records through a writer, then compares slots, record words and header
 * fields with exact values, so a change to the file layout shows up as a differing number. Most
 * checks read working_header, which follows the growth as it happens; a commit is what brings that
 * state into committed_header. The last two tests go around the storage code: they edit a copy of
 * a header, give it a higher sequence, write it into the file and open the index again. The
 * earlier writer must be closed before that, because an index has one writer at a time.
 */
#include "distance/half.hpp"
#include "storage_fixture.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::load_le;
namespace {

using namespace testing;

class StorageRecords : public IndexFileTest {};

// Crosses one segment boundary. Segment 0 holds 1024 slots, so slots 0 to 1023 fill it and the
// append that returns slot 1024 must map a second segment. From i = 1 on, the loop gives slot i
// the id 42 + i and the value i, which is why slot 7 has id 49 and slot 1023 reads back as 1023.
TEST_F(StorageRecords, AppendGrowsTheFileInSegments) {
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value());
  auto first = storage->append(42, filled(4, 0.5f));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, 0u);
  // The segment table page comes first, then segment 0.
  ASSERT_EQ(storage->working_header().segment_table_pages.size(), 1u);
  EXPECT_EQ(storage->working_header().segment_table_pages[0], 0x30000u);
  ASSERT_EQ(storage->mapped_segments(), 1u);
  EXPECT_EQ(storage->segment(0).region.file_offset(), 0x40000u);
  EXPECT_EQ(storage->working_header().segment_count, 1u);
  for (std::uint64_t i = 1; i < 1024; ++i) ASSERT_TRUE(storage->append(42 + i, filled(4, float(i))).has_value());
  EXPECT_EQ(storage->mapped_segments(), 1u);
  EXPECT_EQ(*storage->append(9999, filled(4, 1)), 1024u);
  EXPECT_EQ(storage->mapped_segments(), 2u);
  EXPECT_EQ(*storage->slot_id(1024), 9999u);
  EXPECT_EQ(*storage->slot_id(7), 49u);
  EXPECT_EQ(*storage->slot_epoch(7), 0u);
  std::vector<float> scratch;
  auto v = storage->vector(1023, scratch);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::vector<float>(v->begin(), v->end()), filled(4, 1023.0f));
  // Readers learn of new regions through the published block.
  const auto file = read_file(path);
  // The writer is still open and the test has made no commit, so growth by itself must bring these
  // values into the file. Both segments are listed in the same table page, hence two segments but
  // one page.
  EXPECT_EQ(load_le<std::uint64_t>(file.data(), kPublishedSegmentsAt), 2u);
  EXPECT_EQ(load_le<std::uint64_t>(file.data(), kPublishedSegmentTablePagesAt), 1u);
  EXPECT_EQ(load_le<std::uint64_t>(file.data(), kPublishedSegmentTableAt), 0x30000u);
}

TEST_F(StorageRecords, AppendRefusals) {
  auto storage = open_writer(path);
  auto wrong = storage->append(1, filled(3, 1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Other);
  EXPECT_EQ(wrong.error().text(), "Vector dimension mismatch: expected 4, got 3");
  // A refused append must not use up a slot. The bounds error below relies on this too, as its
  // message gives the count as 0.
  EXPECT_EQ(storage->slot_count(), 0u);

  auto beyond = storage->slot_id(0);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "Index out of bounds: 0 (count is 0)");

  // The writer is still open here: a reader can open the same file beside it.
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  auto refused = reader->append(1, filled(4, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ReadOnly);
  EXPECT_EQ(refused.error().text(),
            "This index was opened as a reader, which only searches\nhelp: to add, delete, flush or compact, open it "
            "as a writer; an index has one writer at a time");
  EXPECT_EQ(reader->commit_deleting({}).error().kind(), ErrorKind::ReadOnly);
  // Slot 0 does not exist in this empty index, so a bounds error would fit the next calls as well.
  // Expecting ReadOnly fixes the order of the checks: the open mode comes before the slot number.
  const std::vector<std::uint32_t> none;
  const std::span<const std::uint32_t> lists[] = {none};
  EXPECT_EQ(reader->write_record(0, lists).error().kind(), ErrorKind::ReadOnly);
  EXPECT_EQ(reader->set_slot_epoch(0, 1).error().kind(), ErrorKind::ReadOnly);
}

TEST_F(StorageRecords, HalfPrecisionStoresBinary16) {
  auto storage = open_writer(path, WriterOptions{.precision = 1});
  ASSERT_TRUE(storage.has_value());
  // The values cover the range of binary16: 1 is exact, 0.1 has to be rounded, 65504 is the
  // largest finite value, and -2.5e-8 is smaller in size than half the smallest subnormal, 2^-24
  // or about 6e-8.
  const std::vector<float> values = {1.0f, 0.1f, 65504.0f, -2.5e-8f};
  ASSERT_TRUE(storage->append(1, values).has_value());
  std::vector<float> scratch;
  auto back = storage->vector(0, scratch);
  ASSERT_TRUE(back.has_value());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The expected value is the same round trip through half, so the test holds storage to that
    // conversion without repeating its rounding rules.
    EXPECT_EQ((*back)[i], half::widen(half::narrow(values[i]))) << i;
  }
  EXPECT_NE((*back)[1], 0.1f);  // really narrowed

  // 70000 is above 65504 and has no finite binary16 form. The append is refused as a whole, and
  // the slot count stays at 1.
  auto too_large = storage->append(2, std::vector<float>{1, 70000, 2, 3});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(too_large.error().text(),
            "The vector has 70000 at component 1, too large for half precision, which holds up to 65,504\nhelp: scale "
            "the vectors down, or keep them in an index in full precision");
  EXPECT_EQ(storage->slot_count(), 1u);
}

TEST_F(StorageRecords, RecordsAndUpperLayerEntries) {
  auto storage = open_writer(path, WriterOptions{.max_connections = 16});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(storage->append(i, filled(4, float(i))).has_value());

  link(*storage, 0, {1, 2});
  auto one = storage->record(0);
  ASSERT_TRUE(one.has_value());
  // The word packs three numbers: the layer count in bits 0 to 7, the byte offset within a heap
  // chunk in bits 8 to 39, and the chunk index from bit 40 up. A node with layer 0 alone needs no
  // heap space, so its word is just the count, 1.
  EXPECT_EQ(one->word, 1u);
  EXPECT_EQ(list_values(*storage, 0, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(storage->neighbors(0, 1)->empty());  // above its layers: empty, not an error
  EXPECT_EQ(storage->working_header().heap_chunk_count, 0u);

  // The position in the array is the layer: l0 becomes layer 0, l1 layer 1 and l2 layer 2. Only
  // the upper two take heap space.
  const std::vector<std::uint32_t> l0 = {0, 2}, l1 = {0}, l2 = {2};
  const std::span<const std::uint32_t> lists[] = {l0, l1, l2};
  ASSERT_TRUE(storage->write_record(1, lists).has_value());
  auto three = storage->record(1);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->word & 0xFF, 3u);
  EXPECT_EQ(three->word >> 40, 0u);                        // heap chunk 0
  EXPECT_EQ((three->word >> 8) & 0xFFFFFFFF, 0u);          // at its start
  // Each list reserves its full 16 entries of 4 bytes however few it holds: 2 * 16 * 4 = 128.
  EXPECT_EQ(storage->working_header().heap_cursor, 128u);  // 2 lists of 16 entries
  auto layer1 = storage->neighbors(1, 1);
  auto layer2 = storage->neighbors(1, 2);
  ASSERT_TRUE(layer1 && layer2);
  EXPECT_EQ(layer1->capacity(), 16u);
  // Upper layers lie back to back in the heap, so layer 2 starts 16 * 4 = 64 bytes after layer 1.
  EXPECT_EQ(reinterpret_cast<std::byte*>(layer2->data()) - reinterpret_cast<std::byte*>(layer1->data()), 64);
  EXPECT_EQ(list_values(*storage, 1, 0), l0);
  EXPECT_EQ(list_values(*storage, 1, 1), l1);
  EXPECT_EQ(list_values(*storage, 1, 2), l2);

  // Slot 3 was appended but never given a record. Its layer count reads as 0, which no written
  // node can have, so reading it reports damage and not an empty node.
  auto unwritten = storage->record(3);
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_EQ(unwritten.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(unwritten.error().text(),
            "Slot 3's graph record gives it 0 layers, but a node has 1 to 16, so the index file is damaged\nhelp: "
            "vantrel check lists what is damaged; restore the index from a backup, or rebuild it from its vectors");
  // Slot 2 exists, so the 17 layers are the one thing wrong with this call. The call after it is
  // the reverse: one valid layer, but slot 4 when the slots end at 3.
  const std::span<const std::uint32_t> too_many[17] = {};
  EXPECT_EQ(storage->write_record(2, too_many).error().text(), "A node needs between 1 and 16 layers");
  EXPECT_EQ(storage->write_record(4, std::span(lists).first(1)).error().text(), "Index out of bounds: 4 (count is 4)");
}

TEST_F(StorageRecords, HeapEntryThatDoesNotFitGoesToTheNextChunk) {
  auto storage = open_writer(path, WriterOptions{.max_connections = 16});
  // A 16-layer node takes 960 bytes; 68 fit the 64 KiB chunk 0, the 69th
  // starts chunk 1 and the rest of chunk 0 stays unused.
  std::vector<std::vector<std::uint32_t>> values(16, std::vector<std::uint32_t>{0});
  // These spans only view the vectors in values, which must stay alive and unchanged while the
  // loop uses them.
  std::vector<std::span<const std::uint32_t>> lists(values.begin(), values.end());
  for (int i = 0; i < 69; ++i) {
    ASSERT_TRUE(storage->append(i, filled(4, 1)).has_value());
    ASSERT_TRUE(storage->write_record(i, lists).has_value());
  }
  auto last_in_zero = storage->record(67);
  auto first_in_one = storage->record(68);
  EXPECT_EQ(last_in_zero->word >> 40, 0u);
  // Fifteen upper layers of 64 bytes make 960. The 68th entry starts at 67 * 960 = 64320 and ends
  // at 65280, which leaves 256 of the chunk's 65536 bytes, too few for another entry.
  EXPECT_EQ((last_in_zero->word >> 8) & 0xFFFFFFFF, 67u * 960);
  EXPECT_EQ(first_in_one->word >> 40, 1u);
  EXPECT_EQ((first_in_one->word >> 8) & 0xFFFFFFFF, 0u);
  EXPECT_EQ(storage->mapped_heap_chunks(), 2u);
  // Chunk 1 is twice as long as chunk 0: 131072 bytes against 65536.
  EXPECT_EQ(storage->heap_chunk(1).length(), 131072u);
  // The cursor keeps the chunk index in its upper 32 bits and the offset in the lower 32, unlike a
  // record word, where the chunk starts at bit 40.
  EXPECT_EQ(storage->working_header().heap_cursor, (std::uint64_t{1} << 32) | 960);
  EXPECT_EQ(list_values(*storage, 68, 15), std::vector<std::uint32_t>{0});
}

// Commits the index with one segment and returns its header.
FileHeader committed_one_slot(const std::string& path) {
  auto storage = open_writer(path);
  EXPECT_TRUE(storage->append(1, filled(4, 1)).has_value());
  link(*storage, 0, {});
  // Both fields are set before the commit, so that the committed header describes slot 0 as the
  // one slot and as the entry point. The damage cases start from these values.
  storage->working_header().slot_count = 1;
  storage->working_header().entry_point = 0;
  EXPECT_TRUE(storage->commit_deleting({}).has_value());
  return storage->committed_header();
}

TEST_F(StorageRecords, DamagedRegionTablesAreRefused) {
  const FileHeader good = committed_one_slot(path);
  const std::string outside =
      " lies outside the file\nhelp: vantrel check lists what is damaged; restore the index from a backup, or rebuild it from "
      "its vectors";
  const std::string counts =
      "Corrupt file header: counts don't match its tables\nhelp: vantrel check lists what is damaged; restore the index from a backup, or rebuild it from "
      "its vectors";
  struct Case {
    const char* name;
    void (*edit)(FileHeader&);
    std::string message;
  };
  // Each case breaks one rule. The offsets in the messages are decimal: 0x30001 is 196609 and
  // 0x20000 is 131072. The limits are probed at their edge: the entry point equals the slot count,
  // and 1025 slots are one more than a single segment holds.
  const Case cases[] = {
      {"misaligned table page", [](FileHeader& h) { h.segment_table_pages[0] = 0x30001; },
       "Corrupt file: a region at offset 196609" + outside},
      {"table page over the published block", [](FileHeader& h) { h.segment_table_pages[0] = 0x20000; },
       "Corrupt file: a region at offset 131072" + outside},
      {"table page past allocation_end", [](FileHeader& h) { h.segment_table_pages[0] = h.allocation_end; },
       "Corrupt file: a region at offset " + std::to_string(good.allocation_end) + outside},
      {"entry point at the slot count", [](FileHeader& h) { h.entry_point = h.slot_count; }, counts},
      {"more slots than segments hold", [](FileHeader& h) { h.slot_count = 1025; }, counts},
      {"segments without table pages", [](FileHeader& h) { h.segment_table_pages.clear(); }, counts},
      {"heap cursor past its chunk", [](FileHeader& h) { h.heap_cursor = std::uint64_t{1} << 32; }, counts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader damaged = good;
    c.edit(damaged);
    // The higher sequence makes this header the newest, so the open has to judge it. An even good
    // sequence selects header copy 1 and an odd one copy 0; good does not change, so every case
    // overwrites the same copy.
    damaged.sequence = good.sequence + 1;
    put_header(path, 1 - (good.sequence % 2 == 0 ? 0 : 1), damaged);
    auto opened = open_writer(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(opened.error().text(), c.message);
  }
}

TEST_F(StorageRecords, TheTableOfTablePagesIsFinite) {
  // One region per table page and no doubling, so 512 pages fill after 512
  // segments of 1024 slots.
  {
    // One dimension and two connections keep the slots small, as this test fills 524288 of them.
    // The inner scope closes the writer before the header is edited.
    auto storage = open_writer(path, WriterOptions{.dimensions = 1, .max_connections = 2});
    ASSERT_TRUE(storage.has_value());
  }
  FileHeader h = *header_copy(read_file(path), 0);
  // A shift of 0 leaves one segment per table page, and without doublings each segment stays at
  // 1024 slots, so the table runs out after a number of appends that a test can afford.
  h.table_page_shift = 0;
  h.segment_doublings = 0;
  h.sequence = 2;
  put_header(path, 1, h);
  auto storage = open_writer(path, WriterOptions{.dimensions = 1, .max_connections = 2});
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  const std::vector<float> v = {1.0f};
  for (std::uint64_t i = 0; i < 512u * 1024; ++i) {
    auto slot = storage->append(i, v);
    ASSERT_TRUE(slot.has_value()) << i << ": " << slot.error().text();
  }
  // This append would need segment 512, and with it a 513th table page. It must fail with Full and
  // leave the slot count as it was.
  auto full = storage->append(0, v);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), ErrorKind::Full);
  EXPECT_EQ(full.error().text(),
            "The index is full: no room for another table page\nhelp: compact it to drop deleted vectors, or split "
            "the vectors across indexes");
  EXPECT_EQ(storage->slot_count(), 512u * 1024);
}

}  // namespace
}  // namespace vantrel::storage
