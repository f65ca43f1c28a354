// StopRequests: while one lives, SIGINT (Ctrl-C) and SIGTERM no longer end
// the process; they are noted, so that a long operation can stop at its next
// safe point, clean up and exit with the shell's status for the signal
// (128 + its number). The handlers in place before are put back when it is
// destroyed. One at a time, made and read on the main thread.
#pragma once

#include <csignal>
#include <string>

namespace vantrel::cli {

class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Whether a signal came since this was made.
  bool asked() const noexcept;
  // 128 + the signal's number.
  int exit_status() const noexcept;
  // "interrupted (SIGINT): " followed by `outcome`.
  std::string message(const std::string& outcome) const;

 private:
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

}  // namespace vantrel::cli
