/*
 * Checks the layer over the system calls against real files in a temporary directory: reading,
 * writing, resizing, locking, mapping, renaming and reserving space. Calls hand back a value or an
 * error carrying the errno, and failure tests compare that code. Two tests use the fault seam,
 * which makes a chosen system call fail or ends the process at it. The fixture clears planned
 * faults before and after each test, so that no plan reaches into the next one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "../support/temp_dir.hpp"
#include "os/fault_seam.hpp"
#include "os/file.hpp"
#include "os/filesystem.hpp"
#include "os/mapping.hpp"

namespace vantrel::os {
namespace {

class OsLayer : public ::testing::Test {
 protected:
  void SetUp() override { clear_faults(); }
  void TearDown() override { clear_faults(); }
  testing::TempDir dir;
};

// A view without ownership or terminator: "hello" gives 5 bytes, and the text must outlive the
// span.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s)); }

TEST_F(OsLayer, FileWritesReadsAndGrows) {
  auto file = File::open(dir.file("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->write_all(bytes_of("hello")).has_value());
  EXPECT_EQ(*file->length(), 5u);
  ASSERT_TRUE(file->set_length(4096).has_value());
  EXPECT_EQ(*file->length(), 4096u);
  std::array<std::byte, 5> back{};
  EXPECT_EQ(*file->read_at(back, 0), 5u);
  EXPECT_EQ(std::memcmp(back.data(), "hello", 5), 0);
  // Moves the file position to 1, so the next two bytes of "hello" are "el"; read_at above took
  // its offset as an argument instead.
  ASSERT_TRUE(file->seek(1).has_value());
  EXPECT_EQ(*file->read_some(std::span(back).first(2)), 2u);
  EXPECT_EQ(std::memcmp(back.data(), "el", 2), 0);
  EXPECT_TRUE(file->sync().has_value());
  EXPECT_TRUE(file->data_sync().has_value());
}

TEST_F(OsLayer, OpenFailureIsTheBareOsError) {
  auto file = File::open(dir.file("missing/f"), O_RDWR);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), ErrorKind::Io);
  EXPECT_EQ(file.error().os_code(), ENOENT);
}

TEST_F(OsLayer, SecondLockOnTheSameFileIsRefused) {
  auto first = File::open(dir.file("f"), O_RDWR | O_CREAT);
  // Opened separately in the same process, so the refusal below needs a lock that belongs to the
  // open file, not to the process.
  auto second = File::open(dir.file("f"), O_RDWR);
  ASSERT_TRUE(first && second);
  auto held = LockedFile::lock(std::move(*first));
  ASSERT_TRUE(held.has_value());
  auto refused = LockedFile::lock(std::move(*second));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code(), EWOULDBLOCK);
  {
    // The move takes the lock out of held, which itself lives until the test ends; the closing
    // brace then frees it before third tries.
    auto gone = std::move(*held);  // released when the file closes
  }
  auto third = File::open(dir.file("f"), O_RDWR);
  EXPECT_TRUE(LockedFile::lock(std::move(*third)).has_value());
}

TEST_F(OsLayer, MappingSharesBytesWithTheFile) {
  auto file = File::open(dir.file("f"), O_RDWR | O_CREAT);
  // Two pages, because the mapping covers the second one and touching a mapped page beyond the
  // file's end raises SIGBUS.
  ASSERT_TRUE(file->set_length(2 * page_size()).has_value());
  auto mapping = Mapping::map(*file, page_size(), page_size(), true);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().text();
  std::memcpy(mapping->data(), "mapped", 6);
  ASSERT_TRUE(mapping->sync().has_value());
  EXPECT_TRUE(mapping->advise(Advice::WillNeed, 0, page_size()).has_value());
  // Byte 10 is no page boundary, which madvise demands of its start address; the call must succeed
  // all the same.
  EXPECT_TRUE(mapping->advise(Advice::Random, 10, 100).has_value());
  std::array<std::byte, 6> back{};
  EXPECT_EQ(*file->read_at(back, page_size()), 6u);
  EXPECT_EQ(std::memcmp(back.data(), "mapped", 6), 0);
  // Offsets count from the mapping's start, so in a mapping of one page this byte lies just past
  // the end.
  EXPECT_FALSE(mapping->advise(Advice::WillNeed, page_size(), 1).has_value());
}

TEST_F(OsLayer, PathCalls) {
  auto file = File::open(dir.file("a"), O_RDWR | O_CREAT);
  auto identity = file->identity();
  auto status = stat_path(dir.file("a"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->identity, *identity);
  EXPECT_FALSE(status->is_directory);
  EXPECT_TRUE(stat_path(dir.path().string())->is_directory);
  ASSERT_TRUE(rename_path(dir.file("a"), dir.file("b")).has_value());
  EXPECT_EQ(stat_path(dir.file("a")).error().os_code(), ENOENT);
  ASSERT_TRUE(unlink_path(dir.file("b")).has_value());
  EXPECT_EQ(unlink_path(dir.file("b")).error().os_code(), ENOENT);
}

TEST_F(OsLayer, SeamFailsTheChosenCall) {
  auto file = File::open(dir.file("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(file->set_length(page_size()).has_value());
  auto mapping = Mapping::map(*file, 0, page_size(), true);

  struct Case {
    Syscall call;
    int error;
    std::function<Status()> run;
  };
  // Each operation runs three times and must really succeed twice, so all are repeatable: renaming
  // a file to itself, for one, changes nothing.
  const Case cases[] = {
      {Syscall::Write, ENOSPC, [&] { return file->write_all(bytes_of("x")); }},
      {Syscall::Fsync, EIO, [&] { return file->sync(); }},
      {Syscall::Fdatasync, EIO, [&] { return file->data_sync(); }},
      {Syscall::Msync, EIO, [&] { return mapping->sync(); }},
      {Syscall::Ftruncate, ENOSPC, [&] { return file->set_length(2 * page_size()); }},
      {Syscall::Fallocate, ENOSPC, [&] { return file->reserve(0, 2 * page_size()); }},
      {Syscall::Rename, EXDEV, [&] { return rename_path(dir.file("f"), dir.file("f")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    fail_call(c.call, c.error, /*skip=*/1);
    EXPECT_TRUE(c.run().has_value());  // the first call goes through
    Status failed = c.run();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), c.error);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(c.run().has_value());  // a plan fires once
  }
  // The three runs of the fsync case: the call made to fail counts too, and fdatasync is counted
  // apart.
  EXPECT_EQ(call_count(Syscall::Fsync), 3u);
}

