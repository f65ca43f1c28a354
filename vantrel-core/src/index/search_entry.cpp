/*
 * Answers a nearest-neighbour query in stages that share one result list. Until the last stage the
 * `id` field of each result holds a slot and, for the cosine metric, `distance` is still Euclidean
 * between unit vectors; both are rewritten in place once the list is cut to size. `search_width`
 * settles the beam width beforehand, since `search_graph` takes its `ef` as given.
 * `batch_query_error` recognises query failures by their opening words, so the messages raised
 * here and that prefix have to change together.
 */
#include "index/search_entry.hpp"

#include <algorithm>
#include <string>

#include "distance/unit.hpp"
#include "index/index_options.hpp"
#include "index/vector_checks.hpp"

namespace vantrel {

Result<std::size_t> search_width(std::optional<std::size_t> ef, std::size_t index_ef_search) {
  if (!ef) return index_ef_search;
  if (*ef == 0) {
    return fail(ErrorKind::InvalidArgument,
                "ef is 0, but has to be at least 1\nhelp: pass the search's beam width, such as 50 (wider finds more "
                "true neighbours and takes longer), or none for the index's ef_search of " +
                    std::to_string(index_ef_search));
  }
  return *ef;
}

Result<std::vector<SearchResult>> search_graph(const hnsw::HnswGraph& graph, std::span<const float> query,
                                               std::size_t k, std::size_t ef, std::optional<IdFilter> filter) {
  const storage::Storage& storage = graph.storage();
  if (k == 0) {
    return fail(ErrorKind::InvalidArgument,
                "k is 0, but has to be at least 1\nhelp: pass how many results to return, such as 10");
  }
  const std::uint64_t dimensions = storage.geometry().dimensions();
  if (query.size() != dimensions) {
    return fail(wrong_length("query", query.size(), dimensions));
  }
  if (auto finite = check_finite(query, "The query"); !finite) return fail(std::move(finite.error()));
  const bool cosine = storage.working_header().metric == kMetricCosine;
  std::vector<float> unit_query;
  if (cosine) {
    auto made = distance::unit(query);
    if (!made) return fail(std::move(made.error()));
    // `query` is a view, so the normalised copy lives outside this branch; declared inside, it
    // would be gone before the searches read it.
    unit_query = std::move(*made);
    query = unit_query;
  }

  // No search returns more than the graph's nodes; a larger k only asks for
  // all of them, and must not size buffers by itself.
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(k, std::max<std::uint64_t>(graph.node_count(), 1)));
  std::vector<SearchResult> found;
  if (filter) {
    const bool custom_ids = graph.custom_ids();
    auto by_slot = [&](std::uint64_t slot) -> Result<bool> {
      // Without custom ids a slot is its own id, so the filter is asked directly and no slot entry
      // is read.
      if (!custom_ids) return (*filter)(slot);
      auto id = storage.slot_id(slot);
      if (!id) return fail(std::move(id.error()));
      return (*filter)(*id);
    };
    auto filtered = hnsw::search_filtered(graph, query, wanted, ef, hnsw::SlotPredicate(by_slot));
    if (!filtered) return fail(std::move(filtered.error()));
    found = std::move(*filtered);
  } else {
    const std::optional<std::uint64_t> entry = graph.entry_point();
    if (!entry) return found;
    // Over codes first; where they are too coarse for the query, over the vectors.
    for (const hnsw::Dispatch dispatch : {hnsw::Dispatch::for_graph(graph), hnsw::Dispatch::over_vectors_of(graph)}) {
      std::uint64_t at = *entry;
      // Each greedy step hands its node to the layer below as the next entry. The unsigned counter
      // stops at 1, so it can't wrap, and a graph whose top layer is 0 skips the descent.
      for (std::uint64_t layer = graph.top_layer(); layer >= 1; --layer) {
        auto next = hnsw::search_layer_greedy(graph, query, at, layer, dispatch);
        if (!next) return fail(std::move(next.error()));
        at = *next;
      }
      const hnsw::LayerQuery request{.query = query,
                                     .entry = at,
                                     .ef = dispatch.over_vectors || !storage.geometry().quantized()
                                               ? std::max(ef, wanted)
                                               : hnsw::code_beam(ef, wanted),
                                     .layer = 0,
                                     .skip_deleted = graph.results_need_deletion_test()};
      auto searched = hnsw::search_layer_into(graph, request, dispatch, found);
      if (!searched) return fail(std::move(searched.error()));
      // Distances taken over vectors are final. Results found over codes are ranked again first,
      // and only a coarse outcome leads to the second pass, which descends from the entry point
      // anew.
      if (dispatch.over_vectors || !storage.geometry().quantized()) break;
      auto ranked = hnsw::rank_exactly(graph, query, found, wanted);
      if (!ranked) return fail(std::move(ranked.error()));
      if (!ranked->coarse) break;
    }
  }
  // The beam may be wider than the request: `ef` 50 with `k` 10 can find 50 results, of which the
  // first 10 stay.
  if (found.size() > wanted) found.resize(wanted);

  if (cosine) {
    // For unit vectors the squared distance is 2 - 2cos, so half of it is 1 - cos: a distance of 1
    // becomes 0.5. The cap keeps rounding from exceeding 2, the value for opposite vectors.
    for (SearchResult& result : found) result.distance = std::min(result.distance * result.distance * 0.5f, 2.0f);
  }
  if (graph.custom_ids()) {
    // On a cold file the slot entries that hold the ids come in together.
    if (storage.cold()) {
      for (const SearchResult& result : found) storage.ask_to_read_slots(result.id, 1, storage::Storage::kEntries);
    }
    for (SearchResult& result : found) {
      auto id = storage.slot_id(result.id);
      if (!id) return fail(std::move(id.error()));
      result.id = *id;
    }
  }
  return found;
}

Error batch_query_error(Error error, std::size_t position) {
  constexpr std::string_view kQueryWords = "The query";
  std::string text = error.text();
  // At position 3, "The query is" becomes "Query 3 of the batch is"; an error that opens otherwise
  // is returned unchanged.
  if (!text.starts_with(kQueryWords)) return error;
  text.replace(0, kQueryWords.size(), "Query " + std::to_string(position) + " of the batch");
  return raised(error.kind(), std::move(text));
}

}  // namespace vantrel
