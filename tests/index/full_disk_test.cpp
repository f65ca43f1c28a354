// A disk without room for what a writer needs: the call that needed the
// space fails with an Io error saying so, the index keeps what it held, and
// once there is room again the same handle goes on. Through the fault seam at
// the call that reserves a new region's blocks, and on a real small tmpfs,
// where a page mapped without blocks behind it would kill the process with
// SIGBUS the moment the writer touched it.
#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/small_file_system.hpp"
#include "index_fixture.hpp"
#include "os/fault_seam.hpp"
#include "vantrel.h"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 4;

class FullDisk : public IndexTest {
 protected:
  void TearDown() override { os::clear_faults(); }
};

void expect_no_room_error(const Error& error, int code) {
  EXPECT_EQ(error.kind(), ErrorKind::Io) << error.text();
  EXPECT_NE(error.text().find(os_error_text(code)), std::string::npos) << error.text();
  EXPECT_NE(error.text().find("\nhelp: free space"), std::string::npos) << error.text();
}

// 2000 vectors need a second segment (the first holds 1024 slots) and more
// heap: the adds reach a new region whatever the upper layers draw.
TEST_F(FullDisk, AFailedReservationFailsTheAddAndKeepsTheIndexAsItWas) {
  for (const int code : {ENOSPC, EDQUOT, EIO}) {
    SCOPED_TRACE(os_error_text(code));
    std::filesystem::remove(path);
    const std::vector<float> first = random_vectors(60, kDim, 1);
    const std::vector<float> more = random_vectors(2000, kDim, 2);
    {
      VectorIndex index = open_index();
      ASSERT_TRUE(index.add_batch(std::span(first).subspan(0, 50 * kDim)));
      ASSERT_TRUE(index.flush());
      ASSERT_TRUE(index.add_batch(std::span(first).subspan(50 * kDim)));  // unflushed, and kept

      os::clear_faults();
      os::fail_call(os::Syscall::Fallocate, code);
      auto added = index.add_batch(more);
      ASSERT_FALSE(added);
      expect_no_room_error(added.error(), code);
      EXPECT_EQ(os::call_count(os::Syscall::Fallocate), 1u);
      EXPECT_EQ(index.len(), 60u);

      // With room again the same handle takes the batch.
      ASSERT_TRUE(index.flush());
      auto retried = index.add_batch(more);
      ASSERT_TRUE(retried) << retried.error().text();
      EXPECT_EQ(retried->front(), 60u);
      ASSERT_TRUE(index.flush());
    }
    VectorIndex reopened = open_index();
    ASSERT_EQ(reopened.len(), 2060u);
    for (const std::uint64_t id : {0ull, 59ull, 60ull, 2059ull}) {
      const std::vector<float>& source = id < 60 ? first : more;
      const std::size_t at = id < 60 ? id : id - 60;
      auto stored = reopened.get(id);
      ASSERT_TRUE(stored && *stored) << id;
      EXPECT_EQ(**stored, std::vector<float>(row(source, at, kDim).begin(), row(source, at, kDim).end())) << id;
    }
  }
}

TEST_F(FullDisk, ACreationWithoutRoomLeavesNoFile) {
  os::fail_call(os::Syscall::Fallocate, ENOSPC);
  auto refused = VectorIndex::open(path, kDim, small_options());
  ASSERT_FALSE(refused);
  expect_no_room_error(refused.error(), ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(path));

  // An empty file that was there stays, empty.
  { std::ofstream touch(path); }
  os::fail_call(os::Syscall::Fallocate, ENOSPC);
  ASSERT_FALSE(VectorIndex::open(path, kDim, small_options()));
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  VectorIndex created = open_index();
  EXPECT_EQ(created.len(), 0u);
}

TEST_F(FullDisk, AWriterOpenThatCantReserveTheFileIsRefusedAndChangesNothing) {
  const std::vector<float> vectors = random_vectors(100, kDim, 3);
  {
    VectorIndex index = open_index();
    ASSERT_TRUE(index.add_batch(vectors));
    ASSERT_TRUE(index.flush());
  }
  const auto before = std::filesystem::file_size(path);
  os::fail_call(os::Syscall::Fallocate, ENOSPC);
  auto refused = VectorIndex::open(path, kDim, small_options());
  ASSERT_FALSE(refused);
  expect_no_room_error(refused.error(), ENOSPC);
  EXPECT_EQ(std::filesystem::file_size(path), before);
  VectorIndex reopened = open_index();
  EXPECT_EQ(reopened.len(), 100u);
}

