/*
 * Exercises commits and the undo log that guards neighbour lists between them. Tests build a
 * committed ring of linked nodes, change lists after saving them to the undo file, then either
 * commit or drop the storage and open the path again. Commits alternate between two header copies,
 * so some tests reread the raw file and compare it with what the storage reports. The order to
 * keep is save, change, commit, and injected system call failures show what is refused when a step
 * breaks. The last group supplies its own undo files and checks which records the next open
 * applies.
 */
#include <filesystem>
#include <limits>
#include <thread>

#include "storage_fixture.hpp"

namespace vantrel::storage {
namespace {

using namespace testing;

// Injected faults belong to no storage object, so one left behind by a failed test would hit the
// next; they are cleared before and after.
class StorageCommit : public IndexFileTest {
 protected:
  void SetUp() override { os::clear_faults(); }
  void TearDown() override { os::clear_faults(); }
  std::string undo_path = path + ".undo";
};

// Without deletions one header write is enough: a ring at sequence 2 in copy 1 moves to sequence 3
// in copy 0. The lists are unchanged, so the undo object and its hash stay valid.
TEST_F(StorageCommit, EmptyCommitWritesTheNextCopyAndKeepsTheUndoState) {
  Storage storage = committed_ring(path, 3);
  const std::uint64_t sequence = storage.sequence();
  const std::uint64_t copy = storage.current_copy();
  const Undo* undo = storage.undo();
  const std::uint64_t hash = undo->graph_hash();
  ASSERT_TRUE(storage.commit_deleting({}).has_value());
  EXPECT_EQ(storage.sequence(), sequence + 1);
  EXPECT_EQ(storage.current_copy(), 1 - copy);
  EXPECT_EQ(storage.undo(), undo);
  EXPECT_EQ(storage.undo()->graph_hash(), hash);
  auto on_disk = header_copy(read_file(path), static_cast<unsigned>(1 - copy));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->sequence, sequence + 1);
  EXPECT_EQ(*on_disk, storage.committed_header());
}

// Deleting takes two header writes. The first names the new epoch as pending while the old one
// stays in force, and the second makes it current. From n = 2, sequence 3 carries (x, pending x +
// 1) and sequence 4 carries (x + 1, pending 0). They land in alternate copies, so both can be read
// back afterwards.
TEST_F(StorageCommit, DeletingCommitStampsUnderTwoHeaders) {
  Storage storage = committed_ring(path, 5);
  const std::uint64_t n = storage.sequence();
  const std::uint64_t x = storage.working_header().delete_epoch;
  const std::uint64_t deleted[] = {1, 3, 4};
  ASSERT_TRUE(storage.commit_deleting(deleted).has_value());
  EXPECT_EQ(storage.sequence(), n + 2);
  for (std::uint64_t slot = 0; slot < 5; ++slot) {
    const bool is_deleted = slot == 1 || slot == 3 || slot == 4;
    EXPECT_EQ(*storage.slot_epoch(slot), is_deleted ? x + 1 : 0) << slot;
  }
  const auto file = read_file(path);
  auto newest_copy = header_copy(file, static_cast<unsigned>(storage.current_copy()));
  auto pending_copy = header_copy(file, static_cast<unsigned>(1 - storage.current_copy()));
  ASSERT_TRUE(newest_copy && pending_copy);
  EXPECT_EQ(newest_copy->sequence, n + 2);
  EXPECT_EQ(newest_copy->delete_epoch, x + 1);
  EXPECT_EQ(newest_copy->pending_delete_epoch, 0u);
  EXPECT_EQ(pending_copy->sequence, n + 1);
  EXPECT_EQ(pending_copy->delete_epoch, x);
  EXPECT_EQ(pending_copy->pending_delete_epoch, x + 1);
}

// After a failed msync a later one may succeed without having written the lost pages. The failure
// therefore sticks to the storage: clearing the fault doesn't make the second commit work.
TEST_F(StorageCommit, FailedFlushRefusesEveryLaterFlush) {
  Storage storage = committed_ring(path, 3);
  os::fail_call(os::Syscall::Msync, EIO);
  auto failed = storage.commit_deleting({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(failed.error().text(), "Failed to flush the index's mapped data: Input/output error (os error 5)");
  EXPECT_TRUE(storage.failed());
  os::clear_faults();
  auto refused = storage.commit_deleting({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(refused.error().text(),
            "An earlier flush failed, so what reached the disk is unknown and later flushes are refused\nhelp: open "
            "the index again; it recovers to its last good flush");
}

// `skip` lets that many calls of the kind through before one fails, so the two Fsync cases stop
// the commit at different steps.
TEST_F(StorageCommit, FailuresAtEachDurableStepSetTheFailedFlag) {
  struct Case {
    os::Syscall call;
    unsigned skip;
  };
  const Case cases[] = {
      {os::Syscall::Fdatasync, 0}, {os::Syscall::Msync, 2}, {os::Syscall::Fsync, 0}, {os::Syscall::Fsync, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string p = dir.file("f" + std::to_string(n++));
    Storage storage = committed_ring(p, 3);
    relink(storage, 0, {2});  // opens the undo file, so its sync runs
    // Set after the relink, whose save makes sync calls of its own that would otherwise take the
    // fault.
    os::fail_call(c.call, ENOSPC, c.skip);
    EXPECT_FALSE(storage.commit_deleting({}).has_value());
    EXPECT_TRUE(storage.failed());
    os::clear_faults();
  }
}

// Adding 1 to the largest 64-bit epoch would wrap to 0, the value of slots that aren't deleted, so
// the commit has to stop instead.
TEST_F(StorageCommit, DeleteEpochOverflowFailsTheCommit) {
  Storage storage = committed_ring(path, 2);
  storage.working_header().delete_epoch = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t deleted[] = {0};
  auto overflow = storage.commit_deleting(deleted);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::Other);
  EXPECT_EQ(overflow.error().text(), "Delete epoch overflow");
  EXPECT_TRUE(storage.failed());
}

// List changes reach the index file even without a commit, so a reopen alone would show them. The
// undo file brings back the committed lists: slot 0 goes from {1, 2, 3} to {1, 2}, and slot 2 from
// empty to {3, 0}, which list_values returns sorted.
TEST_F(StorageCommit, SavedListsComeBackOnTheNextOpen) {
  {
    Storage storage = committed_ring(path, 4);
    relink(storage, 0, {3});
    relink(storage, 2, {});
    relink(storage, 0, {1, 2, 3});  // saved once: the file keeps the committed lists
    ASSERT_TRUE(file_exists(undo_path));
    EXPECT_EQ(list_values(storage, 0, 0), (std::vector<std::uint32_t>{1, 2, 3}));
  }  // dropped without a flush
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  EXPECT_EQ(list_values(*storage, 0, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(list_values(*storage, 2, 0), (std::vector<std::uint32_t>{0, 3}));
  EXPECT_FALSE(file_exists(undo_path));
}

// Slot 3 is appended but lies beyond the committed count of 3. The committed header doesn't cover
// it, so it has no earlier list to restore.
TEST_F(StorageCommit, NewSlotsAreNotSavedAndEntriesBeyondTheCommitAreDropped) {
  Storage storage = committed_ring(path, 3);
  ASSERT_TRUE(storage.append(7, filled(4, 7)).has_value());
  link(storage, 3, {0});
  relink(storage, 0, {3, 1});
  const std::uint64_t slots[] = {3};
  ASSERT_TRUE(storage.save_lists(slots).has_value());  // beyond the commit: nothing to save
  const auto undo = read_file(undo_path);
  // magic, then one record: slot 0 with its committed list {1, 2}.
  const auto expected_record = undo_record(0, {{1, 2}}, storage.undo()->graph_hash());
  // The record takes 4 bytes for the slot, 1 for the layer count, 2 for the length, 2 x 4 for the
  // entries and 8 for the checksum: 23, or 31 with the magic.
  ASSERT_EQ(undo.size(), 8 + expected_record.size());
  EXPECT_TRUE(std::equal(expected_record.begin(), expected_record.end(), undo.begin() + 8));
}

// Records describe the lists of one committed state. Kept past a commit that changes the graph,
// they would undo committed work, so the file goes, the hash changes and the saved marks are
// cleared.
TEST_F(StorageCommit, CommitThatChangesTheGraphStartsAFreshUndoLog) {
  Storage storage = committed_ring(path, 3);
  relink(storage, 0, {2});
  const std::uint64_t old_hash = storage.undo()->graph_hash();
  ASSERT_TRUE(storage.append(9, filled(4, 9)).has_value());
  link(storage, 3, {0});
  storage.working_header().slot_count = 4;
  ASSERT_TRUE(storage.commit_deleting({}).has_value());
  EXPECT_FALSE(file_exists(undo_path));
  EXPECT_NE(storage.undo()->graph_hash(), old_hash);
  EXPECT_FALSE(storage.undo()->is_saved(0));
  relink(storage, 0, {3});  // saved again, for the new committed state
  EXPECT_TRUE(storage.undo()->is_saved(0));
}

// Callers overwrite mapped pages right after a save, and the kernel may write such pages back at
// any moment. The old list must be on disk by then, so the sync can't wait for the commit.
TEST_F(StorageCommit, SavedListsAreDurableBeforeTheSaveReturns) {
  Storage storage = committed_ring(path, 6);
  os::clear_faults();
  // The first save creates the file: its data and its name are synced.
  const std::uint64_t first[] = {0, 1, 2};
  ASSERT_TRUE(storage.save_lists(first).has_value());
  EXPECT_EQ(os::call_count(os::Syscall::Fdatasync), 1u);
  EXPECT_EQ(os::call_count(os::Syscall::Fsync), 1u);  // the directory
  // A later save syncs the data again, once; a save of saved slots syncs nothing.
  const std::uint64_t second[] = {3, 4};
  ASSERT_TRUE(storage.save_lists(second).has_value());
  ASSERT_TRUE(storage.save_lists(first).has_value());
  EXPECT_EQ(os::call_count(os::Syscall::Fdatasync), 2u);
  EXPECT_EQ(os::call_count(os::Syscall::Fsync), 1u);
}

// A failed save is milder than a failed flush: the index itself is untouched, so a commit still
// works. A slot whose sync failed must not count as saved, or its list could be changed with no
// durable copy behind it.
TEST_F(StorageCommit, FailedUndoSyncRefusesLaterSavesUntilTheNextCommit) {
  const std::vector<std::pair<os::Syscall, const char*>> cases = {
      {os::Syscall::Fdatasync, "Failed to sync the undo file: "},
      {os::Syscall::Fsync, "Failed to sync the index's directory: "},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    std::filesystem::remove(path);
    std::filesystem::remove(undo_path);
    Storage storage = committed_ring(path, 4);
    os::fail_call(call, EIO);
    const std::uint64_t slot0[] = {0};
    auto failed = storage.save_lists(slot0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(failed.error().text().starts_with(message)) << failed.error().text();
    EXPECT_FALSE(storage.undo()->is_saved(0));
    // What was written after the last good sync may be lost, so a record
    // appended behind it could never be read back: later saves fail too.
    const std::uint64_t slot1[] = {1};
    auto refused = storage.save_lists(slot1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), failed.error().text());
    // Nothing was changed, so a commit is still sound, and starts a new log.
    ASSERT_TRUE(storage.commit_deleting({}).has_value());
    relink(storage, 1, {0});
    EXPECT_TRUE(storage.undo()->is_saved(1));
  }
}

TEST_F(StorageCommit, ConcurrentSavesKeepOneRecordPerSlot) {
  constexpr std::uint32_t kSlots = 256;
  {
    Storage storage = committed_ring(path, kSlots);
    // Four linking threads, each rewriting overlapping nodes' lists: every
    // node's committed lists reach the undo file once, whole.
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
      threads.emplace_back([&storage, t] {
        for (std::uint32_t i = 0; i < kSlots; ++i) {
          // 7 and 11 share no factor with 256, so each thread reaches every slot through both
          // terms. Thread 1 starts with slots 3 and 1, then 10 and 12. Both terms can also meet,
          // as at t = 2, i = 1, where one call names slot 13 twice.
          const std::uint64_t slots[] = {(i * 7 + t * 3) % kSlots, (i * 11 + t) % kSlots};
          ASSERT_TRUE(storage.save_lists(slots).has_value());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::uint32_t slot = 0; slot < kSlots; ++slot)
      store_list(*storage.neighbors(slot, 0), std::vector<std::uint32_t>{});
  }
  const auto undo = read_file(undo_path);
  // A slot taken by two threads at once may be written twice; only the first
  // record of a slot is applied, so that is harmless. Each record is 21 bytes.
  EXPECT_GE(undo.size(), 8u + 23u * kSlots);
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value());
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    std::vector<std::uint32_t> expected = {(slot + 1) % kSlots, (slot + 2) % kSlots};
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(list_values(*storage, slot, 0), expected) << slot;
  }
}

// Opens an index with uncommitted list changes next to an undo file made by the test. A slot that
// then shows {slot} was left alone; one that shows its ring neighbours was restored.
class UndoFileOnOpen : public StorageCommit {
 protected:
  // A committed ring of 4 whose lists were changed, then the undo file
  // replaced by `content`.
  std::uint64_t prepare() {
    std::uint64_t hash = 0;
    {
      Storage storage = committed_ring(path, 4);
      hash = storage.undo()->graph_hash();
      for (std::uint32_t slot = 0; slot < 4; ++slot) relink(storage, slot, {slot});
    }
    return hash;
  }
  void set_undo(const std::vector<std::byte>& content) {
    {
      auto f = os::File::open(undo_path, O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_TRUE(f.has_value());
    }
    write_at(undo_path, 0, content);
  }
  std::vector<std::vector<std::uint32_t>> lists_after_open() {
    auto storage = open_writer(path);
    EXPECT_TRUE(storage.has_value()) << storage.error().text();
    std::vector<std::vector<std::uint32_t>> lists;
    for (std::uint64_t slot = 0; slot < 4; ++slot) lists.push_back(list_values(*storage, slot, 0));
    EXPECT_FALSE(file_exists(undo_path));
    return lists;
  }
  static std::vector<std::byte> join(std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> all(kUndoMagic.begin(), kUndoMagic.end());
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

using Lists = std::vector<std::vector<std::uint32_t>>;

TEST_F(UndoFileOnOpen, OnlyTheMagicChangesNothing) {
  prepare();
  set_undo(join({}));
  EXPECT_EQ(lists_after_open(), (Lists{{0}, {1}, {2}, {3}}));
}

TEST_F(UndoFileOnOpen, ForeignFileIsIgnored) {
  const std::uint64_t hash = prepare();
  auto bytes = undo_record(0, {{1, 2}}, hash);
  bytes.insert(bytes.begin(), 8, std::byte{'x'});
  set_undo(bytes);
  EXPECT_EQ(lists_after_open(), (Lists{{0}, {1}, {2}, {3}}));
}

// A 23-byte record cut to 20, as an interrupted append could leave it. The whole records before it
// still count, so slots 0 and 1 are restored.
TEST_F(UndoFileOnOpen, TrailingPartialRecordIsIgnored) {
  const std::uint64_t hash = prepare();
  auto partial = undo_record(2, {{3, 0}}, hash);
  partial.resize(partial.size() - 3);
  set_undo(join({undo_record(0, {{1, 2}}, hash), undo_record(1, {{2, 3}}, hash), partial}));
  EXPECT_EQ(lists_after_open(), (Lists{{1, 2}, {2, 3}, {2}, {3}}));
}

// The second record for slot 0 is skipped without ending the parse, so the record for slot 1
// behind it still applies.
TEST_F(UndoFileOnOpen, OnlyTheFirstRecordOfASlotIsApplied) {
  const std::uint64_t hash = prepare();
  set_undo(join({undo_record(0, {{1, 2}}, hash), undo_record(0, {{3}}, hash), undo_record(1, {{2, 3}}, hash)}));
  EXPECT_EQ(lists_after_open(), (Lists{{1, 2}, {2, 3}, {2}, {3}}));
}

// Slot 0, ahead of the bad record, is restored; the good record for slot 2 behind it is not
// applied.
TEST_F(UndoFileOnOpen, BadRecordEndsTheParse) {
  const std::uint64_t hash = prepare();
  struct Case {
    const char* name;
    std::vector<std::byte> bad;
  };
  // With 4 committed slots, slot 4 and entry 9 are out of range. The nodes have one layer, not
  // two, and nine entries exceed the 8 that layer 0 holds (2 x 4). The last record is well formed,
  // but its checksum has another seed.
  const Case cases[] = {
      {"slot beyond the commit", undo_record(4, {{1}}, hash)},
      {"layer count differs", undo_record(1, {{2}, {3}}, hash)},
      {"entry beyond the commit", undo_record(1, {{9}}, hash)},
      {"longer than the list", undo_record(1, {{0, 1, 2, 3, 0, 1, 2, 3, 0}}, hash)},
      {"checksum of another state", undo_record(1, {{2, 3}}, hash + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_undo(join({undo_record(0, {{1, 2}}, hash), c.bad, undo_record(2, {{3, 0}}, hash)}));
    EXPECT_EQ(lists_after_open(), (Lists{{1, 2}, {1}, {2}, {3}}));
    // Put the changed lists back for the next case.
    auto storage = open_writer(path);
    ASSERT_TRUE(storage.has_value());
    store_list(*storage->neighbors(0, 0), std::vector<std::uint32_t>{0});
  }
}

}  // namespace
}  // namespace vantrel::storage
