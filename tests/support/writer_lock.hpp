// Waiting for the writer's lock of a process that ended without freeing its
// handle (killed, or `_exit` with the index open). The kernel lets go of a
// dead process's files after the parent may already have reaped it: with
// threads and a mapping of the file, the lock has been seen to outlive
// `waitpid` by tens of milliseconds. A test that reopens such an index as a
// writer waits here first, bounded, so that it judges the file and not how
// fast the kernel tears a process down.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace vantrel::testing {

// True once no process holds the lock of `path` (or there is no file there);
// false when it is still held after `limit`. Takes the lock only to see that
// it is free and lets it go at once.
inline bool wait_for_writer_lock(const std::string& path,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vantrel::testing
