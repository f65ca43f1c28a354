#include "hnsw/link.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "distance/prefetch.hpp"
#include "hnsw/element_dispatch.hpp"
#include "hnsw/search.hpp"

namespace vantrel::hnsw {
namespace {

// Per-thread working buffers of the linking steps, so that a warm linking
// thread allocates nothing per neighbour. Each step uses its own buffers:
// `select_diverse` runs inside `find_neighbors` and inside pruning.
struct LinkScratch {
  std::vector<SearchResult> results;        // find_neighbors: one layer's search
  std::vector<Candidate> candidates;        // find_neighbors: the results without the node
  std::vector<float> node_vector;           // link_one: the node's widened vector
  std::vector<const std::byte*> kept;       // select_diverse: vectors of the kept candidates
  std::vector<float> candidate_vector;      // select_diverse: one widened candidate
  std::vector<std::uint64_t> current;       // pruning: the list with the new link
  std::vector<Candidate> ranked;            // pruning: the list by distance from its node
  std::vector<float> base_vector;           // pruning: the node's widened vector
  std::vector<std::uint64_t> selected;      // pruning: the list to store
  std::vector<std::uint32_t> stored;        // the list as file entries
};

LinkScratch& scratch() {
  thread_local LinkScratch buffers;
  return buffers;
}

// A stored vector as 32-bit floats: in place for full precision, widened into
// `buffer` for half precision.
template <class E>
const float* as_floats(const std::byte* stored, std::size_t dims, std::vector<float>& buffer) {
  if constexpr (std::is_same_v<E, float>) {
    (void)dims;
    (void)buffer;
    return reinterpret_cast<const float*>(stored);
  } else {
    half::widen(std::span(reinterpret_cast<const half::Half*>(stored), dims), buffer);
    return buffer.data();
  }
}

// The distance a search reports between two vectors: Euclidean, or
// 1 - <a, b> for an inner-product index (hnswlib's diversity rule compares the
// same distance).
template <class E, class K>
float reported(const float* query, const std::byte* stored, std::size_t dims) noexcept {
  return K::reported(K::ranked(query, reinterpret_cast<const E*>(stored), dims));
}

std::uint64_t capacity_of(const HnswGraph& graph, std::uint64_t layer) noexcept {
  return layer == 0 ? graph.layer0_connections() : graph.max_connections();
}

template <class E, class K>
Status select_diverse_as(const storage::Storage& storage, std::span<const Candidate> candidates, std::size_t capacity,
                         std::optional<std::uint64_t> must_keep, std::vector<std::uint64_t>& out) {
  out.clear();
  if (candidates.size() <= capacity) {
    for (const Candidate& c : candidates) out.push_back(c.slot);
    return {};
  }
  LinkScratch& s = scratch();
  const std::size_t dims = storage.geometry().dimensions();
  s.kept.clear();
  for (const Candidate& c : candidates) {
    if (out.size() >= capacity) break;
    if (c.slot >= storage.slot_count()) return fail(storage.out_of_bounds(c.slot));
    const std::byte* stored = storage.vector_bytes(c.slot);
    const float* vector = as_floats<E>(stored, dims, s.candidate_vector);
    bool dominated = false;
    for (const std::byte* kept : s.kept) {
      // Strictly closer to a kept neighbour than to the base: a tie keeps it.
      if (reported<E, K>(vector, kept, dims) < c.distance) {
        dominated = true;
        break;
      }
    }
    if (!dominated) {
      out.push_back(c.slot);
      s.kept.push_back(stored);
    }
  }
  // Too few kept: take the nearest ones again, up to a quarter of the capacity.
  const std::size_t floor = capacity / 4;
  for (std::size_t i = 0; out.size() < floor && i < candidates.size(); ++i) {
    if (std::find(out.begin(), out.end(), candidates[i].slot) == out.end()) out.push_back(candidates[i].slot);
  }
  if (must_keep && std::find(out.begin(), out.end(), *must_keep) == out.end()) {
    const auto at = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const Candidate& c) { return c.slot == *must_keep; });
    if (at != candidates.end() && static_cast<std::size_t>(at - candidates.begin()) < capacity) {
      if (out.size() >= capacity) out.pop_back();
      out.push_back(*must_keep);
    }
  }
  return {};
}

// IEEE 754 total order of floats as a signed integer order.
std::int32_t total_order_key(float value) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Sorts by ascending distance in total order, keeping the order of equals.
void stable_sort_by_distance(std::vector<Candidate>& ranked) {
  auto before = [](const Candidate& a, const Candidate& b) {
    return total_order_key(a.distance) < total_order_key(b.distance);
  };
  if (ranked.size() < 21) {
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      const Candidate moving = ranked[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, ranked[j - 1]); --j) ranked[j] = ranked[j - 1];
      ranked[j] = moving;
    }
  } else {
    std::stable_sort(ranked.begin(), ranked.end(), before);
  }
}

