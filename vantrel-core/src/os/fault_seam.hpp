// The fault seam of the OS layer: lets a test make a chosen system call fail
// with a chosen errno, or end the process at that call as a crash would.
//
// Only the test build of the OS layer (vantrel_core_faulty) compiles the seam
// in; the shipped library has no seam and pays nothing for it. The control
// functions are process-wide and may be called from any thread; a plan is
// consumed by the first matching call after its skip count runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::os {

enum class Syscall : std::uint8_t {
  Open,
  Read,
  Write,
  Fsync,
  Fdatasync,
  Msync,
  Ftruncate,
  Rename,
  Unlink,
  Mmap,
  ReadAhead,  // madvise(MADV_WILLNEED) asking for pages a walk or a scan is about to read
  Fallocate,  // fallocate giving a range of a file its blocks before a mapping writes it
  Count,
};

// Makes the call `skip + 1`-th call of this kind from now fail with `error`.
void fail_call(Syscall call, int error, unsigned skip = 0);

// Makes the process exit with status `kCrashExitStatus` at the `skip + 1`-th
// call of this kind from now, before the call happens: a crash at that point
// of the code, for tests that fork a child and reopen in the parent.
void crash_at_call(Syscall call, unsigned skip = 0);
inline constexpr int kCrashExitStatus = 97;

// Drops every plan that has not fired yet.
void clear_faults();

// How many calls of this kind the OS layer has made since the last clear.
std::uint64_t call_count(Syscall call);

// The ranges the read-ahead asks named (before rounding to whole pages), in
// the order asked, since the last clear.
struct AskedRange {
  const std::byte* address;
  std::size_t length;
};
std::vector<AskedRange> read_ahead_asks();

// Told of every call that makes data or names durable and of every call that
// changes names, so that a power-loss test can keep its own picture of what
// the disk holds: file data is sure only once synced, and a directory's names
// only once the directory is synced. The seam delivers one call at a time
// (under its own mutex) and does not report the calls an observer makes.
class DurabilityObserver {
 public:
  virtual ~DurabilityObserver() = default;
  // Just before an fsync, fdatasync or msync: a moment a power cut may come.
  virtual void before_sync() {}
  // fsync or fdatasync of `descriptor` (a file or a directory) succeeded.
  virtual void file_synced(int descriptor) = 0;
  // msync of the file bytes [offset, offset + length) behind `descriptor` succeeded.
  virtual void range_synced(int descriptor, std::uint64_t offset, std::uint64_t length) = 0;
  // open(2) made `path` name a new, empty file.
  virtual void created(const std::string& path, int descriptor) = 0;
  // `path` is about to be unlinked, or renamed to `to`.
  virtual void unlinking(const std::string& path) = 0;
  virtual void renaming(const std::string& from, const std::string& to) = 0;
};

// Installs `observer` (nullptr removes it). The caller keeps it alive until
// it is removed.
void set_durability_observer(DurabilityObserver* observer);

}  // namespace vantrel::os
