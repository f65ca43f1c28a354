// Damaged files with consistent checksums: headers whose fields lie, and
// garbage in tables, slot entries and records. Opening and walking such a file
// must give errors, never a read outside a mapping (the sanitizer build checks
// every access) and never a crash.
#include <random>

#include "storage_fixture.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::kMaxTablePages;
namespace {

using namespace testing;

// Opens the file as a writer and as a reader and reads everything reachable;
// returns how many of the two opens succeeded.
int open_and_walk(const std::string& path) {
  int opened = 0;
  std::vector<float> scratch;
  // Results are thrown away because an error is an acceptable answer here; what counts is that
  // each access returns at all.
  auto walk = [&](Storage& storage) {
    for (std::uint64_t slot = 0; slot < storage.slot_count(); ++slot) {
      (void)storage.slot_id(slot);
      (void)storage.slot_epoch(slot);
      (void)storage.vector(slot, scratch);
      // The fixture gives a slot one to three layers, so the higher numbers ask for lists that
      // were never written, and those calls have to come back as errors or lists that can be read.
      for (std::uint64_t layer = 0; layer < 17; ++layer) {
        auto list = storage.neighbors(slot, layer);
        if (!list) continue;
        // Reads up to the list's capacity instead of stopping at the stored neighbours, so the
        // whole extent the list claims is touched.
        for (std::size_t i = 0; i < list->capacity(); ++i) (void)(*list)[i];
      }
    }
    (void)storage.written();
  };
  {
    // The reader goes first and is closed before the writer opens: a writer's open may repair the
    // file, such as clearing stamps of a pending epoch, and the reader should meet the damage as
    // it was written.
    auto reader = Storage::open_read_only(path, 4);
    if (reader) {
      ++opened;
      walk(*reader);
      (void)reader->refresh();
    }
  }
  auto writer = open_writer(path);
  if (writer) {
    ++opened;
    walk(*writer);
  }
  return opened;
}

// Holds a committed index of 1100 slots together with its bytes and decoded header. Each round
// damages the file, walks it and restores it, so damage never builds up from one round to the
// next.
class DamagedFile : public IndexFileTest {
 protected:
  void SetUp() override {
    auto storage = open_writer(path, WriterOptions{.max_connections = 4});
    ASSERT_TRUE(storage.has_value());
    for (std::uint32_t slot = 0; slot < 1100; ++slot) {
      ASSERT_TRUE(storage->append(slot, filled(4, float(slot))).has_value());
      // Slot 5, for example, gets 1 + 5 % 3 = 3 layers, each linking to slot 2. Halving keeps
      // every link within the slots already appended.
      std::vector<std::vector<std::uint32_t>> values(1 + slot % 3, std::vector<std::uint32_t>{slot / 2});
      std::vector<std::span<const std::uint32_t>> lists(values.begin(), values.end());
      ASSERT_TRUE(storage->write_record(slot, lists).has_value());
    }
    storage->working_header().slot_count = 1100;
    storage->working_header().entry_point = 0;
    ASSERT_TRUE(storage->commit_deleting({}).has_value());
    // Taken after the commit, so the bytes and the header both describe the 1100 slots.
    good = read_file(path);
    header = storage->committed_header();
  }

  void restore() { write_at(path, 0, good); }

