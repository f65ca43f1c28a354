// The process that opened a handle. An open index (its file lock, its
// mappings, its id counter, its undo file) belongs to that process alone: a
// child made by fork inherits the handle, and a child that added and flushed
// through it would commit over the parent's work, which would then hand out
// the same ids again. So every binding checks the owner before it takes the
// handle's lock (a lock another thread held at the fork is never released in
// the child) and refuses every call made from another process. The child's
// copies of the file's descriptors and mappings, and with them the writer's
// lock, are let go of as fork returns (os/forks.hpp, which also says what a
// child made without the fork handlers gets).
//
// Made on the opening thread; `is_current` may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "error.hpp"

namespace vantrel {

class OwningProcess {
 public:
  // The calling process, marked before any fork it is to notice.
  OwningProcess() noexcept;

  // Whether the calling process is the one that opened the handle: one load,
  // no system call.
  bool is_current() const noexcept;

  // The InvalidArgument error of a call made from another process, naming
  // both processes.
  Error foreign_process_error() const;

 private:
  std::uint64_t fork_generation_;
  pid_t process_id_;
};

}  // namespace vantrel
