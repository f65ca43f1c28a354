// Inserting into a graph the way the writer index does, for the linking
// tests: one node at a time, or a batch appended first and linked on several
// threads, with the restore of the graph's state when a batch fails.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "../support/opened.hpp"
#include "graph_fixture.hpp"
#include "hnsw/link.hpp"

namespace vantrel::hnsw::testing {

// A level drawn as HNSW draws them: floor(-ln(U) / ln(M)), at most 15.
inline std::uint64_t random_level(std::mt19937_64& random, std::uint16_t max_connections) {
  const double u = std::uniform_real_distribution<double>(std::nextafter(0.0, 1.0), 1.0)(random);
  return std::min<std::uint64_t>(15, static_cast<std::uint64_t>(-std::log(u) / std::log(double(max_connections))));
}

// A graph with nothing in it yet.
inline HnswGraph empty_graph(const std::string& path, std::uint32_t dimensions, std::uint16_t max_connections,
                             std::uint8_t precision = 0) {
  auto storage = storage::testing::open_writer(
      path, {.dimensions = dimensions, .max_connections = max_connections, .precision = precision});
  storage::Storage opened = vantrel::testing::opened_or_stop(std::move(storage), "opening the writer's storage");
  return vantrel::testing::opened_or_stop(HnswGraph::open_no_reset(std::move(opened), options_for(max_connections)),
                                          "opening the graph");
}

// Writes an empty record of `level` + 1 layers for `slot`.
inline Status write_empty_record(HnswGraph& graph, std::uint64_t slot, std::uint64_t level) {
  std::vector<std::span<const std::uint32_t>> lists(level + 1);
  return graph.storage().write_record(slot, lists);
}

// Inserts one vector as the next node on layers 0 .. level.
inline Status insert_node(HnswGraph& graph, std::span<const float> vector, std::uint64_t level, std::size_t ef = 200) {
  auto slot = graph.storage().append(graph.storage().slot_count(), vector);
  if (!slot) return fail(std::move(slot.error()));
  if (!graph.entry_point()) {
    if (auto written = write_empty_record(graph, *slot, level); !written) return written;
    graph.set_node_count(*slot + 1);
    graph.set_entry_point(*slot, level);
    graph.storage().publish_slot_count(*slot + 1);
    return {};
  }
  std::vector<float> scratch;
  auto stored = graph.storage().vector(*slot, scratch);
  if (!stored) return fail(std::move(stored.error()));
  auto lists = find_neighbors(graph, *stored, *slot, level, *graph.entry_point(), graph.top_layer(), ef);
  if (!lists) return fail(std::move(lists.error()));
  if (auto written = write_node_with_id_and_backlinks(graph, *slot, *slot, level + 1, *lists); !written) {
    (void)drop_links_beyond(graph);
    (void)graph.storage().cut_slots(*slot);
    return written;
  }
  graph.set_node_count(*slot + 1);
  graph.storage().publish_slot_count(*slot + 1);
  if (level > graph.top_layer()) graph.set_entry_point(*slot, level);
  return {};
}

// Appends `vectors` (rows of `dimensions`) and links them on `threads`
// threads. On failure the graph's node count, entry point and top layer are
// restored, links to the batch are removed and the slots cut back.
inline Status insert_batch(HnswGraph& graph, std::span<const float> vectors, std::uint32_t dimensions,
                           std::span<const std::uint64_t> levels, std::size_t threads, std::size_t ef = 200) {
  const std::uint64_t first = graph.storage().slot_count();
  const std::uint64_t count = levels.size();
  const auto node_count = graph.node_count();
  const auto entry = graph.entry_point();
  const auto top = graph.top_layer();
  auto restore = [&](Status failed) {
    graph.set_node_count(node_count);
    graph.set_entry_point(entry, top);
    (void)drop_links_beyond(graph);
    (void)graph.storage().cut_slots(first);
    return failed;
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    auto slot = graph.storage().append(first + i, vectors.subspan(i * dimensions, dimensions));
    if (!slot) return restore(fail(std::move(slot.error())));
    if (auto written = write_empty_record(graph, *slot, levels[i]); !written) return restore(std::move(written));
  }
  std::uint64_t start = first;
  if (!graph.entry_point() && count > 0) {
    graph.set_entry_point(first, levels[0]);
    graph.set_node_count(first + 1);
    start = first + 1;
  }
  if (start < first + count) {
    if (auto linked = link_batch(graph, start, levels.subspan(start - first), ef, threads); !linked) {
      return restore(std::move(linked));
    }
  }
  graph.set_node_count(first + count);
  graph.storage().publish_slot_count(first + count);
  return {};
}

}  // namespace vantrel::hnsw::testing
