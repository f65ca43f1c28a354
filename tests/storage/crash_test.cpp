// Crashes at each step of a commit: a forked child works on the index and
// dies at a chosen system call (the fault seam ends the process there, as a
// kill would: what it wrote to the shared mapping stays in the page cache);
// the parent then opens the index as the next writer and checks what it
// finds. Also a real SIGKILL at an arbitrary moment.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "../support/writer_lock.hpp"
#include "storage_fixture.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::kHeaderCopySize;
namespace {

using namespace testing;

// Runs `body` in a child process and returns its exit status (the seam's
// crash status when it died at the planned call).
// Waits until the child's writer lock on `path` is gone as well.
int in_child(const std::string& path, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!vantrel::testing::wait_for_writer_lock(path)) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CrashDuringCommit : public IndexFileTest {
 protected:
  void SetUp() override {
    os::clear_faults();
    Storage storage = committed_ring(path, 4);  // slot i links {i+1, i+2}
    committed = storage.committed_header();
  }
  void TearDown() override { os::clear_faults(); }

  // In the child: change the graph (a new slot, a changed committed list),
  // plan the crash, then commit deleting `deleted`.
  void crash_while_committing(os::Syscall call, unsigned skip, std::vector<std::uint64_t> deleted) {
    const int status = in_child(path, [&] {
      auto storage = open_writer(path);
      if (!storage) ::_exit(2);
      if (!storage->append(77, filled(4, 7))) ::_exit(3);
      link(*storage, 4, {0, 1});
      relink(*storage, 0, {4});
      storage->working_header().slot_count = 5;
      os::crash_at_call(call, skip);
      (void)storage->commit_deleting(deleted);
      ::_exit(4);  // the crash did not happen
    });
    ASSERT_EQ(status, os::kCrashExitStatus);
  }

  // The next writer finds the last commit: 4 slots, the committed lists, no
  // stamps, no undo file.
  void expect_previous_commit() {
    auto storage = open_writer(path);
    ASSERT_TRUE(storage.has_value()) << storage.error().text();
    EXPECT_EQ(storage->committed_header().slot_count, 4u);
    EXPECT_EQ(storage->slot_count(), 4u);
    EXPECT_EQ(storage->published_slot_count(), 4u);
    EXPECT_EQ(storage->committed_header().delete_epoch, committed.delete_epoch);
    EXPECT_EQ(storage->committed_header().pending_delete_epoch, 0u);
    EXPECT_EQ(list_values(*storage, 0, 0), (std::vector<std::uint32_t>{1, 2}));
    for (std::uint64_t slot = 0; slot < 4; ++slot) EXPECT_EQ(*storage->slot_epoch(slot), 0u) << slot;
    EXPECT_FALSE(file_exists(path + ".undo"));
    // And the reused space takes new slots again.
    auto slot = storage->append(88, filled(4, 8));
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(*slot, 4u);
  }

  FileHeader committed;
};

// A commit syncs the undo file's data and its name (the directory), then
// the index file (its data, its pending header when it deletes, its header).
TEST_F(CrashDuringCommit, BeforeTheNewHeaderWithoutDeletes) {
  crash_while_committing(os::Syscall::Fdatasync, 0, {});  // saving the committed lists
  expect_previous_commit();
  crash_while_committing(os::Syscall::Fsync, 0, {});  // the undo file's name
  expect_previous_commit();
  crash_while_committing(os::Syscall::Fsync, 1, {});  // the changed lists are written into the file
  expect_previous_commit();
}

TEST_F(CrashDuringCommit, WhileStampingDeletions) {
  // After the pending header is flushed, before or after the stamps reach the
  // mapping: the next open clears stamps of the pending epoch.
  crash_while_committing(os::Syscall::Fsync, 2, {1, 2});
  {
    const auto file = read_file(path);
    auto copy0 = header_copy(file, 0), copy1 = header_copy(file, 1);
    const FileHeader& newer = copy0->sequence > copy1->sequence ? *copy0 : *copy1;
    EXPECT_EQ(newer.pending_delete_epoch, committed.delete_epoch + 1);
  }
  expect_previous_commit();
  crash_while_committing(os::Syscall::Fsync, 1, {3});  // the pending header is written but not flushed
  expect_previous_commit();
}

TEST_F(CrashDuringCommit, TornHeaderWrite) {
  crash_while_committing(os::Syscall::Fsync, 2, {});  // the new copy is written, not yet synced
  const auto file = read_file(path);
  auto copy0 = header_copy(file, 0), copy1 = header_copy(file, 1);
  ASSERT_TRUE(copy0 && copy1);
  const unsigned newer = copy0->sequence > copy1->sequence ? 0 : 1;
  EXPECT_EQ((newer == 0 ? copy0 : copy1)->slot_count, 5u);
  // Tear it: half of its words never reached the disk.
  write_at(path, newer * kHeaderCopySize + 0x40, std::vector<std::byte>(0x40, std::byte{0}));
  expect_previous_commit();
}

TEST_F(CrashDuringCommit, AfterTheHeaderBeforeTheUndoFileIsDeleted) {
  crash_while_committing(os::Syscall::Unlink, 0, {});
  EXPECT_TRUE(file_exists(path + ".undo"));
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  EXPECT_EQ(storage->committed_header().slot_count, 5u);
  // The undo records belong to the older state and are not applied.
  EXPECT_EQ(list_values(*storage, 0, 0), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(list_values(*storage, 4, 0), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(file_exists(path + ".undo"));
}

TEST_F(CrashDuringCommit, AfterTheCommitNothingIsLost) {
  const int status = in_child(path, [&] {
    auto storage = open_writer(path);
    if (!storage || !storage->append(77, filled(4, 7))) ::_exit(2);
    link(*storage, 4, {0});
    storage->working_header().slot_count = 5;
    const std::uint64_t deleted[] = {2};
    if (!storage->commit_deleting(deleted)) ::_exit(3);
    ::_exit(0);  // no destructor runs
  });
  ASSERT_EQ(status, 0);
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  EXPECT_EQ(storage->slot_count(), 5u);
  EXPECT_EQ(*storage->slot_id(4), 77u);
  EXPECT_EQ(*storage->slot_epoch(2), committed.delete_epoch + 1);
  EXPECT_EQ(storage->committed_header().delete_epoch, committed.delete_epoch + 1);
}

TEST(CrashAnywhere, KilledWriterLosesNothingFlushed) {
  TempDir dir;
  const std::string path = dir.file("index.vantrel");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto storage = open_writer(path);
    if (!storage) ::_exit(2);
    for (std::uint64_t slot = 0;; ++slot) {
      if (!storage->append(slot * 3, filled(4, float(slot)))) ::_exit(3);
      const std::uint32_t back = slot == 0 ? 0 : static_cast<std::uint32_t>(slot - 1);
      link(*storage, slot, {back});
      if (slot > 0) relink(*storage, slot - 1, {static_cast<std::uint32_t>(slot)});
      storage->working_header().slot_count = slot + 1;
      if (slot % 7 == 0) {
        if (!storage->commit_deleting({})) ::_exit(4);
        const std::uint64_t flushed = slot + 1;
        if (::write(pipe_fds[1], &flushed, sizeof flushed) != sizeof flushed) ::_exit(5);
      }
    }
  }
  ::close(pipe_fds[1]);
  // Let a few commits land, then kill without warning.
  std::uint64_t flushed = 0;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::read(pipe_fds[0], &flushed, sizeof flushed), ssize_t{sizeof flushed});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(vantrel::testing::wait_for_writer_lock(path));
  std::uint64_t later = 0;
  while (::read(pipe_fds[0], &later, sizeof later) == ssize_t{sizeof later}) flushed = later;
  ::close(pipe_fds[0]);

  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  const std::uint64_t slots = storage->slot_count();
  EXPECT_GE(slots, flushed);
  std::vector<float> scratch;
  for (std::uint64_t slot = 0; slot < slots; ++slot) {
    ASSERT_EQ(*storage->slot_id(slot), slot * 3);
    ASSERT_EQ((*storage->vector(slot, scratch))[0], float(slot));
    // Every committed list is whole: the last node links back, the others forward.
    const auto list = list_values(*storage, slot, 0);
    const std::uint32_t expected =
        slot + 1 < slots ? static_cast<std::uint32_t>(slot + 1) : static_cast<std::uint32_t>(slot == 0 ? 0 : slot - 1);
    ASSERT_EQ(list, std::vector<std::uint32_t>{expected}) << slot;
  }
}

}  // namespace
}  // namespace vantrel::storage
