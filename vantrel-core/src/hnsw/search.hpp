// Graph search: the beam search within one layer (`search_layer`, plain and
// filtered), the greedy descent through the upper layers
// (`search_layer_greedy`) and the filtered k-NN search with its sampled
// estimate, its budget and its exact scan (`search_filtered`).
//
// Every walk ranks by its metric's ranked distance (the squared Euclidean
// distance, or 1 - <q, v> for an inner-product index) packed with the slot
// into one 64-bit word (an order key of the float high, slot low), so heaps
// compare plain integers and ties go to the lower slot; results carry the
// reported distance (the square root, or 1 - <q, v> itself). The hot loops
// are templates on (element type, metric over a kernel form, group width,
// filtered), chosen once per call. They only read the graph: any number of
// threads may search one graph at once. Each walk borrows its thread's visited
// set and working buffers, so a warm thread allocates nothing but the result
// array (and nothing at all through the `_into` forms).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "distance/kernels.hpp"
#include "error.hpp"
#include "hnsw/graph.hpp"

namespace vantrel::hnsw {

// One result: inside the graph search `id` holds the slot.
struct SearchResult {
  std::uint64_t id = 0;
  float distance = 0.0f;  // Euclidean, or 1 - <q, v> for an inner-product index

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// A 32-bit key that orders like the float's value, negative ones included
// (an inner-product distance may be below zero): the bits of a non-negative
// float with the sign bit set, the complement of a negative one's.
constexpr std::uint32_t order_key(float value) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}
constexpr float from_order_key(std::uint32_t key) noexcept {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}

// (ranked distance, slot) as one word that orders by distance, then slot.
constexpr std::uint64_t pack(float ranked, std::uint64_t slot) noexcept {
  return (std::uint64_t{order_key(ranked)} << 32) | (slot & 0xFFFFFFFFu);
}
// The ranked distance of a word.
constexpr float ranked_of(std::uint64_t word) noexcept { return from_order_key(static_cast<std::uint32_t>(word >> 32)); }
// Replaces the top of a max-heap of words and restores the order downward
// (the walks' bounded beams).
inline void replace_top(std::vector<std::uint64_t>& heap, std::uint64_t word) noexcept {
  std::uint64_t* h = heap.data();
  const std::size_t n = heap.size();
  std::size_t at = 0;
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && h[child + 1] > h[child]) ++child;
    if (h[child] <= word) break;
    h[at] = h[child];
    at = child;
  }
  h[at] = word;
}

// A Euclidean walk's word as a result: the square root of its squared distance.
inline SearchResult unpack(std::uint64_t word) noexcept {
  return {.id = word & 0xFFFFFFFFu, .distance = std::sqrt(ranked_of(word))};
}

// A borrowed predicate over slots: true = the slot may be a result; an error
// ends the search. The callable must outlive the search.
class SlotPredicate {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, SlotPredicate>)
  SlotPredicate(F& callable) noexcept  // NOLINT: meant to bind any callable
      : object_(&callable), call_([](const void* object, std::uint64_t slot) -> Result<bool> {
          return (*static_cast<F*>(const_cast<void*>(object)))(slot);
        }) {}

  Result<bool> operator()(std::uint64_t slot) const { return call_(object_, slot); }

 private:
  const void* object_;
  Result<bool> (*call_)(const void*, std::uint64_t);
};

// The filtered form's extra argument. Without a predicate the budget is
// unlimited, whatever it says.
struct FilterSpec {
  std::optional<SlotPredicate> predicate;
  std::uint64_t budget = ~std::uint64_t{0};
};

// Which kernel form and group width a walk runs with. `for_graph` is this
// process's choice for the graph's element type; tests pass others.
struct Dispatch {
  distance::Form form = distance::Form::Portable;
  std::size_t group_width = 1;  // 1, 4 or 8
  bool over_vectors = false;    // a quantized index's walk reads the vectors, not the codes

