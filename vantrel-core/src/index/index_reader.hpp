// IndexReader: the read-only view of one index file. It never locks or
// writes the file; before each look at the data it follows the writer to its
// latest commit (`sync`), and when the writer has compacted the index into a
// new file and renamed it over the path, it reopens the path and drops the
// old file.
//
// Everything it reports (results, counts, ids, vectors) follows the snapshot
// of the last commit it has seen; nodes the writer published after that
// commit may be walked through but are never reported. A failed sync keeps
// the previous snapshot; a failed reopen keeps the old file.
//
// One thread at a time (the C handle's mutex). Movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "hnsw/graph.hpp"
#include "index/id_table.hpp"
#include "index/index_common.hpp"
#include "index/index_options.hpp"
#include "index/search_entry.hpp"

namespace vantrel {

class IndexReader {
 public:
  // Opens the existing index at `path` read-only. Fails with NotFound when
  // there is no file, DimensionMismatch for other dimensions, NotAnIndex for
  // a file that is no index, OptionsMismatch for another max_connections.
  // Metric and precision are the file's own. Starts huge pages and warming
  // when `options` asks for them.
  static Result<IndexReader> open(const std::string& path, std::uint32_t dimensions, const IndexOptions& options);

  IndexReader(IndexReader&&) noexcept = default;
  IndexReader& operator=(IndexReader&&) noexcept = default;
  IndexReader(const IndexReader&) = delete;
  IndexReader& operator=(const IndexReader&) = delete;
  ~IndexReader() = default;

  // Brings the reader up to the writer's latest commit, reopening the path
  // when a compacted file has replaced the one it holds.
  Status sync();
  Status refresh() { return sync(); }

  // --- Reading (each syncs first) ---
  Result<std::vector<SearchResult>> search(std::span<const float> query, std::size_t k,
                                           std::optional<IdFilter> filter = std::nullopt,
                                           std::optional<std::size_t> ef = std::nullopt);
  // The same search over the snapshot of the last sync, without syncing: a
  // batch syncs once and then searches on several threads at once (while
  // they run, nothing else may use the reader).
  Result<std::vector<SearchResult>> search_snapshot(std::span<const float> query, std::size_t k,
                                                    std::optional<IdFilter> filter = std::nullopt,
                                                    std::optional<std::size_t> ef = std::nullopt) const;
  Result<std::optional<std::vector<float>>> get(std::uint64_t id);
  Result<bool> contains(std::uint64_t id);
  Result<std::vector<std::uint64_t>> ids();
  // The slot of the live vector of `id` in the latest commit, if any.
  Result<std::optional<std::uint64_t>> slot_of(std::uint64_t id);

  // --- Counts of the current snapshot (no sync) ---
  std::uint64_t len() const noexcept;
  std::uint64_t deleted_count() const noexcept { return graph_.deleted_count(); }

  // --- Pages (advice only; repeated after a reopen) ---
  void warm();
  void use_huge_pages();
  // The release step before the reader is dropped: stops and joins the
  // warming thread (a failed join throws, so that it can still be reported).
  void release();

  // --- State ---
  const std::string& path() const noexcept { return path_; }
  const IndexOptions& options() const noexcept { return options_; }
  std::uint32_t dimensions() const noexcept { return dimensions_; }
  std::uint8_t metric() const noexcept { return graph_.storage().committed_header().metric; }
  std::uint8_t precision() const noexcept { return graph_.storage().committed_header().precision; }
  const hnsw::HnswGraph& graph() const noexcept { return graph_; }

 private:
  IndexReader(hnsw::HnswGraph graph, std::string path, std::uint32_t dimensions, const IndexOptions& options);

  hnsw::HnswGraph graph_;
  std::string path_;
  std::uint32_t dimensions_;
  IndexOptions options_;
  ReaderIdMap id_map_;
};

static_assert(Readable<IndexReader>);

}  // namespace vantrel
