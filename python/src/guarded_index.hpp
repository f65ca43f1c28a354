// GuardedIndex: the index a Python `vantrel.Index` holds, a writer
// (`VectorIndex`) or a reader (`IndexReader`), behind one read-write lock.
//
// Any thread may call it, and the module calls it with the GIL released, so
// Python threads really run at once. Reading calls on a writer share the
// lock; writing calls, warming, huge pages and closing run one at a time and
// take it exclusively (a batch gives it up while it links, so searches run
// beside it);
// a reader, which follows its writer's commits in place, takes it exclusively
// for every call. Every call made from a process other than the one that
// opened the index (a child made by fork) is refused before the lock is
// taken; there, closing drops the child's copy without touching the lock.
// A fault (an exception: a bug) that unwinds while the lock is
// held exclusively leaves the index unusable: every later call fails until it
// is closed. After `close` every call fails with the closed-index error.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"
#include "fault.hpp"
#include "hnsw/search_gate.hpp"
#include "index/index_reader.hpp"
#include "index/owning_process.hpp"
#include "index/vector_index.hpp"

namespace vantrel::python {

inline Error closed_index_error() {
  return raised(ErrorKind::InvalidArgument, "The index is closed\nhelp: open it again with vantrel.Index");
}

inline Error poisoned_index_error() {
  return raised(ErrorKind::Other,
                "The index is unusable after an earlier panic\nhelp: close it and open the index again");
}

inline Error reader_cannot_write_error() {
  return raised(ErrorKind::ReadOnly,
                "This index was opened as a reader, which only searches\nhelp: to add, delete, flush or compact, "
                "open it as a writer (read_only=False); an index has one writer at a time");
}

// Whether a body was given the reader.
template <class Index>
inline constexpr bool kIsReader = std::is_same_v<std::remove_cvref_t<Index>, IndexReader>;

class GuardedIndex {
 public:
  explicit GuardedIndex(VectorIndex writer) : index_(std::in_place_type<VectorIndex>, std::move(writer)) {
    std::get<VectorIndex>(index_).set_search_gate(&gate_);
  }
  explicit GuardedIndex(IndexReader reader) : index_(std::in_place_type<IndexReader>, std::move(reader)) {}
  GuardedIndex(const GuardedIndex&) = delete;
  GuardedIndex& operator=(const GuardedIndex&) = delete;
  ~GuardedIndex() {
    try {
      close();
    } catch (...) {  // NOLINT: a destructor must not throw; the index is dropped all the same
    }
  }

  // Runs body(index) for a reading call; the body takes VectorIndex& or
  // IndexReader& and returns a Result.
  template <class Body>
  auto read(Body&& body) -> decltype(body(std::declval<VectorIndex&>())) {
    if (!owner_.is_current()) return std::unexpected(owner_.foreign_process_error());
    {
      std::shared_lock guard(lock_);
      if (auto* writer = std::get_if<VectorIndex>(&index_)) {
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(poisoned_index_error());
        return body(*writer);
      }
    }
    // A reader (or a closed index): one call at a time.
    return exclusive(std::forward<Body>(body));
  }

  // Runs body(writer) for a writing call; a reader is refused.
  template <class Body>
  auto write(Body&& body) -> decltype(body(std::declval<VectorIndex&>())) {
    if (!owner_.is_current()) return std::unexpected(owner_.foreign_process_error());
    const std::lock_guard writing(writing_);
    std::unique_lock guard(lock_);
    if (std::holds_alternative<IndexReader>(index_)) return std::unexpected(reader_cannot_write_error());
    auto* writer = std::get_if<VectorIndex>(&index_);
    if (writer == nullptr) return std::unexpected(closed_index_error());
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(poisoned_index_error());
    PoisonOnUnwind poison(poisoned_);
    return body(*writer);
  }

  // Runs body(index) with the lock held exclusively, on either kind.
  template <class Body>
  auto exclusive(Body&& body) -> decltype(body(std::declval<VectorIndex&>())) {
    if (!owner_.is_current()) return std::unexpected(owner_.foreign_process_error());
    const std::lock_guard writing(writing_);
    std::unique_lock guard(lock_);
    if (std::holds_alternative<std::monostate>(index_)) return std::unexpected(closed_index_error());
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(poisoned_index_error());
    PoisonOnUnwind poison(poisoned_);
    return std::visit(
        [&](auto& index) -> decltype(body(std::declval<VectorIndex&>())) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(index)>, std::monostate>) {
            return std::unexpected(closed_index_error());
          } else {
            return body(index);
          }
        },
        index_);
  }

  // Stops the index's background work and drops it (nothing is flushed).
  // Waits for calls in progress. Closing twice does nothing. May throw when
  // the release step faults; the index is dropped all the same.
  void close() {
    std::variant<std::monostate, VectorIndex, IndexReader> dropped;
    if (!owner_.is_current()) {
      // A forked child's copy: every other call is refused before the lock,
      // which a thread of the parent may have held at the fork, so it is
      // left alone. Dropping the copy unmaps and closes only the child's.
      dropped.swap(index_);
    } else {
      const std::lock_guard writing(writing_);
      std::unique_lock guard(lock_);
      dropped.swap(index_);
    }
    closed_.store(true, std::memory_order_release);
    std::visit(
        [](auto& index) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(index)>, std::monostate>) index.release();
        },
        dropped);
  }

  // Takes no lock, so a thread holding the GIL may ask while another call,
  // which may wait for the GIL between chunks of its work, holds the lock.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Whether the calling process opened the index.
  bool in_owning_process() const noexcept { return owner_.is_current(); }

 private:
  OwningProcess owner_;
  // Held by every call but a reading one on a writer, for its whole run: a
  // batch gives up `lock_` while it links (through `gate_`), and this keeps
  // the other writing calls, and closing, out meanwhile.
  std::mutex writing_;
  os::WriterFirstLock lock_;
  hnsw::ExclusiveLockGate gate_{lock_};
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> closed_{false};
  std::variant<std::monostate, VectorIndex, IndexReader> index_;
};

}  // namespace vantrel::python
