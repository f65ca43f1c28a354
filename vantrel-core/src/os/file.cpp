/*
 * Wraps system calls on one owned descriptor, turning a failed call's errno into an error result
 * and retrying opens, reads, writes, syncs and locks that a signal interrupts. Opening registers
 * the descriptor with the fork tracking, and closing takes it off again. Locking stores the
 * current fork generation in the File; moves carry it along with the descriptor, and close
 * compares it to decide whether to unlock. The fault seam is asked before the real call, so a
 * planned failure leaves the file untouched by that call.
 */
#include "file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "fault_point.hpp"
#include "forks.hpp"

namespace vantrel::os {

using detail::injected_fault;

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  if (int e = injected_fault(Syscall::Open)) return fail(os_error(e));
  // Has to be asked before the open: afterwards the path exists whether or not this call created
  // it.
  const bool creating = detail::note_will_create(path, flags);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  detail::note_opened(path, creating, fd);
  track_descriptor(fd);
  return File(fd);
}

// The source is left with -1 and no lock generation, so its destructor does nothing. Fork tracking
// goes by descriptor number, not by File object, so a move needs no new registration.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_in_(std::exchange(other.locked_in_, std::nullopt)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep. Otherwise the
  // old file is closed first, which also gives up a lock it held.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    locked_in_ = std::exchange(other.locked_in_, std::nullopt);
  }
  return *this;
}

File::~File() { close(); }

void File::close() noexcept {
  if (fd_ >= 0) {
    // Only the process that locked may unlock: in a forked child the same
    // description is the parent's lock (the child's descriptor was swapped
    // for one that reads nothing, so the call would fail there anyway).
    if (locked_in_ && *locked_in_ == fork_generation()) {
      int rc;
      do {
        rc = ::flock(fd_, LOCK_UN);
      } while (rc != 0 && errno == EINTR);
    }
    locked_in_.reset();
    // Untracked first: once closed, the number may name another file.
    untrack_descriptor(fd_);
    ::close(fd_);
    // Makes a second close, or the destructor after an explicit close, a no-op.
    fd_ = -1;
  }
}

Result<std::uint64_t> File::length() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileIdentity> File::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// The number a sysfs attribute holds; nullopt when it can't be read.
std::optional<std::uint64_t> read_number(const std::string& path) {
  // Opened directly rather than through File::open, so this read neither uses up a planned fault
  // nor enters the fork tracking.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[32];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::uint64_t value = 0;
  // Parsing stops at the first non-digit, so the four bytes "128\n" give 128; text that does not
  // start with a digit gives nullopt.
  const auto [end, error] = std::from_chars(text, text + got, value);
  if (error != std::errc() || end == text) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> File::read_around_bytes() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // A whole disk, a partition of one (its disk's queue), a file system's own
  // backing device (network and stacked file systems).
  for (const std::string& path : {"/sys/dev/block/" + device + "/queue/read_ahead_kb",
                                  "/sys/dev/block/" + device + "/../queue/read_ahead_kb",
                                  "/sys/class/bdi/" + device + "/read_ahead_kb"}) {
    // The first attribute that can be read wins. For a partition 8:1, the first path has no queue
    // directory; the second follows the 8:1 link and steps up to the disk's own. A value of 128
    // becomes 131072 bytes.
    if (const std::optional<std::uint64_t> kib = read_number(path)) return *kib * 1024;
  }
  return std::nullopt;
}

Status File::set_length(std::uint64_t length) const {
  if (int e = injected_fault(Syscall::Ftruncate)) return fail(os_error(e));
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  return {};
}

Status File::reserve(std::uint64_t offset, std::uint64_t length) const {
  if (int e = injected_fault(Syscall::Fallocate)) return fail(os_error(e));
  int rc;
  do {
    // A zero length is refused by fallocate with EINVAL, so an empty range comes back as an error
    // here, unlike in write_zeros.
    rc = ::fallocate(fd_, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  return {};
}

Status File::write_zeros(std::uint64_t offset, std::uint64_t length) const {
  static constexpr std::byte kZeros[64 * 1024] = {};
  std::uint64_t done = 0;
  while (done < length) {
    // Asked once per piece, so a planned Write fault can strike partway and leave the earlier
    // pieces written; write_all and write_all_at ask once for the whole buffer.
    if (int e = injected_fault(Syscall::Write)) return fail(os_error(e));
    // A length of 150000 goes out as 65536, 65536 and 18928 bytes when no write falls short. A
    // short write just makes the next piece start where it ended.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, length - done));
    const ssize_t n = ::pwrite(fd_, kZeros, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> File::read_some(std::span<std::byte> buffer) const {
  if (int e = injected_fault(Syscall::Read)) return fail(os_error(e));
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os_error(errno));
  // Zero means the end of the file, or an empty buffer.
  return static_cast<std::size_t>(n);
}

Result<std::size_t> File::read_at(std::span<std::byte> buffer, std::uint64_t offset) const {
  if (int e = injected_fault(Syscall::Read)) return fail(os_error(e));
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // End of file is not an error: the count returned is then smaller than the buffer, and the
    // caller has to compare the two.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace {

// Writes all of `bytes` with `write_some(data, length, done)` (write or
// pwrite at the position reached), retrying after EINTR and short writes.
template <class WriteSome>
Status write_whole(std::span<const std::byte> bytes, WriteSome write_some) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // If 4 of 10 bytes are taken, the next call gets the remaining 6 with done at 4; for a pwrite
    // at offset 100 that means 104. An error midway leaves the bytes already written in the file.
    const ssize_t n = write_some(bytes.data() + done, bytes.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status File::write_all(std::span<const std::byte> bytes) const {
  if (int e = injected_fault(Syscall::Write)) return fail(os_error(e));
  return write_whole(bytes, [&](const std::byte* data, std::size_t length, std::size_t) {
    return ::write(fd_, data, length);
  });
}

Status File::write_all_at(std::span<const std::byte> bytes, std::uint64_t offset) const {
  if (int e = injected_fault(Syscall::Write)) return fail(os_error(e));
  return write_whole(bytes, [&](const std::byte* data, std::size_t length, std::size_t done) {
    return ::pwrite(fd_, data, length, static_cast<off_t>(offset + done));
  });
}

Status File::seek(std::uint64_t offset) const {
  // Moves the position that read_some and write_all use; read_at and write_all_at ignore it.
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
  return {};
}

Status File::sync() const {
  detail::note_before_sync();
  if (int e = injected_fault(Syscall::Fsync)) return fail(os_error(e));
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  // Reported only after fsync succeeded, so the observer never counts data as durable on a failed
  // sync.
  detail::note_file_synced(fd_);
  return {};
}

Status File::data_sync() const {
  detail::note_before_sync();
  if (int e = injected_fault(Syscall::Fdatasync)) return fail(os_error(e));
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  detail::note_file_synced(fd_);
  return {};
}

Result<LockedFile> LockedFile::lock(File file) {
  int rc;
  do {
    rc = ::flock(file.descriptor(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // The by-value file is destroyed on this return and so closed; its generation is still unset, so
  // close attempts no unlock. A lock held through another open description shows up here as
  // EWOULDBLOCK.
  if (rc != 0) return fail(os_error(errno));
  // Set only once the lock is held. If it is taken at generation 0, a forked child sees 1, and its
  // close skips the unlock that would release the parent's lock.
  file.locked_in_ = fork_generation();
  return LockedFile(std::move(file));
}

}  // namespace vantrel::os
