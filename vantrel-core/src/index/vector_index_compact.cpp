// Compaction: the live vectors are copied into a new file beside the index,
// linked anew, committed, and the new file is renamed over the old one. The
// old file is flagged (and the flag committed) before the rename so that
// readers know to check whether the path still names their file.
#include <cerrno>
#include <utility>
#include <vector>

#include "index/vector_index.hpp"
#include "os/filesystem.hpp"
#include "storage/scan_ahead.hpp"

namespace vantrel {
namespace {

// Vectors copied per step: about 32 MiB of floats, at least one vector.
std::uint64_t chunk_vectors(std::uint64_t dimensions) {
  return std::max<std::uint64_t>(1, 33554432 / (4 * dimensions));
}

}  // namespace

Status VectorIndex::compact(const BatchProgress& progress) {
  if (auto flushed = commit(); !flushed) return flushed;
  const std::string compacting = storage::Storage::sibling(path_, "compacting");
  if (auto removed = os::unlink_path(compacting); !removed && removed.error().os_code() != ENOENT) return removed;

  std::optional<VectorIndex> fresh;
  // Every failure from here on removes the compaction file; the writer keeps
  // the old one.
  auto abandon = [&](Error error) -> Status {
    fresh.reset();
    (void)os::unlink_path(compacting);
    return fail(std::move(error));
  };

  auto table = id_table();
  if (!table) return abandon(std::move(table.error()));
  const std::uint64_t next_id = (*table)->next_id();

  auto opened = open(compacting, dimensions(), options_);
  if (!opened) return abandon(std::move(opened.error()));
  fresh.emplace(std::move(*opened));
  VectorIndex& target = *fresh;
  target.id_table_->set(IdTable(0));

  // Copy the live vectors in slot order, a chunk at a time. Stored vectors
  // are already unit length for the cosine metric.
  const storage::Storage& source = graph_.storage();
  const std::uint64_t dims = dimensions();
  const std::uint64_t nodes = graph_.node_count();
  const std::uint64_t chunk = chunk_vectors(dims);
  std::vector<std::uint64_t> ids;
  std::vector<float> floats;
  std::vector<float> scratch;
  ids.reserve(std::min(chunk, nodes));
  floats.reserve(std::min(chunk, nodes) * dims);
  storage::ScanAhead ahead(source, storage::Storage::kEntries | storage::Storage::kVectors);
  for (std::uint64_t first = 0; first < nodes; first += chunk) {
    const std::uint64_t end = std::min(nodes, first + chunk);
    ids.clear();
    floats.clear();
    for (std::uint64_t slot = first; slot < end; ++slot) {
      ahead.reach(slot);
      if (graph_.is_deleted(slot)) continue;
      auto id = source.slot_id(slot);
      if (!id) return abandon(std::move(id.error()));
      auto vector = source.vector(slot, scratch);
      if (!vector) return abandon(std::move(vector.error()));
      ids.push_back(*id);
      floats.insert(floats.end(), vector->begin(), vector->end());
    }
    const std::uint64_t start = target.graph_.node_count();
    for (std::size_t j = 0; j < ids.size() && !target.graph_.custom_ids(); ++j) {
      if (ids[j] != start + j) target.graph_.set_custom_ids(true);
    }
    // The copy's progress counts the vectors of earlier chunks too.
    BatchProgress chunk_progress;
    if (progress) chunk_progress = [&, copied = start](std::uint64_t linked) { return progress(copied + linked); };
    if (auto inserted = target.insert_stored(ids, floats, 0, chunk_progress); !inserted) {
      return abandon(std::move(inserted.error()));
    }
  }

  // Ids given after compaction continue above every id ever given here.
  if (next_id != target.graph_.node_count()) target.graph_.set_custom_ids(true);
  target.built_id_table()->set_next_id(next_id);
  format::FileHeader& fresh_header = target.graph_.storage().working_header();
  fresh_header.next_id = next_id;
  fresh_header.delete_epoch = source.committed_header().delete_epoch + 1;
  if (auto flushed = target.commit(); !flushed) return abandon(std::move(flushed.error()));

  // Tell readers of the old file that the path may soon name another file.
  // The graph's commit would rewrite the whole flags byte, so the storage
  // commits this one bit itself.
  storage::Storage& old_storage = graph_.storage();
  old_storage.working_header().flags |= format::kFlagCompacting;
  if (auto flagged = old_storage.commit_deleting({}); !flagged) return abandon(std::move(flagged.error()));

  if (auto renamed = os::rename_path(compacting, path_); !renamed) {
    old_storage.working_header().flags &= static_cast<std::uint8_t>(~format::kFlagCompacting);
    if (auto cleared = old_storage.commit_deleting({}); !cleared) return abandon(std::move(cleared.error()));
    return abandon(std::move(renamed.error()));
  }

  target.graph_.storage().moved_to(path_);
  target.path_ = path_;
  release();
  *this = std::move(target);
  fresh.reset();

  if (auto synced = storage::Storage::sync_dir(path_); !synced) {
    directory_sync_pending_ = true;
    return synced;
  }
  return {};
}

}  // namespace vantrel
