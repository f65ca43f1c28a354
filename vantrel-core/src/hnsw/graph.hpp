// HnswGraph: the layered proximity graph over the vectors of one index file.
// It owns the Storage, keeps the graph-wide state the file header persists
// (entry point and its level, node count, deleted count, custom-ids flag),
// decides which slots count as deleted for the writer or for a reader's
// snapshot, and hands neighbour lists straight out of the mapping.
//
// The writer's graph is changed by one thread at a time (the index holds it
// exclusively), except while a batch is linked in parallel: then linking
// threads rewrite lists under their own locks and set batch flags, and
// searches may run beside them (the batch's `SearchGate`). Searches only
// read; any number run at once. A reader's graph is a snapshot of the
// writer's last commit: its nodes are the commit's, and its lists are read as
// the commit holds them, whatever the writer has changed since.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "error.hpp"
#include "hnsw/pending_deletes.hpp"
#include "hnsw/search_gate.hpp"
#include "storage/storage.hpp"

namespace vantrel::hnsw {

// What a graph is opened with (the writer index computes the multiplier).
struct GraphOptions {
  std::uint64_t ef_construction = 200;
  std::uint64_t ef_search = 50;
  float level_multiplier = 0.0f;
  std::uint16_t max_connections = 16;
  std::uint8_t layer_limit = 16;
};

// A reader's view: slots at or beyond `visible_len` are the writer's newer
// nodes; deletions count up to `epoch_bound`.
struct ReaderSnapshot {
  std::uint64_t visible_len = 0;
  std::uint64_t epoch_bound = 0;
};

class HnswGraph {
 public:
  // The writer's open: a file holding vectors must hold a graph.
  static Result<HnswGraph> open_no_reset(storage::Storage storage, const GraphOptions& options);
  // The reader's open: refreshes the storage and takes the first snapshot.
  static Result<HnswGraph> reader(storage::Storage storage, const GraphOptions& options);
  // Checks the stored graph parameters against `options` and builds the
  // writer's state from the header. On failure the storage is released.
  static Result<HnswGraph> open_inner(storage::Storage storage, const GraphOptions& options, bool require_graph);

  HnswGraph(HnswGraph&&) noexcept = default;
  HnswGraph& operator=(HnswGraph&&) noexcept = default;

  // Writer: writes the graph state into the working header and commits,
  // stamping the slots deleted since the last commit. On failure they stay
  // pending (and the storage refuses later commits). Once the changed lists
  // are in the file, `gate` (if any) is open for the rest of the commit: its
  // syncs, stamps and headers, beside which searches may run.
  Status commit(SearchGate* gate = nullptr);
  // Writer: deletes a live slot (pending until the next commit); false when
  // it was deleted already. Fails for a slot beyond the storage. Searches
  // may run beside it for slots below what `cover_deletions` covered.
  Result<bool> mark_deleted(std::uint64_t slot);
  // Writer: takes back a deletion not yet committed (a write that failed
  // after it deleted puts the slot back).
  void unmark_deleted(std::uint64_t slot) noexcept;
  // Writer, exclusive: makes room for deletions of slots below `slots`, so
  // that they can be marked while searches run.
  void cover_deletions(std::uint64_t slots) { pending_deletes_.cover(slots); }
  // Writer: keeps a node out of results, not out of walks, until `reveal`
  // (an upsert batch's new node until the vector it replaces is deleted).
  // Hidden nodes are never committed: every hidden one is revealed before
  // the writing call returns. Below what `cover_deletions` covered.
  void hide(std::uint64_t slot) noexcept { pending_deletes_.hide(slot); }
  void reveal(std::uint64_t slot) noexcept { pending_deletes_.reveal(slot); }
  // Writer: an epoch stamp or a pending deletion. Reader: at or beyond the
  // snapshot, or stamped at an epoch the snapshot covers. A slot beyond the
  // storage counts as deleted.
  bool is_deleted(std::uint64_t slot) const noexcept {
    if (slot >= storage_.slot_count()) return true;
    return deleted_below_count(slot);
  }
  // The same test for a slot below the storage's slot count, unchecked.
  bool deleted_below_count(std::uint64_t slot) const noexcept {
    const std::uint64_t epoch = storage_.slot_epoch_unchecked(slot);
    if (snapshot_) return slot >= snapshot_->visible_len || (epoch != 0 && epoch <= snapshot_->epoch_bound);
    return epoch != 0 || pending_deletes_.contains(slot);
  }
  // Whether searches must keep deleted (or, for a reader, newer) slots out of
  // their results.
  bool results_need_deletion_test() const noexcept {
    return deleted_count_ != 0 || pending_deletes_.hidden() != 0 || (snapshot_ && snapshot_->visible_len < node_count_);
  }

