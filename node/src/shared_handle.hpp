// The C handle of one open index, shared by its JavaScript object and the
// asynchronous calls under way on the libuv pool. Every call holds a Lease
// while it uses the handle; close() takes the handle away from new leases,
// waits for the leases out, then frees it, so no call ever runs on a freed
// handle. Leases may be taken on any thread; close() and the destructor run
// on the JavaScript thread that owns the index.
#pragma once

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
  // flushed). Later leases find the index closed. A second close does nothing.
  void close() {
    vantrel_index* index = nullptr;
    {
      std::unique_lock lock(mutex_);
      index = std::exchange(index_, nullptr);
      idle_.wait(lock, [this] { return leases_ == 0; });
    }
    vantrel_free(index);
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
};

}  // namespace vantrel_node
