// Conversion of a file of the older format: a complete current-format file
// is written beside it ("{index}.migrating"), committed, and renamed over it.
// Until that rename the old file is untouched, so a failure or a crash leaves
// it as it was; the next migration deletes the partial file first.
#include <cerrno>
#include <utility>
#include <vector>

#include "../legacy/legacy_index.hpp"
#include "../os/filesystem.hpp"
#include "storage.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::append_clean_neighbors;
using format::kFlagIdTable;
using format::kNoEntryPoint;

Result<Storage> Storage::migrate(const std::string& path, os::File old_file, std::uint32_t dimensions) {
  auto opened = legacy::LegacyIndex::open(old_file, dimensions);
  if (!opened) return fail(std::move(opened.error()));
  std::optional<legacy::LegacyIndex> old(std::move(*opened));
  const std::string partial = sibling(path, "migrating");
  if (auto removed = os::unlink_path(partial); !removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed.error()));
  }
  auto abandon = [&](Error error) -> Result<Storage> {
    (void)os::unlink_path(partial);
    return fail(std::move(error));
  };

  auto settings = new_header(dimensions, old->max_connections(), old->layer0_connections(), old->max_layers(),
                           /*metric: euclidean*/ 0, /*precision: full*/ 0);
  if (!settings) return fail(std::move(settings.error()));
  auto file = open_locked(partial);
  if (!file) return abandon(std::move(file.error()));
  auto created = initialize(std::move(file->file), partial, std::move(*settings));
  if (!created) return abandon(std::move(created.error()));
  Storage& storage = *created;

  const std::uint64_t nodes = old->node_count();
  bool custom_ids = old->custom_ids();
  std::uint64_t deleted = 0;
  std::vector<std::uint64_t> cleaned;
  std::vector<bool> listed(nodes);  // the entries of the list being cleaned; cleared after each list
  std::vector<std::vector<std::uint32_t>> lists;
  std::vector<std::span<const std::uint32_t>> views;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    auto record = old->record(i);
    if (!record) return abandon(std::move(record.error()));
    const std::uint64_t id = record->header().id;
    auto slot = storage.append(id, old->vector(i));
    if (!slot) return abandon(std::move(slot.error()));
    if (id != i) custom_ids = true;
    // A deletion the old file never committed leaves the node live.
    const std::uint32_t epoch = record->header().delete_epoch;
    if (epoch >= 1 && epoch <= old->delete_epoch()) {
      if (auto stamped = storage.set_slot_epoch(i, epoch); !stamped) return abandon(std::move(stamped.error()));
      ++deleted;
    }
    // Old lists may name nodes that do not exist, the node itself, or one
    // node more than once: only what a list of the current format may hold
    // is carried over, the first mention of each node in its place.
    const std::size_t layers = record->header().layer_count;
    lists.resize(layers);
    views.clear();
    for (std::size_t layer = 0; layer < layers; ++layer) {
      cleaned.clear();
      const std::size_t capacity = layer == 0 ? old->layer0_connections() : old->max_connections();
      append_clean_neighbors(record->get_neighbors(layer), i, nodes, capacity, cleaned);
      lists[layer].clear();
      for (const std::uint64_t n : cleaned) {
        if (listed[n]) continue;
        listed[n] = true;
        lists[layer].push_back(static_cast<std::uint32_t>(n));
      }
      for (const std::uint32_t n : lists[layer]) listed[n] = false;
      views.emplace_back(lists[layer]);
    }
    if (auto written = storage.write_record(i, views); !written) return abandon(std::move(written.error()));
  }

  FileHeader& header = storage.working_;
  header.slot_count = nodes;
  header.deleted_count = deleted;
  header.entry_point = old->entry_point().value_or(kNoEntryPoint);
  header.top_layer = old->entry_level();
  header.delete_epoch = old->delete_epoch();
  header.flags = custom_ids ? kFlagIdTable : 0;
  if (auto committed = storage.commit_deleting({}); !committed) return abandon(std::move(committed.error()));
  storage.publish_slot_count(nodes);
  old.reset();

  if (auto replaced = storage.replace(partial, path, std::move(old_file)); !replaced) {
    return abandon(std::move(replaced.error()));
  }
  storage.moved_to(path);
  return std::move(*created);
}

}  // namespace vantrel::storage
