#include "hnsw/graph_check.hpp"

#include <algorithm>

namespace vantrel::hnsw {

GraphCheck check_graph(const HnswGraph& graph) {
  GraphCheck check;
  const storage::Storage& storage = graph.storage();
  const std::uint64_t nodes = graph.node_count();
  auto problem = [&check](std::string text) { check.problems.push_back(std::move(text)); };

  if (nodes > storage.slot_count()) {
    problem("The node count " + std::to_string(nodes) + " exceeds the " + std::to_string(storage.slot_count()) +
            " stored slots");
    return check;
  }
  std::uint64_t highest_layers = 0;
  std::vector<std::uint32_t> entries;
  for (std::uint64_t slot = 0; slot < nodes; ++slot) {
    auto located = storage.record(slot);
    if (!located) {
      problem("Slot " + std::to_string(slot) + ": " + located.error().text());
      continue;
    }
    const std::uint64_t layers = storage::record_layers(located->word);
    if (layers < 1 || layers > graph.max_layers()) {
      problem("Slot " + std::to_string(slot) + " has " + std::to_string(layers) + " layers");
      continue;
    }
    highest_layers = std::max(highest_layers, layers);
    for (std::uint64_t layer = 0; layer < layers; ++layer) {
      auto list = storage.neighbors(slot, layer);
      if (!list) {
        problem("Slot " + std::to_string(slot) + " layer " + std::to_string(layer) + ": " + list.error().text());
        continue;
      }
      const std::uint64_t capacity = layer == 0 ? graph.layer0_connections() : graph.max_connections();
      if (list->capacity() != capacity) {
        problem("Slot " + std::to_string(slot) + " layer " + std::to_string(layer) + " holds " +
                std::to_string(list->capacity()) + " entries instead of " + std::to_string(capacity));
      }
      entries.clear();
      for (std::size_t i = 0; i < list->capacity(); ++i) {
        const std::uint32_t entry = (*list)[i];
        if (entry == storage::kEmptySlot) continue;
        const std::string where = "Slot " + std::to_string(slot) + " layer " + std::to_string(layer);
        if (entry >= nodes) problem(where + " links to slot " + std::to_string(entry) + ", beyond the node count");
        if (entry == slot) problem(where + " links to itself");
        if (std::find(entries.begin(), entries.end(), entry) != entries.end()) {
          problem(where + " links to slot " + std::to_string(entry) + " twice");
        }
        entries.push_back(entry);
      }
    }
  }

  const auto entry = graph.entry_point();
  if (nodes == 0) {
    if (entry) problem("An empty graph has the entry point " + std::to_string(*entry));
    return check;
  }
  if (!entry || *entry >= nodes) {
    problem("The graph of " + std::to_string(nodes) + " nodes has no valid entry point");
    return check;
  }
  if (graph.top_layer() + 1 != highest_layers) {
    problem("The top layer is " + std::to_string(graph.top_layer()) + ", but the highest node has " +
            std::to_string(highest_layers) + " layers");
  }
  if (auto located = storage.record(*entry); located && storage::record_layers(located->word) != graph.top_layer() + 1) {
    problem("The entry point " + std::to_string(*entry) + " is not on the top layer " +
            std::to_string(graph.top_layer()));
  }

  // Every node, deleted ones included, carries the walk on; live ones must be reached.
  std::vector<bool> reached(nodes, false);
  std::vector<std::uint64_t> frontier = {*entry};
  reached[*entry] = true;
  while (!frontier.empty()) {
    const std::uint64_t slot = frontier.back();
    frontier.pop_back();
    auto list = storage.neighbors(slot, 0);
    if (!list) continue;
    for (std::size_t i = 0; i < list->capacity(); ++i) {
      const std::uint32_t next = (*list)[i];
      if (next < nodes && !reached[next]) {
        reached[next] = true;
        frontier.push_back(next);
      }
    }
  }
  for (std::uint64_t slot = 0; slot < nodes; ++slot) {
    if (!reached[slot] && !graph.is_deleted(slot)) ++check.unreachable;
  }
  return check;
}

}  // namespace vantrel::hnsw
