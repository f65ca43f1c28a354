/*
 * Moves graph-wide state between the storage's headers and the HnswGraph fields. Opening checks
 * the stored connection and layer settings, then loads the fields from the working header; a
 * reader then replaces that state with the committed header's through update_snapshot, which sync
 * repeats after each refresh. A writer collects deletions in pending_deletes_, and commit copies
 * the fields back into the working header before the storage writes lists and stamps slots. Batch
 * flags live only in memory and take no part in a commit.
 */
#include "hnsw/graph.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vantrel::hnsw {

Result<HnswGraph> HnswGraph::open_inner(storage::Storage storage, const GraphOptions& options, bool require_graph) {
  const format::FileHeader& header = storage.working_header();
  // Layer 0 holds twice the connections of the upper layers: with max_connections 16 the header
  // must say 16 and 32.
  const auto doubled = static_cast<std::uint16_t>(2 * options.max_connections);
  if (header.max_connections != options.max_connections || header.layer0_connections != doubled ||
      header.max_layers != options.layer_limit) {
    const std::string stored = std::to_string(header.max_connections);
    return fail(ErrorKind::OptionsMismatch, "This index was created with max_connections " + stored +
                                                ", so it has to be opened with " + stored + " too, not " +
                                                std::to_string(options.max_connections) +
                                                "\nhelp: open it with max_connections " + stored);
  }
  const bool has_entry = header.entry_point != format::kNoEntryPoint;
  // An empty file passes, since a new index has no entry point yet. A reader passes false for
  // require_graph and gets a graph of zero nodes instead of this error.
  if (require_graph && !has_entry && storage.slot_count() > 0) {
    return fail(ErrorKind::Other, "File has " + std::to_string(storage.slot_count()) +
                                      " vectors but no graph: it was written without VectorIndex");
  }
  HnswGraph graph(std::move(storage));
  // The storage has been moved into the graph, so the header is fetched again from its new owner
  // instead of through the earlier reference.
  const format::FileHeader& h = graph.storage_.working_header();
  if (has_entry) graph.entry_point_ = h.entry_point;
  graph.top_layer_ = h.top_layer;
  graph.deleted_count_ = h.deleted_count;
  graph.custom_ids_ = (h.flags & format::kFlagIdTable) != 0;
  graph.node_count_ = has_entry ? h.slot_count : 0;
  graph.options_ = options;
  graph.max_connections_ = h.max_connections;
  graph.layer0_connections_ = h.layer0_connections;
  graph.max_layers_ = h.max_layers;
  return graph;
}

Result<HnswGraph> HnswGraph::open_no_reset(storage::Storage storage, const GraphOptions& options) {
  return open_inner(std::move(storage), options, true);
}

Result<HnswGraph> HnswGraph::reader(storage::Storage storage, const GraphOptions& options) {
  auto graph = open_inner(std::move(storage), options, false);
  if (!graph) return graph;
  if (auto refreshed = graph->storage_.refresh(); !refreshed) return fail(std::move(refreshed.error()));
  graph->update_snapshot();
  return graph;
}

storage::NeighborList HnswGraph::saved_or(std::uint64_t slot, std::uint64_t layer,
                                         storage::NeighborList list) const {
  // The saved list is wrapped, not copied, so the result points into memory the storage provides.
  // The const_cast only satisfies NeighborList's constructor; the list is for reading.
  auto saved = storage_.saved_list(slot, layer);
  if (!saved) return list;
  return storage::NeighborList(const_cast<std::uint32_t*>(saved->data()), saved->size());
}

void HnswGraph::update_snapshot() {
  // The graph is the committed one: its nodes, its entry point, and (through
  // `as_committed`) its lists; the slots the writer has published since are
  // neither walked nor reported.
  const format::FileHeader& h = storage_.committed_header();
  const bool has_entry = h.entry_point != format::kNoEntryPoint;
  entry_point_ = has_entry ? std::optional<std::uint64_t>(h.entry_point) : std::nullopt;
  top_layer_ = h.top_layer;
  deleted_count_ = h.deleted_count;
  custom_ids_ = (h.flags & format::kFlagIdTable) != 0;
  // The smaller count keeps walks within both the commit and the slots this storage can reach: a
  // header count of 120 with 100 slots in the storage gives 100.
  node_count_ = has_entry ? std::min(h.slot_count, storage_.slot_count()) : 0;
  snapshot_ = ReaderSnapshot{.visible_len = h.slot_count, .epoch_bound = h.delete_epoch};
}

Status HnswGraph::sync() {
  if (auto refreshed = storage_.refresh(); !refreshed) return refreshed;
  update_snapshot();
  return {};
}

Status HnswGraph::commit(SearchGate* gate) {
  if (pending_deletes_.hidden() != 0) panic("a commit found nodes an upsert still hides");
  // Taken before any writing, this list is what commit_deleting stamps; pending_deletes_ itself is
  // cleared only after that succeeds, so an early return loses no deletion.
  const std::vector<std::uint64_t> deleted = pending_deletes_.deleted();
  format::FileHeader& h = storage_.working_header();
  h.slot_count = node_count_;
  h.entry_point = entry_point_.value_or(format::kNoEntryPoint);
  h.top_layer = static_cast<std::uint32_t>(top_layer_);
  h.deleted_count = deleted_count_;
  h.flags = custom_ids_ ? format::kFlagIdTable : 0;
  {
    // Searches may run beside the saving and writing of the changed lists
    // (they read the copies meanwhile), and beside the syncs, stamps and
    // headers; not while the copies are dropped.
    const ScopedOpenGate open(gate);
    if (auto written = storage_.write_changed_lists(); !written) return written;
  }
  storage_.drop_written_copies();
  {
    const ScopedOpenGate open(gate);
    if (auto committed = storage_.commit_deleting(deleted); !committed) return committed;
  }
  pending_deletes_.clear();
  return {};
}

Result<bool> HnswGraph::mark_deleted(std::uint64_t slot) {
  if (!storage_.writable()) return fail(storage::read_only_error());
  auto epoch = storage_.slot_epoch(slot);
  if (!epoch) return fail(std::move(epoch.error()));
  // For a writer this catches both a stamped epoch and a deletion still pending, so a repeated
  // delete leaves the count alone.
  if (deleted_below_count(slot)) return false;
  // Covering up to the node count at once spares later deletions from growing the set: slot 4 in a
  // graph of 100 nodes covers 100.
  if (slot >= pending_deletes_.covered()) pending_deletes_.cover(std::max(slot + 1, node_count_));
  if (!pending_deletes_.mark(slot)) return false;
  deleted_count_ = deleted_count_ + 1;
  return true;
}

void HnswGraph::unmark_deleted(std::uint64_t slot) noexcept {
  // The count drops only if the slot really was pending, which keeps it in step with mark_deleted.
  if (pending_deletes_.unmark(slot)) deleted_count_ = deleted_count_ - 1;
}

void HnswGraph::install_batch_flags(std::uint64_t start, std::uint64_t count) {
  // make_unique zeroes the array, so the whole batch starts hidden. With start 100 and count 8,
  // slot 103 uses flag 3, while slot 99 wraps to a huge unsigned offset and falls outside.
  batch_linked_ = std::make_unique<std::atomic<std::uint8_t>[]>(count);
  batch_start_ = start;
  batch_count_ = count;
}

void HnswGraph::remove_batch_flags() noexcept {
  // With a count of 0 the range test fails for every slot, so neither mark_linked nor hides
  // touches the released array.
  batch_count_ = 0;
  batch_start_ = 0;
  batch_linked_.reset();
}

}  // namespace vantrel::hnsw
