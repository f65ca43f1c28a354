// Steps the writer index (VectorIndex) and the reader index (IndexReader)
// take alike: the graph options an open derives from the index options, a
// copy of a slot's stored vector, and the page requests that set the
// options' flags so that a reopen or a compaction repeats them. Plain
// functions; the caller holds the index as its own calls require.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"
#include "hnsw/graph.hpp"
#include "index/index_options.hpp"

namespace vantrel {

// 1 / ln(max_connections) in single precision.
float level_multiplier_for(std::uint16_t max_connections) noexcept;

// What the graph of an index opened with `options` is opened with.
hnsw::GraphOptions graph_options(const IndexOptions& options) noexcept;

// A copy of the stored vector of `slot` as 32-bit floats (widened from half
// precision), or nullopt when there is no slot.
Result<std::optional<std::vector<float>>> stored_vector(const hnsw::HnswGraph& graph,
                                                        std::optional<std::uint64_t> slot);

// Starts warming the mapped file and records the request in `options`.
void warm_pages(hnsw::HnswGraph& graph, IndexOptions& options);
// Asks for huge pages over the vectors, now and as the index grows, and
// records the request in `options`.
void use_huge_pages(hnsw::HnswGraph& graph, IndexOptions& options);

}  // namespace vantrel
