// PendingDeletes: the writer's deletions since the last commit, and the
// slots it keeps out of results for a while (an upsert batch's new nodes,
// until the vectors they replace are deleted).
//
// A bit per slot, so that searches beside the writer test a slot with one
// load while the writing thread marks others: a search sees each deletion
// or not, and either is an answer of a moment of the deleting call. Beside
// the bits, the slots marked deleted in the order they were marked, which
// the commit stamps.
//
// Owned by the writer's graph. `contains` may be called by any thread that
// searches; `mark`, `unmark`, `hide` and `reveal` by the writing thread,
// also while searches run, for slots below `covered()`; `cover` and `clear`
// only under the writer's exclusive access (they replace or reset words
// searches read). Movable (a compaction moves the index), not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantrel::hnsw {

class PendingDeletes {
 public:
  PendingDeletes() = default;
  PendingDeletes(PendingDeletes&& other) noexcept { *this = std::move(other); }
  PendingDeletes& operator=(PendingDeletes&& other) noexcept;
  PendingDeletes(const PendingDeletes&) = delete;
  PendingDeletes& operator=(const PendingDeletes&) = delete;

  // Whether `slot` is deleted since the commit or hidden.
  bool contains(std::uint64_t slot) const noexcept {
    if (set_.load(std::memory_order_relaxed) == 0 || slot >= covered_) return false;
    return ((words_[slot / 64].load(std::memory_order_relaxed) >> (slot % 64)) & 1u) != 0;
  }
  // Slots below this may be marked without `cover`.
  std::uint64_t covered() const noexcept { return covered_; }
  // Makes room for slots below `slots` (exclusive access).
  void cover(std::uint64_t slots);

  // Deletes `slot` (below `covered()`); false when it was deleted or hidden already.
  bool mark(std::uint64_t slot);
  // Takes back a deletion of `slot`; false when it had none.
  bool unmark(std::uint64_t slot) noexcept { return clear_bit(slot); }
  // Keeps `slot` (below `covered()`, not deleted) out of results until `reveal`.
  void hide(std::uint64_t slot) noexcept;
  void reveal(std::uint64_t slot) noexcept;
  std::uint64_t hidden() const noexcept { return hidden_; }

  bool empty() const noexcept { return set_.load(std::memory_order_relaxed) == 0; }
  // The deleted slots in the order they were marked; one marked, unmarked
  // and marked again is named twice (stamping it twice is stamping it once).
  std::vector<std::uint64_t> deleted() const;
  // Drops every deletion and hidden slot (exclusive access; after a commit).
  void clear() noexcept;

 private:
  bool set_bit(std::uint64_t slot) noexcept;
  bool clear_bit(std::uint64_t slot) noexcept;

  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::uint64_t covered_ = 0;  // a multiple of 64
  std::atomic<std::uint64_t> set_{0};  // bits set: deleted and hidden
  std::uint64_t hidden_ = 0;
  std::vector<std::uint64_t> marked_;  // may name a slot unmarked since, or twice
};

}  // namespace vantrel::hnsw