// Re-selects an overfull list of `node`: every candidate's distance from the
// node (vectors located and prefetched first), sorted, then the diversity
// rule with the new node kept when it ranks within the capacity.
template <class E, class K>
Status select_neighbors_heuristic(const storage::Storage& storage, std::uint64_t node, std::uint64_t new_slot,
                                  std::size_t capacity, LinkScratch& s) {
  if (node >= storage.slot_count()) return fail(storage.out_of_bounds(node));
  const std::size_t dims = storage.geometry().dimensions();
  const std::size_t vector_bytes = storage.geometry().vector_bytes();
  const float* base = as_floats<E>(storage.vector_bytes(node), dims, s.base_vector);
  const distance::Prefetch policy = distance::Prefetch::detect();
  const std::uint64_t slot_count = storage.slot_count();
  for (std::uint64_t slot : s.current) {
    if (slot < slot_count) distance::prefetch_vector(storage.vector_bytes(slot), vector_bytes, policy);
  }
  s.ranked.clear();
  for (std::uint64_t slot : s.current) {
    const float distance = slot < slot_count ? reported<E, K>(base, storage.vector_bytes(slot), dims)
                                             : std::numeric_limits<float>::max();
    s.ranked.push_back(Candidate{slot, distance});
  }
  stable_sort_by_distance(s.ranked);
  return select_diverse_as<E, K>(storage, s.ranked, capacity, new_slot, s.selected);
}

// Stores `values` into `list`, a node's list on `layer` located by the
// caller (for a node the last commit covers, into the copy of its lists that
// the writer keeps until the commit).
Status store_into(storage::Storage& storage, std::uint64_t node, std::uint64_t layer,
                  const storage::NeighborList& list, std::span<const std::uint64_t> values,
                  std::vector<std::uint32_t>& stored) {
  if (list.capacity() == 0) {
    // The list that led here names the node on a layer its record lacks.
    return fail(storage::damaged("Slot " + std::to_string(node) + " is linked on layer " + std::to_string(layer) +
                                 ", which its graph record does not reach"));
  }
  const std::uint64_t kept[] = {node};
  if (auto s = storage.save_lists(kept); !s) return s;
  auto target = storage.list_to_change(node, layer, list);
  if (!target) return fail(std::move(target.error()));
  stored.assign(values.begin(), values.end());
  storage::store_list(*target, stored);
  return {};
}

// The same, locating the list first.
Status store_node_list(storage::Storage& storage, std::uint64_t node, std::uint64_t layer,
                       std::span<const std::uint64_t> values, std::vector<std::uint32_t>& stored) {
  auto list = storage.neighbors(node, layer);
  if (!list) return fail(std::move(list.error()));
  return store_into(storage, node, layer, *list, values, stored);
}

// Every slot of every list, layer 0 first, for one save of all of them.
std::vector<std::uint64_t> joined(const LayerLists& lists) {
  std::vector<std::uint64_t> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

}  // namespace

Result<std::vector<std::uint64_t>> select_diverse(const HnswGraph& graph, std::span<const Candidate> candidates,
                                                  std::size_t capacity, std::optional<std::uint64_t> must_keep) {
  std::vector<std::uint64_t> out;
  auto selected = with_vector_element(graph, [&]<class E, class K>() {
    return select_diverse_as<E, K>(graph.storage(), candidates, capacity, must_keep, out);
  });
  if (!selected) return fail(std::move(selected.error()));
  return out;
}

Result<LayerLists> find_neighbors(const HnswGraph& graph, std::span<const float> query, std::uint64_t slot,
                                  std::uint64_t level, std::uint64_t entry, std::uint64_t top_layer, std::size_t ef) {
  LayerLists lists(level + 1);
  for (std::uint64_t layer = top_layer; layer > level; --layer) {
    auto next = search_layer_greedy(graph, query, entry, layer);
    if (!next) return fail(std::move(next.error()));
    entry = *next;
  }
  LinkScratch& s = scratch();
  const Dispatch dispatch = Dispatch::for_graph(graph);
  for (std::uint64_t layer = std::min(level, top_layer) + 1; layer-- > 0;) {
    const LayerQuery request{.query = query, .entry = entry, .ef = ef, .layer = layer, .skip_deleted = false};
    auto searched = search_layer_into(graph, request, dispatch, s.results);
    if (!searched) return fail(std::move(searched.error()));
    // The diversity rule compares exact distances: a walk over codes found
    // the candidates, their vectors rank them; codes too coarse for this
    // vector leave the walk to the vectors.
    auto ranked = rank_exactly(graph, query, s.results);
    if (!ranked) return fail(std::move(ranked.error()));
    if (ranked->coarse) {
      searched = search_layer_into(graph, request, Dispatch::over_vectors_of(graph), s.results);
      if (!searched) return fail(std::move(searched.error()));
    }
    s.candidates.clear();
    for (const SearchResult& r : s.results) {
      if (r.id != slot) s.candidates.push_back(Candidate{r.id, r.distance});
    }
    auto selected = select_diverse(graph, s.candidates, capacity_of(graph, layer), std::nullopt);
    if (!selected) return fail(std::move(selected.error()));
    lists[layer] = std::move(*selected);
    if (!s.results.empty()) entry = s.results.front().id;
  }
  return lists;
}