  static Dispatch for_graph(const HnswGraph& graph) noexcept;
  // The walks of a quantized index over its vectors (for_graph elsewhere).
  static Dispatch over_vectors_of(const HnswGraph& graph) noexcept;
};

// What one walk did, for benchmarks: distances computed and lists expanded.
struct SearchCounters {
  std::uint64_t distances = 0;
  std::uint64_t expansions = 0;
};

// --- Beam search within one layer ---
// Up to max(ef, 1) slots nearest to `query` reachable on `layer` from
// `entry`, ascending by (distance, slot). With `skip_deleted`, deleted slots
// (and slots newer than a reader's snapshot) are expanded but never returned.
Result<std::vector<SearchResult>> search_layer(const HnswGraph& graph, std::span<const float> query,
                                               std::uint64_t entry, std::size_t ef, std::size_t layer,
                                               bool skip_deleted);
// The filtered form, on layer 0: results must pass the predicate, and the
// search may make at most `spec.budget` offers; nullopt when it ran out.
Result<std::optional<std::vector<SearchResult>>> search_layer(const HnswGraph& graph, std::span<const float> query,
                                                              std::uint64_t entry, std::size_t ef, bool skip_deleted,
                                                              const FilterSpec& spec);

// The general entry both forms use: fills `out` (cleared first, its capacity
// reused) and returns false when a filtered search ran out of budget.
struct LayerQuery {
  std::span<const float> query;
  std::uint64_t entry = 0;
  std::size_t ef = 1;
  std::size_t layer = 0;
  bool skip_deleted = false;
  const FilterSpec* filter = nullptr;  // the filtered form (layer 0 only)
};
Result<bool> search_layer_into(const HnswGraph& graph, const LayerQuery& request, Dispatch dispatch,
                               std::vector<SearchResult>& out, SearchCounters* counters = nullptr);

// --- Exact ranking ---
// Over codes a walk's distances are estimates. `rank_exactly` puts exact
// distances in and orders `results` (a walk's, nearest first by estimate)
// ascending by (distance, slot) so that its first min(k, size) are the k
// nearest of them by their vectors, exactly, as a walk over the vectors
// would rank them, and keeps only those. It reads the vectors of the first
// 3k by estimate (`ranked_first`; k when the file's vectors are out of
// memory), then of any other whose lower bound does
// not exceed the k-th exact distance found: so with a beam as wide as the
// index the answers are full precision's, on any data, under either metric.
// The bounds are the codes' (codes.hpp): for Euclidean distances the
// estimate's root less the query's coding error and half a step per
// component; for the inner product 1 - <q, x>, one less the estimate of the
// product and its error bound (|q|_1 times half a step, the coded query's
// error against the code's spread about its mean), each with margins for
// the float kernels' rounding, and none at all where the float sum could
// overflow (that candidate is always ranked). An index without codes is
// left as it is.
//
// The ranking also judges the codes: they are too coarse for this query
// when the error bound of the k-th answer's estimate exceeds
// kCoarseErrorShare of its exact distance (Euclidean), or its typical error
// kCoarseSpreadShare of the spread of the exact distances ranked (inner
// product): a component
// far wider than the others, a constant one far from the rest, and the
// codes cannot tell the neighbours apart. The caller then walks the vectors
// instead.
struct Ranking {
  std::size_t ranked = 0;  // vectors read
  bool coarse = false;
};
Result<Ranking> rank_exactly(const HnswGraph& graph, std::span<const float> query, std::vector<SearchResult>& results,
                             std::size_t k = ~std::size_t{0});
