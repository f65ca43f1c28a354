#include "index/vector_index.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>
#include <utility>

#include "distance/half.hpp"
#include "distance/unit.hpp"
#include "hnsw/link.hpp"
#include "index/thread_random.hpp"
#include "index/vector_checks.hpp"
#include "os/filesystem.hpp"
#include "os/thread.hpp"

namespace vantrel {
namespace {

// Below this many nodes a graph's nodes are linked on one thread.
constexpr std::uint64_t kLinkedOneByOneBelow = 64;

Error no_ids_left() {
  return raised(ErrorKind::Full, "No ids are left for add to give: the largest in use is " +
                                     std::to_string(kLargestId) + "\nhelp: choose free ids yourself with add_with_id");
}

Error id_in_use(std::uint64_t id) {
  return raised(ErrorKind::IdInUse, "Id " + std::to_string(id) +
                                        " is already in use\nhelp: delete it first to replace its vector, or use "
                                        "another id");
}

}  // namespace

// Turns a uniform draw into a layer, higher ones being rarer: floor(-ln(u) * multiplier), with u
// made from the top 24 bits, as many as a float holds exactly. A draw of 0x01000000 gives u =
// 1/256 and -ln(u) = 5.55, so a multiplier of 0.5 gives layer 2. A u of 0 gives infinity, which
// has to be saturated because converting it to an integer is undefined. The result is at most
// layer_limit - 1.
std::uint64_t level_for_draw(std::uint32_t draw, float level_multiplier, std::uint8_t layer_limit) noexcept {
  if (layer_limit == 0) return 0;
  const float u = static_cast<float>(draw >> 8) * 0x1p-24f;
  const float level = std::floor(-std::log(u) * level_multiplier);
  std::uint64_t saturated = 0;
  if (level >= 0x1p64f) {
    saturated = ~std::uint64_t{0};
  } else if (level > 0.0f) {  // NaN and negatives stay 0
    saturated = static_cast<std::uint64_t>(level);
  }
  return std::min<std::uint64_t>(saturated, layer_limit - 1u);
}

VectorIndex::VectorIndex(hnsw::HnswGraph graph, std::string path, const IndexOptions& options)
    : graph_(std::move(graph)),
      path_(std::move(path)),
      options_(options),
      id_table_(std::make_unique<LazyIdTable>()) {}

Result<VectorIndex> VectorIndex::open(const std::string& path, std::uint32_t dimensions, const IndexOptions& options) {
  std::string resolved = path;
  if (auto link = os::resolve_link(path); link && *link) resolved = std::move(**link);

  auto storage = storage::Storage::open_with_precision(resolved, dimensions, options.max_connections,
                                                       static_cast<std::uint16_t>(2 * options.max_connections),
                                                       kLayerLimit, options.metric, options.precision,
                                                       options.lock_wait);
  if (!storage) return fail(std::move(storage.error()));
  const format::FileHeader& header = storage->working_header();
  if (header.metric != options.metric) {
    const std::string stored = metric_name(header.metric);
    const std::string given = metric_name(options.metric);
    return fail(ErrorKind::OptionsMismatch,
                "The index at " + resolved + " was created with " + stored + " distance, so it has to be opened with " +
                    stored + " distance too, not " + given + "\nhelp: open it with the " + stored +
                    " metric, or create a new index at another path for " + given + " distance");
  }
  if (header.precision != options.precision) {
    const std::string stored = precision_name(header.precision);
    const std::string given = precision_name(options.precision);
    return fail(ErrorKind::OptionsMismatch, "The index at " + resolved + " keeps its vectors in " + stored +
                                                " precision, so it has to be opened with " + stored +
                                                " precision too, not " + given + "\nhelp: open it with " + stored +
                                                " precision, or create a new index at another path for " + given +
                                                " precision");
  }
  auto graph = hnsw::HnswGraph::open_no_reset(std::move(*storage), graph_options(options));
  if (!graph) return fail(std::move(graph.error()));

  // A leftover of an interrupted compaction; it may well not exist.
  (void)os::unlink_path(storage::Storage::sibling(resolved, "compacting"));

  VectorIndex index(std::move(*graph), std::move(resolved), options);
  index.options_.use_huge_pages = false;
  index.options_.warm = false;
  if (options.use_huge_pages) index.use_huge_pages();
  if (options.warm) index.warm();
  return index;
}

// --- Ids ---

Result<std::optional<std::uint64_t>> VectorIndex::slot_of(std::uint64_t id) const {
  if (graph_.custom_ids()) {
    auto table = id_table();
    if (!table) return fail(std::move(table.error()));
    // A deleted vector's id stays in the table until it is given again.
    const std::optional<std::uint64_t> slot = (*table)->slot_of(id);
    if (slot && graph_.is_deleted(*slot)) return std::optional<std::uint64_t>();
    return slot;
  }
  if (id < settled_nodes() && !graph_.is_deleted(id)) return std::optional<std::uint64_t>(id);
  return std::optional<std::uint64_t>();
}

Result<std::uint64_t> VectorIndex::next_id() const {
  // While ids are slots, the next id is the slot the next vector will land in.
  if (!graph_.custom_ids()) return graph_.node_count();
  auto table = id_table();
  if (!table) return fail(std::move(table.error()));
  return (*table)->next_id();
}

std::uint64_t VectorIndex::select_layer() const noexcept {
  return level_for_draw(random_u32(), graph_.options().level_multiplier, graph_.max_layers());
}

// --- Checks ---

Result<std::size_t> VectorIndex::batch_len(std::span<const float> floats) const {
  const std::uint64_t dims = graph_.storage().geometry().dimensions();
  if (floats.size() % dims != 0) {
    return fail(ErrorKind::DimensionMismatch, "A batch of " + std::to_string(floats.size()) +
                                                  " floats is not a whole number of vectors of " +
                                                  std::to_string(dims) + "\nhelp: pass the vectors back to back, " +
                                                  std::to_string(dims) + " floats each");
  }
  if (const std::optional<std::size_t> at = first_non_finite(floats)) {
    // Maps the flat position to its vector: with 3 dimensions a bad float at 7 lies in vector 2,
    // component 1. The second check covers that vector alone so that the message counts components
    // from its start; it is sure to fail, so `refused` holds an error.
    const std::size_t vector = *at / dims;
    auto refused =
        check_finite(floats.subspan(vector * dims, dims), "Vector " + std::to_string(vector) + " of the batch");
    return fail(std::move(refused.error()));
  }
  return floats.size() / dims;
}

// --- Insertion ---

namespace {

// The lists of the nodes below `end` are kept for as long as an insertion
// may still fail (Storage::keep_lists_below).
class KeptListsScope {
 public:
  KeptListsScope(storage::Storage& storage, std::uint64_t end) : storage_(storage) { storage_.keep_lists_below(end); }
  // Drops the kept lists on every way out of an insertion. A rollback runs inside the function
  // body, so it restores the lists before this drops them.
  ~KeptListsScope() { storage_.drop_kept_lists(); }
  KeptListsScope(const KeptListsScope&) = delete;
  KeptListsScope& operator=(const KeptListsScope&) = delete;

