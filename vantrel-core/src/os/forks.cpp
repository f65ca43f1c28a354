#include "forks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::os {
namespace {

struct TrackedMapping {
  void* address;
  std::size_t length;
};

struct Tracked {
  std::mutex mutex;  // held across a fork by the prepare handler
  std::vector<int> descriptors;
  std::vector<TrackedMapping> mappings;
};

// Never destroyed: descriptors and mappings may be closed by static objects'
// destructors after this unit's statics would be gone.
class TrackedCell {
 public:
  TrackedCell() { std::construct_at(&tracked_); }
  ~TrackedCell() {}
  TrackedCell(const TrackedCell&) = delete;
  TrackedCell& operator=(const TrackedCell&) = delete;
  Tracked& get() noexcept { return tracked_; }

 private:
  union {
    Tracked tracked_;
  };
};

Tracked& tracked() noexcept {
  static TrackedCell cell;
  return cell.get();
}

std::atomic<std::uint64_t> forks_seen{0};

void before_fork() noexcept { tracked().mutex.lock(); }

void after_fork_in_parent() noexcept { tracked().mutex.unlock(); }

// Runs in the child alone, before fork returns there: only system calls.
void after_fork_in_child() noexcept {
  forks_seen.fetch_add(1, std::memory_order_relaxed);
  Tracked& t = tracked();
  const int placeholder = ::open("/", O_PATH | O_CLOEXEC);
  if (placeholder >= 0) {
    // dup3 drops the child's reference to the open file description and
    // leaves a descriptor the child's File still owns and will close.
    for (int descriptor : t.descriptors) (void)::dup3(placeholder, descriptor, O_CLOEXEC);
    ::close(placeholder);
  }
  for (const TrackedMapping& m : t.mappings) {
    (void)::mmap(m.address, m.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  }
  t.mutex.unlock();
}

void register_handlers() noexcept {
  // pthread_atfork fails only without memory for the handlers; a process
  // that cannot register them has its forks go unnoticed, as before.
  static const bool registered = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)registered;
}

template <class Item>
void remove_first(std::vector<Item>& items, auto&& matches) noexcept {
  auto it = std::find_if(items.begin(), items.end(), matches);
  if (it == items.end()) return;
  *it = items.back();
  items.pop_back();
}

}  // namespace

std::uint64_t fork_generation() noexcept {
  register_handlers();
  return forks_seen.load(std::memory_order_relaxed);
}

void track_descriptor(int descriptor) noexcept {
  register_handlers();
  Tracked& t = tracked();
  std::lock_guard lock(t.mutex);
  try {
    t.descriptors.push_back(descriptor);
  } catch (...) {  // untracked: the child keeps its copy
  }
}

void untrack_descriptor(int descriptor) noexcept {
  Tracked& t = tracked();
  std::lock_guard lock(t.mutex);
  remove_first(t.descriptors, [descriptor](int d) { return d == descriptor; });
}

void track_mapping(void* address, std::size_t length) noexcept {
  register_handlers();
  Tracked& t = tracked();
  std::lock_guard lock(t.mutex);
  try {
    t.mappings.push_back(TrackedMapping{address, length});
  } catch (...) {  // untracked: the child keeps its copy
  }
}

void untrack_mapping(void* address) noexcept {
  Tracked& t = tracked();
  std::lock_guard lock(t.mutex);
  remove_first(t.mappings, [address](const TrackedMapping& m) { return m.address == address; });
}

}  // namespace vantrel::os