// How many of a search's nearest by estimate are ranked exactly before the
// bounds decide about the rest: 3k. Measured side by side with hnswlib on
// Fashion-MNIST, ranking k first and the rest by their bounds (13.6 vectors a
// query on average instead of 30) was slower, 1.34-1.40x hnswlib at recall
// 0.95 against 2.0-2.1x: the bounds' reads of each code's head and the
// vectors fetched one after another cost more than the vectors they spare.
// On a file whose vectors are out of memory each vector read is a read from
// the disk, and there k are ranked first: 1.5-1.65x the rate of 3k in a
// memory cgroup of a third of the file.
constexpr std::size_t ranked_first(std::size_t k) noexcept { return k > ~std::size_t{0} / 3 ? k : 3 * k; }

// The beam of a search over codes holds at least half as many candidates
// again as it has answers, so that its exact ranking has some to choose
// from: with a beam of k alone the estimates' order decides which k are
// ranked, and on ill-conditioned data (a common offset, N(0, 1) in 128
// dimensions) recall at ef = k fell by up to 0.014 below that of a walk over
// the vectors of the same graph (4 builds of 16 more than 0.01; with k / 2
// more, none of 16).
constexpr std::size_t code_beam(std::size_t ef, std::size_t k) noexcept {
  return std::max(ef, k > ~std::size_t{0} / 2 ? k : k + k / 2);
}

// None of Fashion-MNIST's first 2,000 test queries is judged coarse; without
// the walk over the vectors, data with a constant component of 1,000 among
// N(0, 1) ones recalled 0.05-0.46 where full precision recalled 0.60-0.99.
inline constexpr double kCoarseErrorShare = 0.5;

// An inner-product distance has no origin to be measured from (it is near 0
// or below it as often as not), so the codes are judged against how far
// apart the candidates stand: too coarse when the typical error of the k-th
// answer's estimate (codes.hpp, inner_typical_error) exceeds
// kCoarseSpreadShare of the spread of the exact distances ranked (the
// farthest less the nearest): the estimates then shuffle the beam's order.
// The error bound, which adds every component's error at its worst, is
// about sqrt(n) times larger on ordinary data and judged against the spread
// it called the codes too coarse for 75-98% of the queries on 768-dimensional
// clustered unit vectors. Measured at ef 15 to 160 (k 10) on 1,000 vectors,
// the typical error over the spread stayed at or below 0.02 for 8-bit
// pixels, unit vectors, a common offset of 1e4, one component 1,000 times the
// others and magnitudes near 1e19 and 1e-30, and at or above 38 with a
// constant component of 1,000 among N(0, 1) ones, where without the walk
// over the vectors recall@10 was 0.18-0.32 against 0.48-0.98. Distances all
// equal (spread 0) count as coarse; a single candidate ranked judges nothing.
inline constexpr double kCoarseSpreadShare = 0.5;

// --- Greedy descent ---
// Hill-climbs on `layer` from `entry` while a neighbour is strictly closer;
// returns where no neighbour improves. Deletion plays no part.
Result<std::uint64_t> search_layer_greedy(const HnswGraph& graph, std::span<const float> query, std::uint64_t entry,
                                          std::size_t layer);
Result<std::uint64_t> search_layer_greedy(const HnswGraph& graph, std::span<const float> query, std::uint64_t entry,
                                          std::size_t layer, Dispatch dispatch, SearchCounters* counters = nullptr);

// --- Filtered k-NN search ---
// The k nearest slots that pass `predicate`, ascending by distance: a graph
// search with a budget fitted to the sampled selectivity, or an exact scan of
// every slot when that runs over budget or finds fewer than k.
Result<std::vector<SearchResult>> search_filtered(const HnswGraph& graph, std::span<const float> query, std::size_t k,
                                                  std::size_t ef, SlotPredicate predicate);

// The budget of the filtered graph search for N nodes, ef' = max(ef, k) and
// an estimate of `matches` passing slots: min(32 ef' N / max(matches, 1),
// matches / 2), saturating.
std::uint64_t filter_budget(std::uint64_t ef, std::uint64_t nodes, std::uint64_t matches) noexcept;

}  // namespace vantrel::hnsw
