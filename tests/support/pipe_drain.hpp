// Reading what a child process writes to a pipe, for tests that kill the
// child at a chosen moment: `drain` collects bytes for a while and returns on
// time even while the child keeps writing; `drain_to_end` collects the rest
// once the child is gone (until every write end is closed);
// `kill_and_collect` ends a child that is still running and collects the rest.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

namespace vantrel::testing {

// Appends what `fd` brings within `timeout` to `bytes`. Returns early when
// the pipe is closed.
inline void drain(int fd, std::vector<std::uint8_t>& bytes, std::chrono::microseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now()),
                 std::chrono::nanoseconds(0));
    const timespec wait{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                        .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
    if (::ppoll(&waiting, 1, &wait, nullptr) <= 0) return;
    std::uint8_t buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

inline void drain_to_end(int fd, std::vector<std::uint8_t>& bytes) {
  std::uint8_t buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
}

// Kills `child` with SIGKILL unless it has `ended` already, and reaps it into
// `status`; then collects what is left in the pipe `fd` and closes it. False
// when the child could not be reaped.
inline bool kill_and_collect(pid_t child, bool ended, int& status, int fd, std::vector<std::uint8_t>& bytes) {
  if (!ended) {
    ::kill(child, SIGKILL);
    if (::waitpid(child, &status, 0) != child) return false;
  }
  drain_to_end(fd, bytes);
  ::close(fd);
  return true;
}

}  // namespace vantrel::testing