Status write_node_record(HnswGraph& graph, const format::NodeRecord& record) {
  const std::size_t layers = record.header().layer_count;
  std::vector<std::vector<std::uint32_t>> lists(layers);
  std::vector<std::span<const std::uint32_t>> views;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (std::uint64_t slot : record.get_neighbors(layer)) lists[layer].push_back(static_cast<std::uint32_t>(slot));
    views.emplace_back(lists[layer]);
  }
  return graph.storage().write_record(record.slot(), views);
}

Status write_node_with_id_and_backlinks(HnswGraph& graph, std::uint64_t slot, std::uint64_t id, std::uint64_t layers,
                                        const LayerLists& lists) {
  const std::uint64_t node_count = graph.node_count();
  if (slot != node_count) {
    return fail(ErrorKind::Other, "Node ID invariant violated: expected " + std::to_string(node_count) + ", got " +
                                      std::to_string(slot) + ". Node IDs must be dense and monotonically increasing.");
  }
  if (lists.size() != layers) {
    return fail(ErrorKind::Other, "Layer count mismatch: expected " + std::to_string(layers) + ", got " +
                                      std::to_string(lists.size()));
  }
  if (layers == 0 || layers > graph.max_layers()) {
    return fail(ErrorKind::Other, "A node needs between 1 and " + std::to_string(graph.max_layers()) + " layers");
  }
  LayerLists cleaned(layers);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    format::append_clean_neighbors(lists[layer], slot, node_count, capacity_of(graph, layer), cleaned[layer]);
  }
  format::NodeRecord record(slot, id, static_cast<std::uint8_t>(layers), graph.max_connections(),
                             graph.layer0_connections(), graph.max_layers());
  for (std::size_t layer = 0; layer < layers; ++layer) record.set_neighbors(layer, cleaned[layer]);
  if (auto written = write_node_record(graph, record); !written) return written;
  // Every neighbour's lists are kept, for a failure to put back, before any changes.
  if (auto saved = graph.storage().save_lists(joined(cleaned)); !saved) return saved;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (std::uint64_t n : cleaned[layer]) {
      if (auto linked = add_backward_link_with_pruning(graph, n, slot, layer); !linked) return linked;
    }
  }
  return {};
}

Status add_backward_link_with_pruning(HnswGraph& graph, std::uint64_t node, std::uint64_t new_slot,
                                      std::uint64_t layer) {
  storage::Storage& storage = graph.storage();
  // One lookup serves the read and the rewrite; a layer at or above the
  // node's layer count gives an empty list: the node is not on that layer.
  auto list = graph.neighbors_iter_from_mmap(node, layer);
  if (!list) return fail(std::move(list.error()));
  if (list->empty()) return {};

  LinkScratch& s = scratch();
  const std::uint64_t node_count = graph.node_count();
  s.current.clear();
  for (std::size_t i = 0; i < list->capacity(); ++i) {
    const std::uint32_t entry = (*list)[i];
    if (entry == storage::kEmptySlot || entry >= node_count || graph.hidden_by_batch(entry)) continue;
    if (entry == new_slot) return {};  // linked already
    s.current.push_back(entry);
  }
  s.current.push_back(new_slot);
  const std::size_t capacity = capacity_of(graph, layer);
  std::span<const std::uint64_t> chosen = s.current;
  if (s.current.size() > capacity) {
    auto pruned = with_vector_element(graph, [&]<class E, class K>() {
      return select_neighbors_heuristic<E, K>(storage, node, new_slot, capacity, s);
    });
    if (!pruned) return pruned;
    // A selection without the new node leaves the list as it was. So a list
    // changes only to take a new node, and every committed list the writer
    // has changed names a slot beyond the commit: that is how a reader of the
    // commit tells it changed and reads its saved copy instead.
    if (std::find(s.selected.begin(), s.selected.end(), new_slot) == s.selected.end()) return {};
    chosen = s.selected;
  }
  return store_into(storage, node, layer, *list, chosen, s.stored);
}

