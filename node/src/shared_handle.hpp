// The C handle of one open index, shared by its JavaScript object and the
// asynchronous calls under way on the libuv pool. Every call holds a Lease
// while it uses the handle; closing takes the handle away from new leases
// (detach), waits for the leases out, then frees it (free_detached), so no
// call ever runs on a freed handle. A long call asks its lease whether the
// index is closing between steps and stops there. Leases may be taken and
// the detached handle freed on any thread; detach runs on the JavaScript
// thread that owns the index.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <vantrel.h>

namespace vantrel_node {

class SharedHandle {
 public:
  class Lease {
   public:
    Lease(SharedHandle& owner, vantrel_index* index) noexcept : owner_(&owner), index_(index) {}
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), index_(std::exchange(other.index_, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->release();
    }

    vantrel_index* get() const noexcept { return index_; }
    // Whether a close has begun: a call of many steps stops at the next one.
    bool closing() const noexcept { return owner_->closing_.load(std::memory_order_relaxed); }

   private:
    SharedHandle* owner_;
    vantrel_index* index_;
  };

  explicit SharedHandle(vantrel_index* index) noexcept : index_(index) {}
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;
  ~SharedHandle() { close(); }

  // The handle for one call, or nothing once the index is closed.
  std::optional<Lease> lease() {
    std::lock_guard lock(mutex_);
    if (index_ == nullptr) return std::nullopt;
    ++leases_;
    return std::optional<Lease>(std::in_place, *this, index_);
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return index_ == nullptr;
  }

  // Frees the handle once the calls that hold it have ended (nothing is
  // flushed). Later leases find the index closed. A second close waits until
  // the first one has freed the handle.
  void close() { free_detached(detach()); }

  // The first step of closing: later leases find the index closed, calls
  // under way stop at their next step. Returns the handle for
  // free_detached, or null when a close had begun already.
  vantrel_index* detach() {
    std::lock_guard lock(mutex_);
    closing_.store(true, std::memory_order_relaxed);
    return std::exchange(index_, nullptr);
  }

  // The second step: waits for the leases out and frees `index` (from
  // detach); with null, waits until the close that detached it has freed it.
  void free_detached(vantrel_index* index) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return leases_ == 0 && (index != nullptr || freed_); });
    if (index == nullptr) return;
    lock.unlock();
    vantrel_free(index);
    lock.lock();
    freed_ = true;
    idle_.notify_all();
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    if (--leases_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  vantrel_index* index_;
  std::size_t leases_ = 0;
  std::atomic<bool> closing_ = false;
  bool freed_ = false;
};

}  // namespace vantrel_node
