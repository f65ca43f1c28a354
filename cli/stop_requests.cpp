/*
 * A signal handler stores the signal's number in one process-wide flag, which the other methods
 * read.
 */
#include "stop_requests.hpp"

namespace vantrel::cli {
namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void note_signal(int number) { g_signal = number; }

}  // namespace

StopRequests::StopRequests() {
  // Cleared before the handlers go in, so a signal noted for an earlier object is not reported
  // here.
  g_signal = 0;
  // Zeroed flags leave out SA_RESTART, so a blocking call can return EINTR.
  struct sigaction noting {};
  noting.sa_handler = note_signal;
  sigemptyset(&noting.sa_mask);
  ::sigaction(SIGINT, &noting, &previous_interrupt_);
  ::sigaction(SIGTERM, &noting, &previous_terminate_);
}

StopRequests::~StopRequests() {
  ::sigaction(SIGINT, &previous_interrupt_, nullptr);
  ::sigaction(SIGTERM, &previous_terminate_, nullptr);
}

bool StopRequests::asked() const noexcept { return g_signal != 0; }

// SIGINT (2) gives 130, SIGTERM (15) gives 143.
int StopRequests::exit_status() const noexcept { return 128 + g_signal; }

std::string StopRequests::message(const std::string& outcome) const {
  return std::string("interrupted (") + (g_signal == SIGTERM ? "SIGTERM" : "SIGINT") + "): " + outcome;
}

}  // namespace vantrel::cli
