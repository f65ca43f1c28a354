/*
 * Answers searches and id lookups from a read-only index that another process or thread may be
 * extending or compacting. Calls that look at data first go through `sync`, which moves the graph
 * to the latest commit or replaces the whole reader with a freshly opened one; they then read the
 * graph, the id map or both. `search_snapshot` and `len` skip that step and use the state the last
 * sync left.
 */
#include "index/index_reader.hpp"

#include <utility>

#include "format/file_header.hpp"

namespace vantrel {

IndexReader::IndexReader(hnsw::HnswGraph graph, std::string path, std::uint32_t dimensions,
                         const IndexOptions& options)
    : graph_(std::move(graph)), path_(std::move(path)), dimensions_(dimensions), options_(options) {}

Result<IndexReader> IndexReader::open(const std::string& path, std::uint32_t dimensions,
                                      const IndexOptions& options) {
  auto storage = storage::Storage::open_read_only(path, dimensions);
  if (!storage) return fail(std::move(storage.error()));
  auto graph = hnsw::HnswGraph::reader(std::move(*storage), graph_options(options));
  if (!graph) return fail(std::move(graph.error()));
  IndexReader reader(std::move(*graph), path, dimensions, options);
  // The flags are cleared and then set again by the calls below, which make the request and record
  // it in `options_`, so the reopen in `sync` repeats it.
  reader.options_.use_huge_pages = false;
  reader.options_.warm = false;
  if (options.use_huge_pages) reader.use_huge_pages();
  if (options.warm) reader.warm();
  return reader;
}

Status IndexReader::sync() {
  if (auto synced = graph_.sync(); !synced) return synced;
  if ((graph_.storage().committed_header().flags & format::kFlagCompacting) == 0) return {};
  // A compaction has committed its copy and may have renamed it over the path.
  auto same = graph_.storage().is_file_at(path_);
  if (!same) return fail(std::move(same.error()));
  // The path still leads to the file held here, so the compacted copy has not been renamed over it
  // yet and a later sync looks again.
  if (*same) return {};
  // Opens the new file completely before touching this reader, so a failure leaves the old graph
  // usable. The move assignment also replaces `id_map_` with an empty one, as slot numbers from
  // the old file need not hold in the new.
  auto reopened = open(path_, dimensions_, options_);
  if (!reopened) return fail(std::move(reopened.error()));
  *this = std::move(*reopened);
  return {};
}

Result<std::vector<SearchResult>> IndexReader::search(std::span<const float> query, std::size_t k,
                                                      std::optional<IdFilter> filter,
                                                      std::optional<std::size_t> ef) {
  // Checked before the sync, so a refused `ef` returns without moving the snapshot.
  auto width = search_width(ef, options_.ef_search);
  if (!width) return fail(std::move(width.error()));
  if (auto synced = sync(); !synced) return fail(std::move(synced.error()));
  return search_graph(graph_, query, k, *width, filter);
}

Result<std::vector<SearchResult>> IndexReader::search_snapshot(std::span<const float> query, std::size_t k,
                                                               std::optional<IdFilter> filter,
                                                               std::optional<std::size_t> ef) const {
  auto width = search_width(ef, options_.ef_search);
  if (!width) return fail(std::move(width.error()));
  return search_graph(graph_, query, k, *width, filter);
}

Result<std::optional<std::uint64_t>> IndexReader::slot_of(std::uint64_t id) {
  if (auto synced = sync(); !synced) return fail(std::move(synced.error()));
  return id_map_.slot_of(graph_, id);
}

Result<std::optional<std::vector<float>>> IndexReader::get(std::uint64_t id) {
  auto slot = slot_of(id);
  if (!slot) return fail(std::move(slot.error()));
  return stored_vector(graph_, *slot);
}

Result<bool> IndexReader::contains(std::uint64_t id) {
  auto slot = slot_of(id);
  if (!slot) return fail(std::move(slot.error()));
  return slot->has_value();
}

Result<std::vector<std::uint64_t>> IndexReader::ids() {
  if (auto synced = sync(); !synced) return fail(std::move(synced.error()));
  return live_ids(graph_);
}

std::uint64_t IndexReader::len() const noexcept {
  const std::uint64_t visible = graph_.snapshot() ? graph_.snapshot()->visible_len : graph_.node_count();
  const std::uint64_t deleted = graph_.deleted_count();
  // Clamped at zero because the subtraction is unsigned: 10 visible and 3 deleted give 7, while 3
  // visible and 4 deleted give 0.
  return visible > deleted ? visible - deleted : 0;
}

void IndexReader::warm() { warm_pages(graph_, options_); }

// The qualified name is needed, since the member hides the namespace function of the same name.
void IndexReader::use_huge_pages() { vantrel::use_huge_pages(graph_, options_); }

void IndexReader::release() { graph_.storage().release(); }

}  // namespace vantrel
