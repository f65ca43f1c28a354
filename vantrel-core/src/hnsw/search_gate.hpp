// SearchGate: how a writer's long steps let searches of the same index run
// beside them.
//
// The owner of a writer index (the C handle, the Python module) holds a
// read-write lock: searches take it shared, writing calls take a writer mutex
// and then the lock exclusively. A step that leaves what searches read as it
// stands `open`s the gate: the exclusive lock is given up, the writer mutex
// stays held, so searches run on the graph as it stands and no other write
// starts. A batch opens it for its appends (no list names an appended slot),
// closing it around an append that adds a region, and for its linking, once
// the node count and the batch flags are set (nodes not yet linked hidden by
// their flags); a flush opens it for its syncs, once the changed lists are in
// the file. `close` takes the lock exclusively again before the structure
// changes. Called only by the thread running the write,
// in open/close pairs; `ScopedOpenGate` is the pair as a scope.
#pragma once

#include "os/writer_first_lock.hpp"

namespace vantrel::hnsw {

class SearchGate {
 public:
  virtual ~SearchGate() = default;
  virtual void open() noexcept = 0;
  virtual void close() noexcept = 0;
  // With the gate closed: lets the searches waiting for it run and finish,
  // between pieces of a step that changes what they read.
  virtual void let_in() noexcept {}
};

// The gate over a read-write lock that the writing thread holds exclusively
// outside the open span.
class ExclusiveLockGate final : public SearchGate {
 public:
  explicit ExclusiveLockGate(os::WriterFirstLock& lock) noexcept : lock_(lock) {}
  void open() noexcept override { lock_.unlock(); }
  void close() noexcept override { lock_.lock(); }
  void let_in() noexcept override { lock_.let_waiting_readers_in(); }

 private:
  os::WriterFirstLock& lock_;
};

// Opens `gate` (if any) for the scope's life; closes it on every path out,
// unwinding included, so the caller's exclusive guard is held again when it
// is released.
class ScopedOpenGate {
 public:
  explicit ScopedOpenGate(SearchGate* gate) noexcept : gate_(gate) {
    if (gate_ != nullptr) gate_->open();
  }
  ~ScopedOpenGate() {
    if (gate_ != nullptr) gate_->close();
  }
  ScopedOpenGate(const ScopedOpenGate&) = delete;
  ScopedOpenGate& operator=(const ScopedOpenGate&) = delete;

 private:
  SearchGate* gate_;
};

}  // namespace vantrel::hnsw
