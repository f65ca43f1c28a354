/*
 * Drives the writer's commit against real index files and checks what the index file, the undo
 * file and a fresh open show after a success, an injected system call failure or a drop without a
 * flush. The tests start from a committed one-layer ring in which node i links to i+1 and i+2, so
 * the expected lists follow from the slot number. Changes to committed lists stay in copies inside
 * the writer until commit_deleting saves the old lists to the undo file, writes the new ones into
 * the index and then writes a header. Opening a writer after an interrupted commit puts the saved
 * lists back. The graph hash ties undo records to one commit.
 */
#include <filesystem>
#include <limits>
#include <thread>

#include "storage_fixture.hpp"

namespace vantrel::storage {
namespace {

using namespace testing;

// Clears the injected faults and call counts on both sides of a test, because a test that ends
// early on an ASSERT doesn't reach its own clear_faults and would leave a fault armed for the next
// one.
class StorageCommit : public IndexFileTest {
 protected:
  void SetUp() override { os::clear_faults(); }
  void TearDown() override { os::clear_faults(); }
  // Initialised after the base class, so path already has its value here. The name has to be the
  // one Storage uses, or the checks that no undo file exists would pass without testing anything.
  std::string undo_path = path + ".undo";
};

TEST_F(StorageCommit, EmptyCommitWritesTheNextCopyAndKeepsTheUndoState) {
  Storage storage = committed_ring(path, 3);
  const std::uint64_t sequence = storage.sequence();
  // There are two header copies, numbered 0 and 1, and a commit writes the one that isn't current,
  // so 1 - copy is where the next header must land. The last good header stays untouched
  // meanwhile.
  const std::uint64_t copy = storage.current_copy();
  const Undo* undo = storage.undo();
  const std::uint64_t hash = undo->graph_hash();
  ASSERT_TRUE(storage.commit_deleting({}).has_value());
  EXPECT_EQ(storage.sequence(), sequence + 1);
  EXPECT_EQ(storage.current_copy(), 1 - copy);
  // The same object with the same hash: a commit that changes no list has no reason to start a new
  // undo state.
  EXPECT_EQ(storage.undo(), undo);
  EXPECT_EQ(storage.undo()->graph_hash(), hash);
  auto on_disk = header_copy(read_file(path), static_cast<unsigned>(1 - copy));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->sequence, sequence + 1);
  EXPECT_EQ(*on_disk, storage.committed_header());
}

TEST_F(StorageCommit, DeletingCommitStampsUnderTwoHeaders) {
  Storage storage = committed_ring(path, 5);
  const std::uint64_t n = storage.sequence();
  const std::uint64_t x = storage.working_header().delete_epoch;
  // With epoch x before the commit, header n+1 announces x+1 as pending while delete_epoch is
  // still x, and header n+2 makes x+1 the delete epoch. Two headers mean two switches of copy, so
  // the final header lands in the copy that was current at the start and the announcement remains
  // in the other.
  const std::uint64_t deleted[] = {1, 3, 4};
  ASSERT_TRUE(storage.commit_deleting(deleted).has_value());
  EXPECT_EQ(storage.sequence(), n + 2);
  for (std::uint64_t slot = 0; slot < 5; ++slot) {
    const bool is_deleted = slot == 1 || slot == 3 || slot == 4;
    // Epoch 0 marks a slot that isn't deleted.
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

TEST_F(StorageCommit, FailedFlushRefusesEveryLaterFlush) {
  Storage storage = committed_ring(path, 3);
  os::fail_call(os::Syscall::Fsync, EIO);
  auto failed = storage.commit_deleting({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(failed.error().text(), "Failed to sync the index file: Input/output error (os error 5)");
  EXPECT_TRUE(storage.failed());
  // With the fault gone, fsync would succeed again, so the refusal below can come only from the
  // failure the storage remembers.
  os::clear_faults();
  auto refused = storage.commit_deleting({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(refused.error().text(),
            "An earlier flush failed, so what reached the disk is unknown and later flushes are refused\nhelp: open "
            "the index again; it recovers to its last good flush");
}

TEST_F(StorageCommit, FailuresAtEachDurableStepSetTheFailedFlag) {
  struct Case {
    os::Syscall call;
    // How many calls of that kind succeed before the one that fails.
    unsigned skip;
  };
  const Case cases[] = {
      // the undo file's data and name, the index's data, then its header
      {os::Syscall::Fdatasync, 0}, {os::Syscall::Fsync, 0}, {os::Syscall::Fsync, 1}, {os::Syscall::Fsync, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Each case needs its own index, since a storage that failed once refuses later commits.
    const std::string p = dir.file("f" + std::to_string(n++));
    Storage storage = committed_ring(p, 3);
    // Without a changed committed list the commit makes no undo file and calls fsync only twice,
    // so the case that skips two calls would never meet its fault.
    relink(storage, 0, {2});  // the commit saves it to the undo file first
    os::fail_call(c.call, ENOSPC, c.skip);
    EXPECT_FALSE(storage.commit_deleting({}).has_value());
    EXPECT_TRUE(storage.failed());
    os::clear_faults();
  }
}

// A header copy goes in by one write within one page, so a writer killed
// while it writes leaves the copy as it was or whole, never torn (a reader
// or the integrity check before the repair then still finds two sound
// copies). A failed write fails the commit and leaves the last one.
TEST_F(StorageCommit, AHeaderCopyIsOneWriteAndAFailedOneFailsTheCommit) {
  // The lambda destroys the storage before the file is read and opened again below. It returns the
  // sequence after the failed commit, which must still be that of the last good one.
  const std::uint64_t n = [&] {
    Storage storage = committed_ring(path, 3);
    os::clear_faults();
    EXPECT_TRUE(storage.commit_deleting({}).has_value());
    EXPECT_EQ(os::call_count(os::Syscall::Write), 1u);  // no list changed, nothing deleted: the header alone
    os::fail_call(os::Syscall::Write, EIO);
    auto failed = storage.commit_deleting({});
    os::clear_faults();
    EXPECT_FALSE(failed.has_value());
    // A fatal ASSERT returns without a value and so can't be used in a lambda that returns one;
    // the if keeps error() from being read on a success.
    if (!failed) {
      EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
      EXPECT_EQ(failed.error().text(), "Failed to write the index file's header: Input/output error (os error 5)");
    }
    EXPECT_TRUE(storage.failed());
    return storage.sequence();
  }();
  const auto file = read_file(path);
  auto first = header_copy(file, 0);
  auto second = header_copy(file, 1);
  ASSERT_TRUE(first && second);
  // The failed commit would have had sequence n+1; neither copy may carry it.
  EXPECT_EQ(std::max(first->sequence, second->sequence), n);
  auto reopened = open_writer(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(reopened->sequence(), n);
}

TEST_F(StorageCommit, DeleteEpochOverflowFailsTheCommit) {
  Storage storage = committed_ring(path, 2);
  // The next epoch would wrap round to 0, the value of a slot that isn't deleted, so the deletion
  // would be lost without notice.
  storage.working_header().delete_epoch = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t deleted[] = {0};
  auto overflow = storage.commit_deleting(deleted);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::Other);
  EXPECT_EQ(overflow.error().text(), "Delete epoch overflow");
  EXPECT_TRUE(storage.failed());
}

TEST_F(StorageCommit, ChangedCommittedListsWaitForTheCommit) {
  {
    Storage storage = committed_ring(path, 4);
    relink(storage, 0, {3});
    relink(storage, 2, {});
    relink(storage, 0, {1, 2, 3});  // the copy taken by the first change is changed again
    // The writer sees its changes; the file and the disk hold the commit's lists.
    EXPECT_EQ(list_values(storage, 0, 0), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(list_values(storage, 2, 0), (std::vector<std::uint32_t>{}));
    auto in_file = Storage::open_read_only(path, 4);
    ASSERT_TRUE(in_file.has_value());
    EXPECT_EQ(list_values(*in_file, 0, 0), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(list_values(*in_file, 2, 0), (std::vector<std::uint32_t>{0, 3}));
    ASSERT_NE(storage.pending_lists(), nullptr);
    // Three changes but two slots: the second change of slot 0 reuses its copy.
    EXPECT_EQ(storage.pending_lists()->slots().size(), 2u);
    EXPECT_FALSE(file_exists(undo_path));  // nothing to save before the commit
  }  // dropped without a flush: nothing to undo
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  EXPECT_EQ(list_values(*storage, 0, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(list_values(*storage, 2, 0), (std::vector<std::uint32_t>{0, 3}));
}

TEST_F(StorageCommit, ACommitWritesTheChangedListsAfterSavingThemOnce) {
  Storage storage = committed_ring(path, 6);
  ASSERT_TRUE(storage.append(7, filled(4, 7)).has_value());
  link(storage, 6, {0});
  relink(storage, 0, {6, 1});
  relink(storage, 3, {6});
  relink(storage, 4, {6, 5, 0});
  relink(storage, 0, {6});
  // Makes slot 6 part of the commit. The lists of slots 0, 3 and 4 now name it, and a committed
  // list may name only slots below the committed count.
  storage.working_header().slot_count = 7;
  os::clear_faults();
  ASSERT_TRUE(storage.commit_deleting({}).has_value());
  // One record per changed node in one append: one data sync and one
  // directory sync of the undo file, then the index's data and its header.
  EXPECT_EQ(os::call_count(os::Syscall::Fdatasync), 1u);
  EXPECT_EQ(os::call_count(os::Syscall::Fsync), 3u);
  EXPECT_EQ(os::call_count(os::Syscall::Msync), 0u);
  EXPECT_FALSE(file_exists(undo_path));
  EXPECT_TRUE(storage.pending_lists()->empty());
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(list_values(*reader, 0, 0), (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(list_values(*reader, 3, 0), (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(list_values(*reader, 4, 0), (std::vector<std::uint32_t>{0, 5, 6}));
  // Slot 1 was not changed and keeps its ring list, which shows that the commit wrote only the
  // lists it had copies for.
  EXPECT_EQ(list_values(*reader, 1, 0), (std::vector<std::uint32_t>{2, 3}));

  // A commit with no changed committed list makes no undo file.
  os::clear_faults();
  ASSERT_TRUE(storage.commit_deleting({}).has_value());
  EXPECT_EQ(os::call_count(os::Syscall::Fdatasync), 0u);
  EXPECT_EQ(os::call_count(os::Syscall::Fsync), 2u);
}

// More changed nodes than one chunk of copies holds, over several commits:
// each commit writes every copy, and the next one fills the chunks again.
TEST_F(StorageCommit, ManyChangedListsOverSeveralCommits) {
  constexpr std::uint32_t kSlots = 5000;
  Storage storage = committed_ring(path, kSlots);
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The step differs in each round, so a list left over from an earlier round can't pass: slot 0
    // gets {3}, then {4}, then {5}. The stride grows as well, so the rounds change 5000, 2500 and
    // 1667 lists.
    const std::uint32_t step = 3 + round;
    for (std::uint32_t slot = 0; slot < kSlots; slot += 1 + round) relink(storage, slot, {(slot + step) % kSlots});
    ASSERT_TRUE(storage.commit_deleting({}).has_value());
    EXPECT_TRUE(storage.pending_lists()->empty());
    auto reader = Storage::open_read_only(path, 4);
    ASSERT_TRUE(reader.has_value());
    for (std::uint32_t slot = 0; slot < kSlots; slot += 1 + round) {
      ASSERT_EQ(list_values(*reader, slot, 0), (std::vector<std::uint32_t>{(slot + step) % kSlots})) << slot;
    }
  }
}

TEST_F(StorageCommit, TheUndoFileSavesTheCommittedListsWithoutNewerSlots) {
  {
    Storage storage = committed_ring(path, 3);
    ASSERT_TRUE(storage.append(7, filled(4, 7)).has_value());
    link(storage, 3, {0});
    relink(storage, 0, {3, 1});
    relink(storage, 3, {0, 1});  // beyond the commit: changed in place, nothing to save
    storage.working_header().slot_count = 4;
    const std::uint64_t hash = storage.undo()->graph_hash();
    // Stops with the new lists in the index file but no new header, the state in which the undo
    // file is needed.
    stop_commit_after_lists(storage);
    const auto undo = read_file(undo_path);
    // magic, then one record: slot 0 with its committed list {1, 2}.
    const auto expected_record = undo_record(0, {{1, 2}}, hash);
    ASSERT_EQ(undo.size(), 8 + expected_record.size());
    EXPECT_TRUE(std::equal(expected_record.begin(), expected_record.end(), undo.begin() + 8));
    EXPECT_EQ(list_values(storage, 0, 0), (std::vector<std::uint32_t>{1, 3}));
  }
  // The next writer finds the list the commit held.
  auto reopened = open_writer(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  // The header on disk still counts three slots, so {1, 3} would name a node that the commit
  // doesn't have.
  EXPECT_EQ(list_values(*reopened, 0, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(file_exists(undo_path));
}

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
  // Slot 3 is committed now: its change is kept aside too, and saved with
  // the new state's hash.
  relink(storage, 3, {1});
  // Only slot 3 is listed: the commit has already written the copy of slot 0 and dropped it.
  EXPECT_EQ(storage.pending_lists()->slots().size(), 1u);
  const std::uint64_t new_hash = storage.undo()->graph_hash();
  stop_commit_after_lists(storage);
  const auto undo = read_file(undo_path);
  // The saved list is {0}, as slot 3 had it at the last commit, and not the new {1}.
  const auto expected_record = undo_record(3, {{0}}, new_hash);
  ASSERT_EQ(undo.size(), 8 + expected_record.size());
  EXPECT_TRUE(std::equal(expected_record.begin(), expected_record.end(), undo.begin() + 8));
}

TEST_F(StorageCommit, AFailedUndoSyncFailsTheCommitBeforeTheFileChanges) {
  const std::vector<std::pair<os::Syscall, const char*>> cases = {
      {os::Syscall::Fdatasync, "Failed to sync the undo file: "},
      {os::Syscall::Fsync, "Failed to sync the index's directory: "},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    // Both files of the previous case have to go, because its failed commit may leave an undo file
    // behind that belongs to another index.
    std::filesystem::remove(path);
    std::filesystem::remove(undo_path);
    {
      Storage storage = committed_ring(path, 4);
      relink(storage, 0, {3});
      os::fail_call(call, EIO);
      auto failed = storage.commit_deleting({});
      os::clear_faults();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
      EXPECT_TRUE(failed.error().text().starts_with(message)) << failed.error().text();
      EXPECT_TRUE(storage.failed());
      auto in_file = Storage::open_read_only(path, 4);
      ASSERT_TRUE(in_file.has_value());
      // The old list must be durable in the undo file before the index is overwritten. If either
      // sync fails, the index must still hold {1, 2}, or a crash could leave a changed list with
      // nothing to restore it from.
      EXPECT_EQ(list_values(*in_file, 0, 0), (std::vector<std::uint32_t>{1, 2}));
    }
    auto reopened = open_writer(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    EXPECT_EQ(list_values(*reopened, 0, 0), (std::vector<std::uint32_t>{1, 2}));
  }
}

TEST_F(StorageCommit, ConcurrentChangesKeepOneCopyPerNode) {
  constexpr std::uint32_t kSlots = 256;
  Storage storage = committed_ring(path, kSlots);
  // Four linking threads take copies of overlapping nodes at once: each node
  // gets one copy, made from its committed lists.
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&storage, t] {
      for (std::uint32_t i = 0; i < kSlots; ++i) {
        // 7 and 256 have no common factor, so each thread visits every slot exactly once. The
        // offset t * 3 makes the threads meet the slots at different times: thread 1 starts at
        // slot 3, which thread 0 reaches at i = 37.
        const std::uint64_t slot = (i * 7 + t * 3) % kSlots;
        auto list = storage.neighbors(slot, 0);
        // A fatal ASSERT here ends only this thread's function; the test goes on to the joins and
        // the checks after them.
        ASSERT_TRUE(list.has_value());
        auto copy = storage.list_to_change(slot, 0, *list);
        ASSERT_TRUE(copy.has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint32_t> taken(storage.pending_lists()->slots().begin(), storage.pending_lists()->slots().end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  EXPECT_EQ(taken.size(), std::size_t{kSlots});
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    std::vector<std::uint32_t> expected = {(slot + 1) % kSlots, (slot + 2) % kSlots};
    // The ring wraps at its end, so slot 254 gives {255, 0}, while list_values returns {0, 255}.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(list_values(storage, slot, 0), expected) << slot;
  }
}

// Plays the part of a writer that died in mid-commit: prepare changes the lists in the index file,
// set_undo writes an undo file by hand, and lists_after_open shows what the next writer restored.
// The calls have to come in that order, because opening a writer uses up the undo file.
class UndoFileOnOpen : public StorageCommit {
 protected:
  // A committed ring of 4 whose lists were changed, then the undo file
  // replaced by `content`.
  std::uint64_t prepare() {
    std::uint64_t hash = 0;
    {
      Storage storage = committed_ring(path, 4);
      hash = storage.undo()->graph_hash();
      // Each node gets a list that names only itself, which no ring list does, so {slot}
      // afterwards means not restored and {slot+1, slot+2} means restored.
      for (std::uint32_t slot = 0; slot < 4; ++slot) rewrite_in_file(storage, slot, {slot});
    }
    return hash;
  }
  void set_undo(const std::vector<std::byte>& content) {
    {
      // Truncates first, since writing at offset 0 would leave the tail of a longer earlier file
      // in place to be parsed as records. The scope closes this handle before the write.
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
    // The undo file is gone after every open, whether or not its records were usable.
    EXPECT_FALSE(file_exists(undo_path));
    return lists;
  }
  // Puts the magic in front of the records, so join({}) is a file with the magic alone.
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
  // The record itself is valid for this commit; only the eight bytes in front of it are wrong, so
  // they alone must make the file be ignored.
  auto bytes = undo_record(0, {{1, 2}}, hash);
  bytes.insert(bytes.begin(), 8, std::byte{'x'});
  set_undo(bytes);
  EXPECT_EQ(lists_after_open(), (Lists{{0}, {1}, {2}, {3}}));
}

TEST_F(UndoFileOnOpen, TrailingPartialRecordIsIgnored) {
  const std::uint64_t hash = prepare();
  auto partial = undo_record(2, {{3, 0}}, hash);
  partial.resize(partial.size() - 3);
  set_undo(join({undo_record(0, {{1, 2}}, hash), undo_record(1, {{2, 3}}, hash), partial}));
  EXPECT_EQ(lists_after_open(), (Lists{{1, 2}, {2, 3}, {2}, {3}}));
}

TEST_F(UndoFileOnOpen, OnlyTheFirstRecordOfASlotIsApplied) {
  const std::uint64_t hash = prepare();
  // The second record for slot 0 is whole and has the right hash, yet {3} must not replace {1, 2}.
  // It doesn't end the parse either: slot 1 is still restored from the record after it.
  set_undo(join({undo_record(0, {{1, 2}}, hash), undo_record(0, {{3}}, hash), undo_record(1, {{2, 3}}, hash)}));
  EXPECT_EQ(lists_after_open(), (Lists{{1, 2}, {2, 3}, {2}, {3}}));
}

TEST_F(UndoFileOnOpen, BadRecordEndsTheParse) {
  const std::uint64_t hash = prepare();
  struct Case {
    const char* name;
    std::vector<std::byte> bad;
  };
  // Each record breaks one rule and keeps the others. The one that is too long, for instance, has
  // nine entries that are all valid slots.
  const Case cases[] = {
      {"slot beyond the commit", undo_record(4, {{1}}, hash)},
      {"layer count differs", undo_record(1, {{2}, {3}}, hash)},
      {"entry beyond the commit", undo_record(1, {{9}}, hash)},
      {"longer than the list", undo_record(1, {{0, 1, 2, 3, 0, 1, 2, 3, 0}}, hash)},
      {"checksum of another state", undo_record(1, {{2, 3}}, hash + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad record sits between two good ones: slot 0 must be restored, while slot 2 keeps {2}
    // because nothing after the bad record is trusted.
    set_undo(join({undo_record(0, {{1, 2}}, hash), c.bad, undo_record(2, {{3, 0}}, hash)}));
    EXPECT_EQ(lists_after_open(), (Lists{{1, 2}, {1}, {2}, {3}}));
    // Put the changed lists back for the next case.
    auto storage = open_writer(path);
    ASSERT_TRUE(storage.has_value());
    // Only slot 0 was restored, so only its list is set back. Left at {1, 2}, it would let the
    // next case pass even if its first record were ignored.
    store_list(*storage->neighbors(0, 0), std::vector<std::uint32_t>{0});
  }
}

}  // namespace
}  // namespace vantrel::storage
