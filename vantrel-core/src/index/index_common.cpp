/*
 * Holds the small steps that opening, reading and page advice share, each working directly on the
 * graph and options passed in.
 */
#include "index/index_common.hpp"

#include <cmath>

namespace vantrel {

float level_multiplier_for(std::uint16_t max_connections) noexcept {
  // For 16 connections this is 1 / 2.7726, about 0.361. The argument has to be at least 2, since
  // ln(1) is 0.
  return 1.0f / std::log(static_cast<float>(max_connections));
}

hnsw::GraphOptions graph_options(const IndexOptions& options) noexcept {
  return hnsw::GraphOptions{
      .ef_construction = options.ef_construction,
      .ef_search = options.ef_search,
      .level_multiplier = level_multiplier_for(options.max_connections),
      .max_connections = options.max_connections,
      .layer_limit = kLayerLimit,
  };
}

Result<std::optional<std::vector<float>>> stored_vector(const hnsw::HnswGraph& graph,
                                                        std::optional<std::uint64_t> slot) {
  if (!slot) return std::optional<std::vector<float>>();
  std::vector<float> scratch;
  auto stored = graph.storage().vector(*slot, scratch);
  if (!stored) return fail(std::move(stored.error()));
  // Copied into a vector of its own because the values read may lie in `scratch`, which ends with
  // this call.
  return std::optional<std::vector<float>>(std::in_place, stored->begin(), stored->end());
}

void warm_pages(hnsw::HnswGraph& graph, IndexOptions& options) {
  options.warm = true;
  graph.storage().warm();
}

void use_huge_pages(hnsw::HnswGraph& graph, IndexOptions& options) {
  options.use_huge_pages = true;
  storage::Storage& storage = graph.storage();
  storage.use_huge_pages();
  // Slots already present count towards the target at once, without waiting for growth.
  storage.raise_huge_page_target(storage.slot_count());
}

}  // namespace vantrel
