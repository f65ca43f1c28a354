// A damaged index through the C functions: a table of copies of one small
// index with bytes overwritten in graph records, neighbour lists and slot
// entries, each opened as a reader and as a writer, searched with every
// vector and added to. Whatever a call meets of the damage, it fails with
// VANTREL_ERROR_CORRUPT and the advice to check the file, never with another
// code or a crash (the sanitizer build checks every access).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "format/le_bytes.hpp"
#include "storage/storage.hpp"
#include "vantrel.h"
#include "../support/temp_dir.hpp"

namespace vantrel {
namespace {

constexpr std::uint32_t kDimensions = 8;
// The damage table names slots up to 260 and steps through the whole range, so the index needs
// well over 260 vectors.
constexpr std::size_t kVectors = 600;

// Both offsets count from the start of the file, ready for write_bytes to seek to.
struct SlotBytes {
  std::uint64_t entry = 0, record = 0;
};

// Byte offsets in the file of a slot's entry and graph record.
SlotBytes locate(const std::string& path, std::uint64_t slot) {
  // The storage is opened afresh on each call and closed on return, so only the two numbers
  // outlive it and no handle stays open while the bytes are overwritten.
  auto storage = storage::Storage::open_read_only(path, kDimensions);
  EXPECT_TRUE(storage.has_value()) << storage.error().text();
  const storage::Geometry& g = storage->geometry();
  const storage::SlotPosition p = g.locate(slot);
  const storage::Segment& segment = storage->segment(p.segment);
  const std::uint64_t start = segment.region.file_offset();
  // A segment holds its slot entries from its first byte and its graph records from record_offset
  // on. Both are arrays indexed by the slot's position within the segment, not by its number in
  // the index: position 3 has its entry at start + 3 * kSlotEntryBytes.
  return {start + storage::kSlotEntryBytes * p.index, start + segment.record_offset + p.index * g.record_bytes()};
}

// Gives the slot number stored in the newer of the two header copies; locate() turns it into file
// offsets.
std::uint64_t entry_point(const std::string& path) {
  auto newest = storage::Storage::read_newest_header(path);
  EXPECT_TRUE(newest.has_value());
  return newest->header.entry_point;
}

void write_bytes(const std::string& path, std::uint64_t at, const std::vector<std::byte>& bytes) {
  // Opening for both reading and writing keeps the existing contents; with out alone the stream
  // would truncate the file and leave nothing but the damage.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Callers name T explicitly because it sets how many bytes are overwritten: a std::uint32_t of
// 0x7FFFFFF0 goes out as F0 FF FF 7F and leaves the following bytes alone.
template <class T>
void write_value(const std::string& path, std::uint64_t at, T value) {
  std::vector<std::byte> bytes(sizeof(T));
  format::store_le<T>(bytes.data(), 0, value);
  write_bytes(path, at, bytes);
}

// The same seed yields the same bytes on every run, so a failing case can be repeated.
std::vector<std::byte> random_bytes(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::byte> bytes(count);
  for (std::byte& b : bytes) b = static_cast<std::byte>(random() & 0xFF);
  return bytes;
}

struct Damage {
  const char* name;
  std::function<void(const std::string& path)> apply;
  bool searches_meet_it;  // whether searching every vector must run into it
};

// What the calls on one handle made of the damage: how many failed, and
// the first failure that was not the damaged-file error.
struct Outcome {
  int failures = 0;
  std::string wrong;
};

// Call this straight after the call it judges, because the last error it reads may be replaced by
// the next one.
void note(Outcome& outcome, bool failed) {
  if (!failed) return;
  ++outcome.failures;
  const std::string message = vantrel_last_error_message();
  // The message is searched rather than compared whole, since its beginning may differ with the
  // damage that was met.
  const bool damaged = vantrel_last_error_code() == VANTREL_ERROR_CORRUPT &&
                       message.find(", so the index file is damaged\nhelp: vantrel check lists what is damaged") !=
                           std::string::npos;
  // Only the first unexpected error is kept; an empty string at the end means that every failure
  // was the expected one.
  if (!damaged && outcome.wrong.empty()) {
    outcome.wrong = "code " + std::to_string(vantrel_last_error_code()) + ": " + message;
  }
}

Outcome exercise(vantrel_index* index, const std::vector<float>& vectors, bool writer) {
  Outcome outcome;
  std::vector<std::uint64_t> ids(10);
  std::vector<float> distances(10);
  for (std::size_t q = 0; q < kVectors; ++q) {
    const std::size_t found =
        vantrel_search(index, vectors.data() + q * kDimensions, kDimensions, 10, ids.data(), distances.data());
    // A search that finds nothing counts as a failure, so note() then demands that the last error
    // be the damaged-file one.
    note(outcome, found == 0);
  }
  if (writer) {
    // The added vectors are the first 50 stored ones moved by 0.01 in each component, close to
    // existing nodes. They are added after the searches, so the searches see the damage as it was
    // applied.
    std::vector<float> more(vectors.begin(), vectors.begin() + 50 * kDimensions);
    for (float& f : more) f += 0.01f;
    std::vector<std::uint64_t> given(50);
    note(outcome, vantrel_add_batch(index, more.data(), 50, kDimensions, given.data()) == 0);
    // The single add reports failure as UINT64_MAX, while the batch above reports it as a count of
    // 0.
    note(outcome, vantrel_add(index, more.data(), kDimensions) == UINT64_MAX);
  }
  return outcome;
}

TEST(DamagedIndexCalls, EveryCallThatMeetsTheDamageSaysTheFileIsDamaged) {
  testing::TempDir dir;
  const std::string pristine = dir.file("pristine.vantrel");
  const std::string path = dir.file("index.vantrel");
  std::vector<float> vectors(kVectors * kDimensions);
  std::mt19937_64 random(11);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  for (float& f : vectors) f = component(random);
  {
    vantrel_index* index = vantrel_open_with_options(pristine.c_str(), kDimensions, 8, 64, 32);
    ASSERT_NE(index, nullptr) << vantrel_last_error_message();
    std::vector<std::uint64_t> ids(kVectors);
    ASSERT_EQ(vantrel_add_batch(index, vectors.data(), kVectors, kDimensions, ids.data()), kVectors);
    // Flushing and freeing come before the first copy is made, so each copy starts from a finished
    // file that no handle has open.
    ASSERT_EQ(vantrel_flush(index), 0);
    vantrel_free(index);
  }
  const auto every_record = [](const std::string& p, std::uint64_t word) {
    // Overwrites the first 8 bytes of the records of slots 0, 3, 6 and so on to 597, which is 200
    // of the 600.
    for (std::uint64_t slot = 0; slot < kVectors; slot += 3) write_value<std::uint64_t>(p, locate(p, slot).record, word);
  };
  const std::vector<Damage> damages = {
      {"the entry point's record gives 40 layers",
       [](const std::string& p) { write_value<std::uint64_t>(p, locate(p, entry_point(p)).record, 40); }, true},
      {"a third of the records give 0 layers", [&](const std::string& p) { every_record(p, 0); }, true},
      {"a third of the records give 200 layers", [&](const std::string& p) { every_record(p, 200); }, true},
      {"the entry point's upper layers placed beyond its heap chunk",
       [](const std::string& p) {
         // The low byte of the record's first word, the layer count, is kept so that the record
         // still looks plausible; the bits above it are replaced. A low byte of 2 gives
         // 0xFFFFFF0002.
         const std::uint64_t at = locate(p, entry_point(p)).record;
         std::ifstream file(p, std::ios::binary);
         std::uint64_t word = 0;
         file.seekg(static_cast<std::streamoff>(at));
         file.read(reinterpret_cast<char*>(&word), 8);
         write_value<std::uint64_t>(p, at, (word & 0xFF) | (std::uint64_t{0xFFFFFF00} << 8));
       },
       true},
      {"random bytes over the records of slots 100 to 130",
       [](const std::string& p) {
         // The length is the distance between the two records, so the filling stops just before
         // slot 130's record.
         const std::uint64_t from = locate(p, 100).record;
         write_bytes(p, from, random_bytes(locate(p, 130).record - from, 5));
       },
       false},
      {"layer-0 list entries beyond the node count",
       [](const std::string& p) {
         // Skips the record's 8-byte first word and overwrites the 4 bytes behind it. The values
         // run from 0x7FFFFFF0 for slot 0 to 0x80000243 for slot 595, far above the 600 nodes.
         for (std::uint64_t slot = 0; slot < kVectors; slot += 7) {
           write_value<std::uint32_t>(p, locate(p, slot).record + 8, 0x7FFFFFF0u + static_cast<std::uint32_t>(slot));
         }
       },
       false},
      {"random bytes over slot entries 200 to 260",
       [](const std::string& p) {
         const std::uint64_t from = locate(p, 200).entry;
         write_bytes(p, from, random_bytes(locate(p, 260).entry - from, 9));
       },
       false},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    for (const bool writer : {false, true}) {
      SCOPED_TRACE(writer ? "writer" : "reader");
      // Reader and writer each get a fresh copy, since the writer also adds vectors. The path is
      // reused, and copy_file would fail on the existing file without overwrite_existing.
      std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
      damage.apply(path);
      vantrel_index* index = writer ? vantrel_open_with_options(path.c_str(), kDimensions, 8, 64, 32)
                                    : vantrel_open_reader(path.c_str(), kDimensions, 8, 32);
      // Opening may already meet the damage. A refusal is accepted, provided it carries the same
      // error as a failing search or add would.
      if (index == nullptr) {
        Outcome refused;
        note(refused, true);
        EXPECT_EQ(refused.wrong, "");
        continue;
      }
      const Outcome outcome = exercise(index, vectors, writer);
      vantrel_free(index);
      EXPECT_EQ(outcome.wrong, "");
      // The other kinds of damage may go unnoticed by the calls, so for them zero failures is also
      // a pass.
      if (damage.searches_meet_it) {
        EXPECT_GT(outcome.failures, 0);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
