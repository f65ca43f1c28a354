#include "thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace vantrel::os {

// Linux allows 15 characters; a longer name is refused and the thread keeps its old one.
void name_current_thread(const char* name) noexcept { (void)::pthread_setname_np(::pthread_self(), name); }

void yield_processor() noexcept { (void)::sched_yield(); }

pid_t current_process_id() noexcept { return ::getpid(); }

void sleep_for(std::chrono::nanoseconds duration) noexcept {
  if (duration.count() <= 0) return;
  timespec left{.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000),
                .tv_nsec = static_cast<long>(duration.count() % 1'000'000'000)};
  // clock_nanosleep returns the error number and, when a signal interrupts
  // it, what is left of the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

std::chrono::nanoseconds monotonic_now() noexcept {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has. 0
// means unknown.
std::size_t available_processors() noexcept {
  // Start with a set as large as the machine may have and grow it while the
  // kernel's mask does not fit.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> owned(set, [](cpu_set_t* s) { CPU_FREE(s); });
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) return static_cast<std::size_t>(CPU_COUNT_S(size, set));
    // EINVAL means the set was too small, so the next round doubles it; another error would not go
    // away.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

// On failure the buffer may be partly filled and must not be used.
Status random_bytes(std::span<std::byte> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace vantrel::os
