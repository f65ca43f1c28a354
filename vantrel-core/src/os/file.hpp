// An open file descriptor, owned: closed when the File is destroyed.
//
// The only place in the library that calls open/read/write/ftruncate/fsync/
// flock and friends on files. Every call returns the bare OS error on failure;
// callers add the sentence the user needs. A File may be used by one thread at
// a time, except the positioned reads, which any thread may make at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "../error.hpp"

namespace vantrel::os {

// Device and inode: what makes two paths the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class File {
 public:
  // Opens `path` with open(2) flags; O_CLOEXEC is always added.
  static Result<File> open(const std::string& path, int flags, mode_t mode = 0666);

  File() noexcept = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const noexcept { return fd_ >= 0; }
  int descriptor() const noexcept { return fd_; }

  Result<std::uint64_t> length() const;
  Result<FileIdentity> identity() const;
  // How far a fault on a shared mapping of this file reads around the page
  // it needs: the read-ahead window of the device the file lies on, in bytes
  // (as sysfs gives it: the disk's queue, or the backing device of a file
  // system without one); nullopt when the system does not say.
  std::optional<std::uint64_t> read_around_bytes() const;

  // ftruncate to `length` bytes.
  Status set_length(std::uint64_t length) const;

  // Gives the bytes [offset, offset + length) their blocks on disk now
  // (fallocate, mode 0), growing the file when it ends before them; the bytes
  // already there are kept. A page of a shared mapping that has its blocks can
  // be written without a signal when the disk is full, where one over a hole
  // would need a block at the moment it is touched (SIGBUS, not an error).
  // EOPNOTSUPP where the file system can't reserve (then `write_zeros`).
  Status reserve(std::uint64_t offset, std::uint64_t length) const;
  // Writes zeros over [offset, offset + length) with pwrite, growing the file
  // as needed: the blocks of a file system that can't reserve ahead. The
  // range must hold nothing anyone reads.
  Status write_zeros(std::uint64_t offset, std::uint64_t length) const;

  // One read(2) at the current position (retried on EINTR); returns bytes read.
  Result<std::size_t> read_some(std::span<std::byte> buffer) const;
  // Reads until the buffer is full or the file ends; returns bytes read.
  Result<std::size_t> read_at(std::span<std::byte> buffer, std::uint64_t offset) const;
  // Writes the whole buffer at the current position.
  Status write_all(std::span<const std::byte> bytes) const;
  // Writes the whole buffer at `offset` (pwrite), the position unchanged.
  Status write_all_at(std::span<const std::byte> bytes, std::uint64_t offset) const;
  Status seek(std::uint64_t offset) const;

  Status sync() const;       // fsync
  Status data_sync() const;  // fdatasync

  // Closes now; the error of close(2) is dropped (the data was synced, or is
  // not ours to vouch for). A file that holds the writer's lock unlocks it
  // first when this is the process that locked it: the lock belongs to the
  // open file description, which a forked child's copies may keep alive for a
  // while, so closing alone would leave it held until they are gone.
  void close() noexcept;

 private:
  friend class LockedFile;
  explicit File(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
  // The fork generation of the process that took the lock, while held.
  std::optional<std::uint64_t> locked_in_;
};

// A file that holds the exclusive whole-file lock. The lock lives exactly as
// long as the file is open: it is released when the LockedFile (or the File
// it was released into) is closed, whatever a forked child still holds.
class LockedFile {
 public:
  // Takes the lock without waiting. On failure the file is closed and the
  // lock's error returned.
  static Result<LockedFile> lock(File file);

  const File& file() const noexcept { return file_; }
  // Gives up the lock and the file together.
  File release() && noexcept { return std::move(file_); }

 private:
  explicit LockedFile(File file) noexcept : file_(std::move(file)) {}
  File file_;
};

}  // namespace vantrel::os
