// Compaction of a writer index: what the new file holds, what a failure at
// any system call leaves (the old index, working, and no compaction file),
// the directory sync that later flushes retry, and crashes at every step.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "../support/writer_lock.hpp"
#include "hnsw/graph_check.hpp"
#include "index_fixture.hpp"
#include "os/fault_seam.hpp"

namespace vantrel::testing {
namespace {

using Ids = std::vector<std::uint64_t>;
using Contents = std::map<std::uint64_t, std::vector<float>>;

constexpr std::uint32_t kDim = 8;

Contents contents_of(const VectorIndex& index) {
  Contents contents;
  const Ids ids = *index.ids();
  for (const std::uint64_t id : ids) contents[id] = **index.get(id);
  return contents;
}

void expect_sound(const VectorIndex& index) {
  const hnsw::GraphCheck check = hnsw::check_graph(index.graph());
  EXPECT_TRUE(check.sound()) << (check.problems.empty() ? "unreachable nodes" : check.problems[0]);
}

// Each vector is its own nearest neighbour, under its own id.
void expect_each_finds_itself(const VectorIndex& index, const Contents& contents) {
  for (const auto& [id, vector] : contents) {
    auto found = index.search(vector, 1);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().id, id);
  }
}

class Compaction : public IndexTest {
 protected:
  void TearDown() override { os::clear_faults(); }

  std::string compacting() const { return path + ".compacting"; }

