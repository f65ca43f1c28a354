// Warming: a background thread, named "vantrel-warm", that asks the kernel to
// read in the written parts of an index's mappings so that searches soon run
// from memory. Advice only: every failure is ignored and nothing is written.
//
// Owned by a Storage, which drops it (setting the stop flag and joining the
// thread) before it unmaps any region the thread covers. The thread checks
// the flag before each piece of at most 8 MiB, so a drop waits for one piece
// at most. In a forked child the thread does not exist; the handle is let go
// without joining.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel::storage {

struct MemoryRange {
  std::byte* address = nullptr;
  std::size_t length = 0;
};

inline constexpr std::size_t kWarmingPiece = 8 * 1024 * 1024;

class Warming {
 public:
  // Starts the thread over `ranges` (page-aligned starts). Returns nullptr
  // when the thread cannot be started; warming is advice, so that is no error.
  static std::unique_ptr<Warming> start(std::vector<MemoryRange> ranges);

  Warming(const Warming&) = delete;
  Warming& operator=(const Warming&) = delete;
  // Stops the thread; a join that fails lets it go instead (it only reads
  // through madvise, which fails harmlessly on ranges no longer mapped).
  ~Warming();

  // Sets the stop flag and joins the thread (in a forked child, lets the
  // handle go). A failure to join is thrown (std::system_error): the release
  // step of an index calls this where such a fault can still be reported,
  // before the destructor runs.
  void stop();

  // True once the thread has advised its last piece (or stopped).
  bool finished() const noexcept { return state_->finished.load(std::memory_order_acquire); }
  bool started_by_this_process() const noexcept;

 private:
  // Shared with the thread rather than owned by the handle: a forked child
  // drops the handle without joining, and must not free what the parent's
  // thread (whose memory the child copied) still reads.
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
  };
  struct Token {};

 public:
  explicit Warming(Token) {}

 private:
  std::shared_ptr<Shared> state_;
  std::thread thread_;
  pid_t owner_ = 0;
};

// The thread's work, exposed for tests: advises `ranges` piece by piece until
// done or `stop` is set; returns the number of pieces advised.
std::size_t warm_ranges(const std::vector<MemoryRange>& ranges, const std::atomic<bool>& stop) noexcept;

}  // namespace vantrel::storage
