// The handle behind the C interface's opaque vantrel_index: a writer index
// behind a read-write lock, or a reader index behind a mutex, each guard with
// a poisoned flag.
//
// The handle is made by an open call, owned by the application and destroyed
// by vantrel_free. Any thread may use it: reading calls on a writer share its
// lock, writing calls run one at a time and take it exclusively, except while
// a batch links its nodes, when searches run beside it; a reader serialises
// all calls on its mutex. Every call made from a process other than the one that opened
// the handle (a child made by fork) is refused before any guard is taken. An
// internal fault that unwinds while the exclusive lock or the
// reader's mutex is held poisons the handle for good: every later call that
// needs the guard fails with code 12, and only vantrel_free still works.
//
// Freeing goes in two steps: `release` runs the index's own release step
// (stopping and joining its threads, which can fail) where a fault can still
// be caught, then the handle is destroyed, which must not fail.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "error.hpp"
#include "fault.hpp"
#include "fault_barrier.hpp"
#include "hnsw/search_gate.hpp"
#include "index/owning_process.hpp"

namespace vantrel::ffi {

inline Error null_handle_error() {
  return raised(ErrorKind::InvalidArgument, "The index pointer is NULL\nhelp: pass the handle vantrel_open returned");
}

inline Error poisoned_handle_error() {
  return raised(ErrorKind::Other,
                "The index is unusable after an earlier panic\nhelp: free the handle and open the index again");
}

inline Error reader_cannot_write_error() {
  return raised(ErrorKind::ReadOnly,
                "This index was opened as a reader, which only searches\nhelp: to add, delete, flush or compact, open "
                "it as a writer (vantrel_open); an index has one writer at a time");
}

// An index type's release step: what dropping it would do that can fail
// (joining its warming thread), done while a fault can still be reported.
// Types without one have nothing to release before their destructor.
template <class Index>
void release_index(Index& index) {
  if constexpr (requires { index.release(); }) index.release();
}

// A writer: writing calls hold `writing` for their whole run and `lock`
// exclusively except while a batch links, when the index opens `gate` (gives
// up the exclusive lock) so that reading calls, which take only `lock`
// shared, run beside it.
template <class Index>
struct WriterCell {
  template <class... Args>
  explicit WriterCell(Args&&... args) : index(std::forward<Args>(args)...) {
    if constexpr (requires { index.set_search_gate(&gate); }) index.set_search_gate(&gate);
  }
  WriterCell(const WriterCell&) = delete;
  WriterCell& operator=(const WriterCell&) = delete;
  std::mutex writing;
  os::WriterFirstLock lock;
  hnsw::ExclusiveLockGate gate{lock};
  std::atomic<bool> poisoned{false};
  Index index;
};

template <class Index>
struct ReaderCell {
  template <class... Args>
  explicit ReaderCell(Args&&... args) : index(std::forward<Args>(args)...) {}
  std::mutex lock;
  std::atomic<bool> poisoned{false};
  Index index;
};

inline constexpr std::size_t kWriterVariant = 0;
inline constexpr std::size_t kReaderVariant = 1;

template <class Writer, class Reader>
class BasicHandle {
 public:
  using WriterIndex = Writer;
  using ReaderIndex = Reader;

  template <std::size_t Variant, class... Args>
  explicit BasicHandle(std::in_place_index_t<Variant> variant, Args&&... args)
      : cell_(variant, std::forward<Args>(args)...) {}

  bool is_reader() const noexcept { return cell_.index() == kReaderVariant; }

  // Whether the calling process opened the handle (a forked child did not).
  const OwningProcess& owner() const noexcept { return owner_; }

  // Runs the index's release step; may throw. Takes no guard: the handle is
  // being freed, so no other call may be using it, and a poisoned handle is
  // released like any other.
  void release() {
    std::visit([](auto& cell) { release_index(cell.index); }, cell_);
  }

  // Runs body(index) for a reading call: shared lock on a writer, the mutex on
  // a reader. The body gets Writer& or Reader& and returns a Result.
  template <class Body>
  auto read(Body&& body) -> decltype(body(std::declval<Writer&>())) {
    if (!owner_.is_current()) return std::unexpected(owner_.foreign_process_error());
    if (auto* writer = std::get_if<kWriterVariant>(&cell_)) {
      std::shared_lock guard(writer->lock);
      if (writer->poisoned.load(std::memory_order_acquire)) return std::unexpected(poisoned_handle_error());
      return body(writer->index);
    }
    auto& reader = std::get<kReaderVariant>(cell_);
    std::unique_lock guard(reader.lock);
    if (reader.poisoned.load(std::memory_order_acquire)) return std::unexpected(poisoned_handle_error());
    PoisonOnUnwind poison(reader.poisoned);
    return body(reader.index);
  }

  // Runs body(writer) for a writing call under the exclusive lock. A reader
  // handle is refused before any lock is taken.
  template <class Body>
  auto write(Body&& body) -> decltype(body(std::declval<Writer&>())) {
    if (!owner_.is_current()) return std::unexpected(owner_.foreign_process_error());
    auto* writer = std::get_if<kWriterVariant>(&cell_);
    if (writer == nullptr) return std::unexpected(reader_cannot_write_error());
    const std::lock_guard writing(writer->writing);
    std::unique_lock guard(writer->lock);
    if (writer->poisoned.load(std::memory_order_acquire)) return std::unexpected(poisoned_handle_error());
    PoisonOnUnwind poison(writer->poisoned);
    return body(writer->index);
  }

  // Runs body(index) with exclusive access to either kind (warming and huge
  // pages, which change a writer's mappings but are allowed on readers too).
  template <class Body>
  auto exclusive(Body&& body) -> decltype(body(std::declval<Writer&>())) {
    if (!owner_.is_current()) return std::unexpected(owner_.foreign_process_error());
    if (auto* writer = std::get_if<kWriterVariant>(&cell_)) {
      const std::lock_guard writing(writer->writing);
      std::unique_lock guard(writer->lock);
      if (writer->poisoned.load(std::memory_order_acquire)) return std::unexpected(poisoned_handle_error());
      PoisonOnUnwind poison(writer->poisoned);
      return body(writer->index);
    }
    return read(std::forward<Body>(body));
  }

 private:
  OwningProcess owner_;
  std::variant<WriterCell<Writer>, ReaderCell<Reader>> cell_;
};

// The NULL check every call that needs the index starts with.
template <class Handle, class Body>
auto with_read(Handle* handle, Body&& body) -> decltype(handle->read(std::forward<Body>(body))) {
  if (handle == nullptr) return std::unexpected(null_handle_error());
  return handle->read(std::forward<Body>(body));
}

template <class Handle, class Body>
auto with_write(Handle* handle, Body&& body) -> decltype(handle->write(std::forward<Body>(body))) {
  if (handle == nullptr) return std::unexpected(null_handle_error());
  return handle->write(std::forward<Body>(body));
}

template <class Handle, class Body>
auto with_exclusive(Handle* handle, Body&& body) -> decltype(handle->exclusive(std::forward<Body>(body))) {
  if (handle == nullptr) return std::unexpected(null_handle_error());
  return handle->exclusive(std::forward<Body>(body));
}

// What vantrel_free does: NULL does nothing; otherwise the index's release
// step runs under the fault barrier, which records a fault as the last error
// (code 12), and the handle is destroyed and its memory freed in every case.
// The last error is not touched otherwise.
template <class Handle>
void free_handle(Handle* handle) noexcept {
  if (handle == nullptr) return;
  const std::unique_ptr<Handle> owned(handle);
  guarded_void([&] { owned->release(); });
}

}  // namespace vantrel::ffi
