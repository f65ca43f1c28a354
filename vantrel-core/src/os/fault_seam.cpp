// The fault seam's control side; compiled only into the test build of the OS layer.
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include "fault_point.hpp"

namespace vantrel::os {
namespace {

struct Plan {
  Syscall call;
  unsigned skip;
  int error;  // 0 means: crash
};

struct SeamState {
  std::mutex mutex;
  std::vector<Plan> plans;
  std::array<std::uint64_t, static_cast<std::size_t>(Syscall::Count)> counts{};
};

SeamState& state() {
  static SeamState s;
  return s;
}

}  // namespace

void fail_call(Syscall call, int error, unsigned skip) {
  std::lock_guard lock(state().mutex);
  state().plans.push_back(Plan{call, skip, error});
}

void crash_at_call(Syscall call, unsigned skip) {
  std::lock_guard lock(state().mutex);
  state().plans.push_back(Plan{call, skip, 0});
}

void clear_faults() {
  std::lock_guard lock(state().mutex);
  state().plans.clear();
  state().counts.fill(0);
}

std::uint64_t call_count(Syscall call) {
  std::lock_guard lock(state().mutex);
  return state().counts[static_cast<std::size_t>(call)];
}

namespace detail {

int injected_fault(Syscall call) noexcept {
  std::lock_guard lock(state().mutex);
  ++state().counts[static_cast<std::size_t>(call)];
  auto& plans = state().plans;
  for (auto it = plans.begin(); it != plans.end(); ++it) {
    if (it->call != call) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    const int error = it->error;
    plans.erase(it);
    if (error == 0) ::_exit(kCrashExitStatus);
    return error;
  }
  return 0;
}

}  // namespace detail
}  // namespace vantrel::os
