// Visited sets of the graph walks: a bitmap over slots that remembers which
// of its words it made non-zero, so the next walk clears only those words.
//
// Each thread keeps one set in a per-thread cache and lends it to the walk
// running on that thread: `take` moves it out (clearing the previous walk's
// marks), and the returned `Visited` puts it back when it goes out of scope,
// on every path. Nothing is shared between threads and nothing is locked; a
// Visited belongs to one walk on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::hnsw {

// The storage of one visited set.
struct VisitedFilter {
  std::vector<std::uint64_t> words;  // bit s % 64 of word s / 64 marks slot s
  // Indices of the words that became non-zero during the current walk; once
  // taken, always at least one entry longer than `words`, so `insert` may
  // write the next entry unconditionally.
  std::vector<std::uint64_t> touched;
  std::uint64_t capacity = 0;  // slots this walk covers
  std::uint64_t touched_len = 0;
};

class Visited {
 public:
  // A set for slots [0, capacity), taken from this thread's cache with the
  // previous walk's marks cleared. Allocates only when the cache must grow.
  static Visited take(std::uint64_t capacity);

  Visited(Visited&& other) noexcept;
  Visited& operator=(Visited&&) = delete;
  Visited(const Visited&) = delete;
  Visited& operator=(const Visited&) = delete;
  // Returns the set to this thread's cache (its marks are cleared by the next take).
  ~Visited();

  // Marks `slot` and tells whether it was new. A slot at or beyond the
  // capacity is never marked and never new.
  bool insert(std::uint64_t slot) noexcept {
    if (slot >= filter_.capacity) return false;
    const std::uint64_t w = slot >> 6;
    const std::uint64_t old = filter_.words[w];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    filter_.words[w] = old | bit;
    filter_.touched[filter_.touched_len] = w;
    filter_.touched_len += old == 0 ? 1 : 0;
    return (old & bit) == 0;
  }

  // Whether `slot` is marked; false at or beyond the capacity.
  bool contains(std::uint64_t slot) const noexcept {
    if (slot >= filter_.capacity) return false;
    return (filter_.words[slot >> 6] >> (slot & 63)) & 1;
  }

  std::uint64_t capacity() const noexcept { return filter_.capacity; }
  // For tests: the set's storage as it stands.
  const VisitedFilter& filter() const noexcept { return filter_; }

 private:
  explicit Visited(VisitedFilter filter) noexcept : filter_(std::move(filter)), owned_(true) {}

  VisitedFilter filter_;
  bool owned_ = false;  // false once moved from
};

}  // namespace vantrel::hnsw
