// WriterFirstLock: a read-write lock that lets a waiting writer in before
// readers that come after it (a pthread read-write lock of the kind "prefer
// writer, non-recursive"). std::shared_mutex on glibc prefers readers, so a
// steady stream of searches overlapping one another would keep a writer, or
// a batch taking the lock back after linking, out for as long as they last.
//
// Meets SharedMutex (lock, try_lock, unlock, lock_shared, try_lock_shared,
// unlock_shared) for std::unique_lock and std::shared_lock. A thread must not
// take it shared twice: with a writer waiting in between, the second would
// wait for ever. Any thread may use it; not movable.
//
// A writer that gives the lock up and takes it straight back would take it
// before a woken reader runs; `let_waiting_readers_in` gives it up until the
// readers waiting for it hold it, so that a long exclusive step can let them
// in between its pieces. It counts them on the lock's own cache line.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "thread.hpp"

namespace vantrel::os {

class alignas(64) WriterFirstLock {
 public:
  WriterFirstLock() noexcept {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() noexcept { pthread_rwlock_unlock(&lock_); }
  // Waits while the most readers the lock can count hold it.
  void lock_shared() noexcept {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    while (pthread_rwlock_rdlock(&lock_) == EAGAIN) {
    }
    waiting_.fetch_sub(1, std::memory_order_release);
  }
  // How many threads are in lock_shared (waiting, or about to return).
  int readers_waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }
  // Called by the thread holding the lock exclusively: when readers wait for
  // it, gives it up until they hold it (at most about a millisecond), then
  // takes it again, after them.
  void let_waiting_readers_in() noexcept {
    if (waiting_.load(std::memory_order_acquire) == 0) return;
    unlock();
    const std::chrono::nanoseconds until = monotonic_now() + std::chrono::milliseconds(1);
    while (waiting_.load(std::memory_order_acquire) != 0 && monotonic_now() < until) yield_processor();
    lock();
  }
  bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
  std::atomic<int> waiting_{0};  // threads in lock_shared
};

}  // namespace vantrel::os
