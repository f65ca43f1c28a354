// The fault seam of the OS layer: lets a test make a chosen system call fail
// with a chosen errno, or end the process at that call as a crash would.
//
// Only the test build of the OS layer (vantrel_core_faulty) compiles the seam
// in; the shipped library has no seam and pays nothing for it. The control
// functions are process-wide and may be called from any thread; a plan is
// consumed by the first matching call after its skip count runs out.
#pragma once

#include <cstdint>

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

}  // namespace vantrel::os
