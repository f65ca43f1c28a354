// Graph construction: which nodes a new node links to (`find_neighbors`,
// thinned by the diversity rule `select_diverse`), writing a node with its
// backward links (`write_node_with_id_and_backlinks`), re-selecting a
// neighbour's full list (`add_backward_link_with_pruning`), and linking a
// batch of stored nodes on several threads (`link_one`, `link_batch`).
//
// Every committed node a linking step changes is saved to the undo log,
// durably, before its first change; an insertion saves all the nodes it will
// change in one call, so it costs one sync at most.
//
// `find_neighbors` and `select_diverse` only read and may run on any number
// of threads. `write_node_with_id_and_backlinks` runs under the writer's
// exclusive access. `link_batch` runs its own threads, which share the graph:
// a node's lists are changed only under its stripe lock, nodes not yet linked
// are hidden from searches by their batch flags, and the entry point moves
// only under the shared-state mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "hnsw/graph.hpp"
#include "format/node_record.hpp"

namespace vantrel::hnsw {

// A candidate neighbour: a slot and its distance to the base vector, as a
// search reports it (Euclidean, or 1 - <a, b> for an inner-product index).
struct Candidate {
  std::uint64_t slot = 0;
  float distance = 0.0f;
};

using LayerLists = std::vector<std::vector<std::uint64_t>>;  // list l for layer l

// The lists a new node links to on layers 0 .. level: a greedy descent from
// `entry` (on `top_layer`) down to level + 1, then a beam search of width
// `ef` on each of its layers, thinned by `select_diverse`. `query` is the
// node's vector as the file holds it (widened for half precision; unit length
// for cosine). The node's own slot never appears; lists of layers above
// `top_layer` stay empty.
Result<LayerLists> find_neighbors(const HnswGraph& graph, std::span<const float> query, std::uint64_t slot,
                                  std::uint64_t level, std::uint64_t entry, std::uint64_t top_layer, std::size_t ef);

// The diversity rule: walking the candidates nearest first, keeps one unless
// it is strictly closer to an already kept one than to the base; fills up to
// capacity / 4 from the first ones when that keeps too few; and keeps
// `must_keep` when it ranks within the first `capacity`. At most `capacity`
// candidates are returned as they are.
Result<std::vector<std::uint64_t>> select_diverse(const HnswGraph& graph, std::span<const Candidate> candidates,
                                                  std::size_t capacity, std::optional<std::uint64_t> must_keep);

// Writes a new node (the next slot, `node_count`) with its lists, then links
// each neighbour back to it, pruning lists that overflow. The caller raises
// the node count and moves the entry point afterwards. Links written before a
// failure stay; they name a slot at or beyond the node count, which every
// reader of lists ignores.
Status write_node_with_id_and_backlinks(HnswGraph& graph, std::uint64_t slot, std::uint64_t id, std::uint64_t layers,
                                        const LayerLists& lists);

// Hands a record's lists to the storage, which writes them and the record word last.
Status write_node_record(HnswGraph& graph, const format::NodeRecord& record);

// Makes `node`'s list on `layer` link to `new_slot`, re-selecting the list by
// distance and diversity (keeping `new_slot` when it ranks within the
// capacity) when it is full. Nothing happens when `node` is not on `layer`.
Status add_backward_link_with_pruning(HnswGraph& graph, std::uint64_t node, std::uint64_t new_slot,
                                      std::uint64_t layer);

// After a failed insertion or batch, with the node count restored: removes
// from every node's lists the links to slots at or beyond the node count, so
// that the slots a failed insertion took leave no trace when they are reused.
// Committed nodes are saved to the undo log first.
Status drop_links_beyond(HnswGraph& graph);

// The entry point and top layer that the threads of one batch share.
struct SharedTop {
  std::mutex mutex;
  std::uint64_t entry = 0;
  std::uint64_t top_layer = 0;
};

// 4096 mutexes; slot s's lists are changed only under stripe s mod 4096.
class Stripes {
 public:
  static constexpr std::size_t kCount = 4096;
  std::mutex& of(std::uint64_t slot) noexcept { return locks_[slot % kCount]; }

 private:
  std::array<std::mutex, kCount> locks_;
};

// Links one batch node whose record holds `level` + 1 empty layers: finds its
// neighbours among the linked nodes, stores its lists, shows it to searches,
// then adds the backward links. A node above the current top holds the
// shared state from its search until it has become the entry point.
Status link_one(HnswGraph& graph, std::uint64_t slot, std::uint64_t level, SharedTop& shared, Stripes& stripes,
                std::size_t ef);

// Links the nodes start .. start + levels.size() - 1 (records written with
// empty lists, `levels[i]` the top layer of node start + i) on `threads`
// threads (at least one). Sets the node count to cover them; on failure the
// caller restores the node count, entry point and top layer it had. The first
// failure in thread order is returned; a fault inside a thread is reported as
// "A linking thread panicked".
Status link_batch(HnswGraph& graph, std::uint64_t start, std::span<const std::uint64_t> levels, std::size_t ef,
                  std::size_t threads);

}  // namespace vantrel::hnsw
