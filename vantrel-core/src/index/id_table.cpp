/*
 * Translates ids into slots for the writer and for readers. The writer's side scans the graph once
 * into a hash map, which LazyIdTable publishes through an atomic pointer while a mutex lets one
 * thread build. A reader's map instead grows from where its last lookup stopped. Both scans run in
 * ascending slot order, so the newest slot of a repeated id wins.
 */
#include "index/id_table.hpp"

#include <algorithm>

#include <utility>

#include "index/thread_random.hpp"
#include "storage/scan_ahead.hpp"

namespace vantrel {

IdHasher::IdHasher() noexcept : seed_(random_u64()) {}

IdTable::IdTable(std::uint64_t next_id) : map_(0, IdHasher()), next_id_(next_id) {}

Result<IdTable> IdTable::build(const hnsw::HnswGraph& graph) {
  const storage::Storage& storage = graph.storage();
  const std::uint64_t nodes = graph.node_count();
  IdTable table(storage.working_header().next_id);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> live;
  live.reserve(nodes - std::min(nodes, graph.deleted_count()));
  storage::ScanAhead ahead(storage, storage::Storage::kEntries);
  for (std::uint64_t slot = 0; slot < nodes; ++slot) {
    ahead.reach(slot);
    auto id = storage.slot_id(slot);
    if (!id) return fail(std::move(id.error()));
    // Comes before the deletion test so that deleted ids count too: with a floor of 5 and stored
    // ids 3 and 9, the latter deleted, the next id becomes 10.
    table.raise_next_id(*id);
    if (!graph.is_deleted(slot)) live.emplace_back(*id, slot);
  }
  table.map_.reserve(live.size());
  for (const auto& [id, slot] : live) table.map_.insert_or_assign(id, slot);
  return table;
}

Result<IdTable*> LazyIdTable::get_or_build(const hnsw::HnswGraph& graph) {
  if (IdTable* table = get()) return table;
  const std::lock_guard lock(building_);
  // Another thread may have finished the build while this one waited. Relaxed order is enough here
  // because the mutex already orders the two.
  if (IdTable* table = ready_.load(std::memory_order_relaxed)) return table;
  auto built = IdTable::build(graph);
  if (!built) return fail(std::move(built.error()));
  owned_ = std::make_unique<IdTable>(std::move(*built));
  ready_.store(owned_.get(), std::memory_order_release);
  return owned_.get();
}

void LazyIdTable::set(IdTable table) {
  const std::lock_guard lock(building_);
  auto replacement = std::make_unique<IdTable>(std::move(table));
  // Publishing precedes the assignment to `owned_`, which destroys the old table, so `ready_` does
  // not point at a freed one.
  ready_.store(replacement.get(), std::memory_order_release);
  owned_ = std::move(replacement);
}

Result<std::vector<std::uint64_t>> live_ids(const hnsw::HnswGraph& graph, std::uint64_t end) {
  const storage::Storage& storage = graph.storage();
  const std::uint64_t nodes = std::min(graph.node_count(), end);
  std::vector<std::uint64_t> ids;
  // The deleted count covers the whole graph, so the clamp keeps the subtraction from wrapping:
  // `end` 10 with 15 deleted reserves 0.
  ids.reserve(nodes - std::min(nodes, graph.deleted_count()));
  storage::ScanAhead ahead(storage, storage::Storage::kEntries);
  for (std::uint64_t slot = 0; slot < nodes; ++slot) {
    ahead.reach(slot);
    if (graph.is_deleted(slot)) continue;
    auto id = storage.slot_id(slot);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

Result<std::optional<std::uint64_t>> ReaderIdMap::slot_of(const hnsw::HnswGraph& graph, std::uint64_t id) {
  const std::uint64_t visible = graph.snapshot() ? graph.snapshot()->visible_len : graph.node_count();
  std::uint64_t candidate = id;
  if (graph.custom_ids()) {
    if (!map_) {
      map_.emplace(0, IdHasher());
      map_->reserve(visible);
    } else if (visible > indexed_) {
      map_->reserve(map_->size() + (visible - indexed_));
    }
    const storage::Storage& storage = graph.storage();
    storage::ScanAhead ahead(storage, storage::Storage::kEntries);
    while (indexed_ < visible) {
      ahead.reach(indexed_);
      auto stored = storage.slot_id(indexed_);
      if (!stored) return fail(std::move(stored.error()));
      map_->insert_or_assign(*stored, indexed_);
      // Advances only after the insertion, so a failed read is tried again at the same slot by the
      // next lookup.
      ++indexed_;
    }
    const auto found = map_->find(id);
    if (found == map_->end()) return std::optional<std::uint64_t>();
    candidate = found->second;
  }
  if (candidate < visible && !graph.is_deleted(candidate)) return std::optional<std::uint64_t>(candidate);
  return std::optional<std::uint64_t>();
}

}  // namespace vantrel