  std::vector<std::byte> good;
  FileHeader header;
};

TEST_F(DamagedFile, HeadersWhoseFieldsLie) {
  std::mt19937_64 random(20261215);
  // Values that sit at the edges of what fields may hold.
  const std::uint64_t edges[] = {0,     1,         2,          7,       8,      15,         16,
                                 31,    32,        0x30000,    0x10000, 0xFFFF, 0xFFFFFFFF, 0x100000000ull,
                                 ~0ull, ~0ull - 1, 1ull << 40, 1100,    1101,   1024,       1025};
  // Half the values are edges; the rest are shifted by 0 to 63 bits so that small numbers turn up
  // as well as huge ones. A shift of 60, for instance, leaves a value below 16.
  auto value = [&]() -> std::uint64_t {
    return random() % 2 == 0 ? edges[random() % std::size(edges)] : random() >> (random() % 64);
  };
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    FileHeader lying = header;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes; ++c) {
      switch (random() % 20) {
        case 0: lying.dimensions = static_cast<std::uint32_t>(value()); break;
        // The narrowing cast makes further edges: 0x10000 becomes 0 and 0xFFFFFFFF becomes 0xFFFF.
        case 1: lying.max_connections = static_cast<std::uint16_t>(value()); break;
        case 2: lying.layer0_connections = static_cast<std::uint16_t>(value()); break;
        case 3: lying.max_layers = static_cast<std::uint8_t>(value()); break;
        case 4: lying.table_page_shift = static_cast<std::uint8_t>(value() % 20); break;
        case 5: lying.segment_shift = static_cast<std::uint8_t>(value() % 40); break;
        case 6: lying.segment_doublings = static_cast<std::uint8_t>(value() % 40); break;
        case 7: lying.heap_chunk_shift = static_cast<std::uint8_t>(value() % 40); break;
        case 8: lying.heap_doublings = static_cast<std::uint8_t>(value() % 40); break;
        case 9: lying.slot_count = value(); break;
        case 10: lying.entry_point = value(); break;
        case 11: lying.allocation_end = value(); break;
        case 12: lying.segment_count = static_cast<std::uint32_t>(value()); break;
        case 13: lying.heap_chunk_count = static_cast<std::uint32_t>(value()); break;
        case 14: lying.heap_cursor = value(); break;
        case 15:
          // The guard matters because an earlier change in the round is no guarantee of an entry,
          // and indexing an empty list is undefined.
          if (!lying.segment_table_pages.empty()) lying.segment_table_pages[0] = value();
          break;
        case 16: lying.heap_table_pages.push_back(value()); break;
        case 17: lying.pending_delete_epoch = value(); break;
        case 18: lying.precision ^= 1; break;
        case 19: lying.segment_table_pages.push_back(value()); break;
      }
    }
    if (lying.segment_table_pages.size() > kMaxTablePages) lying.segment_table_pages.resize(kMaxTablePages);
    if (lying.heap_table_pages.size() > kMaxTablePages) lying.heap_table_pages.resize(kMaxTablePages);
    // One above the committed sequence makes the lying header the newer copy. Odd sequences go to
    // copy 0 and even ones to copy 1, so a committed sequence of 4 puts the lie, with 5, in copy
    // 0.
    lying.sequence = header.sequence + 1;
    put_header(path, lying.sequence % 2 == 1 ? 0 : 1, lying);
    SCOPED_TRACE(round);
    opened += open_and_walk(path);
    restore();
  }
  // Out of at most 800 opens; without this bound the test would pass even if every damaged file
  // were refused at once and nothing walked.
  EXPECT_GT(opened, 100);  // many lies are only found while walking
}

TEST_F(DamagedFile, GarbageInTablesEntriesAndRecords) {
  std::mt19937_64 random(7);
  const std::uint64_t regions_end = header.allocation_end;
  int opened = 0;
  for (int round = 0; round < 200; ++round) {
    // A few runs of random bytes anywhere past the header copies.
    const int runs = 1 + static_cast<int>(random() % 4);
    for (int r = 0; r < runs; ++r) {
      // Stopping 64 bytes short keeps the longest run inside the allocated range: with an end of
      // 0x30000, the last start is 0x2FFBF and 64 bytes from there end at 0x2FFFF.
      const std::uint64_t at = 0x20000 + random() % (regions_end - 0x20000 - 64);
      std::vector<std::byte> noise(1 + random() % 64);
      for (auto& b : noise) b = static_cast<std::byte>(random());
      write_at(path, at, noise);
    }
    SCOPED_TRACE(round);
    opened += open_and_walk(path);
    restore();
  }
  EXPECT_GT(opened, 100);
}

}  // namespace
}  // namespace vantrel::storage