// Where the file system can't reserve, the region is written with zeros
// first; a region mapped past the file's end would fault when touched.
TEST_F(FullDisk, AFileSystemThatCantReserveGetsItsRegionsWrittenWithZeros) {
  const std::vector<float> vectors = random_vectors(2000, kDim, 4);
  {
    VectorIndex index = open_index();
    os::fail_call(os::Syscall::Fallocate, EOPNOTSUPP);
    os::fail_call(os::Syscall::Fallocate, EOPNOTSUPP);
    os::fail_call(os::Syscall::Fallocate, EOPNOTSUPP);
    ASSERT_TRUE(index.add_batch(vectors));
    ASSERT_TRUE(index.flush());
  }
  VectorIndex reopened = open_index();
  ASSERT_EQ(reopened.len(), 2000u);
  auto last = reopened.get(1999);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, std::vector<float>(row(vectors, 1999, kDim).begin(), row(vectors, 1999, kDim).end()));
}

// A writer adding one vector at a time to a 4 MiB tmpfs, flushing every 200,
// until an add fails; then it flushes, and after the file system grows it
// goes on with the same handle.
TEST(FullDiskOnTmpfs, AWriterAddingUntilTheDiskIsFullGetsAnIoErrorAndKeepsWhatItAdded) {
  SmallFileSystem fs(4 << 20);
  VANTREL_SKIP_UNLESS_MOUNTED(fs);
  constexpr std::uint32_t dim = 64;
  const std::string path = fs.file("index.vantrel");
  vantrel_index* index = vantrel_open(path.c_str(), dim);
  ASSERT_NE(index, nullptr) << vantrel_last_error_message();

  std::uint64_t added = 0;
  std::uint64_t flushed = 0;
  std::string failure;
  for (std::uint64_t seed = 0; seed < 100000; ++seed) {
    const std::vector<float> vector = random_vectors(1, dim, 1000 + seed);
    if (vantrel_add(index, vector.data(), dim) == UINT64_MAX) {
      EXPECT_EQ(vantrel_last_error_code(), VANTREL_ERROR_IO);
      failure = vantrel_last_error_message();
      break;
    }
    ++added;
    if (added % 200 == 0) {
      ASSERT_EQ(vantrel_flush(index), 0) << vantrel_last_error_message();
      flushed = added;
    }
  }
  ASSERT_FALSE(failure.empty()) << "4 MiB took " << added << " vectors of " << dim << " dimensions";
  EXPECT_NE(failure.find(os_error_text(ENOSPC)), std::string::npos) << failure;
  EXPECT_GT(added, flushed) << "the failing add should come after unflushed ones";
  EXPECT_EQ(vantrel_len(index), added);
  // What was added is flushed on the full disk (a commit needs no new blocks).
  ASSERT_EQ(vantrel_flush(index), 0) << vantrel_last_error_message();

  ASSERT_EQ(::mount("vantrel-test", fs.path().c_str(), "tmpfs", MS_REMOUNT, "size=32m"), 0) << std::strerror(errno);
  const std::vector<float> next = random_vectors(1, dim, 7);
  EXPECT_EQ(vantrel_add(index, next.data(), dim), added) << vantrel_last_error_message();
  ASSERT_EQ(vantrel_flush(index), 0) << vantrel_last_error_message();
  vantrel_free(index);

  vantrel_index* reader = vantrel_open_reader(path.c_str(), dim, 16, 32);
  ASSERT_NE(reader, nullptr) << vantrel_last_error_message();
  EXPECT_EQ(vantrel_len(reader), added + 1);
  std::vector<float> got(dim);
  ASSERT_EQ(vantrel_get(reader, added - 1, got.data(), dim), 1) << vantrel_last_error_message();
  EXPECT_EQ(got, random_vectors(1, dim, 1000 + added - 1));
  vantrel_free(reader);
}

}  // namespace
}  // namespace vantrel::testing
