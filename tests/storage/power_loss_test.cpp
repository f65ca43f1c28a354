// Power cuts at every sync call and between changes. A writer works on the
// index the way the graph does (new slots with records, lists of committed
// nodes saved to the undo log and then rewritten, commits with and without
// deletions, a drop without a commit and the roll-back on the next open);
// the power-loss model records, at each crash point, the durable state plus
// the pages changed since. Every image a power cut could leave must open as a
// writer and hold exactly the last commit, or the one being made.
#include <random>

#include "../support/power_loss.hpp"
#include "../support/test_settings.hpp"
#include "storage_fixture.hpp"

namespace vantrel::storage {

using format::FileHeader;
namespace {

using namespace testing;
using vantrel::testing::long_tests;
using vantrel::testing::PowerLossModel;

// What a commit makes durable, read through the committed header.
struct SlotState {
  std::uint64_t id = 0;
  std::vector<std::byte> vector;
  std::uint64_t epoch = 0;
  std::vector<std::vector<std::uint32_t>> lists;  // per layer, sorted
  bool operator==(const SlotState&) const = default;
};

struct IndexState {
  std::uint64_t slot_count = 0, entry_point = 0, top_layer = 0, deleted_count = 0, delete_epoch = 0, next_id = 0;
  std::vector<SlotState> slots;
  bool operator==(const IndexState&) const = default;
};

std::string describe(const IndexState& s) {
  std::string text = "slots " + std::to_string(s.slot_count) + ", entry " + std::to_string(s.entry_point) +
                      ", deleted " + std::to_string(s.deleted_count) + ", epoch " + std::to_string(s.delete_epoch);
  for (std::size_t i = 0; i < s.slots.size(); ++i) {
    text += "\n  " + std::to_string(i) + ": id " + std::to_string(s.slots[i].id) + " epoch " +
            std::to_string(s.slots[i].epoch);
    for (const auto& list : s.slots[i].lists) {
      text += " [";
      for (std::uint32_t v : list) text += " " + std::to_string(v);
      text += " ]";
    }
  }
  return text;
}

IndexState committed_state(const Storage& storage) {
  const FileHeader& h = storage.committed_header();
  IndexState state{h.slot_count, h.entry_point, h.top_layer, h.deleted_count, h.delete_epoch, h.next_id, {}};
  for (std::uint64_t slot = 0; slot < h.slot_count; ++slot) {
    SlotState s;
    s.id = storage.slot_id(slot).value_or(~0ull);
    const std::byte* v = storage.vector_bytes(slot);
    s.vector.assign(v, v + storage.geometry().vector_bytes());
    s.epoch = storage.slot_epoch(slot).value_or(~0ull);
    auto located = storage.record(slot);
    const std::uint64_t layers = located ? record_layers(located->word) : 0;
    for (std::uint64_t layer = 0; layer < layers; ++layer) s.lists.push_back(list_values(storage, slot, layer));
    state.slots.push_back(std::move(s));
  }
  return state;
}

class PowerLoss : public IndexFileTest {
 protected:
  static constexpr std::uint32_t kMaxConnections = 4;

  void SetUp() override { os::clear_faults(); }

  // A list of up to `capacity` distinct slots below `below`, other than `self`.
  std::vector<std::uint32_t> random_list(std::uint64_t self, std::uint64_t below, std::size_t capacity) {
    std::vector<std::uint32_t> list;
    const std::size_t want = std::uniform_int_distribution<std::size_t>(1, capacity)(random);
    for (std::size_t tries = 0; list.size() < want && tries < 4 * capacity; ++tries) {
      const auto v = static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(0, below - 1)(random));
      if (v != self && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }
    return list;
  }

  // Appends `count` slots, each with a record of 1 to 3 layers.
  void append_nodes(Storage& storage, std::uint64_t count) {
    for (std::uint64_t n = 0; n < count; ++n) {
      const std::uint64_t slot = storage.slot_count();
      auto appended = storage.append(5000 + slot, filled(4, static_cast<float>(slot) + 0.5f));
      ASSERT_TRUE(appended.has_value()) << appended.error().text();
      const std::uint64_t layers = std::uniform_int_distribution<std::uint64_t>(1, 3)(random);
      std::vector<std::vector<std::uint32_t>> lists;
      std::vector<std::span<const std::uint32_t>> views;
      for (std::uint64_t layer = 0; layer < layers; ++layer) {
        lists.push_back(random_list(slot, slot + 1, layer == 0 ? 2 * kMaxConnections : kMaxConnections));
      }
      for (const auto& list : lists) views.emplace_back(list);
      auto written = storage.write_record(slot, views);
      ASSERT_TRUE(written.has_value()) << written.error().text();
      storage.publish_slot_count(slot + 1);
    }
  }

  // Rewrites every list of `count` committed nodes as the graph does (into
  // the copies kept until the commit), with a crash point after each list.
  void relink_committed(Storage& storage, PowerLossModel& model, std::uint64_t count) {
    const std::uint64_t committed = storage.committed_header().slot_count;
    std::vector<std::uint64_t> slots;
    for (std::uint64_t n = 0; n < count; ++n) {
      slots.push_back(std::uniform_int_distribution<std::uint64_t>(0, committed - 1)(random));
    }
    auto saved = storage.save_lists(slots);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    model.crash_point();
    for (std::uint64_t slot : slots) {
      auto located = storage.record(slot);
      ASSERT_TRUE(located.has_value());
      for (std::uint64_t layer = 0; layer < record_layers(located->word); ++layer) {
        auto list = storage.neighbors(slot, layer);
        ASSERT_TRUE(list.has_value());
        auto target = storage.list_to_change(slot, layer, *list);
        ASSERT_TRUE(target.has_value()) << target.error().text();
        store_list(*target, random_list(slot, storage.slot_count(), target->capacity()));
        model.crash_point();
      }
    }
  }

