// The integrity check over a sound index, over a table of damaged copies of
// a small one (each damage named by the problem it must produce, and none
// crashing the check; the sanitizer build checks every access), and beside a
// writer that keeps adding.
#include "index/integrity_check.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "index_fixture.hpp"
#include "format/le_bytes.hpp"
#include "storage/storage.hpp"
#include "format/xxh3.hpp"

namespace vantrel {

using format::FileHeader;
namespace {

using namespace testing;
using format::FileHeader;
using storage::Storage;

constexpr std::uint32_t kDimensions = 4;
// The damage table and plain_node address slots 2 to 9 by number, so the count has to stay above
// 9.
constexpr std::size_t kVectors = 60;

// One indented line per listed problem, for failure messages. Problems past the report's listing
// limit are not in it.
std::string problem_list(const IntegrityReport& report) {
  std::string all;
  for (const std::string& problem : report.problems) all += "  " + problem + "\n";
  return all;
}

// Byte offsets, in the file, of a slot's entry, vector and graph record.
struct SlotBytes {
  // The entry holds the id at +0, a reserved word at +8 and the delete stamp at +16. The record
  // starts with an 8-byte word, and the layer-0 list of 4-byte slots follows at +8.
  std::uint64_t entry = 0, vector = 0, record = 0;
};

// Takes the offsets from the file's own geometry and segment table, so they follow the layout if
// it changes. It opens the storage on each call, so a damage has to locate its slot while the file
// is still readable.
SlotBytes locate(const std::string& path, std::uint64_t slot) {
  auto storage = Storage::open_read_only(path, kDimensions);
  EXPECT_TRUE(storage.has_value()) << storage.error().text();
  const storage::Geometry& g = storage->geometry();
  const storage::SlotPosition p = g.locate(slot);
  const storage::Segment& segment = storage->segment(p.segment);
  const std::uint64_t start = segment.region.file_offset();
  // Entries, vectors and records are three arrays inside one segment region, indexed by the slot's
  // place in that segment and not by its global number.
  return {start + storage::kSlotEntryBytes * p.index, start + segment.vector_offset + p.index * g.vector_bytes(),
          start + segment.record_offset + p.index * g.record_bytes()};
}

// Reads eight little-endian bytes, and bytes past the end of the file stay zero. Callers after a
// narrower field mask or cast the result, which keeps the lowest-addressed bytes.
std::uint64_t read_word(const std::string& path, std::uint64_t at) {
  std::ifstream file(path, std::ios::binary);
  std::array<char, 8> bytes{};
  file.seekg(static_cast<std::streamoff>(at));
  file.read(bytes.data(), 8);
  return format::load_le<std::uint64_t>(reinterpret_cast<const std::byte*>(bytes.data()), 0);
}

void write_bytes(const std::string& path, std::uint64_t at, std::span<const std::byte> bytes) {
  // Opening for both input and output keeps the existing content; output alone would truncate the
  // index to nothing before the write.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The type chosen by the caller sets how many bytes change: a std::uint32_t replaces one list
// entry or vector component and leaves its neighbour as it was.
template <class T>
void write_value(const std::string& path, std::uint64_t at, T value) {
  std::array<std::byte, sizeof(T)> bytes;
  format::store_le<T>(bytes.data(), 0, value);
  write_bytes(path, at, bytes);
}

// Rewrites the copy in use with `change` applied, then `patch` applied to
// its bytes, and a checksum that fits.
void rewrite_header(const std::string& path, const std::function<void(FileHeader&)>& change,
                    const std::function<void(std::vector<std::byte>&)>& patch = {}) {
  auto newest = Storage::read_newest_header(path);
  ASSERT_TRUE(newest.has_value()) << newest.error().text();
  change(newest->header);
  std::vector<std::byte> bytes = format::to_bytes(newest->header);
  // Without a patch the bytes from to_bytes go out unchanged. A patch alters them after they were
  // encoded, so the checksum has to be computed again.
  if (patch) {
    patch(bytes);
    // The checksum at 0x10 lies inside the bytes it covers, so it is hashed with its own field
    // zeroed. Hashing over the old value would give a sum that doesn't fit.
    format::store_le<std::uint64_t>(bytes.data(), 0x10, 0);
    format::store_le<std::uint64_t>(bytes.data(), 0x10, format::xxh3_64(bytes));
  }
  // Goes back over the copy it was read from: copy 0 at offset 0, copy 1 at kHeaderCopySize. The
  // other copy keeps its old content.
  write_bytes(path, format::kHeaderCopySize * newest->copy, bytes);
}

unsigned copy_in_use(const std::string& path) {
  auto newest = Storage::read_newest_header(path);
  EXPECT_TRUE(newest.has_value());
  return newest ? newest->copy : 0;
}

// Gives each test a freshly built file at `path`. The index is local to SetUp, so no writer holds
// the file when a test starts to overwrite its bytes.
class IntegrityCheck : public IndexTest {
 protected:
  // A small index committed twice (both header copies whole), with one
  // deleted vector and nodes on upper layers.
  void SetUp() override {
    auto index = VectorIndex::open(path, kDimensions, small_options());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    vectors = random_vectors(kVectors, kDimensions, 7);
    ASSERT_TRUE(index->add_batch(vectors).has_value());
    ASSERT_TRUE(index->flush().has_value());
    // The batch gave ids equal to slots, so this stamps slot 9. The damage cases count on exactly
    // one deletion: a stray stamp elsewhere must make it 2 against the header's 1.
    ASSERT_TRUE(index->delete_id(9).value());
    ASSERT_TRUE(index->flush().has_value());
  }

  // Damage is expected as problems inside a report. If check_index returns an error instead, the
  // expectation here fails and the caller goes on with an empty report.
  IntegrityReport check() {
    auto report = check_index(path);
    EXPECT_TRUE(report.has_value()) << report.error().text();
    return report ? std::move(*report) : IntegrityReport{};
  }

  std::vector<float> vectors;
};

TEST_F(IntegrityCheck, SoundIndexPassesWithItsCounts) {
  const IntegrityReport report = check();
  EXPECT_TRUE(report.sound()) << problem_list(report);
  // A deleted vector still occupies its slot, so all 60 are counted here and the deletion appears
  // only in the next count.
  EXPECT_EQ(report.slots, kVectors);
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_EQ(report.unreachable, 0u);
}

TEST_F(IntegrityCheck, EmptyAndHalfPrecisionIndexesPass) {
  for (std::uint8_t precision : {kPrecisionFull, kPrecisionHalf}) {
    const std::string other = dir.file("other-" + std::to_string(precision));
    {
      auto index = VectorIndex::open(other, kDimensions, small_options(kMetricCosine, precision));
      ASSERT_TRUE(index.has_value());
      // Checked while the writer is open and before any vector is added, so a file with no slots
      // and no entry node to walk from has to pass too.
      auto empty = check_index(other);
      ASSERT_TRUE(empty.has_value());
      EXPECT_TRUE(empty->sound()) << problem_list(*empty);
      ASSERT_TRUE(index->add_batch(vectors).has_value());
      ASSERT_TRUE(index->flush().has_value());
    }
    auto report = check_index(other);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->sound()) << problem_list(*report);
  }
}

// A path that can't be opened as an index file gives an error with its kind, in contrast to a
// damaged index, which gives a report.
TEST_F(IntegrityCheck, FilesThatCannotBeLookedAtAreErrors) {
  auto missing = check_index(dir.file("nothing-here"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto directory = check_index(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ErrorKind::InvalidArgument);
}

// `apply` works on a fresh copy of the sound file. One damage may cause several problems, so
// `expected` needs to occur in just one of them.
struct Damage {
  const char* name;
  std::function<void(const std::string& path)> apply;
  const char* expected;  // a part of one problem's sentence
};

// A node that the walk must pass through, on layer 0 only.
std::uint64_t plain_node(const std::string& path) {
  // The low byte of the record word is the layer count, and the mask drops the upper-layer
  // reference above it: 2 | (7 << 40) masks to 2 and is passed over. Slot 9 is skipped because it
  // is deleted.
  for (std::uint64_t slot = 1; slot < kVectors; ++slot) {
    if (slot != 9 && (read_word(path, locate(path, slot).record) & 0xFF) == 1) return slot;
  }
  return 0;
}

TEST_F(IntegrityCheck, EachDamageIsNamed) {
  const std::vector<Damage> damages = {
      {"a header field changed under its checksum",
       [](const std::string& p) { write_value<std::uint32_t>(p, format::kHeaderCopySize * copy_in_use(p) + 0x24, 5); },
       "Header copy"},
      {"both header copies overwritten",
       [](const std::string& p) {
         // Every bit flipped: a fixed value may be what a copy holds already.
         write_value<std::uint64_t>(p, 0x40, ~read_word(p, 0x40));
         // The same word in the second copy. With one copy damaged, as in the case before, the
         // problem names that copy; the sentence expected here needs both to be invalid.
         write_value<std::uint64_t>(p, format::kHeaderCopySize + 0x40, ~read_word(p, format::kHeaderCopySize + 0x40));
       },
       "has no valid Vantrel header"},
      {"deleted_count", [](const std::string& p) { rewrite_header(p, [](FileHeader& h) { h.deleted_count = 3; }); },
       "The header counts 3 deleted vectors, but 1 slots"},
      {"write_version",
       [](const std::string& p) {
         // The header fields stay as they are and 4 is stored straight into the encoded bytes at
         // 0x0C. Going through `patch` renews the checksum, so the version is what the check
         // objects to.
         rewrite_header(
             p, [](FileHeader&) {}, [](std::vector<std::byte>& b) { format::store_le<std::uint32_t>(b.data(), 0x0C, 4); });
       },
       "write_version is 4"},
      {"flags", [](const std::string& p) { rewrite_header(p, [](FileHeader& h) { h.flags = 0x80; }); },
       "flags byte is 128"},
      {"layer0_connections",
       [](const std::string& p) { rewrite_header(p, [](FileHeader& h) { h.layer0_connections = 15; }); },
       "layer0_connections is 15"},
      {"entry point beyond the slots",
       [](const std::string& p) { rewrite_header(p, [](FileHeader& h) { h.entry_point = h.slot_count; }); },
       "counts don't match its tables"},
      {"a table page outside the file",
       [](const std::string& p) { rewrite_header(p, [](FileHeader& h) { h.segment_table_pages[0] = 0x30001; }); },
       "a region at offset 196609 lies outside the file"},
      {"a segment over its table page",
       [](const std::string& p) {
         // Puts the table page's own offset into its first entry, so the first segment claims to
         // start on the very page that lists it.
         auto newest = Storage::read_newest_header(p);
         write_value<std::uint64_t>(p, newest->header.segment_table_pages[0], newest->header.segment_table_pages[0]);
       },
       "overlaps the segment table page 0"},
      {"the file cut short",
       [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 0x10000); },
       "File truncated"},
      {"a slot's id", [](const std::string& p) { write_value<std::uint64_t>(p, locate(p, 3).entry, 99); },
       "Slot 3 holds id 99, but the header's flags say every id equals its slot"},
      {"a slot's reserved word", [](const std::string& p) { write_value<std::uint64_t>(p, locate(p, 4).entry + 8, 1); },
       "Slot 4's entry has 1 in its reserved word"},
      {"a stray delete stamp",
       [](const std::string& p) { write_value<std::uint64_t>(p, locate(p, 5).entry + 16, 1); },
       "The header counts 1 deleted vectors, but 2 slots"},
      {"a vector's component",
       [](const std::string& p) { write_value<std::uint32_t>(p, locate(p, 6).vector + 4, 0x7FC00000u); },
       "Slot 6's vector has a value that is not a finite number at component 1"},
      {"a record word's layer count",
       [](const std::string& p) { write_value<std::uint64_t>(p, locate(p, 7).record, 0); },
       "Slot 7's graph record gives it 0 layers, but a node has 1 to 16, so the index file is damaged"},
      {"a record word's upper-layer reference",
       [](const std::string& p) {
         // Layer count 2 in the low byte promises an upper-layer entry, and the 7 from bit 40 up
         // names its heap chunk. The bits between are zero, hence offset 0 in the message.
         write_value<std::uint64_t>(p, locate(p, 8).record, 2 | (std::uint64_t{7} << 40));
       },
       "Slot 8's upper-layer entry (heap chunk 7, offset 0)"},
      {"upper-layer bits on a one-layer node",
       [](const std::string& p) {
         // The node already has one layer, so the count written is the one it had and the
         // reference from bit 40 is the only thing wrong.
         write_value<std::uint64_t>(p, locate(p, plain_node(p)).record, 1 | (std::uint64_t{1} << 40));
       },
       "lives on one layer, but its record word names an upper-layer entry"},
      {"a list entry beyond the count",
       [](const std::string& p) { write_value<std::uint32_t>(p, locate(p, 2).record + 8, 1000); },
       "Slot 2 layer 0 links to slot 1000, beyond the node count"},
      {"a self-link", [](const std::string& p) { write_value<std::uint32_t>(p, locate(p, 2).record + 8, 2); },
       "Slot 2 layer 0 links to itself"},
  };
  // Taken before the first damage, so that each case starts from the sound file and damages don't
  // add up.
  const std::string pristine = dir.file("pristine");
  std::filesystem::copy_file(path, pristine);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // The target exists from the case before, and copy_file fails on an existing file without this
    // option. The copy also restores the length after the case that cuts the file short.
    std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
    damage.apply(path);
    const IntegrityReport report = check();
    EXPECT_FALSE(report.sound());
    const bool named = std::any_of(report.problems.begin(), report.problems.end(), [&](const std::string& problem) {
      return problem.find(damage.expected) != std::string::npos;
    });
    EXPECT_TRUE(named) << "expected \"" << damage.expected << "\" among:\n" << problem_list(report);
  }
}

TEST_F(IntegrityCheck, UnreachableNodesAreCountedWithoutDamage) {
  auto storage = Storage::open_read_only(path, kDimensions);
  ASSERT_TRUE(storage.has_value());
  const std::uint64_t entry = storage->committed_header().entry_point;
  // The walk starts at the entry point, so that node can't be cut off by removing links. Slot 1 is
  // taken, or slot 2 when slot 1 is the entry; neither is the deleted slot 9.
  const std::uint64_t lonely = entry == 1 ? 2 : 1;
  const std::uint64_t m0 = storage->geometry().layer0_connections();
  // Every layer-0 link to `lonely` emptied.
  for (std::uint64_t slot = 0; slot < kVectors; ++slot) {
    // Skips the 8-byte record word to reach the first of the m0 layer-0 entries.
    const std::uint64_t list = locate(path, slot).record + 8;
    for (std::uint64_t i = 0; i < m0; ++i) {
      // read_word returns entry i in its low half and whatever follows in its high half. The cast
      // drops the latter, which would otherwise spoil the comparison.
      if (static_cast<std::uint32_t>(read_word(path, list + 4 * i)) == lonely) {
        write_value<std::uint32_t>(path, list + 4 * i, storage::kEmptySlot);
      }
    }
  }
  const IntegrityReport report = check();
  // An emptied entry is a valid list value, so the file stays sound and the lost node shows up in
  // the count alone.
  EXPECT_TRUE(report.sound()) << problem_list(report);
  EXPECT_EQ(report.unreachable, 1u);
}

TEST_F(IntegrityCheck, ManyProblemsAreCountedBeyondTheListed) {
  const std::string large = dir.file("large");
  {
    auto index = VectorIndex::open(large, 1, small_options());
    ASSERT_TRUE(index.has_value());
    std::vector<float> floats(1500);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = float(i);
    ASSERT_TRUE(index->add_batch(floats).has_value());
    ASSERT_TRUE(index->flush().has_value());
  }
  // locate() can't serve here: it opens with kDimensions, which is 4, and this file has 1. One
  // opening also does for all 1500 writes.
  auto storage = Storage::open_read_only(large, 1);
  ASSERT_TRUE(storage.has_value());
  for (std::uint64_t slot = 0; slot < 1500; ++slot) {
    const storage::SlotPosition p = storage->geometry().locate(slot);
    // Sets the reserved word of each 24-byte entry, one problem per slot. The entry at index 2 of
    // its segment, for example, is written at 2 * 24 + 8 = 56 bytes past the segment's start.
    write_value<std::uint64_t>(large, storage->segment(p.segment).region.file_offset() + 24 * p.index + 8, 1);
  }
  auto report = check_index(large);
  ASSERT_TRUE(report.has_value());
  // The list stops at its limit and the rest are only counted, so the two add up to 1500. The
  // index needs at least kListedProblems slots for the list to fill.
  EXPECT_EQ(report->problems.size(), IntegrityReport::kListedProblems);
  EXPECT_EQ(report->problems.size() + report->unlisted, 1500u);
}

}  // namespace
}  // namespace vantrel
