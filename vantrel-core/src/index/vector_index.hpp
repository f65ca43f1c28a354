// VectorIndex: the read-write view of one index file. It owns the graph
// (which owns the mapped file) and adds what the application sees: 64-bit
// ids given by the index or by the caller, argument checks, cosine
// normalisation before storing, single and batch insertion, deletion, lookup
// by id, the id list, search and flush.
//
// One VectorIndex holds a file at a time (the file's exclusive lock). The
// caller serialises: mutating operations (add*, delete_id, flush, warm,
// use_huge_pages, compact, release) run alone; reading operations (search, get,
// contains, ids) may run on several threads at once, and the only state they
// may change is the id table, built once under its own mutex. A batch links
// its nodes on several threads of its own inside one call; with a search gate
// set, it lets reading operations run while it links (the caller then keeps
// other mutating operations out by more than the lock the gate opens). A failed insertion
// or batch leaves no trace: counts, entry point, id table and the file's
// committed state are what they were. Movable (compaction swaps a new index
// in place); moving is a mutating operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "hnsw/graph.hpp"
#include "hnsw/search_gate.hpp"
#include "index/id_table.hpp"
#include "index/index_common.hpp"
#include "index/index_options.hpp"
#include "index/search_entry.hpp"

namespace vantrel {

// The level of a node for one 32-bit random draw: u = (r >> 8) x 2^-24 in
// [0, 1), floor(-ln(u) x multiplier) in single precision, saturated, and at
// most `layer_limit` - 1. A draw of u = 0 gives the top.
std::uint64_t level_for_draw(std::uint32_t draw, float level_multiplier, std::uint8_t layer_limit) noexcept;

// Told on the calling thread, a few times a second while a batch or a
// compaction links, how many of its vectors are linked so far. Returning
// false stops the work, which then fails as any failure does: nothing of the
// batch stays (a compaction keeps the old file). Empty: links in one go.
using BatchProgress = std::function<bool(std::uint64_t linked)>;

class VectorIndex {
 public:
  // Opens the index at `path` as its writer, creating it when absent. A
  // symbolic link is resolved first. Fails when the file holds another
  // metric, precision or max_connections than `options`. Another writer's
  // lock is waited for up to `options.lock_wait`. Removes a compaction file
  // left beside it by an interrupted compaction.
  static Result<VectorIndex> open(const std::string& path, std::uint32_t dimensions, const IndexOptions& options);

  VectorIndex(VectorIndex&&) noexcept = default;
  VectorIndex& operator=(VectorIndex&&) noexcept = default;
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;
  ~VectorIndex() = default;

  // --- Writing ---
  // Stores `vector` under the next free id and returns it.
  Result<std::uint64_t> add(std::span<const float> vector);
  // Stores `vector` under `id`, which must not be in use.
  Status add_with_id(std::uint64_t id, std::span<const float> vector);
  // Stores vectors given back to back under consecutive new ids; all or none.
  // A batch is linked on `threads` threads, or 0 for one per processor this
  // process may use.
  Result<std::vector<std::uint64_t>> add_batch(std::span<const float> floats, std::size_t threads = 0,
                                               const BatchProgress& progress = {});
  // Stores vectors given back to back under `ids` (one each, all distinct and
  // free); all or none.
  Status add_batch_with_ids(std::span<const std::uint64_t> ids, std::span<const float> floats,
                            std::size_t threads = 0, const BatchProgress& progress = {});
  // Stores vectors given back to back under `ids` (one each, all distinct):
  // an id not in use is added, an id in use gets the new vector in place of
  // its old one, which no longer answers (it is deleted, and counts in
  // `deleted_count` until a compaction). All or none: a failure leaves every
  // id with the vector it had.
  Status upsert_batch(std::span<const std::uint64_t> ids, std::span<const float> floats, std::size_t threads = 0,
                      const BatchProgress& progress = {});
  // Deletes the vector of `id`; false when there is none. Durable at the next flush.
  Result<bool> delete_id(std::uint64_t id);
  // Deletes the vectors of `ids` and returns how many were present; ids not
  // in use (or given twice) are passed over. Checked whole first: the
  // reserved id is refused and nothing is deleted.
  Result<std::uint64_t> delete_ids(std::span<const std::uint64_t> ids);
  // Makes every change durable (a commit). After a compaction whose
  // directory sync failed, that sync is retried first and its failure
  // returned until it succeeds. When the commit leaves more than
  // `compact_above` of the slots deleted, the index is compacted after it;
  // the commit stands whatever the compaction does (a failed one leaves the
  // index on its committed file, and the next flush tries again).
  Status flush();
  // Rewrites the index without its deleted vectors into a new file, with the
  // same ids, settings and id counter, renames it over the old one and
  // switches to it. On failure the index keeps working on the old file and
  // the new one is removed; a crash leaves one of the two, whole. `progress`
  // counts the live vectors copied.
  Status compact(const BatchProgress& progress = {});

  // --- Reading ---
  // A copy of the stored vector (widened from half precision; unit length
  // for the cosine metric), or nullopt when `id` is not present.
  Result<std::optional<std::vector<float>>> get(std::uint64_t id) const;
  Result<std::vector<std::uint64_t>> ids() const;
  Result<bool> contains(std::uint64_t id) const;
  Result<std::vector<SearchResult>> search(std::span<const float> query, std::size_t k,
                                           std::optional<IdFilter> filter = std::nullopt,
                                           std::optional<std::size_t> ef = std::nullopt) const;