  // A node's list on `layer` in the mapped file; empty for a layer at or above
  // its layer count. A reader gets the list as its snapshot holds it
  // (`as_committed`).
  Result<storage::NeighborList> neighbors_iter_from_mmap(std::uint64_t slot, std::uint64_t layer) const {
    auto list = storage_.neighbors(slot, layer);
    if (list && snapshot_) return as_committed(slot, layer, *list);
    return list;
  }
  // Reader: `list`, the list of `slot` on `layer` in the mapping, as the
  // snapshot holds it. A commit writes the lists the writer changed into the
  // file, after saving them to its undo file; a list of the snapshot names
  // only slots below its slot count, so one naming a slot at or beyond it was
  // changed, and its saved copy is read instead. Without a saved copy (the
  // undo file is gone, or already belongs to a commit the reader has not
  // adopted) the list itself is returned, and the walks pass over its newer
  // slots as over any slot beyond the node count. Writer: the list as it
  // holds it (its copy of a committed list it has changed since the last
  // commit).
  storage::NeighborList as_committed(std::uint64_t slot, std::uint64_t layer, storage::NeighborList list) const {
    if (!snapshot_) return storage_.as_written(slot, layer, list);
    const std::uint64_t bound = snapshot_->visible_len;
    for (std::size_t i = 0; i < list.capacity(); ++i) {
      const std::uint32_t entry = list[i];
      if (entry >= bound && entry != storage::kEmptySlot) return saved_or(slot, layer, list);
    }
    return list;
  }

  // Reader: takes the snapshot again from the storage's refreshed header.
  void update_snapshot();
  // Reader: refreshes the storage, then takes the snapshot again. A failure
  // leaves the previous snapshot in place.
  Status sync();

  // --- State read by the index and the searches ---
  const storage::Storage& storage() const noexcept { return storage_; }
  storage::Storage& storage() noexcept { return storage_; }
  std::optional<std::uint64_t> entry_point() const noexcept { return entry_point_; }
  std::uint64_t top_layer() const noexcept { return top_layer_; }
  std::uint64_t node_count() const noexcept { return node_count_; }
  std::uint64_t deleted_count() const noexcept { return deleted_count_; }
  bool custom_ids() const noexcept { return custom_ids_; }
  std::uint16_t max_connections() const noexcept { return max_connections_; }
  std::uint16_t layer0_connections() const noexcept { return layer0_connections_; }
  std::uint8_t max_layers() const noexcept { return max_layers_; }
  const GraphOptions& options() const noexcept { return options_; }
  const std::optional<ReaderSnapshot>& snapshot() const noexcept { return snapshot_; }
  const PendingDeletes& pending_deletes() const noexcept { return pending_deletes_; }

  // --- State the writer index sets as it inserts ---
  void set_entry_point(std::optional<std::uint64_t> slot, std::uint64_t top_layer) noexcept {
    entry_point_ = slot;
    top_layer_ = top_layer;
  }
  void set_node_count(std::uint64_t count) noexcept { node_count_ = count; }
  void set_custom_ids(bool custom) noexcept { custom_ids_ = custom; }

  // --- Batch flags, present only while a batch is linked in parallel ---
  // Installs `count` cleared flags for slots [start, start + count).
  void install_batch_flags(std::uint64_t start, std::uint64_t count);
  void remove_batch_flags() noexcept;
  // Sets a batch node's flag once its own lists are stored (release).
  void mark_linked(std::uint64_t slot) const noexcept {
    if (slot - batch_start_ < batch_count_) batch_linked_[slot - batch_start_].store(1, std::memory_order_release);
  }
  // A batch node whose lists are not stored yet: searches skip it.
  bool hidden_by_batch(std::uint64_t slot) const noexcept { return batch_flags().hides(slot); }

  // The batch flags as a walk reads them: taken once per walk (no batch is
  // installed or removed while searches run), each flag loaded per neighbour.
  struct BatchFlags {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    const std::atomic<std::uint8_t>* linked = nullptr;

    bool hides(std::uint64_t slot) const noexcept {
      return slot - start < count && linked[slot - start].load(std::memory_order_acquire) == 0;
    }
  };
  BatchFlags batch_flags() const noexcept { return {batch_start_, batch_count_, batch_linked_.get()}; }

 private:
  explicit HnswGraph(storage::Storage storage) noexcept : storage_(std::move(storage)) {}
  storage::NeighborList saved_or(std::uint64_t slot, std::uint64_t layer, storage::NeighborList list) const;

  storage::Storage storage_;
  std::optional<std::uint64_t> entry_point_;
  std::uint64_t top_layer_ = 0;
  std::uint64_t node_count_ = 0;
  storage::SharedCount deleted_count_ = 0;  // searches read it beside deletions
  std::optional<ReaderSnapshot> snapshot_;  // absent for the writer
  PendingDeletes pending_deletes_;
  // Batch flags: slot s is hidden while s - batch_start_ < batch_count_ and
  // its byte is 0. With no batch, the count is 0 and the test is one compare.
  std::uint64_t batch_start_ = 0;
  std::uint64_t batch_count_ = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> batch_linked_;
  GraphOptions options_;
  std::uint16_t max_connections_ = 0;
  std::uint16_t layer0_connections_ = 0;
  std::uint8_t max_layers_ = 0;
  bool custom_ids_ = false;
};

}  // namespace vantrel::hnsw