// Reserving gives a range its blocks and grows the file to cover it, keeping
// what it held; writing zeros does the same where a file system can't reserve.
TEST_F(OsLayer, ReserveAndWriteZerosGiveARangeItsBlocksAndKeepItsBytes) {
  using Reserve = Status (File::*)(std::uint64_t, std::uint64_t) const;
  for (const Reserve reserve : {&File::reserve, &File::write_zeros}) {
    const std::string path = dir.file("sparse");
    // Without a new file, write_zeros would pass on the blocks that reserve had already allocated.
    std::filesystem::remove(path);
    auto file = File::open(path, O_RDWR | O_CREAT);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write_all(bytes_of("kept")).has_value());
    ASSERT_TRUE(file->set_length(1 << 20).has_value());  // a hole after the first block
    const std::uint64_t start = 256 * 1024;
    ASSERT_TRUE(((*file).*reserve)(start, 3 << 20).has_value());
    // The range starts in the hole at 256 KiB and ends at 3328 KiB, past the old length of 1 MiB.
    EXPECT_EQ(*file->length(), start + (3 << 20));
    struct stat st {};
    ASSERT_EQ(::fstat(file->descriptor(), &st), 0);
    // st_blocks counts units of 512 bytes, so 3 MiB needs at least 6144 of them.
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{3} << 20);
    std::string head(4, '\0');
    ASSERT_EQ(*file->read_at(std::as_writable_bytes(std::span(head.data(), head.size())), 0), 4u);
    EXPECT_EQ(head, "kept");
  }
}

TEST_F(OsLayer, SeamCrashesAChildAtTheChosenCall) {
  const std::string path = dir.file("f");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = File::open(path, O_RDWR | O_CREAT);
    // Armed after the fork, so the plan exists in the child alone; skipping one call lets "first"
    // through.
    crash_at_call(Syscall::Write, 1);
    (void)file->write_all(bytes_of("first"));
    (void)file->write_all(bytes_of("second"));  // never happens
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Tells the planned crash from the child's plain exit with 0, which would mean that the second
  // write returned.
  EXPECT_EQ(WEXITSTATUS(status), kCrashExitStatus);
  auto file = File::open(path, O_RDONLY);
  // Just "first": a completed second write would have made it 11.
  EXPECT_EQ(*file->length(), 5u);
}

}  // namespace
}  // namespace vantrel::os
