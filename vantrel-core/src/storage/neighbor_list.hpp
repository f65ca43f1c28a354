// NeighborList: a view of one neighbour list in the mapped file, a run of u32
// slots where 0xFFFFFFFF marks an empty entry.
//
// Readers in other processes and linking threads read lists while the writer
// changes them, so every entry is read and written as one aligned 4-byte
// atomic access. The view does not own the bytes; it is valid while the
// region it points into stays mapped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::storage {

class NeighborList {
 public:
  NeighborList() noexcept = default;
  NeighborList(std::uint32_t* entries, std::size_t capacity) noexcept : entries_(entries), capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return capacity_ == 0; }

  std::uint32_t operator[](std::size_t i) const noexcept {
    return std::atomic_ref<std::uint32_t>(entries_[i]).load(std::memory_order_relaxed);
  }
  void store(std::size_t i, std::uint32_t value) const noexcept {
    std::atomic_ref<std::uint32_t>(entries_[i]).store(value, std::memory_order_relaxed);
  }
  std::uint32_t* data() const noexcept { return entries_; }

 private:
  std::uint32_t* entries_ = nullptr;
  std::size_t capacity_ = 0;
};

// Rewrites `list` in place to hold `values` (cut to its capacity) so that a
// concurrent reader never misses an entry that stays: entries already present
// keep their positions, new ones fill the freed positions in ascending order,
// and what is left over is emptied last. Kept entries are never written.
void store_list(const NeighborList& list, std::span<const std::uint32_t> values);

}  // namespace vantrel::storage
