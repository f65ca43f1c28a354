// PendingLists: the writer's changes to the neighbour lists of nodes the last
// commit covers, kept in memory until the next commit writes them into the
// file.
//
// A committed list in the file stays as the commit holds it while the writer
// works: readers of that commit read it there, and a page of the mapping that
// reaches the disk at any moment carries nothing a power cut could leave half
// done. The first change of a committed node copies its lists (every layer)
// here; the writer's own walks and linking read and change the copy. At the
// commit the lists in the file are saved to the undo file in one durable
// write, then overwritten with the copies, and the copies are dropped.
//
// Owned by a writer Storage. `find` and the lists it hands out may be used by
// any thread that searches or links (entries are aligned 4-byte atomics, as
// in the file; a node's copy is published whole, after its entries); `take`
// may be called by several linking threads at once (a mutex around the
// blocks), each for a node whose lists it alone changes; `clear` and
// `reset` only while no thread uses the copies (the writer's exclusive steps).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "../error.hpp"
#include "geometry.hpp"
#include "neighbor_list.hpp"

namespace vantrel::storage {

class PendingLists {
 public:
  // Copies of nodes below `committed_slots`, whose lists hold `layer0`
  // entries on layer 0 and `upper` on each layer above.
  PendingLists(std::uint64_t committed_slots, std::size_t layer0, std::size_t upper);
  PendingLists(const PendingLists&) = delete;
  PendingLists& operator=(const PendingLists&) = delete;

  // The slots below this are the committed nodes whose changes are kept here.
  std::uint64_t end() const noexcept { return end_.load(std::memory_order_relaxed); }
  bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

  // The copy of `slot`'s list on `layer`, or `list` (the file's) when the
  // node has none or the layer is beyond its layer count.
  NeighborList list_or(std::uint64_t slot, std::uint64_t layer, NeighborList list) const noexcept {
    // The count is read with acquire: the tables are made while it is 0.
    if (count_.load(std::memory_order_acquire) == 0 || slot >= end()) return list;
    if (((bits_[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1u) == 0) return list;
    return copy_of(slot, layer, list);
  }

  // Whether the node has a copy.
  bool has(std::uint64_t slot) const noexcept {
    return count_.load(std::memory_order_acquire) != 0 && slot < end() &&
           ((bits_[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1u) != 0;
  }

  // Makes the copy of `slot`'s lists, one per layer (layer 0 first) as the
  // file holds them, unless it has one, and returns its list on `layer`.
  // Fails when the copies would outgrow what one commit can keep.
  Result<NeighborList> take(std::uint64_t slot, std::span<const NeighborList> file_lists, std::uint64_t layer);

  // The nodes with a copy, in the order they were taken.
  std::span<const std::uint32_t> slots() const noexcept { return slots_; }
  // How many layers the node's copy holds (0 without one), and its list on
  // `layer` below that.
  std::uint64_t copied_layers(std::uint64_t slot) const noexcept {
    if (!has(slot)) return 0;
    return blocks_[slot].load(std::memory_order_acquire)[0];
  }
  NeighborList copy(std::uint64_t slot, std::uint64_t layer) const noexcept {
    return copy_of(slot, layer, NeighborList());
  }

  // Drops every copy.
  void clear() noexcept;
  // Drops every copy and keeps those of nodes below `committed_slots` from
  // now on (a new commit).
  void reset(std::uint64_t committed_slots);

 private:
  NeighborList copy_of(std::uint64_t slot, std::uint64_t layer, NeighborList list) const noexcept {
    std::uint32_t* block = blocks_[slot].load(std::memory_order_acquire);
    if (block == nullptr || layer >= block[0]) return list;
    if (layer == 0) return NeighborList(block + 1, layer0_);
    return NeighborList(block + 1 + layer0_ + (layer - 1) * upper_, upper_);
  }
  std::size_t block_words(std::size_t layers) const noexcept { return 1 + layer0_ + (layers - 1) * upper_; }

  // Searches read it while a commit's syncs run beside them.
  std::atomic<std::uint64_t> end_{0};
  std::size_t layer0_;
  std::size_t upper_;
  std::size_t capacity_ = 0;  // slots the bits and the block table cover
  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
  // By slot: the node's block (its layer count, then its lists back to back).
  std::unique_ptr<std::atomic<std::uint32_t*>[]> blocks_;
  std::atomic<std::uint64_t> count_{0};

  std::mutex mutex_;  // around what follows
  std::vector<std::uint32_t> slots_;
  // Chunks of blocks, kept from commit to commit and filled again from the
  // first; `chunk_` is the one being filled.
  struct Chunk {
    std::unique_ptr<std::uint32_t[]> words;
    std::size_t size = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t chunk_ = 0;
  std::size_t chunk_used_ = 0;
  std::size_t words_ = 0;  // words held in all blocks
};

}  // namespace vantrel::storage
