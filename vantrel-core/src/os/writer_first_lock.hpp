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
#pragma once

#include <pthread.h>

#include <cerrno>

namespace vantrel::os {

class WriterFirstLock {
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
    while (pthread_rwlock_rdlock(&lock_) == EAGAIN) {
    }
  }
  bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace vantrel::os