  // --- Pages ---
  // Starts reading the file's pages in on a background thread.
  void warm();
  // Asks for transparent huge pages over the vectors, now and as the index grows.
  void use_huge_pages();
  // The release step before the index is dropped: stops and joins the
  // warming thread (a failed join throws, so that it can still be reported).
  void release();

  // --- Searches beside a batch ---
  // The gate a batch opens while it links, so that its owner's searches run
  // meanwhile; null (the default) links with the caller's access held
  // throughout. The gate must outlive the index or be set to null first; a
  // compaction keeps it.
  void set_search_gate(hnsw::SearchGate* gate) noexcept { gate_ = gate; }

  // --- State ---
  const std::string& path() const noexcept { return path_; }
  const IndexOptions& options() const noexcept { return options_; }
  std::uint32_t dimensions() const noexcept {
    return static_cast<std::uint32_t>(graph_.storage().geometry().dimensions());
  }
  std::uint8_t metric() const noexcept { return graph_.storage().working_header().metric; }
  std::uint8_t precision() const noexcept { return graph_.storage().working_header().precision; }
  // Live vectors: nodes minus deleted ones.
  // A batch counts here (and in get, contains and ids) once it has returned,
  // though a search beside it may already find the nodes it has linked.
  std::uint64_t len() const noexcept { return settled_nodes() - graph_.deleted_count(); }
  std::uint64_t deleted_count() const noexcept { return graph_.deleted_count(); }
  const hnsw::HnswGraph& graph() const noexcept { return graph_; }
  hnsw::HnswGraph& graph() noexcept { return graph_; }

  // --- Steps shared with compaction and the tests ---
  // The slot of the live vector of `id`, if any.
  Result<std::optional<std::uint64_t>> slot_of(std::uint64_t id) const;
  // The id table, built from the file first if absent.
  Result<IdTable*> id_table() const { return id_table_->get_or_build(graph_); }
  // The id table if it has been built.
  IdTable* built_id_table() const noexcept { return id_table_->get(); }
  // The id `add` gives next.
  Result<std::uint64_t> next_id() const;
  // A new node's top layer, drawn from the calling thread's generator.
  std::uint64_t select_layer() const noexcept;
  // How many vectors `floats` holds, after checking its length and every component.
  Result<std::size_t> batch_len(std::span<const float> floats) const;
  // Inserts one checked vector under `id` and returns its slot.
  Result<std::uint64_t> insert(std::uint64_t id, std::span<const float> vector);
  // How many replaced vectors an upsert batch swaps for its new ones between
  // two lettings-in of waiting searches: about 0.1 ms of work.
  static constexpr std::size_t kSwapPiece = 4096;
  // A vector of a batch that replaces a live one: its place in the batch and
  // the slot of the vector it replaces.
  struct Replacement {
    std::size_t at;
    std::uint64_t slot;
  };
  // Normalises (cosine) and inserts a checked batch.
  Status insert_batch(std::span<const std::uint64_t> ids, std::span<const float> floats, std::size_t threads,
                      const BatchProgress& progress = {}, std::span<const Replacement> replacing = {});
  // Appends a batch of vectors as they are to be stored (already unit length
  // for cosine), then links them on several threads; all or none. The
  // vectors `replacing` names are kept out of results while they are linked
  // (searches beside the batch find the vectors they replace meanwhile); the
  // vectors they replace are deleted, and they take their ids, in one step
  // with the searches held out once all are linked.
  Status insert_stored(std::span<const std::uint64_t> ids, std::span<const float> floats, std::size_t threads = 0,
                       const BatchProgress& progress = {}, std::span<const Replacement> replacing = {});

 private:
  VectorIndex(hnsw::HnswGraph graph, std::string path, const IndexOptions& options);

  // After a failed insertion: the graph's state as it was, no links to the
  // slots it took, and those slots cut off.
  void roll_back_insertion(std::uint64_t node_count, std::optional<std::uint64_t> entry, std::uint64_t top_layer);
  // The commit of a flush, without the compaction past the threshold (a
  // compaction commits through this too).
  Status commit();
  // Maps ids[j] to slot start + j in the table, if it exists.
  void note_inserted(std::span<const std::uint64_t> ids, std::uint64_t start);
  // The checks of a batch with given ids: as many ids as vectors, none
  // reserved, none twice, and (unless `replacing`) none in use. Returns the
  // vectors of the ids in use: their places in the batch and their slots.
  Result<std::vector<Replacement>> check_batch_ids(std::span<const std::uint64_t> ids, std::span<const float> floats,
                                                   bool replacing) const;
  // Stores a checked batch under `ids`, first making the id table the graph
  // needs once ids stop being slots.
  Status insert_with_ids(std::span<const std::uint64_t> ids, std::span<const float> floats, std::size_t threads,
                         const BatchProgress& progress, std::span<const Replacement> replacing = {});

  hnsw::HnswGraph graph_;
  std::string path_;
  IndexOptions options_;
  std::unique_ptr<LazyIdTable> id_table_;
  // A compaction renamed its file over the path but could not make the
  // rename durable: until a directory sync succeeds, a power cut may bring
  // the old file back, so nothing may be reported as flushed.
  bool directory_sync_pending_ = false;
  hnsw::SearchGate* gate_ = nullptr;
  // While a batch runs: its first slot. Slots from it on are the batch's,
  // which the reading calls other than search do not count until it returns.
  std::optional<std::uint64_t> batch_from_;
  std::uint64_t settled_nodes() const noexcept { return batch_from_ ? *batch_from_ : graph_.node_count(); }
};

static_assert(Readable<VectorIndex>);

}  // namespace vantrel
