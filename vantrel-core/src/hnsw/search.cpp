#include "hnsw/search.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <utility>

#include "distance/prefetch.hpp"
#include "hnsw/element_dispatch.hpp"
#include "hnsw/visited.hpp"
#include "os/mapping.hpp"
#include "storage/scan_ahead.hpp"

namespace vantrel::hnsw {
namespace {

using distance::Form;
using distance::codes::Code8;
using half::Half;

// What a walk over elements E reads of a slot, chosen at compile time so the
// loops over neighbours carry no test of the precision.
template <class E>
const std::byte* walked(const storage::Storage& storage, std::uint64_t slot) noexcept {
  if constexpr (std::is_same_v<E, Code8>) {
    return storage.code_bytes(slot);
  } else {
    return storage.vector_bytes(slot);
  }
}

// The bytes a walk over elements E reads of each slot.
template <class E>
std::size_t walked_bytes(const storage::Storage& storage) noexcept {
  if constexpr (std::is_same_v<E, Code8>) {
    return storage.geometry().code_bytes();
  } else {
    return storage.geometry().vector_bytes();
  }
}

// The prefetch policy of a walk's element type.
template <class E>
distance::Prefetch prefetch_policy() noexcept {
  if constexpr (std::is_same_v<E, Code8>) {
    return distance::Prefetch::for_codes();
  } else {
    return distance::Prefetch::detect();
  }
}

constexpr std::uint64_t kNoBound = ~std::uint64_t{0};

// A neighbour found new in the list being expanded, waiting for its distance.
struct Pending {
  std::uint64_t slot;
  const std::byte* vector;
};

// The heaps and the pending buffer of a layer search, kept per thread like
// the visited set so that a warm thread allocates nothing for them.
struct Buffers {
  std::vector<std::uint64_t> candidates;  // min-heap of packed words
  std::vector<std::uint64_t> results;     // max-heap of packed words
  std::vector<Pending> pending;
  std::vector<std::uint32_t> looked_ahead;  // a cold walk's candidates whose neighbours were asked for
  distance::codes::CodeQuery code_query;    // a walk over codes: the query coded
};

thread_local bool buffers_gone = false;
struct BuffersCell {
  Buffers buffers;
  ~BuffersCell() { buffers_gone = true; }
};
thread_local BuffersCell buffers_cell;

// The thread's buffers for the length of one search, put back on every path.
class BorrowedBuffers {
 public:
  BorrowedBuffers() {
    if (!buffers_gone) buffers_ = std::exchange(buffers_cell.buffers, Buffers{});
  }
  ~BorrowedBuffers() {
    if (!buffers_gone) buffers_cell.buffers = std::move(buffers_);
  }
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;
  Buffers* operator->() noexcept { return &buffers_; }
  Buffers& operator*() noexcept { return buffers_; }

