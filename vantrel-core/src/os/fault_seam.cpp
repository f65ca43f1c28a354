// The fault seam's control side; compiled only into the test build of the OS layer.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <array>
#include <mutex>
#include <vector>

#include "fault_point.hpp"

namespace vantrel::os {
namespace {

// A plan fires once. injected_fault lowers `skip` in place, so it holds the matching calls still
// to be let through, not the number first asked for.
struct Plan {
  Syscall call;
  unsigned skip;
  int error;  // 0 means: crash
};

struct SeamState {
  std::mutex mutex;
  std::vector<Plan> plans;
  std::array<std::uint64_t, static_cast<std::size_t>(Syscall::Count)> counts{};
  std::vector<AskedRange> asks;
};

// Built at first use, so a file call made while another unit's statics are being set up finds it
// ready.
SeamState& state() {
  static SeamState s;
  return s;
}

std::atomic<DurabilityObserver*> observer{nullptr};
std::mutex observer_mutex;
thread_local bool inside_observer = false;

// Runs `report` on the installed observer, one report at a time, unless this
// thread is already inside the observer (its own file calls are not news).
template <class Report>
void report_to_observer(Report&& report) noexcept {
  // The thread check must come before the lock, or a file call made inside a callback would lock
  // observer_mutex twice on one thread.
  if (inside_observer || observer.load(std::memory_order_acquire) == nullptr) return;
  std::lock_guard lock(observer_mutex);
  // Read again because the observer may have been removed while this thread waited for the lock.
  DurabilityObserver* current = observer.load(std::memory_order_acquire);
  if (current == nullptr) return;
  inside_observer = true;
  report(*current);
  inside_observer = false;
}

}  // namespace

// `error` must not be 0, which injected_fault takes as a crash.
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
  state().asks.clear();
}

std::vector<AskedRange> read_ahead_asks() {
  std::lock_guard lock(state().mutex);
  return state().asks;
}

std::uint64_t call_count(Syscall call) {
  std::lock_guard lock(state().mutex);
  return state().counts[static_cast<std::size_t>(call)];
}

// Waits for a report in progress, so once this returns the previous observer gets no more calls.
// It must not be called from a callback, whose thread already holds the mutex.
void set_durability_observer(DurabilityObserver* installed) {
  std::lock_guard lock(observer_mutex);
  observer.store(installed, std::memory_order_release);
}

namespace detail {

void note_before_sync() noexcept {
  report_to_observer([](DurabilityObserver& o) { o.before_sync(); });
}

void note_file_synced(int descriptor) noexcept {
  report_to_observer([&](DurabilityObserver& o) { o.file_synced(descriptor); });
}

void note_range_synced(int descriptor, std::uint64_t offset, std::uint64_t length) noexcept {
  report_to_observer([&](DurabilityObserver& o) { o.range_synced(descriptor, offset, length); });
}

// Has to run before the open, after which the path exists either way; note_opened gets the answer
// back.
bool note_will_create(const std::string& path, int flags) noexcept {
  if ((flags & O_CREAT) == 0 || inside_observer || observer.load(std::memory_order_acquire) == nullptr) return false;
  return ::access(path.c_str(), F_OK) != 0;
}

void note_opened(const std::string& path, bool created, int descriptor) noexcept {
  if (!created) return;
  report_to_observer([&](DurabilityObserver& o) { o.created(path, descriptor); });
}

void note_unlinking(const std::string& path) noexcept {
  report_to_observer([&](DurabilityObserver& o) { o.unlinking(path); });
}

void note_renaming(const std::string& from, const std::string& to) noexcept {
  report_to_observer([&](DurabilityObserver& o) { o.renaming(from, to); });
}

void note_asked_to_read(const std::byte* address, std::size_t length) noexcept {
  std::lock_guard lock(state().mutex);
  try {
    state().asks.push_back(AskedRange{address, length});
  } catch (...) {  // a test that runs out of memory loses the record, not the ask
  }
}

// Each matching plan passed over loses one skip, and the search stops at the plan that fires. With
// A (skip 1) then B (skip 0) on Write, the first write lowers A to 0 and fires B, and the second
// fires A.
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
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, much as a crash
    // would not.
    if (error == 0) ::_exit(kCrashExitStatus);
    return error;
  }
  return 0;
}

}  // namespace detail
}  // namespace vantrel::os