 private:
  storage::Storage& storage_;
};

}  // namespace

void VectorIndex::roll_back_insertion(std::uint64_t node_count, std::optional<std::uint64_t> entry,
                                      std::uint64_t top_layer) {
  graph_.set_node_count(node_count);
  graph_.set_entry_point(entry, top_layer);
  // Every list the insertion pruned or extended goes back as it was.
  graph_.storage().restore_kept_lists();
  // Links to the abandoned slots are ignored by every reader of lists; they
  // are removed anyway so that the next vector in those slots starts clean. A
  // failure here leaves them to be ignored, and the next insertion cuts the
  // slots again.
  (void)hnsw::drop_links_beyond(graph_);
  (void)graph_.storage().cut_slots(node_count);
  // The regions appended for the abandoned slots go back to the file system
  // when no reader can be reading them; a failure leaves them for the next
  // appends, which is no fault of the rollback.
  (void)graph_.storage().give_back_unused();
}

// Ids fill consecutive slots from `start`: with start 10, the third id goes to slot 12.
void VectorIndex::note_inserted(std::span<const std::uint64_t> ids, std::uint64_t start) {
  IdTable* table = built_id_table();
  if (table == nullptr) return;
  for (std::size_t j = 0; j < ids.size(); ++j) table->insert(ids[j], start + j);
}

Result<std::uint64_t> VectorIndex::insert(std::uint64_t id, std::span<const float> vector) {
  storage::Storage& storage = graph_.storage();
  const std::uint64_t dims = storage.geometry().dimensions();
  if (vector.size() != dims) {
    return fail(wrong_length("vector", vector.size(), dims));
  }
  std::vector<float> unit_copy;
  if (storage.working_header().metric == kMetricCosine) {
    auto made = distance::unit(vector);
    if (!made) return fail(std::move(made.error()));
    unit_copy = std::move(*made);
    vector = unit_copy;
  }

  const std::uint64_t node_count = graph_.node_count();
  const std::optional<std::uint64_t> entry = graph_.entry_point();
  const std::uint64_t top_layer = graph_.top_layer();
  if (auto cut = storage.cut_slots(node_count); !cut) return fail(std::move(cut.error()));
  const KeptListsScope kept(storage, node_count);
  auto slot = storage.append(id, vector);
  if (!slot) {
    roll_back_insertion(node_count, entry, top_layer);
    return fail(std::move(slot.error()));
  }
  auto failed = [&](Error error) -> Result<std::uint64_t> {
    roll_back_insertion(node_count, entry, top_layer);
    return fail(std::move(error));
  };
  // What is linked is the stored form (rounded to halves in half precision).
  std::vector<float> scratch;
  auto stored = storage.vector(*slot, scratch);
  if (!stored) return failed(std::move(stored.error()));
  const std::uint64_t level = select_layer();

  if (gate_ != nullptr && graph_.custom_ids()) {
    // Searches beside the linking may look ids up: the table is built now,
    // from the slots before this one.
    if (auto table = id_table(); !table) return failed(std::move(table.error()));
  }
  Status linked;
  {
    // Searches run beside the linking, as beside a batch's: the node is
    // reached only through its backward links, written after its whole
    // record, and counted only once it is linked. A record that adds a heap
    // chunk (which changes what they read) keeps the gate closed.
    const hnsw::ScopedOpenGate open(storage.next_record_grows(level + 1) ? nullptr : gate_);
    hnsw::LayerLists lists(level + 1);
    if (entry && node_count > 0) {
      auto found = hnsw::find_neighbors(graph_, *stored, *slot, level, *entry, top_layer, options_.ef_construction);
      if (found) {
        lists = std::move(*found);
        lists.resize(level + 1);
      } else {
        linked = fail(std::move(found.error()));
      }
    }
    if (linked) linked = hnsw::write_node_with_id_and_backlinks(graph_, *slot, id, level + 1, lists);
  }
  if (!linked) return failed(std::move(linked.error()));
  if (*slot != graph_.node_count()) {
    return failed(raised(ErrorKind::Other, "Node ID invariant violated: expected " +
                                               std::to_string(graph_.node_count()) + ", got " + std::to_string(*slot) +
                                               ". Cannot publish non-sequential node."));
  }
  graph_.set_node_count(*slot + 1);
  storage.publish_slot_count(*slot + 1);
  if (!entry || top_layer < level) graph_.set_entry_point(*slot, level);
  const std::uint64_t ids[] = {id};
  note_inserted(ids, *slot);
  return *slot;
}

Status VectorIndex::insert_batch(std::span<const std::uint64_t> ids, std::span<const float> floats,
                                 std::size_t threads, const BatchProgress& progress,
                                 std::span<const Replacement> replacing) {
  if (ids.empty()) return {};
  if (graph_.storage().working_header().metric != kMetricCosine) {
    return insert_stored(ids, floats, threads, progress, replacing);
  }
  auto units = distance::unit_batch(floats, graph_.storage().geometry().dimensions());
  if (!units) return fail(std::move(units.error()));
  return insert_stored(ids, *units, threads, progress, replacing);
}

Status VectorIndex::insert_stored(std::span<const std::uint64_t> ids, std::span<const float> floats,
                                  std::size_t threads, const BatchProgress& progress,
                                  std::span<const Replacement> replacing) {
  if (ids.empty()) return {};
  storage::Storage& storage = graph_.storage();
  const std::uint64_t dims = storage.geometry().dimensions();
  const std::uint64_t count = ids.size();
  if (floats.size() != count * dims) {
    return fail(ErrorKind::Other, "A batch of " + std::to_string(count) + " ids came with " +
                                      std::to_string(floats.size()) + " floats for vectors of " + std::to_string(dims));
  }
  if (storage.working_header().precision == kPrecisionHalf) {
    if (auto fits = half::check(floats, dims); !fits) return fits;
  }
  std::vector<std::uint64_t> levels(count);
  for (std::uint64_t& level : levels) level = select_layer();
  if (gate_ != nullptr && graph_.custom_ids()) {
    // Searches beside the linking may look ids up: the table is built now,
    // from the slots before the batch, not by one of them from the slots
    // of a batch that may yet fail. Building it only reads: searches run
    // meanwhile (one that needs it waits for it).
    const hnsw::ScopedOpenGate open(gate_);
    if (auto table = id_table(); !table) return fail(std::move(table.error()));
  }

  const std::uint64_t start = graph_.node_count();
  const std::optional<std::uint64_t> entry = graph_.entry_point();
  const std::uint64_t top_layer = graph_.top_layer();
  if (auto cut = storage.cut_slots(start); !cut) return cut;
  const KeptListsScope kept(storage, start);
  // Set and cleared with the caller's exclusive access held (the gate opens
  // only after it is set: for the appends and inside link_batch).
  batch_from_ = start;
  struct BatchSettled {
    std::optional<std::uint64_t>& from;
    ~BatchSettled() { from.reset(); }
  } settled{batch_from_};
  // The new vectors of replaced ids stay out of results until the end.
  bool hiding = false;
  auto reveal_all = [&] {
    if (!hiding) return;
    for (const Replacement& r : replacing) graph_.reveal(start + r.at);
    hiding = false;
  };
  auto failed = [&](Error error) -> Status {
    reveal_all();
    roll_back_insertion(start, entry, top_layer);
    return fail(std::move(error));
  };
  if (options_.use_huge_pages) storage.raise_huge_page_target(start + count);

  std::vector<std::span<const std::uint32_t>> empty_lists;
  {
    // Searches run beside the appends: no list names an appended slot yet,
    // so they walk the graph of before the batch. An append that adds a
    // region (which changes what they read) takes the gate closed.
    struct AppendGate {
      hnsw::SearchGate* gate;
      bool open = false;
      void set(bool want) noexcept {
        if (gate == nullptr || want == open) return;
        if (want) {
          gate->open();
        } else {
          gate->close();
        }
        open = want;
      }
      ~AppendGate() { set(false); }
    } append_gate{gate_};
    for (std::uint64_t j = 0; j < count;) {
      append_gate.set(!storage.next_append_grows());
      auto appended = storage.append_run(ids.subspan(j), floats.subspan(j * dims));
      if (!appended) {
        append_gate.set(false);
        return failed(std::move(appended.error()));
      }
      j += *appended;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
      append_gate.set(!storage.next_record_grows(levels[j] + 1));
      empty_lists.assign(levels[j] + 1, {});
      if (auto written = storage.write_record(start + j, empty_lists); !written) {
        append_gate.set(false);
        return failed(std::move(written.error()));
      }
    }
  }
  if (!replacing.empty()) {
    // With the gate closed: no search is running, and none has met a slot
    // of the batch yet.
    graph_.cover_deletions(start + count);
    for (const Replacement& r : replacing) graph_.hide(start + r.at);
    hiding = true;
  }
  std::uint64_t link_start = start;
  if (!entry) {
    // The first node of an empty graph is its entry point, whatever the levels.
    graph_.set_entry_point(start, levels[0]);
    graph_.set_node_count(start + 1);
    link_start = start + 1;
  }
  // While the graph is small, nodes linked at the same time would miss each
  // other in most of what their searches see, and their lists would be poor
  // for good; so the first nodes of a graph are linked one after another.
  const std::uint64_t end = start + count;
  const std::uint64_t one_by_one_until =
      std::clamp<std::uint64_t>(kLinkedOneByOneBelow, link_start, end);
  // With a progress hook the nodes are linked in runs sized to take about
  // a tenth of a second each, and the hook is asked between runs.
  const std::size_t parallel_threads = threads != 0 ? threads : os::available_processors();
  std::uint64_t run = 256;
  for (std::uint64_t first = link_start; first < end;) {
    const bool one_by_one = first < one_by_one_until;
    const std::uint64_t limit = one_by_one ? one_by_one_until : end;
    const std::uint64_t last = progress ? std::min(limit, first + run) : limit;
    const auto began = std::chrono::steady_clock::now();
    auto linked = hnsw::link_batch(graph_, first, std::span(levels).subspan(first - start, last - first),
                                   options_.ef_construction,
                                   std::clamp<std::size_t>(one_by_one ? 1 : parallel_threads, 1, last - first),
                                   gate_);
    if (!linked) return failed(std::move(linked.error()));
    const std::uint64_t linked_now = last - first;
    first = last;
    if (!progress) continue;
    if (!progress(last - start)) {
      return failed(raised(ErrorKind::Other, "The batch was stopped after " + std::to_string(last - start) + " of " +
                                                 std::to_string(count) + " vectors were linked, and none of it was "
                                                 "added\nhelp: add the vectors again to store them"));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double scaled = static_cast<double>(linked_now) * 0.1 / std::max(seconds, 1e-6);
    run = static_cast<std::uint64_t>(std::clamp(scaled, 16.0, 4.0 * static_cast<double>(linked_now) + 16.0));
  }
  // A table that must grow for the batch's ids grows beside the searches: a
  // copy with room for them, the ids put in, swapped in with the gate closed
  // (growing in place would move every entry with the searches held out).
  std::optional<IdTable> grown;
  if (IdTable* table = built_id_table(); table != nullptr && gate_ != nullptr && replacing.empty() &&
                                         table->grows_with(count)) {
    const hnsw::ScopedOpenGate open(gate_);
    grown.emplace(*table);
    grown->reserve(table->size() + count);
    for (std::size_t j = 0; j < count; ++j) grown->insert(ids[j], start + j);
  }
  // The replaced vectors go, their new ones come in, and the ids move to
  // them, in pieces with the waiting searches let in between: each id moves
  // in one piece, so a search finds its old vector or its new one, never
  // both or neither.
  IdTable* table = built_id_table();
  for (std::size_t done = 0; done < replacing.size();) {
    if (done != 0 && gate_ != nullptr) gate_->let_in();
    const std::size_t piece_end = std::min(replacing.size(), done + kSwapPiece);
    for (std::size_t j = done; j < piece_end; ++j) {
      const Replacement& r = replacing[j];
      auto marked = graph_.mark_deleted(r.slot);
      if (!marked) {
        // The ids moved so far go back to their old vectors.
        for (std::size_t i = 0; i < j; ++i) {
          graph_.unmark_deleted(replacing[i].slot);
          graph_.hide(start + replacing[i].at);
          if (table != nullptr) table->insert(ids[replacing[i].at], replacing[i].slot);
        }
        return failed(std::move(marked.error()));
      }
      graph_.reveal(start + r.at);
      if (table != nullptr) table->insert(ids[r.at], start + r.at);
    }
    done = piece_end;
  }
  hiding = false;
  graph_.set_node_count(start + count);
  storage.publish_slot_count(start + count);
  if (grown) {
    id_table_->set(std::move(*grown));
  } else {
    note_inserted(ids, start);
  }
  return {};
}

// --- The operations ---

Result<std::uint64_t> VectorIndex::add(std::span<const float> vector) {
  if (auto finite = check_finite(vector, "The vector"); !finite) return fail(std::move(finite.error()));
  auto id = next_id();
  if (!id) return id;
  if (*id == kReservedId) return fail(no_ids_left());
  if (auto inserted = insert(*id, vector); !inserted) return fail(std::move(inserted.error()));
  return *id;
}

Status VectorIndex::add_with_id(std::uint64_t id, std::span<const float> vector) {
  if (id == kReservedId) return fail(reserved_id(id));
  if (auto finite = check_finite(vector, "The vector"); !finite) return finite;
  auto slot = slot_of(id);
  if (!slot) return fail(std::move(slot.error()));
  if (*slot) return fail(id_in_use(id));
  // Before ids stop being slots, the table must hold every id there is.
  const bool becomes_custom = !graph_.custom_ids() && id != graph_.node_count();
  if (becomes_custom) {
    if (auto table = id_table(); !table) return fail(std::move(table.error()));
  }
  if (auto inserted = insert(id, vector); !inserted) return fail(std::move(inserted.error()));
  // The switch waits until the vector is in, so a failed insertion leaves ids equal to slots. With
  // 5 nodes, id 5 keeps that scheme, while id 9, or the id of a deleted vector, ends it.
  if (becomes_custom) graph_.set_custom_ids(true);
  return {};
}

Result<std::vector<std::uint64_t>> VectorIndex::add_batch(std::span<const float> floats, std::size_t threads,
                                                          const BatchProgress& progress) {
  auto count = batch_len(floats);
  if (!count) return fail(std::move(count.error()));
  if (*count == 0) return std::vector<std::uint64_t>();
  auto first = next_id();
  if (!first) return fail(std::move(first.error()));
  // The last id must stay below the reserved one. A subtraction is used because `*first + *count`
  // could wrap: with `*first` two below the reserved id, 2 vectors fit and 3 are refused.
  if (*count > kReservedId - *first) return fail(no_ids_left());
  std::vector<std::uint64_t> ids(*count);
  for (std::size_t j = 0; j < ids.size(); ++j) ids[j] = *first + j;
  if (auto inserted = insert_batch(ids, floats, threads, progress); !inserted) {
    return fail(std::move(inserted.error()));
  }
  return ids;
}

Result<std::vector<VectorIndex::Replacement>> VectorIndex::check_batch_ids(std::span<const std::uint64_t> ids,
                                                                           std::span<const float> floats,
                                                                           bool replacing) const {
  auto count = batch_len(floats);
  if (!count) return fail(std::move(count.error()));
  if (ids.size() != *count) {
    return fail(ErrorKind::InvalidArgument, std::to_string(ids.size()) + " ids were given for " +
                                                std::to_string(*count) +
                                                " vectors\nhelp: give one id per vector, in the same order");
  }
  // The checks only read: searches run beside them.
  const hnsw::ScopedOpenGate open(gate_);
  std::vector<Replacement> present;
  absl::flat_hash_set<std::uint64_t, IdHasher> seen(0, IdHasher());
  seen.reserve(ids.size());
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const std::uint64_t id = ids[j];
    if (id == kReservedId) return fail(reserved_id(id));
    if (!seen.insert(id).second) {
      return fail(ErrorKind::InvalidArgument,
                  "Id " + std::to_string(id) + " is given twice in the batch\nhelp: give each vector its own id");
    }
    auto slot = slot_of(id);
    if (!slot) return fail(std::move(slot.error()));
    if (*slot) {
      if (!replacing) return fail(id_in_use(id));
      present.push_back(Replacement{.at = j, .slot = **slot});
    }
  }
  return present;
}

Status VectorIndex::add_batch_with_ids(std::span<const std::uint64_t> ids, std::span<const float> floats,
                                       std::size_t threads, const BatchProgress& progress) {
  if (auto checked = check_batch_ids(ids, floats, false); !checked) return fail(std::move(checked.error()));
  return insert_with_ids(ids, floats, threads, progress);
}

Status VectorIndex::upsert_batch(std::span<const std::uint64_t> ids, std::span<const float> floats,
                                 std::size_t threads, const BatchProgress& progress) {
  auto present = check_batch_ids(ids, floats, true);
  if (!present) return fail(std::move(present.error()));
  if (ids.empty()) return {};
  if (!present->empty()) {
    // The replaced ids are looked up in the table from here on. Building it
    // only reads: searches run meanwhile.
    const hnsw::ScopedOpenGate open(gate_);
    if (auto table = id_table(); !table) return fail(std::move(table.error()));
  }
  return insert_with_ids(ids, floats, threads, progress, *present);
}

Status VectorIndex::insert_with_ids(std::span<const std::uint64_t> ids, std::span<const float> floats,
                                    std::size_t threads, const BatchProgress& progress,
                                    std::span<const Replacement> replacing) {
  bool becomes_custom = false;
  if (!graph_.custom_ids()) {
    const std::uint64_t start = graph_.node_count();
    for (std::size_t j = 0; j < ids.size() && !becomes_custom; ++j) becomes_custom = ids[j] != start + j;
  }
  if (becomes_custom) {
    {
      // Building the table only reads: searches run meanwhile.
      const hnsw::ScopedOpenGate open(gate_);
      if (auto table = id_table(); !table) return fail(std::move(table.error()));
    }
    // Set before the batch links, so that a search beside it reports the
    // ids of the nodes it sees (the slots before it hold ids equal to them).
    graph_.set_custom_ids(true);
  }
  if (auto inserted = insert_batch(ids, floats, threads, progress, replacing); !inserted) {
    if (becomes_custom) graph_.set_custom_ids(false);
    return inserted;
  }
  return {};
}

Result<bool> VectorIndex::delete_id(std::uint64_t id) {
  auto slot = slot_of(id);
  if (!slot) return fail(std::move(slot.error()));
  if (!*slot) return false;
  // The id stays in the table, where lookups pass over a deleted slot,
  // until it is given again: a deletion changes only what searches beside
  // it test one slot at a time.
  return graph_.mark_deleted(**slot);
}

Result<std::uint64_t> VectorIndex::delete_ids(std::span<const std::uint64_t> ids) {
  for (const std::uint64_t id : ids) {
    if (id == kReservedId) return fail(reserved_id(id));
  }
  // Searches run beside the deletions: each is one bit, in room made for
  // every slot before the gate opens (the id table, if the ids need one, is
  // only read).
  graph_.cover_deletions(graph_.node_count());
  const hnsw::ScopedOpenGate open(gate_);
  std::uint64_t deleted = 0;
  for (const std::uint64_t id : ids) {
    auto one = delete_id(id);
    if (!one) return fail(std::move(one.error()));
    deleted += *one ? 1 : 0;
  }
  return deleted;
}

Status VectorIndex::flush() {
  if (auto committed = commit(); !committed) return committed;
  const std::uint64_t slots = graph_.node_count();
  if (slots != 0 && static_cast<double>(graph_.deleted_count()) > options_.compact_above * static_cast<double>(slots)) {
    // The commit is durable already; a compaction that fails leaves the
    // index working on the committed file, and the next flush tries again.
    (void)compact();
  }
  return {};
}

Status VectorIndex::commit() {
  if (directory_sync_pending_) {
    if (auto synced = storage::Storage::sync_dir(path_); !synced) return synced;
    directory_sync_pending_ = false;
  }
  return graph_.commit(gate_);
}

Result<std::optional<std::vector<float>>> VectorIndex::get(std::uint64_t id) const {
  auto slot = slot_of(id);
  if (!slot) return fail(std::move(slot.error()));
  return stored_vector(graph_, *slot);
}

Result<std::vector<std::uint64_t>> VectorIndex::ids() const { return live_ids(graph_, settled_nodes()); }

Result<bool> VectorIndex::contains(std::uint64_t id) const {
  auto slot = slot_of(id);
  if (!slot) return fail(std::move(slot.error()));
  return slot->has_value();
}

Result<std::vector<SearchResult>> VectorIndex::search(std::span<const float> query, std::size_t k,
                                                      std::optional<IdFilter> filter,
                                                      std::optional<std::size_t> ef) const {
  auto width = search_width(ef, options_.ef_search);
  if (!width) return fail(std::move(width.error()));
  return search_graph(graph_, query, k, *width, filter);
}

// --- Pages ---

void VectorIndex::warm() { warm_pages(graph_, options_); }

void VectorIndex::use_huge_pages() { vantrel::use_huge_pages(graph_, options_); }

void VectorIndex::release() { graph_.storage().release(); }

}  // namespace vantrel
