#include "warming.hpp"

#include <algorithm>
#include <system_error>

#include "../os/mapping.hpp"
#include "../os/thread.hpp"

namespace vantrel::storage {

std::size_t warm_ranges(const std::vector<MemoryRange>& ranges, const std::atomic<bool>& stop) noexcept {
  std::size_t pieces = 0;
  for (const MemoryRange& range : ranges) {
    for (std::size_t at = 0; at < range.length; at += kWarmingPiece) {
      if (stop.load(std::memory_order_relaxed)) return pieces;
      const std::size_t length = std::min(kWarmingPiece, range.length - at);
      try {
        // Read-ahead first starts the whole piece in large reads (populating
        // alone would fault it in a page, or a read-around, at a time), then
        // populating waits for it and maps it (older kernels refuse
        // MADV_POPULATE_READ; read-ahead alone is then what they get).
        (void)os::advise_memory(range.address + at, length, os::Advice::WillNeed);
        (void)os::advise_memory(range.address + at, length, os::Advice::PopulateRead);
      } catch (...) {
        return pieces;  // out of memory while reporting: warming is advice, stop quietly
      }
      ++pieces;
    }
  }
  return pieces;
}

std::unique_ptr<Warming> Warming::start(std::vector<MemoryRange> ranges) {
  auto warming = std::make_unique<Warming>(Token{});
  warming->state_ = std::make_shared<Shared>();
  warming->owner_ = os::current_process_id();
  try {
    warming->thread_ = std::thread([state = warming->state_, ranges = std::move(ranges)] {
      os::name_current_thread("vantrel-warm");
      (void)warm_ranges(ranges, state->stop);
      state->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return warming;
}

bool Warming::started_by_this_process() const noexcept { return owner_ == os::current_process_id(); }

void Warming::stop() {
  state_->stop.store(true, std::memory_order_relaxed);
  if (!thread_.joinable()) return;
  if (started_by_this_process()) {
    thread_.join();
  } else {
    thread_.detach();  // a forked child has no such thread to wait for
  }
}

Warming::~Warming() {
  try {
    stop();
  } catch (const std::system_error&) {
    if (thread_.joinable()) thread_.detach();
  }
}

}  // namespace vantrel::storage
