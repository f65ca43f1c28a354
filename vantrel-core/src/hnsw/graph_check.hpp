// The graph's structural invariants, checked over one graph as it stands:
// every record readable with a layer count between 1 and the layer limit,
// every list entry below the node count, no self-links or duplicates, the
// entry point on the highest layer any node reaches, and every live node
// reachable on layer 0 from the entry point. Read-only; run it where nothing
// links nodes at the same time (tests, and the integrity check of a file).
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
