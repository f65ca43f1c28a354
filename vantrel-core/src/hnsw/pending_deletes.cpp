/*
 * Keeps a bitmap of slots, a running count of its set bits and a list of the marked slots. Marking
 * and hiding both go through `set_bit`, unmarking and revealing through `clear_bit`, which adjust
 * the count only when the bit really changed. Hiding adds nothing to the list, so `cover` must
 * come before either, and `clear` has to treat hidden slots apart.
 */
#include "hnsw/pending_deletes.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::hnsw {

PendingDeletes& PendingDeletes::operator=(PendingDeletes&& other) noexcept {
  words_ = std::move(other.words_);
  covered_ = std::exchange(other.covered_, 0);
  set_.store(other.set_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  hidden_ = std::exchange(other.hidden_, 0);
  marked_ = std::move(other.marked_);
  other.marked_.clear();
  return *this;
}

void PendingDeletes::cover(std::uint64_t slots) {
  if (slots <= covered_) return;
  // At least doubles, so repeated small growth copies little: from 128 covered slots, asking for
  // 130 gives max(3, 4) = 4 words, covering 256.
  const std::uint64_t words = std::max((slots + 63) / 64, 2 * (covered_ / 64));
  auto grown = std::make_unique<std::atomic<std::uint64_t>[]>(words);
  for (std::uint64_t i = 0; i < covered_ / 64; ++i) {
    grown[i].store(words_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  for (std::uint64_t i = covered_ / 64; i < words; ++i) grown[i].store(0, std::memory_order_relaxed);
  words_ = std::move(grown);
  covered_ = words * 64;
}

bool PendingDeletes::set_bit(std::uint64_t slot) noexcept {
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  // The old word tells whether this call set the bit; slot 70 is bit 6 of word 1.
  if ((words_[slot / 64].fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return false;
  set_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool PendingDeletes::clear_bit(std::uint64_t slot) noexcept {
  if (slot >= covered_) return false;
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  if ((words_[slot / 64].fetch_and(~bit, std::memory_order_relaxed) & bit) == 0) return false;
  set_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

bool PendingDeletes::mark(std::uint64_t slot) {
  if (!set_bit(slot)) return false;
  marked_.push_back(slot);
  return true;
}

void PendingDeletes::hide(std::uint64_t slot) noexcept {
  if (set_bit(slot)) hidden_ += 1;
}

void PendingDeletes::reveal(std::uint64_t slot) noexcept {
  if (clear_bit(slot)) hidden_ -= 1;
}

std::vector<std::uint64_t> PendingDeletes::deleted() const {
  std::vector<std::uint64_t> slots;
  slots.reserve(marked_.size());
  for (const std::uint64_t slot : marked_) {
    // Unmarking leaves the list alone, so the bit decides here.
    if (contains(slot)) slots.push_back(slot);
  }
  return slots;
}

void PendingDeletes::clear() noexcept {
  // Zeroing whole words is enough for listed slots; hidden ones are in no list, hence the full
  // sweep below.
  for (const std::uint64_t slot : marked_) words_[slot / 64].store(0, std::memory_order_relaxed);
  if (hidden_ != 0) {
    for (std::uint64_t i = 0; i < covered_ / 64; ++i) words_[i].store(0, std::memory_order_relaxed);
  }
  marked_.clear();
  hidden_ = 0;
  set_.store(0, std::memory_order_relaxed);
}

}  // namespace vantrel::hnsw
