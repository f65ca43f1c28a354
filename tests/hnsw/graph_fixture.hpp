// Small graphs for the graph and search tests, built through the storage
// with hand-made lists: a writer graph in a fresh directory, vectors given
// per slot, one list per layer per node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../storage/storage_fixture.hpp"
#include "hnsw/graph.hpp"

namespace vantrel::hnsw::testing {

using storage::testing::IndexFileTest;

struct NodeSpec {
  std::vector<float> vector;
  std::vector<std::vector<std::uint32_t>> lists = {{}};  // layer 0 first
};

struct GraphSpec {
  std::uint32_t dimensions = 1;
  std::uint16_t max_connections = 4;
  std::uint8_t precision = 0;
  std::uint64_t entry = 0;
};

inline GraphOptions options_for(std::uint16_t max_connections) {
  return GraphOptions{.max_connections = max_connections, .layer_limit = 16};
}

// Appends and links every node (slot = position in `nodes`) and makes
// `spec.entry` the entry point, with the top layer of its record. Nothing is
// committed.
inline HnswGraph build_graph(const std::string& path, const GraphSpec& spec, const std::vector<NodeSpec>& nodes) {
  auto storage = storage::testing::open_writer(path, {.dimensions = spec.dimensions,
                                                      .max_connections = spec.max_connections,
                                                      .precision = spec.precision});
  EXPECT_TRUE(storage.has_value()) << storage.error().text();
  auto graph = HnswGraph::open_no_reset(std::move(*storage), options_for(spec.max_connections));
  EXPECT_TRUE(graph.has_value()) << graph.error().text();
  for (std::size_t slot = 0; slot < nodes.size(); ++slot) {
    auto appended = graph->storage().append(slot, nodes[slot].vector);
    EXPECT_TRUE(appended.has_value()) << appended.error().text();
  }
  for (std::size_t slot = 0; slot < nodes.size(); ++slot) {
    std::vector<std::span<const std::uint32_t>> lists(nodes[slot].lists.begin(), nodes[slot].lists.end());
    auto written = graph->storage().write_record(slot, lists);
    EXPECT_TRUE(written.has_value()) << written.error().text();
  }
  graph->set_node_count(nodes.size());
  if (!nodes.empty()) graph->set_entry_point(spec.entry, nodes[spec.entry].lists.size() - 1);
  graph->storage().publish_slot_count(nodes.size());
  return std::move(*graph);
}

// Nodes on a line: node i at coordinate xs[i], each with the given layer-0 list.
inline std::vector<NodeSpec> line(const std::vector<float>& xs, const std::vector<std::vector<std::uint32_t>>& lists) {
  std::vector<NodeSpec> nodes;
  for (std::size_t i = 0; i < xs.size(); ++i) nodes.push_back({.vector = {xs[i]}, .lists = {lists[i]}});
  return nodes;
}

}  // namespace vantrel::hnsw::testing