  // A new index at the path: 100 vectors added with `add_batch` (ids 0 to
  // 99), `deleted` of them deleted, flushed.
  VectorIndex committed_index(const Ids& deleted) {
    std::filesystem::remove(path);
    VectorIndex index = open_index(small_options(), kDim);
    EXPECT_TRUE(index.add_batch(random_vectors(100, kDim, 5)).has_value());
    for (const std::uint64_t id : deleted) EXPECT_TRUE(*index.delete_id(id));
    EXPECT_TRUE(index.flush().has_value());
    return index;
  }
};

struct CompactionCase {
  const char* name;
  Ids deleted;
  bool empty;
  bool custom_ids_after;
};

void PrintTo(const CompactionCase& c, std::ostream* out) { *out << c.name; }

class CompactionCases : public Compaction, public ::testing::WithParamInterface<CompactionCase> {};

TEST_P(CompactionCases, KeepsIdsVectorsAndTheIdCounter) {
  const CompactionCase& c = GetParam();
  VectorIndex index = c.empty ? open_index(small_options(), kDim) : committed_index(c.deleted);
  const Contents before = contents_of(index);
  const std::uint64_t next_id = *index.next_id();
  const std::uint64_t epoch = index.graph().storage().committed_header().delete_epoch;

  auto compacted = index.compact();
  ASSERT_TRUE(compacted.has_value()) << compacted.error().text();
  EXPECT_FALSE(std::filesystem::exists(compacting()));
  EXPECT_EQ(index.deleted_count(), 0u);
  EXPECT_EQ(index.len(), before.size());
  EXPECT_EQ(index.graph().node_count(), before.size());
  EXPECT_EQ(index.graph().custom_ids(), c.custom_ids_after);
  EXPECT_EQ(contents_of(index), before);
  for (const std::uint64_t id : c.deleted) EXPECT_FALSE(*index.contains(id));
  expect_sound(index);
  expect_each_finds_itself(index, before);

  // The next id was never given before. The new file keeps it, so a reopen
  // with no add in between gives it too, not a deleted id; and the file
  // deletes at a later epoch than the old one did.
  EXPECT_EQ(*index.next_id(), next_id);
  EXPECT_EQ(index.graph().storage().committed_header().delete_epoch, epoch + 1);
  { VectorIndex dropped = std::move(index); }
  VectorIndex reopened = open_index(small_options(), kDim);
  EXPECT_EQ(contents_of(reopened), before);
  EXPECT_EQ(reopened.graph().storage().committed_header().delete_epoch, epoch + 1);
  auto added = reopened.add(random_vectors(1, kDim, 6));
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, next_id);
  ASSERT_TRUE(reopened.flush().has_value());
  const Contents after = contents_of(reopened);
  { VectorIndex dropped = std::move(reopened); }
  VectorIndex again = open_index(small_options(), kDim);
  EXPECT_EQ(contents_of(again), after);
  EXPECT_EQ(again.deleted_count(), 0u);
  EXPECT_EQ(*again.next_id(), next_id + 1);
  expect_sound(again);
  EXPECT_FALSE(std::filesystem::exists(compacting() + ".undo"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactionCases,
    ::testing::Values(CompactionCase{"NoDeletions", {}, false, false},
                      CompactionCase{"FirstTenDeleted", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, true},
                      CompactionCase{"LastTenDeleted", {90, 91, 92, 93, 94, 95, 96, 97, 98, 99}, false, true},
                      CompactionCase{"Empty", {}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Compaction, CustomIdsAndCosineVectorsAreCopiedAsStored) {
  VectorIndex index = open_index(small_options(kMetricCosine, kPrecisionHalf), kDim);
  Ids ids(300);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 7000 - 11 * i;
  ASSERT_TRUE(index.add_batch_with_ids(ids, random_vectors(300, kDim, 9)).has_value());
  for (std::size_t i = 0; i < ids.size(); i += 3) ASSERT_TRUE(*index.delete_id(ids[i]));
  ASSERT_TRUE(index.flush().has_value());
  const Contents before = contents_of(index);
  ASSERT_TRUE(index.compact().has_value());
  EXPECT_EQ(contents_of(index), before);
  EXPECT_EQ(*index.next_id(), 7001u);
  expect_sound(index);
  expect_each_finds_itself(index, before);
}

// Ids 1 then 0 in slots 0 and 1: the copy's first chunk already has ids
// that are not its slots, and it must know that before it links them, though
// the id counter (2) ends equal to the node count.
TEST_F(Compaction, IdsOutOfSlotOrderKeepTheirOwnVectors) {
  VectorIndex index = open_index(small_options(), kDim);
  const std::vector<float> vectors = random_vectors(2, kDim, 8);
  ASSERT_TRUE(index.add_with_id(1, row(vectors, 0, kDim)).has_value());
  ASSERT_TRUE(index.add_with_id(0, row(vectors, 1, kDim)).has_value());
  const Contents before = contents_of(index);
  ASSERT_TRUE(index.compact().has_value());
  EXPECT_TRUE(index.graph().custom_ids());
  EXPECT_EQ(contents_of(index), before);
  expect_each_finds_itself(index, before);
  { VectorIndex dropped = std::move(index); }
  VectorIndex reopened = open_index(small_options(), kDim);
  EXPECT_EQ(contents_of(reopened), before);
  expect_each_finds_itself(reopened, before);
}

TEST_F(Compaction, UnflushedChangesAreCommittedFirst) {
  VectorIndex index = committed_index({});
  ASSERT_TRUE(*index.delete_id(3));
  ASSERT_TRUE(index.add(random_vectors(1, kDim, 7)).has_value());
  const Contents before = contents_of(index);
  ASSERT_TRUE(index.compact().has_value());
  EXPECT_EQ(contents_of(index), before);
}

TEST_F(Compaction, RemovesAStaleCompactionFile) {
  VectorIndex index = committed_index({4});
  std::ofstream(compacting()) << "left by a crash";
  const Contents before = contents_of(index);
  ASSERT_TRUE(index.compact().has_value());
  EXPECT_FALSE(std::filesystem::exists(compacting()));
  EXPECT_EQ(contents_of(index), before);
}

TEST_F(Compaction, AFailedRenameKeepsTheOldFileWorkingAndItsFlagCleared) {
  VectorIndex index = committed_index({1, 2});
  const Contents before = contents_of(index);
  os::fail_call(os::Syscall::Rename, EACCES);
  auto compacted = index.compact();
  os::clear_faults();
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(compacting()));
  EXPECT_EQ(index.deleted_count(), 2u);
  EXPECT_EQ(contents_of(index), before);
  EXPECT_EQ(index.graph().storage().committed_header().flags & format::kFlagCompacting, 0);
  // It keeps writing to the old file, and can compact later.
  ASSERT_TRUE(index.add(random_vectors(1, kDim, 8)).has_value());
  ASSERT_TRUE(index.flush().has_value());
  ASSERT_TRUE(index.compact().has_value());
  EXPECT_EQ(index.len(), 99u);
}

// Until the directory holding the renamed file is synced, a power cut may
// bring the old file back, so flushes report the failed sync until it works.
TEST_F(Compaction, AFailedDirectorySyncIsRetriedByEveryFlushUntilItWorks) {
  // The directory sync is the last fsync of a compaction: count them first.
  std::uint64_t fsyncs = 0;
  {
    VectorIndex probe = committed_index({1});
    os::clear_faults();
    ASSERT_TRUE(probe.compact().has_value());
    fsyncs = os::call_count(os::Syscall::Fsync);
  }
  VectorIndex index = committed_index({1});
  ASSERT_GT(fsyncs, 0u);
  os::fail_call(os::Syscall::Fsync, EIO, static_cast<unsigned>(fsyncs - 1));
  auto compacted = index.compact();
  os::clear_faults();
  ASSERT_FALSE(compacted.has_value());
  const std::string message = compacted.error().text();
  EXPECT_EQ(message.rfind("Failed to sync the index's directory: ", 0), 0u) << message;
  EXPECT_EQ(compacted.error().kind(), ErrorKind::Io);
  // The switch has happened and stays.
  EXPECT_EQ(index.deleted_count(), 0u);
  EXPECT_EQ(index.len(), 99u);
  EXPECT_FALSE(std::filesystem::exists(compacting()));

  ASSERT_TRUE(index.add(random_vectors(1, kDim, 9)).has_value());
  os::fail_call(os::Syscall::Fsync, EIO);
  auto flushed = index.flush();
  os::clear_faults();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().text(), message);
  os::fail_call(os::Syscall::Fsync, EIO);
  EXPECT_FALSE(index.compact().has_value());
  os::clear_faults();
  ASSERT_TRUE(index.flush().has_value());
  ASSERT_TRUE(index.flush().has_value());
  const Contents after = contents_of(index);
  { VectorIndex dropped = std::move(index); }
  EXPECT_EQ(contents_of(open_index(small_options(), kDim)), after);
}

// Whatever call of a compaction fails, the index afterwards holds what it
// held (from the old file, or from the new one if only the last directory
// sync failed), no compaction file is left, and a reopen agrees.
TEST_F(Compaction, AFailureAtAnyCallLeavesTheSameContentsAndNoCompactionFile) {
  const Ids deleted = {0, 5, 50};
  const std::pair<os::Syscall, const char*> kinds[] = {
      {os::Syscall::Open, "open"},     {os::Syscall::Write, "write"},         {os::Syscall::Fsync, "fsync"},
      {os::Syscall::Fdatasync, "fdatasync"}, {os::Syscall::Msync, "msync"}, {os::Syscall::Ftruncate, "ftruncate"},
      {os::Syscall::Rename, "rename"}, {os::Syscall::Unlink, "unlink"}, {os::Syscall::Mmap, "mmap"},
      {os::Syscall::Fallocate, "fallocate"},
  };
  std::uint64_t tried = 0;
  for (const auto& [kind, name] : kinds) {
    std::uint64_t calls = 0;
    Contents expected;
    {
      VectorIndex index = committed_index(deleted);
      expected = contents_of(index);
      os::clear_faults();
      ASSERT_TRUE(index.compact().has_value());
      calls = os::call_count(kind);
    }
    for (std::uint64_t i = 0; i < calls; ++i) {
      SCOPED_TRACE(std::string(name) + " call " + std::to_string(i));
      {
        VectorIndex index = committed_index(deleted);
        os::fail_call(kind, EIO, static_cast<unsigned>(i));
        auto compacted = index.compact();
        os::clear_faults();
        ++tried;
        EXPECT_FALSE(std::filesystem::exists(compacting()));
        EXPECT_EQ(contents_of(index), expected);
        if (compacted) {
          EXPECT_EQ(index.deleted_count(), 0u);
        }
      }
      VectorIndex reopened = open_index(small_options(), kDim);
      EXPECT_EQ(contents_of(reopened), expected);
      expect_sound(reopened);
      if (::testing::Test::HasFailure()) return;
    }
  }
  RecordProperty("fault_points", static_cast<int>(tried));
  EXPECT_GT(tried, 10u);
}

// A process killed at any system call of a compaction leaves the old index
// or the new one at the path, whole; the next writer open removes the rest.
TEST_F(Compaction, ACrashAtAnyCallLeavesTheOldOrTheNewIndexWhole) {
  const Ids deleted = {2, 3, 97};
  const os::Syscall kinds[] = {os::Syscall::Open,  os::Syscall::Write,     os::Syscall::Fsync,
                               os::Syscall::Fdatasync, os::Syscall::Msync, os::Syscall::Ftruncate,
                               os::Syscall::Rename, os::Syscall::Unlink,   os::Syscall::Mmap,
                               os::Syscall::Fallocate};
  Contents expected;
  std::uint64_t old_nodes = 0;
  {
    VectorIndex index = committed_index(deleted);
    expected = contents_of(index);
    old_nodes = index.graph().node_count();
  }
  std::uint64_t crashes = 0;
  bool saw_old = false;
  bool saw_new = false;
  for (const os::Syscall kind : kinds) {
    std::uint64_t calls = 0;
    {
      VectorIndex index = committed_index(deleted);
      os::clear_faults();
      ASSERT_TRUE(index.compact().has_value());
      calls = os::call_count(kind);
    }
    for (std::uint64_t i = 0; i < calls; ++i) {
      { VectorIndex index = committed_index(deleted); }
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto index = VectorIndex::open(path, kDim, small_options());
        if (!index) ::_exit(2);
        os::crash_at_call(kind, static_cast<unsigned>(i));
        (void)index->compact();
        os::clear_faults();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_TRUE(wait_for_writer_lock(path)) << "the crashed writer's lock is still held";
      if (WEXITSTATUS(status) == os::kCrashExitStatus) ++crashes;
      SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(kind)) + " number " + std::to_string(i));
      VectorIndex reopened = open_index(small_options(), kDim);
      EXPECT_FALSE(std::filesystem::exists(compacting()));
      EXPECT_EQ(contents_of(reopened), expected);
      EXPECT_EQ(reopened.graph().storage().committed_header().flags & format::kFlagCompacting, 0);
      expect_sound(reopened);
      (reopened.graph().node_count() == old_nodes ? saw_old : saw_new) = true;
      if (::testing::Test::HasFailure()) return;
    }
  }
  RecordProperty("crashes", static_cast<int>(crashes));
  EXPECT_GT(crashes, 10u);
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace vantrel::testing