  // Commits, deleting up to `deletions` live committed slots.
  void commit(Storage& storage, std::uint64_t deletions) {
    std::vector<std::uint64_t> deleted;
    for (std::uint64_t n = 0; n < deletions; ++n) {
      const auto slot = std::uniform_int_distribution<std::uint64_t>(0, storage.committed_header().slot_count - 1)(random);
      if (*storage.slot_epoch(slot) == 0 && std::find(deleted.begin(), deleted.end(), slot) == deleted.end()) {
        deleted.push_back(slot);
      }
    }
    FileHeader& working = storage.working_header();
    working.slot_count = storage.slot_count();
    working.entry_point = storage.slot_count() - 1;
    working.deleted_count += deleted.size();
    auto committed = storage.commit_deleting(deleted);
    ASSERT_TRUE(committed.has_value()) << committed.error().text();
  }

  // Opens every image recorded since the last check; each must hold one of `expected`.
  void check_images(PowerLossModel& model, const std::vector<IndexState>& expected) {
    // Every subset of a few changed pages; of more, the telling ones and a
    // seeded random choice (many more in the long mode).
    const std::size_t exhaustive_up_to = long_tests() ? 10 : 4;
    const unsigned random_subsets = long_tests() ? 256 : 4;
    images += model.for_each_image(image_dir, random, exhaustive_up_to, random_subsets, [&](const std::string& what) {
      const std::string image = (image_dir / "index.vantrel").string();
      if (HasFailure()) return;  // the first wrong image says enough
      auto opened = open_writer(image);
      ASSERT_TRUE(opened.has_value()) << what << ": " << opened.error().text();
      const IndexState found = committed_state(*opened);
      EXPECT_EQ(opened->slot_count(), found.slot_count) << what;
      const bool matches = std::find(expected.begin(), expected.end(), found) != expected.end();
      ASSERT_TRUE(matches) << what << "\nfound " << describe(found) << "\nexpected " << describe(expected.back());
      // The repaired image takes new slots and commits again.
      ASSERT_TRUE(opened->append(1, filled(4, 1)).has_value()) << what;
      opened->working_header().slot_count = opened->slot_count();
      ASSERT_TRUE(opened->commit_deleting({}).has_value()) << what;
    });
  }

  void run(std::uint64_t seed) {
    random.seed(seed);
    std::optional<Storage> storage;
    {
      auto opened = open_writer(path, WriterOptions{.max_connections = kMaxConnections});
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      storage.emplace(std::move(*opened));
    }
    append_nodes(*storage, 24);
    commit(*storage, 0);
    IndexState last = committed_state(*storage);

    PowerLossModel model(dir.path());
    const int rounds = long_tests() ? 12 : 4;
    for (int round = 0; round < rounds; ++round) {
      append_nodes(*storage, std::uniform_int_distribution<std::uint64_t>(1, 6)(random));
      model.crash_point();
      relink_committed(*storage, model, std::uniform_int_distribution<std::uint64_t>(2, 6)(random));
      ASSERT_NO_FATAL_FAILURE(check_images(model, {last}));
      commit(*storage, round % 2 == 0 ? 0 : 3);
      const IndexState next = committed_state(*storage);
      ASSERT_NO_FATAL_FAILURE(check_images(model, {last, next}));
      last = next;
    }

    // Changes dropped without a commit, then rolled back by the next open.
    append_nodes(*storage, 3);
    relink_committed(*storage, model, 5);
    storage.reset();
    model.crash_point();
    {
      auto reopened = open_writer(path, WriterOptions{.max_connections = kMaxConnections});
      ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
      EXPECT_EQ(committed_state(*reopened), last);
      storage.emplace(std::move(*reopened));
    }
    ASSERT_NO_FATAL_FAILURE(check_images(model, {last}));

    // And the reopened writer saves and commits again.
    relink_committed(*storage, model, 4);
    commit(*storage, 2);
    const IndexState next = committed_state(*storage);
    ASSERT_NO_FATAL_FAILURE(check_images(model, {last, next}));
  }

  std::mt19937_64 random;
  std::size_t images = 0;
  // Images are only opened and checked: a memory file system spares the disk
  // thousands of syncs.
  TempDir image_root{std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                               : std::filesystem::temp_directory_path()};
  std::filesystem::path image_dir = image_root.path() / "image";
};

TEST_F(PowerLoss, EveryImageHoldsTheLastCommitOrTheOneBeingMade) {
  const std::uint64_t seeds = long_tests() ? 20 : 2;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    ASSERT_NO_FATAL_FAILURE(run(seed)) << "seed " << seed;
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".undo");
  }
  RecordProperty("images", static_cast<int>(images));
  std::printf("power-loss images opened: %zu\n", images);
}

}  // namespace
}  // namespace vantrel::storage