Status drop_links_beyond(HnswGraph& graph) {
  storage::Storage& storage = graph.storage();
  const std::uint64_t node_count = graph.node_count();
  LinkScratch& s = scratch();
  for (std::uint64_t node = 0; node < node_count; ++node) {
    auto located = storage.record(node);
    if (!located) return fail(std::move(located.error()));
    for (std::uint64_t layer = 0; layer < storage::record_layers(located->word); ++layer) {
      auto list = storage.neighbors(node, layer);
      if (!list) return fail(std::move(list.error()));
      bool beyond = false;
      s.current.clear();
      for (std::size_t i = 0; i < list->capacity(); ++i) {
        const std::uint32_t entry = (*list)[i];
        if (entry == storage::kEmptySlot) continue;
        if (entry >= node_count) {
          beyond = true;
        } else {
          s.current.push_back(entry);
        }
      }
      if (beyond) {
        if (auto stored = store_into(storage, node, layer, *list, s.current, s.stored); !stored) return stored;
      }
    }
  }
  return {};
}

Status link_one(HnswGraph& graph, std::uint64_t slot, std::uint64_t level, SharedTop& shared, Stripes& stripes,
                std::size_t ef) {
  // A node above the current top is linked under the shared state, so that
  // every node after it descends from it and no two raise the top at once.
  std::unique_lock top_lock(shared.mutex);
  const std::uint64_t entry = shared.entry;
  const std::uint64_t top_layer = shared.top_layer;
  const bool raises_top = level > top_layer;
  if (!raises_top) top_lock.unlock();

  LinkScratch& s = scratch();
  auto vector = graph.storage().vector(slot, s.node_vector);
  if (!vector) return fail(std::move(vector.error()));
  auto lists = find_neighbors(graph, *vector, slot, level, entry, top_layer, ef);
  if (!lists) return fail(std::move(lists.error()));

  {
    std::lock_guard own(stripes.of(slot));
    for (std::size_t layer = 0; layer < lists->size(); ++layer) {
      if (auto stored = store_node_list(graph.storage(), slot, layer, (*lists)[layer], s.stored); !stored) {
        return stored;
      }
    }
    graph.mark_linked(slot);  // searches may reach it from now on
  }
  if (auto saved = graph.storage().save_lists(joined(*lists)); !saved) return saved;
  for (std::size_t layer = 0; layer < lists->size(); ++layer) {
    for (std::uint64_t n : (*lists)[layer]) {
      std::lock_guard neighbor(stripes.of(n));
      if (auto linked = add_backward_link_with_pruning(graph, n, slot, layer); !linked) return linked;
    }
  }
  if (raises_top) {
    shared.entry = slot;
    shared.top_layer = level;
  }
  return {};
}

Status link_batch(HnswGraph& graph, std::uint64_t start, std::span<const std::uint64_t> levels, std::size_t ef,
                  std::size_t threads, SearchGate* gate) {
  const std::uint64_t count = levels.size();
  graph.set_node_count(start + count);
  if (!graph.entry_point()) return fail(ErrorKind::Other, "Linking a batch needs an entry point");
  graph.install_batch_flags(start, count);
  struct FlagsRemoved {
    HnswGraph& graph;
    ~FlagsRemoved() { graph.remove_batch_flags(); }
  } flags_removed{graph};

  SharedTop shared;
  shared.entry = *graph.entry_point();
  shared.top_layer = graph.top_layer();
  auto stripes = std::make_unique<Stripes>();
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  const std::size_t thread_count = std::max<std::size_t>(threads, 1);
  std::vector<Status> outcomes(thread_count);

  auto work = [&](Status& outcome) noexcept {
    try {
      for (std::uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        if (stop.load(std::memory_order_relaxed)) return;  // the node taken stays unlinked
        if (auto linked = link_one(graph, start + i, levels[i], shared, *stripes, ef); !linked) {
          stop.store(true, std::memory_order_relaxed);
          outcome = std::move(linked);
          return;
        }
      }
    } catch (...) {
      outcome = fail(ErrorKind::Other, "A linking thread panicked");
    }
  };
  {
    // Searches may run from here; the workers are joined (in start order,
    // on every path) before the gate closes.
    const ScopedOpenGate open(gate);
    std::vector<std::jthread> workers;
    workers.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) workers.emplace_back(work, std::ref(outcomes[t]));
  }
  graph.set_entry_point(shared.entry, shared.top_layer);
  for (Status& outcome : outcomes) {
    if (!outcome) return std::move(outcome);
  }
  return {};
}

}  // namespace vantrel::hnsw