 private:
  Buffers buffers_;
};

inline void prefetch_planned(const std::byte* vector, const distance::PrefetchPlan& plan) noexcept {
  std::size_t line = 0;
  for (; line < plan.t0; ++line) __builtin_prefetch(vector + 64 * line, 0, 3);
  for (; line < plan.lines; ++line) __builtin_prefetch(vector + 64 * line, 0, 2);
}

void check_query(const HnswGraph& graph, std::span<const float> query) {
  if (query.size() != graph.storage().geometry().dimensions()) {
    panic("a query's length differs from the index's dimensions");
  }
}

// A node's list on `layer`, as a reader's snapshot holds it. Layer 0 is read
// straight from the record when its word is whole; anything else (an upper layer, a record not written yet,
// a damaged word) takes the graph's checked lookup, which gives the empty
// list or the error.
inline Result<storage::NeighborList> list_on(const HnswGraph& graph, std::uint64_t slot, std::size_t layer) {
  if (layer == 0) {
    if (const std::byte* record = graph.storage().record_address(slot)) {
      const std::uint64_t layers = storage::record_layers(storage::load_shared_word(record));
      if (layers >= 1 && layers <= graph.max_layers()) {
        return graph.as_committed(
            slot, 0,
            storage::NeighborList(reinterpret_cast<std::uint32_t*>(const_cast<std::byte*>(record + 8)),
                                  graph.layer0_connections()));
      }
    }
  }
  return graph.neighbors_iter_from_mmap(slot, layer);
}

// On a cold file: starts reading every pending vector's pages, so that they
// come in together rather than one fault at a time.
void ask_to_read(const Pending* pending, std::size_t count, std::size_t vector_bytes) noexcept {
  for (std::size_t i = 0; i < count; ++i) os::ask_to_read(pending[i].vector, vector_bytes);
}

// How many waiting candidates a walk over a cold file reads ahead for.
constexpr std::size_t kColdLookahead = 3;

// On a cold file: starts reading the vectors of the unvisited neighbours of
// `slot` on `layer`. A list that can't be read is passed over: the walk
// reports it when it gets there.
template <class E>
void ask_for_neighbors(const HnswGraph& graph, std::uint64_t slot, std::size_t layer, const Visited& visited,
                       std::size_t vector_bytes) {
  const storage::Storage& storage = graph.storage();
  if (layer > 0) storage.ask_to_read_list(slot, layer);
  auto list = list_on(graph, slot, layer);
  if (!list) return;
  for (std::size_t i = 0; i < list->capacity(); ++i) {
    const std::uint32_t neighbor = (*list)[i];
    if (neighbor == storage::kEmptySlot || neighbor >= storage.slot_count() || visited.contains(neighbor)) continue;
    os::ask_to_read(walked<E>(storage, neighbor), vector_bytes);
  }
}

template <class E, class K, class Q>
inline float ranked_to(Q query, const std::byte* stored, std::size_t n) noexcept {
  return K::ranked(query, reinterpret_cast<const E*>(stored), n);
}

// The query as a walk's kernels take it: the floats themselves, or, over
// codes, the query coded once for this walk (in the walk's buffers).
template <class E>
auto walk_query(std::span<const float> query, Buffers& buffers) {
  if constexpr (std::is_same_v<E, Code8>) {
    buffers.code_query.prepare(query);
    return static_cast<const distance::codes::CodeQuery*>(&buffers.code_query);
  } else {
    return query.data();
  }
}

// Computes the distances of pending[0, count) G at a time and hands them to
// `take(slot, ranked)` in list order, until `take` returns false; returns
// false when it did. Left-overs of two or more go through a group as well,
// padded with repeats of their last vector: a group result equals the single
// kernel's bit for bit, but the vectors' loads overlap instead of following
// one another.
template <class E, class K, std::size_t G, class Q, class Take>
inline bool evaluate_in_order(Q query, std::size_t dims, const Pending* pending, std::size_t count,
                              Take&& take) {
  bool stopped = false;
  auto evaluate = [&]<std::size_t N>(std::size_t at, std::size_t real) {
    std::array<const E*, N> group;
    for (std::size_t j = 0; j < N; ++j) {
      group[j] = reinterpret_cast<const E*>(pending[at + (j < real ? j : real - 1)].vector);
    }
    const std::array<float, N> distances = K::template ranked_group<N>(query, group, dims);
    for (std::size_t j = 0; j < real && !stopped; ++j) stopped = !take(pending[at + j].slot, distances[j]);
  };
  std::size_t i = 0;
  if constexpr (G > 1) {
    for (; i + G <= count && !stopped; i += G) evaluate.template operator()<G>(i, G);
    const std::size_t left = count - i;
    if (!stopped && left >= 2) {
      if (G == 8 && left > 4) {
        evaluate.template operator()<8>(i, left);
      } else {
        evaluate.template operator()<4>(i, left);
      }
      i = count;
    }
  }
  for (; i < count && !stopped; ++i) stopped = !take(pending[i].slot, ranked_to<E, K>(query, pending[i].vector, dims));
  return !stopped;
}

// Runs body.template operator()<G>() with the group width G of `group_width`
// (4, 8, or 1 for anything else) fixed at compile time.
template <class Body>
decltype(auto) with_group_width(std::size_t group_width, Body&& body) {
  switch (group_width) {
    case 4: return body.template operator()<4>();
    case 8: return body.template operator()<8>();
    default: return body.template operator()<1>();
  }
}

// --- The beam search of one layer ---
// `Cold`: the file was found cold as the walk began (Storage::cold_for_walk),
// so it asks for pages before it reads them; the other instance has no trace
// of that in its loops.
template <class E, class K, std::size_t G, bool Filtered, bool Cold>
Result<bool> layer_walk(const HnswGraph& graph, const LayerQuery& request, std::vector<SearchResult>& out,
                        SearchCounters* counters) {
  const storage::Storage& storage = graph.storage();
  const std::size_t dims = request.query.size();
  const std::uint64_t ef = std::max<std::size_t>(request.ef, 1);
  const std::size_t layer = Filtered ? 0 : request.layer;
  const bool skip_deleted = request.skip_deleted;
  const std::uint64_t slot_count = storage.slot_count();
  const std::size_t vector_bytes = walked_bytes<E>(storage);
  const distance::PrefetchPlan plan = distance::plan_prefetch(prefetch_policy<E>(), vector_bytes);
  const std::size_t record_lines = (4 * std::size_t{graph.layer0_connections()} + 68) / 64;
  // The ask names the record's own bytes: the lines prefetched around it can
  // reach past the last record of a segment.
  const std::size_t record_bytes = storage.geometry().record_bytes();
  const HnswGraph::BatchFlags batch = graph.batch_flags();

  const SlotPredicate* predicate = nullptr;
  std::uint64_t budget = kNoBound;
  if constexpr (Filtered) {
    if (request.filter != nullptr && request.filter->predicate) {
      predicate = &*request.filter->predicate;
      budget = request.filter->budget;
    }
  }

  if (request.entry >= slot_count) return fail(storage.out_of_bounds(request.entry));
  Visited visited = Visited::take(graph.node_count());
  BorrowedBuffers buffers;
  const auto query = walk_query<E>(request.query, *buffers);
  std::vector<std::uint64_t>& candidates = buffers->candidates;
  std::vector<std::uint64_t>& results = buffers->results;
  candidates.clear();
  results.clear();
  std::vector<std::uint32_t>& looked_ahead = buffers->looked_ahead;
  looked_ahead.clear();
  const std::size_t list_room = std::max(graph.layer0_connections(), graph.max_connections());
  if (buffers->pending.size() < list_room) buffers->pending.resize(list_room);
  Pending* const pending = buffers->pending.data();

  std::uint64_t evaluations = 1;
  std::uint64_t expansions = 0;
  // Tested slots' entries: the deletion test and a filter on ids read them.
  const bool tests_entries = skip_deleted || (Filtered && predicate != nullptr);
  if constexpr (Cold) {
    const unsigned walked = std::is_same_v<E, Code8> ? storage::Storage::kCodes : storage::Storage::kVectors;
    storage.ask_to_read_slots(request.entry, 1, walked | (tests_entries ? storage::Storage::kEntries : 0u));
    storage.ask_to_read_list(request.entry, layer);
  }
  const float entry_distance = ranked_to<E, K>(query, walked<E>(storage, request.entry), dims);
  candidates.push_back(pack(entry_distance, request.entry));
  bool admitted = !(skip_deleted && graph.deleted_below_count(request.entry));
  if constexpr (Filtered) {
    if (admitted && predicate != nullptr) {
      auto passes = (*predicate)(request.entry);
      if (!passes) return fail(std::move(passes.error()));
      admitted = *passes;
    }
  }
  if (admitted) results.push_back(pack(entry_distance, request.entry));
  visited.insert(request.entry);
  std::uint64_t bound = results.size() >= ef ? results.front() >> 32 : kNoBound;

  // Filtered form only: set when an offer finds the budget spent, or when the
  // predicate fails.
  bool out_of_budget = false;
  std::optional<Error> failure;

  // Returns false when the search must stop at once.
  auto offer = [&](std::uint64_t slot, float ranked) -> bool {
    if constexpr (Filtered) {
      if (budget == 0) {
        out_of_budget = true;
        return false;
      }
      --budget;
    }
    const std::uint64_t bits = order_key(ranked);
    if (bits >= bound) return true;
    const std::uint64_t word = (bits << 32) | slot;
    candidates.push_back(word);
    std::push_heap(candidates.begin(), candidates.end(), std::greater<>{});
    if (const std::byte* record = storage.record_address(slot)) {
      for (std::size_t line = 0; line < record_lines; ++line) distance::prefetch_line(record + 64 * line);
      if constexpr (Cold) os::ask_to_read(record, record_bytes);
    }
    if (skip_deleted && graph.deleted_below_count(slot)) return true;
    if constexpr (Filtered) {
      if (predicate != nullptr) {
        auto passes = (*predicate)(slot);
        if (!passes) {
          failure.emplace(std::move(passes.error()));
          return false;
        }
        if (!*passes) return true;
      }
    }
    if (results.size() < ef) {
      results.push_back(word);
      std::push_heap(results.begin(), results.end());
    } else {
      replace_top(results, word);
    }
    bound = results.size() >= ef ? results.front() >> 32 : kNoBound;
    return true;
  };

  bool stopped = false;
  while (!candidates.empty() && !stopped) {
    std::pop_heap(candidates.begin(), candidates.end(), std::greater<>{});
    const std::uint64_t nearest = candidates.back();
    candidates.pop_back();
    if ((nearest >> 32) > bound) break;

    // Above layer 0 the list lies in the heap (the record was asked for as
    // the candidate was admitted).
    if constexpr (Cold) {
      if (layer > 0) storage.ask_to_read_list(nearest & 0xFFFFFFFFu, layer);
    }
    auto list = list_on(graph, nearest & 0xFFFFFFFFu, layer);
    if (!list) return fail(std::move(list.error()));
    ++expansions;

    // One pass over the list prefetches every new neighbour's vector before
    // any distance is computed.
    std::size_t count = 0;
    const std::size_t capacity = list->capacity();
    for (std::size_t i = 0; i < capacity; ++i) {
      const std::uint32_t neighbor = (*list)[i];
      if (neighbor == storage::kEmptySlot) continue;
      if (batch.hides(neighbor)) continue;
      if (!visited.insert(neighbor)) continue;
      if (neighbor >= slot_count) return fail(storage.out_of_bounds(neighbor));
      const std::byte* vector = walked<E>(storage, neighbor);
      prefetch_planned(vector, plan);
      pending[count++] = Pending{neighbor, vector};
    }
    evaluations += count;
    if constexpr (Cold) {
      ask_to_read(pending, count, vector_bytes);
      if (tests_entries) {
        // The deletion test and the filter of each offer read the slot's entry.
        for (std::size_t i = 0; i < count; ++i) storage.ask_to_read_slots(pending[i].slot, 1, storage::Storage::kEntries);
      }
      // One expansion ahead: the lists of the nearest waiting candidates
      // (whose records were asked for when they were admitted) are read now,
      // so that their neighbours' vectors come in while these distances are
      // computed; each candidate's neighbours are asked for once.
      const std::size_t ahead = std::min<std::size_t>(candidates.size(), kColdLookahead);
      for (std::size_t c = 0; c < ahead; ++c) {
        const auto waiting = static_cast<std::uint32_t>(candidates[c] & 0xFFFFFFFFu);
        if (std::find(looked_ahead.begin(), looked_ahead.end(), waiting) != looked_ahead.end()) continue;
        looked_ahead.push_back(waiting);
        ask_for_neighbors<E>(graph, waiting, layer, visited, vector_bytes);
      }
    }

    if (!evaluate_in_order<E, K, G>(query, dims, pending, count, offer)) stopped = true;
  }
  if (counters != nullptr) {
    counters->distances += evaluations;
    counters->expansions += expansions;
  }
  if (failure) return fail(std::move(*failure));
  if (out_of_budget) return false;

  std::sort(results.begin(), results.end());
  out.clear();
  out.reserve(results.size());
  for (std::uint64_t word : results) {
    out.push_back(SearchResult{.id = word & 0xFFFFFFFFu, .distance = K::reported(ranked_of(word))});
  }
  return true;
}

// --- The greedy descent of one layer ---
template <class E, class K, std::size_t G, bool Cold>
Result<std::uint64_t> greedy_walk(const HnswGraph& graph, std::span<const float> query_span, std::uint64_t entry,
                                  std::size_t layer, SearchCounters* counters) {
  const storage::Storage& storage = graph.storage();
  const std::size_t dims = query_span.size();
  const std::uint64_t slot_count = storage.slot_count();
  if (entry >= slot_count) return fail(storage.out_of_bounds(entry));
  BorrowedBuffers buffers;
  const auto query = walk_query<E>(query_span, *buffers);
  if constexpr (Cold) os::ask_to_read(walked<E>(storage, entry), walked_bytes<E>(storage));
  float best = ranked_to<E, K>(query, walked<E>(storage, entry), dims);
  std::uint64_t current = entry;
  const std::size_t vector_bytes = walked_bytes<E>(storage);
  const distance::PrefetchPlan plan = distance::plan_prefetch(prefetch_policy<E>(), vector_bytes);
  const HnswGraph::BatchFlags batch = graph.batch_flags();
  Visited visited = Visited::take(graph.node_count());
  visited.insert(entry);
  const std::size_t list_room = std::max(graph.layer0_connections(), graph.max_connections());
  if (buffers->pending.size() < list_room) buffers->pending.resize(list_room);
  Pending* const pending = buffers->pending.data();
  std::uint64_t evaluations = 1;
  std::uint64_t expansions = 0;

  for (;;) {
    if constexpr (Cold) storage.ask_to_read_list(current, layer);
    auto list = list_on(graph, current, layer);
    if (!list) return fail(std::move(list.error()));
    ++expansions;
    std::size_t count = 0;
    const std::size_t capacity = list->capacity();
    for (std::size_t i = 0; i < capacity; ++i) {
      const std::uint32_t neighbor = (*list)[i];
      if (neighbor == storage::kEmptySlot || batch.hides(neighbor)) continue;
      if (!visited.insert(neighbor)) continue;
      if (neighbor >= slot_count) return fail(storage.out_of_bounds(neighbor));
      const std::byte* vector = walked<E>(storage, neighbor);
      prefetch_planned(vector, plan);
      pending[count++] = Pending{neighbor, vector};
    }
    evaluations += count;
    if constexpr (Cold) ask_to_read(pending, count, vector_bytes);
    // The first strictly nearer neighbour in list order wins a tie.
    std::uint64_t next = current;
    evaluate_in_order<E, K, G>(query, dims, pending, count, [&](std::uint64_t slot, float d) {
      if (d < best) {
        best = d;
        next = slot;
      }
      return true;
    });
    if (next == current) break;
    current = next;
  }
  if (counters != nullptr) {
    counters->distances += evaluations;
    counters->expansions += expansions;
  }
  return current;
}

// Passing slots whose vectors the exact scan reads together.
constexpr std::size_t kScanBatch = 32;

// The exact scan of the filtered search: every passing slot's distance, the
// k smallest kept in a max-heap by distance.
template <class E, class K>
Result<std::vector<SearchResult>> exact_scan(const HnswGraph& graph, std::span<const float> query, std::size_t k,
                                             bool skip_deleted, SlotPredicate predicate) {
  const storage::Storage& storage = graph.storage();
  const std::uint64_t nodes = graph.node_count();
  auto farther = [](const SearchResult& a, const SearchResult& b) { return a.distance < b.distance; };
  std::vector<SearchResult> heap;
  heap.reserve(std::min<std::uint64_t>(k, nodes));  // a k beyond the nodes asks for all of them
  // The entries (ids, deletion stamps) are read for every slot and asked for
  // ahead; a vector is read only once its slot passed, so on a cold file the
  // passing slots' vectors are asked for a batch at a time, before any of
  // them is read.
  storage::ScanAhead ahead(storage, storage::Storage::kEntries);
  const bool cold = storage.cold();
  const std::size_t vector_bytes = storage.geometry().vector_bytes();
  std::array<std::uint64_t, kScanBatch> passed;
  std::size_t waiting = 0;
  auto evaluate_passed = [&] {
    if (cold) {
      for (std::size_t i = 0; i < waiting; ++i) os::ask_to_read(storage.vector_bytes(passed[i]), vector_bytes);
    }
    for (std::size_t i = 0; i < waiting; ++i) {
      const std::uint64_t slot = passed[i];
      const float d = K::reported(ranked_to<E, K>(query.data(), storage.vector_bytes(slot), query.size()));
      if (heap.size() < k) {
        heap.push_back({slot, d});
        std::push_heap(heap.begin(), heap.end(), farther);
      } else if (d < heap.front().distance) {
        heap.push_back({slot, d});
        std::push_heap(heap.begin(), heap.end(), farther);
        std::pop_heap(heap.begin(), heap.end(), farther);
        heap.pop_back();
      }
    }
    waiting = 0;
  };
  // A batch's nodes not yet linked are hidden here as in the walks.
  const HnswGraph::BatchFlags batch = graph.batch_flags();
  for (std::uint64_t slot = 0; slot < nodes; ++slot) {
    ahead.reach(slot);
    if (batch.hides(slot)) continue;
    if (skip_deleted && graph.is_deleted(slot)) continue;
    auto passes = predicate(slot);
    if (!passes) return fail(std::move(passes.error()));
    if (!*passes) continue;
    if (slot >= storage.slot_count()) return fail(storage.out_of_bounds(slot));
    passed[waiting++] = slot;
    if (waiting == kScanBatch) evaluate_passed();
  }
  evaluate_passed();
  std::sort_heap(heap.begin(), heap.end(), farther);
  return heap;
}

}  // namespace

Dispatch Dispatch::for_graph(const HnswGraph& graph) noexcept {
  const storage::Geometry& geometry = graph.storage().geometry();
  return {.form = walk_form(graph), .group_width = distance::group_width(geometry.walk_bytes())};
}

Dispatch Dispatch::over_vectors_of(const HnswGraph& graph) noexcept {
  const storage::Geometry& geometry = graph.storage().geometry();
  if (!geometry.quantized()) return for_graph(graph);
  return {.form = distance::chosen_form<float>(),
          .group_width = distance::group_width(geometry.vector_bytes()),
          .over_vectors = true};
}

Result<bool> search_layer_into(const HnswGraph& graph, const LayerQuery& request, Dispatch dispatch,
                               std::vector<SearchResult>& out, SearchCounters* counters) {
  check_query(graph, request.query);
  const bool cold = graph.storage().cold_for_walk();
  return with_element_and_form(graph, dispatch.form, dispatch.over_vectors, [&]<class E, class K>() -> Result<bool> {
    if (request.filter != nullptr) {
      return with_group_width(dispatch.group_width, [&]<std::size_t G>() {
        return cold ? layer_walk<E, K, G, true, true>(graph, request, out, counters)
                    : layer_walk<E, K, G, true, false>(graph, request, out, counters);
      });
    }
    return with_group_width(dispatch.group_width, [&]<std::size_t G>() {
      return cold ? layer_walk<E, K, G, false, true>(graph, request, out, counters)
                  : layer_walk<E, K, G, false, false>(graph, request, out, counters);
    });
  });
}

Result<std::vector<SearchResult>> search_layer(const HnswGraph& graph, std::span<const float> query,
                                               std::uint64_t entry, std::size_t ef, std::size_t layer,
                                               bool skip_deleted) {
  std::vector<SearchResult> out;
  auto done = search_layer_into(
      graph, LayerQuery{.query = query, .entry = entry, .ef = ef, .layer = layer, .skip_deleted = skip_deleted},
      Dispatch::for_graph(graph), out);
  if (!done) return fail(std::move(done.error()));
  return out;
}

Result<std::optional<std::vector<SearchResult>>> search_layer(const HnswGraph& graph, std::span<const float> query,
                                                              std::uint64_t entry, std::size_t ef, bool skip_deleted,
                                                              const FilterSpec& spec) {
  std::vector<SearchResult> out;
  auto done = search_layer_into(
      graph,
      LayerQuery{.query = query, .entry = entry, .ef = ef, .layer = 0, .skip_deleted = skip_deleted, .filter = &spec},
      Dispatch::for_graph(graph), out);
  if (!done) return fail(std::move(done.error()));
  if (!*done) return std::optional<std::vector<SearchResult>>();
  return std::optional<std::vector<SearchResult>>(std::move(out));
}

Result<std::uint64_t> search_layer_greedy(const HnswGraph& graph, std::span<const float> query, std::uint64_t entry,
                                          std::size_t layer, Dispatch dispatch, SearchCounters* counters) {
  check_query(graph, query);
  const bool cold = graph.storage().cold_for_walk();
  return with_element_and_form(graph, dispatch.form, dispatch.over_vectors, [&]<class E, class K>() {
    return with_group_width(dispatch.group_width, [&]<std::size_t G>() {
      return cold ? greedy_walk<E, K, G, true>(graph, query, entry, layer, counters)
                  : greedy_walk<E, K, G, false>(graph, query, entry, layer, counters);
    });
  });
}

Result<std::uint64_t> search_layer_greedy(const HnswGraph& graph, std::span<const float> query, std::uint64_t entry,
                                          std::size_t layer) {
  return search_layer_greedy(graph, query, entry, layer, Dispatch::for_graph(graph));
}

Result<Ranking> rank_exactly(const HnswGraph& graph, std::span<const float> query, std::vector<SearchResult>& results,
                             std::size_t k) {
  const storage::Storage& storage = graph.storage();
  Ranking ranking;
  if (!storage.geometry().quantized() || results.empty()) return ranking;
  check_query(graph, query);
  const std::size_t vector_bytes = storage.geometry().vector_bytes();
  const std::uint64_t slot_count = storage.slot_count();
  for (const SearchResult& result : results) {
    if (result.id >= slot_count) return fail(storage.out_of_bounds(result.id));
  }
  if (k == 0) {
    results.clear();
    return ranking;
  }
  BorrowedBuffers buffers;
  distance::codes::CodeQuery& coded = buffers->code_query;
  coded.prepare(query);
  const std::size_t wanted = std::min(k, results.size());
  // The vectors are read only here: on a file whose vectors are out of
  // memory they are asked for together, and prefetched otherwise.
  const bool cold = storage.vectors_cold();
  const bool euclidean = !storage.geometry().inner_product();
  // Out of memory every vector ranked is a read from the disk: there the
  // bounds of Euclidean distances decide about all but the first k (an
  // inner-product index, whose bounds were not measured there, ranks its
  // first 3k as in memory).
  const std::size_t first = std::min(cold && euclidean ? k : ranked_first(k), results.size());
  const distance::Prefetch policy = distance::Prefetch::detect();
  auto fetch = [&](std::uint64_t slot) {
    if (cold) os::ask_to_read(storage.vector_bytes(slot), vector_bytes);
    distance::prefetch_vector(storage.vector_bytes(slot), vector_bytes, policy);
  };
  std::uint64_t farthest = 0;  // the largest (exact, slot) word ranked, for the judgement of an inner product's codes
  std::vector<std::uint64_t>& doubtful = buffers->candidates;  // (lower bound, place in `results`) words
  doubtful.clear();
  std::vector<std::uint64_t>& top = buffers->results;  // max-heap of (exact, slot) words
  top.clear();
  // Ranked as every walk ranks: by the ranked distance's order key, then slot.
  with_vector_element(graph, [&]<class E, class K>() {
    for (std::size_t i = 0; i < first; ++i) fetch(results[i].id);
    for (std::size_t i = 0; i < first; ++i) {
      const std::uint64_t slot = results[i].id;
      top.push_back(pack(ranked_to<E, K>(query.data(), storage.vector_bytes(slot), query.size()), slot));
    }
    for (std::uint64_t word : top) farthest = std::max(farthest, word);
    std::make_heap(top.begin(), top.end());
    while (top.size() > wanted) {
      std::pop_heap(top.begin(), top.end());
      top.pop_back();
    }
    ranking.ranked = first;
    if (first < results.size()) {
      // The rest of the beam that could still displace one of the k: those
      // whose lower bounds do not exceed the k-th exact distance, in the order
      // of their bounds. One is passed over only when its bound exceeds the
      // k-th: its own distance could then at best follow it. The k-th only
      // falls, so the first one passed over ends the ranking. An inner
      // product's bound that says nothing (its float sum could overflow, to
      // an infinity or a NaN) orders first.
      const std::uint64_t reach = top.front() >> 32;
      // The heads of a wide beam's codes may have left the caches since the
      // walk read them: each is asked for a few candidates ahead.
      constexpr std::size_t kHeadsAhead = 8;
      for (std::size_t i = first; i < std::min(first + kHeadsAhead, results.size()); ++i) {
        distance::prefetch_vector(storage.code_bytes(results[i].id), distance::codes::kParameterBytes, policy);
      }
      for (std::size_t i = first; i < results.size(); ++i) {
        if (i + kHeadsAhead < results.size()) {
          distance::prefetch_vector(storage.code_bytes(results[i + kHeadsAhead].id), distance::codes::kParameterBytes,
                                    policy);
        }
        const std::byte* code = storage.code_bytes(results[i].id);
        std::uint64_t word = i;
        if (euclidean) {
          word = pack(distance::codes::lower_bound(coded, code, results[i].distance), i);
        } else if (const std::optional<float> bound = distance::codes::inner_lower_bound(coded, code, results[i].distance)) {
          word = pack(*bound, i);
        }
        if ((word >> 32) <= reach) doubtful.push_back(word);
      }
      for (std::uint64_t word : doubtful) fetch(results[word & 0xFFFFFFFFu].id);
      std::sort(doubtful.begin(), doubtful.end());
      for (std::uint64_t candidate : doubtful) {
        if ((candidate >> 32) > (top.front() >> 32)) break;
        const std::uint64_t slot = results[candidate & 0xFFFFFFFFu].id;
        const std::uint64_t word = pack(ranked_to<E, K>(query.data(), storage.vector_bytes(slot), query.size()), slot);
        ++ranking.ranked;
        farthest = std::max(farthest, word);
        if (word < top.front()) replace_top(top, word);
      }
    }
    std::sort(top.begin(), top.end());
    results.clear();
    for (std::uint64_t word : top) {
      results.push_back(SearchResult{.id = word & 0xFFFFFFFFu, .distance = K::reported(ranked_of(word))});
    }
  });
  const SearchResult& last = results.back();
  if (euclidean) {
    if (last.distance > 0.0f) {
      ranking.coarse =
          distance::codes::error_bound(coded, storage.code_bytes(last.id)) > kCoarseErrorShare * last.distance;
    }
  } else if (ranking.ranked >= 2) {
    // Spread as a difference in double: no overflow, and NaN (distances at an
    // infinity) judges nothing.
    const double spread = double{ranked_of(farthest)} - double{results.front().distance};
    ranking.coarse = distance::codes::inner_typical_error(coded, storage.code_bytes(last.id)) > kCoarseSpreadShare * spread;
  }
  return ranking;
}

std::uint64_t filter_budget(std::uint64_t ef, std::uint64_t nodes, std::uint64_t matches) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t scaled;
  std::uint64_t allowance;
  if (__builtin_mul_overflow(ef, std::uint64_t{32}, &scaled)) scaled = kMax;
  if (__builtin_mul_overflow(scaled, nodes, &allowance)) allowance = kMax;
  return std::min(allowance / std::max<std::uint64_t>(matches, 1), matches / 2);
}

