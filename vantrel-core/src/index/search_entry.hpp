// The one way a k-nearest-neighbour query reaches the graph, for writers and
// readers alike: `search_graph` checks the query, normalises it for the
// cosine metric, runs the layered search (or the filtered search when a
// filter is given), converts distances into the metric's units and turns
// slots into ids. `Readable` is what the C layer searches through without
// knowing whether it holds a writer or a reader.
//
// A search only reads: on a writer any number run at once (under its shared
// lock); on a reader one at a time (under its mutex). Temporary buffers
// belong to the calling thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "hnsw/graph.hpp"
#include "hnsw/search.hpp"

namespace vantrel {

using hnsw::SearchResult;

// A borrowed predicate on ids: true means the vector may be returned. The
// callable must outlive every search it is passed to.
class IdFilter {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, IdFilter> && std::is_invocable_r_v<bool, const F&, std::uint64_t>)
      IdFilter(const F& callable)
  noexcept  // NOLINT: meant to bind any callable
      : object_(&callable),
        call_([](const void* object, std::uint64_t id) -> bool { return (*static_cast<const F*>(object))(id); }) {}

  bool operator()(std::uint64_t id) const { return call_(object_, id); }

 private:
  const void* object_;
  bool (*call_)(const void*, std::uint64_t);
};

// At most `k` results nearest to `query`, ascending by distance (ties by
// slot): Euclidean distances, or 1 - cosine similarity for the cosine metric;
// ids, not slots. Layer 0 is searched with width max(ef, k). A graph that has
// never held a vector gives an empty list once the query passes its checks.
Result<std::vector<SearchResult>> search_graph(const hnsw::HnswGraph& graph, std::span<const float> query,
                                               std::size_t k, std::size_t ef,
                                               std::optional<IdFilter> filter = std::nullopt);

// The beam width of one search: the caller's `ef` for this call, or the
// index's `ef_search` when none is given. An `ef` of 0 is refused.
Result<std::size_t> search_width(std::optional<std::size_t> ef, std::size_t index_ef_search);

// The failure of one query of a batch, at `position`: a text that begins
// "The query" is renamed "Query {position} of the batch"; the kind stays.
Error batch_query_error(Error error, std::size_t position);

// Something the C layer can search: a writer (`VectorIndex`) or a reader
// (`IndexReader`, which brings itself up to date first, hence non-const).
template <class Index>
concept Readable = requires(Index& index, std::span<const float> query, std::size_t k, std::optional<IdFilter> filter,
                            std::optional<std::size_t> ef) {
  { index.search(query, k, filter, ef) } -> std::same_as<Result<std::vector<SearchResult>>>;
};

}  // namespace vantrel
