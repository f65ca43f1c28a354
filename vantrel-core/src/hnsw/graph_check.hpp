// The graph's structural invariants, checked over one graph as it stands:
// every record word well formed (a layer count between 1 and the layer
// limit, an upper-layer entry inside a heap chunk and below the heap cursor),
// every list entry below the node count, no self-links or duplicates, the
// entry point on the highest layer any node reaches, and every live node
// reachable on layer 0 from the entry point.
//
// On a writer's graph every node is checked; run it where nothing links
// nodes at the same time (tests). On a reader's graph the nodes of its
// snapshot are checked, and nodes the writer has published since are only
// walked through (they may be written at this very moment), so a reader may
// check a file that a writer in another process keeps changing. Read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hnsw/graph.hpp"

namespace vantrel::hnsw {

struct GraphCheck {
  // Each problem as a sentence naming the slot or the field.
  std::vector<std::string> problems;
  // Live nodes that no walk on layer 0 from the entry point reaches.
  std::uint64_t unreachable = 0;

  bool sound() const noexcept { return problems.empty() && unreachable == 0; }
};

GraphCheck check_graph(const HnswGraph& graph);

}  // namespace vantrel::hnsw
