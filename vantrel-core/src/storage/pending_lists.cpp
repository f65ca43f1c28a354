/*
 * Copies a committed node's lists into chunked memory on its first change and hands out the copy
 * from then on. `take` fills a block under the mutex, then publishes it through the block table,
 * the bits and the count, which lookups read without the mutex. `clear` and `reset` unpublish the
 * copies but keep the memory for the next commit.
 */
#include "pending_lists.hpp"

#include <algorithm>
#include <string>

namespace vantrel::storage {
namespace {

// Words per chunk of copies, unless one node's copy needs more.
constexpr std::size_t kChunkWords = std::size_t{1} << 16;
// The most words of copies one commit keeps: 16 GiB of lists.
constexpr std::size_t kMostWords = std::size_t{1} << 32;

}  // namespace

PendingLists::PendingLists(std::uint64_t committed_slots, std::size_t layer0, std::size_t upper)
    : end_(committed_slots), layer0_(layer0), upper_(upper) {}

Result<NeighborList> PendingLists::take(std::uint64_t slot, std::span<const NeighborList> file_lists,
                                        std::uint64_t layer) {
  if (slot >= end() || file_lists.empty()) return fail(ErrorKind::Other, "No committed list to keep aside");
  std::lock_guard lock(mutex_);
  const std::uint64_t end = this->end();
  if (capacity_ < end) {
    // The first copy since the commit grew: room for every committed slot,
    // with space to grow into, so that later commits reuse it.
    const std::size_t capacity = std::max<std::size_t>(end + end / 2, 1024);
    // Nothing is carried over from the old tables: `end_` changes only in `reset`, which has
    // dropped every copy by then. The new ones start zeroed, so no slot seems to have a copy.
    bits_ = std::make_unique<std::atomic<std::uint64_t>[]>((capacity + 63) / 64);
    blocks_ = std::make_unique<std::atomic<std::uint32_t*>[]>(capacity);
    capacity_ = capacity;
  }
  if (blocks_[slot].load(std::memory_order_relaxed) != nullptr) return copy_of(slot, layer, NeighborList());
  const std::size_t layers = file_lists.size();
  const std::size_t words = block_words(layers);
  if (words_ + words > kMostWords) {
    return fail(ErrorKind::Full,
                "The changes since the last flush hold more lists than a flush can keep aside (" +
                    std::to_string(words_) + " entries)\nhelp: flush more often, or add the vectors in smaller batches");
  }
  // A block never spans chunks. Chunks too small for it are passed over until the next `clear`.
  if (chunks_.empty() || chunk_used_ + words > chunks_[chunk_].size) {
    if (!chunks_.empty()) ++chunk_;
    chunk_used_ = 0;
    while (chunk_ < chunks_.size() && chunks_[chunk_].size < words) ++chunk_;
    if (chunk_ == chunks_.size()) {
      const std::size_t size = std::max(words, kChunkWords);
      // Growing `chunks_` moves the owning pointers, not the words, so published blocks stay where
      // they are.
      chunks_.push_back(Chunk{std::make_unique<std::uint32_t[]>(size), size});
    }
  }
  std::uint32_t* block = chunks_[chunk_].words.get() + chunk_used_;
  chunk_used_ += words;
  words_ += words;
  block[0] = static_cast<std::uint32_t>(layers);
  std::uint32_t* out = block + 1;
  for (std::size_t l = 0; l < layers; ++l) {
    const std::size_t capacity = l == 0 ? layer0_ : upper_;
    const NeighborList& from = file_lists[l];
    // Every word is written, because a reused chunk still holds entries of an earlier commit.
    for (std::size_t i = 0; i < capacity; ++i) out[i] = i < from.capacity() ? from[i] : kEmptySlot;
    out += capacity;
  }
  slots_.push_back(static_cast<std::uint32_t>(slot));
  // Published in the order block, bit, count, each with release, so a thread that sees the bit
  // also finds the block and its entries.
  blocks_[slot].store(block, std::memory_order_release);
  bits_[slot / 64].fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_release);
  count_.fetch_add(1, std::memory_order_release);
  return copy_of(slot, layer, NeighborList());
}

void PendingLists::clear() noexcept {
  std::lock_guard lock(mutex_);
  for (std::uint32_t slot : slots_) {
    blocks_[slot].store(nullptr, std::memory_order_relaxed);
    // Zeroing the whole word is enough, as its other set bits belong to slots in `slots_` too.
    bits_[slot / 64].store(0, std::memory_order_relaxed);
  }
  slots_.clear();
  count_.store(0, std::memory_order_release);
  chunk_ = 0;
  chunk_used_ = 0;
  words_ = 0;
}

void PendingLists::reset(std::uint64_t committed_slots) {
  // Must come before the new end, since `take` may then replace the tables.
  clear();
  end_.store(committed_slots, std::memory_order_relaxed);
}

}  // namespace vantrel::storage