Result<std::vector<SearchResult>> search_filtered(const HnswGraph& graph, std::span<const float> query, std::size_t k,
                                                  std::size_t ef, SlotPredicate predicate) {
  check_query(graph, query);
  const std::optional<std::uint64_t> entry = graph.entry_point();
  if (!entry) return std::vector<SearchResult>();
  const std::uint64_t widened = std::max<std::uint64_t>(ef, k);
  const std::uint64_t nodes = graph.node_count();
  const bool skip_deleted = graph.results_need_deletion_test();

  // Estimate how many slots pass from one scattered sample per run of
  // `stride` slots.
  std::uint64_t matches = 0;
  if (nodes > 0) {
    const std::uint64_t stride = std::max<std::uint64_t>(nodes / 1024, 1);
    const std::uint64_t samples = std::max<std::uint64_t>(nodes / stride, 1);
    auto sampled = [stride](std::uint64_t i) { return i * stride + ((i * 0x9E3779B97F4A7C15ull) >> 32) % stride; };
    // On a cold file the sampled slots' entries (read by the deletion test and
    // a filter on ids) come in together.
    if (graph.storage().cold()) {
      for (std::uint64_t i = 0; i < samples; ++i) {
        graph.storage().ask_to_read_slots(sampled(i), 1, storage::Storage::kEntries);
      }
    }
    std::uint64_t passing = 0;
    for (std::uint64_t i = 0; i < samples; ++i) {
      const std::uint64_t slot = sampled(i);
      if (skip_deleted && graph.is_deleted(slot)) continue;
      auto passes = predicate(slot);
      if (!passes) return fail(std::move(passes.error()));
      if (*passes) ++passing;
    }
    matches = nodes * passing / samples;
  }
  const std::uint64_t budget = filter_budget(widened, nodes, matches);

  const FilterSpec spec{.predicate = predicate, .budget = budget};
  std::vector<SearchResult> found;
  // Over codes first; where they are too coarse for the query, over the vectors.
  for (const Dispatch dispatch : {Dispatch::for_graph(graph), Dispatch::over_vectors_of(graph)}) {
    std::uint64_t at = *entry;
    for (std::uint64_t layer = graph.top_layer(); layer >= 1; --layer) {
      auto next = search_layer_greedy(graph, query, at, layer, dispatch);
      if (!next) return fail(std::move(next.error()));
      at = *next;
    }
    auto done = search_layer_into(
        graph,
        LayerQuery{.query = query,
                   .entry = at,
                   .ef = dispatch.over_vectors || !graph.storage().geometry().quantized() ? widened : code_beam(widened, k),
                   .layer = 0,
                   .skip_deleted = skip_deleted,
                   .filter = &spec},
        dispatch, found);
    if (!done) return fail(std::move(done.error()));
    if (!*done || found.size() < k) break;
    if (dispatch.over_vectors || !graph.storage().geometry().quantized()) {
      found.resize(k);
      return found;
    }
    auto ranked = rank_exactly(graph, query, found, k);
    if (!ranked) return fail(std::move(ranked.error()));
    if (!ranked->coarse) {
      found.resize(k);
      return found;
    }
  }
  return with_vector_element(graph, [&]<class E, class K>() {
    return exact_scan<E, K>(graph, query, k, skip_deleted, predicate);
  });
}

}  // namespace vantrel::hnsw
