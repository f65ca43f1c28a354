#include "hnsw/link.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "../support/writer_lock.hpp"
#include "hnsw/graph_check.hpp"
#include "hnsw/search.hpp"
#include "insert_fixture.hpp"

namespace vantrel::hnsw {
namespace {

using namespace testing;
using Slots = std::vector<std::uint64_t>;

// A point of 8 dimensions: `scale` times unit vector `axis` (axis 8 = origin).
std::vector<float> on_axis(std::size_t axis, float scale) {
  std::vector<float> v(8, 0.0f);
  if (axis < 8) v[axis] = scale;
  return v;
}

std::vector<NodeSpec> unlinked(const std::vector<std::vector<float>>& vectors) {
  std::vector<NodeSpec> nodes;
  for (const auto& v : vectors) nodes.push_back({.vector = v});
  return nodes;
}

// Candidates with their distances to the origin.
std::vector<Candidate> from_origin(const HnswGraph& graph, const Slots& slots) {
  std::vector<Candidate> candidates;
  std::vector<float> scratch;
  for (std::uint64_t slot : slots) {
    auto v = graph.storage().vector(slot, scratch);
    float squared = 0;
    for (float x : *v) squared += x * x;
    candidates.push_back({slot, std::sqrt(squared)});
  }
  return candidates;
}

Slots list_of(const HnswGraph& graph, std::uint64_t slot, std::uint64_t layer) {
  auto list = graph.storage().neighbors(slot, layer);
  EXPECT_TRUE(list.has_value());
  Slots slots;
  for (std::size_t i = 0; list && i < list->capacity(); ++i) {
    if ((*list)[i] != storage::kEmptySlot) slots.push_back((*list)[i]);
  }
  return slots;
}

Slots sorted(Slots s) {
  std::sort(s.begin(), s.end());
  return s;
}

class SelectDiverse : public IndexFileTest {};

TEST_F(SelectDiverse, AtMostCapacityCandidatesAreReturnedAsTheyAre) {
  // Five points on one ray: the diversity rule would drop all but one.
  HnswGraph graph = build_graph(path, {.dimensions = 8},
                                unlinked({on_axis(0, 1), on_axis(0, 2), on_axis(0, 3), on_axis(0, 4), on_axis(0, 5)}));
  auto selected = select_diverse(graph, from_origin(graph, {4, 0, 2, 1, 3}), 16, std::nullopt);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(*selected, (Slots{4, 0, 2, 1, 3}));
}

TEST_F(SelectDiverse, NineOnARayKeepTheFirstAndFillToAQuarter) {
  std::vector<std::vector<float>> ray;
  for (int i = 1; i <= 9; ++i) ray.push_back(on_axis(0, float(i)));
  HnswGraph graph = build_graph(path, {.dimensions = 8}, unlinked(ray));
  const auto candidates = from_origin(graph, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(*select_diverse(graph, candidates, 8, std::nullopt), (Slots{0, 1}));
  EXPECT_EQ(select_diverse(graph, candidates, 16, std::nullopt)->size(), 9u);
}

TEST_F(SelectDiverse, ACandidateAsFarFromAKeptOneAsFromTheBaseIsKept) {
  // Slot 1 lies on the perpendicular bisector of the origin and slot 0.
  HnswGraph graph = build_graph(path, {.dimensions = 2}, unlinked({{1, 0}, {0.5f, 1}, {-5, 0}}));
  std::vector<Candidate> candidates = {{0, 1.0f}, {1, std::sqrt(1.25f)}, {2, 5.0f}};
  EXPECT_EQ(*select_diverse(graph, candidates, 2, std::nullopt), (Slots{0, 1}));
}

TEST_F(SelectDiverse, MustKeepReplacesTheLastWhenItRanksWithinTheCapacity) {
  // Slots 0-3 point along axes 0-3 (never dominating each other); slot 4 lies
  // behind slot 0 on axis 0 and is dominated by it.
  struct Case {
    float behind;  // distance of slot 4 from the origin
    Slots expected;
  };
  for (const Case& c : {Case{1.5f, {0, 1, 2, 4}}, Case{1.7f, {0, 1, 2, 3}}}) {
    SCOPED_TRACE(c.behind);
    std::filesystem::remove(path);
    HnswGraph graph = build_graph(
        path, {.dimensions = 8},
        unlinked({on_axis(0, 1), on_axis(1, 1), on_axis(2, 1), on_axis(3, 1.6f), on_axis(0, c.behind)}));
    auto candidates = from_origin(graph, {0, 1, 2, 3, 4});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    // At 1.5 slot 4 ranks fourth (position m - 1); at 1.7 fifth (position m).
    EXPECT_EQ(*select_diverse(graph, candidates, 4, 4), c.expected);
  }
}

TEST_F(SelectDiverse, ACandidateBeyondTheStorageFails) {
  HnswGraph graph = build_graph(path, {.dimensions = 8}, unlinked({on_axis(0, 1), on_axis(1, 1)}));
  std::vector<Candidate> candidates = {{0, 1}, {9, 1.5f}, {1, 2}};
  auto selected = select_diverse(graph, candidates, 2, std::nullopt);
  ASSERT_FALSE(selected.has_value());
  EXPECT_TRUE(selected.error().text().starts_with("Index out of bounds: 9")) << selected.error().text();
}

class BackwardLink : public IndexFileTest {
 protected:
  // Node 0 at the origin, on two layers, with M = 2 (M0 = 4); nodes 1-5 on
  // axes 0-4 at distances 1, 1.1, 1.2, 1.3, 1.4, node 6 right behind node 1.
  HnswGraph star(std::vector<std::uint32_t> layer0, const std::string& at) {
    std::vector<NodeSpec> nodes = {{.vector = on_axis(8, 0), .lists = {layer0, {}}}};
    for (std::size_t axis = 0; axis < 5; ++axis) nodes.push_back({.vector = on_axis(axis, 1.0f + 0.1f * axis)});
    nodes.push_back({.vector = on_axis(0, 1.05f)});
    return build_graph(at, {.dimensions = 8, .max_connections = 2}, nodes);
  }
  HnswGraph star(std::vector<std::uint32_t> layer0) { return star(std::move(layer0), path); }
};

TEST_F(BackwardLink, RoomInTheListAppends) {
  HnswGraph graph = star({1, 2});
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 0, 6, 0).has_value());
  EXPECT_EQ(sorted(list_of(graph, 0, 0)), (Slots{1, 2, 6}));  // no diversity test below capacity
}

TEST_F(BackwardLink, PresentOrAboveTheNodesLayersChangesNothing) {
  HnswGraph graph = star({1, 2});
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 0, 2, 0).has_value());
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 0, 3, 2).has_value());  // node 0 has layers 0 and 1
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 1, 3, 1).has_value());  // node 1 has layer 0 only
  EXPECT_EQ(sorted(list_of(graph, 0, 0)), (Slots{1, 2}));
  EXPECT_EQ(list_of(graph, 0, 1), Slots{});
  EXPECT_EQ(list_of(graph, 1, 0), Slots{});
}

TEST_F(BackwardLink, AFullListKeepsTheNewNodeWhenItRanksWithinTheCapacity) {
  // Node 6 (1.05 along axis 0) is dominated by node 1 but ranks second.
  HnswGraph graph = star({1, 2, 3, 4});
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 0, 6, 0).has_value());
  EXPECT_EQ(sorted(list_of(graph, 0, 0)), (Slots{1, 2, 3, 6}));
  // Node 5 (1.4) ranks fifth: the list keeps its four.
  HnswGraph again = star({1, 2, 3, 4}, dir.file("again.vantrel"));
  ASSERT_TRUE(add_backward_link_with_pruning(again, 0, 5, 0).has_value());
  EXPECT_EQ(sorted(list_of(again, 0, 0)), (Slots{1, 2, 3, 4}));
}

// A full list whose selection would not keep the new node stays as it was,
// rather than thinned by the diversity rule: a committed list then changes
// only to take a new node, which is how a reader of the commit tells that the
// writer changed it. Node 7 (1.5 along axis 0) is dominated by node 1 and
// ranks fifth; the selection alone would drop node 6 too.
TEST_F(BackwardLink, ASelectionWithoutTheNewNodeLeavesTheListAsItWas) {
  std::vector<NodeSpec> nodes = {{.vector = on_axis(8, 0), .lists = {{1, 6, 2, 3}}}};
  for (std::size_t axis = 0; axis < 5; ++axis) nodes.push_back({.vector = on_axis(axis, 1.0f + 0.1f * axis)});
  nodes.push_back({.vector = on_axis(0, 1.05f)});
  nodes.push_back({.vector = on_axis(0, 1.5f)});
  HnswGraph graph = build_graph(path, {.dimensions = 8, .max_connections = 2}, nodes);
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 0, 7, 0).has_value());
  EXPECT_EQ(list_of(graph, 0, 0), (Slots{1, 6, 2, 3}));
}

TEST_F(BackwardLink, EqualDistancesKeepTheListOrder) {
  // Five unit vectors, all at distance 1 from node 0: the sort keeps the list
  // first and the new node last, so the new node is the one left out.
  std::vector<NodeSpec> nodes = {{.vector = on_axis(8, 0), .lists = {{4, 3, 2, 1}}}};
  for (std::size_t axis = 0; axis < 5; ++axis) nodes.push_back({.vector = on_axis(axis, 1)});
  HnswGraph graph = build_graph(path, {.dimensions = 8, .max_connections = 2}, nodes);
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 0, 5, 0).has_value());
  EXPECT_EQ(sorted(list_of(graph, 0, 0)), (Slots{1, 2, 3, 4}));
}

// A batch node not linked yet is left out of the list being re-selected, so
// it takes no place from the others: slot 2 is hidden, and the list of node 0
// has room for node 5 without pruning. Counting slot 2 would make five
// candidates, and node 5, ranking last, would be left out.
TEST_F(BackwardLink, AHiddenBatchNodeTakesNoPlaceInTheList) {
  HnswGraph graph = star({1, 2, 3, 4});
  graph.install_batch_flags(2, 1);
  ASSERT_TRUE(add_backward_link_with_pruning(graph, 0, 5, 0).has_value());
  graph.remove_batch_flags();
  EXPECT_EQ(sorted(list_of(graph, 0, 0)), (Slots{1, 3, 4, 5}));
}

class WriteNode : public IndexFileTest {};

TEST_F(WriteNode, ASlotOtherThanTheNodeCountWritesNothing) {
  HnswGraph graph = build_graph(path, {.dimensions = 1}, line({0, 1, 2, 3, 4, 5, 6, 7}, {{}, {}, {}, {}, {}, {}, {}, {}}));
  graph.set_node_count(6);
  auto written = write_node_with_id_and_backlinks(graph, 7, 7, 1, {{0}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Other);
  EXPECT_EQ(written.error().text(),
            "Node ID invariant violated: expected 6, got 7. Node IDs must be dense and monotonically increasing.");
  EXPECT_EQ(list_of(graph, 0, 0), Slots{});
  auto mismatch = write_node_with_id_and_backlinks(graph, 6, 6, 2, {{0}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().text(), "Layer count mismatch: expected 2, got 1");
}

TEST_F(WriteNode, ListsAreCleanedAndNeighboursLinkBack) {
  HnswGraph graph = build_graph(path, {.dimensions = 1}, line({0, 1, 2, 3}, {{1}, {0}, {}, {}}));
  graph.set_node_count(3);  // slot 3 is the new node
  ASSERT_TRUE(write_node_with_id_and_backlinks(graph, 3, 3, 1, {{3, 2, format::kEmptyNeighbor, 7, 1}}).has_value());
  EXPECT_EQ(list_of(graph, 3, 0), (Slots{2, 1}));
  EXPECT_EQ(sorted(list_of(graph, 1, 0)), (Slots{0, 3}));
  EXPECT_EQ(list_of(graph, 2, 0), Slots{3});
}

class FindNeighbors : public IndexFileTest {};

TEST_F(FindNeighbors, LayersAboveTheTopStayEmptyAndTheNodeNeverLinksToItself) {
  HnswGraph graph = build_graph(path, {.dimensions = 1}, line({0, 1, 2, 3}, {{1}, {0, 2}, {1, 3}, {2}}));
  const float query[] = {2};
  auto lists = find_neighbors(graph, query, 2, 2, 0, 0, 10);  // as if node 2 were relinked at level 2
  ASSERT_TRUE(lists.has_value()) << lists.error().text();
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ(sorted((*lists)[0]), (Slots{0, 1, 3}));
  EXPECT_TRUE((*lists)[1].empty());
  EXPECT_TRUE((*lists)[2].empty());
}

// Two clusters joined only on layer 1, through the entry point 0 and node 3:
// layer 0 links 0, 1, 2 (at 0, 1, 2) among themselves and 3, 4, 5 (at 10,
// 11, 12) among themselves. A new node at 11.2 finds its layer-0 neighbours
// in the second cluster only if its search moves down from where the layer
// above ended: by the greedy descent (a node below the top), or by the
// nearest result of the layer above (a node on the top layer).
TEST_F(FindNeighbors, EachLayerStartsWhereTheLayerAboveEnded) {
  std::vector<NodeSpec> nodes = line({0, 1, 2, 10, 11, 12}, {{1, 2}, {0, 2}, {0, 1}, {4, 5}, {3, 5}, {3, 4}});
  nodes[0].lists.push_back({3});
  nodes[3].lists.push_back({0});
  HnswGraph graph = build_graph(path, {.dimensions = 1}, nodes);
  ASSERT_EQ(graph.top_layer(), 1u);
  const float query[] = {11.2f};
  // What a greedy descent from the top gives: the entry of layer 0.
  ASSERT_EQ(*search_layer_greedy(graph, query, 0, 1), 3u);

  auto below_top = find_neighbors(graph, query, 6, 0, 0, 1, 2);
  ASSERT_TRUE(below_top.has_value()) << below_top.error().text();
  ASSERT_EQ(below_top->size(), 1u);
  EXPECT_EQ((*below_top)[0], (Slots{4, 5}));

  auto on_top = find_neighbors(graph, query, 6, 1, 0, 1, 2);
  ASSERT_TRUE(on_top.has_value()) << on_top.error().text();
  ASSERT_EQ(on_top->size(), 2u);
  EXPECT_EQ((*on_top)[1], (Slots{3, 0}));
  EXPECT_EQ((*on_top)[0], (Slots{4, 5}));
}

// --- Whole graphs built by insertion ---

// Clustered points: 32 centres in the unit cube (the same for every seed, so
// that queries come from the data's own distribution), points spread around them.
std::vector<float> clustered(std::size_t count, std::uint32_t dimensions, std::uint64_t seed) {
  std::mt19937_64 random(1000);
  std::uniform_real_distribution<float> unit(0, 1);
  std::normal_distribution<float> spread(0, 0.05f);
  std::vector<std::vector<float>> centres(32, std::vector<float>(dimensions));
  for (auto& c : centres) for (float& x : c) x = unit(random);
  random.seed(seed);
  std::vector<float> points;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& c = centres[random() % centres.size()];
    for (std::uint32_t d = 0; d < dimensions; ++d) points.push_back(c[d] + spread(random));
  }
  return points;
}

std::vector<std::uint64_t> levels_for(std::size_t count, std::uint16_t m, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> levels;
  for (std::size_t i = 0; i < count; ++i) levels.push_back(random_level(random, m));
  return levels;
}

void expect_sound(const HnswGraph& graph) {
  const GraphCheck check = check_graph(graph);
  for (const std::string& problem : check.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(check.unreachable, 0u);
}

// Undamaged, whatever its reachability: a few links a node, linked on
// several threads in whatever order they run, may leave a node with no link
// to it, which is the graph's quality and not what some tests are about.
void expect_undamaged(const HnswGraph& graph) {
  for (const std::string& problem : check_graph(graph).problems) ADD_FAILURE() << problem;
}

// Recall@10 of the graph search at `ef` against brute force, over `queries`.
double recall_at_10(const HnswGraph& graph, const std::vector<float>& points, std::uint32_t dimensions,
                    const std::vector<float>& queries, std::size_t ef) {
  const std::size_t n = points.size() / dimensions;
  std::size_t found = 0, wanted = 0;
  for (std::size_t q = 0; q * dimensions < queries.size(); ++q) {
    const std::span<const float> query(queries.data() + q * dimensions, dimensions);
    std::vector<std::pair<float, std::uint64_t>> exact;
    for (std::size_t i = 0; i < n; ++i) {
      float d = 0;
      for (std::uint32_t k = 0; k < dimensions; ++k) d += (points[i * dimensions + k] - query[k]) * (points[i * dimensions + k] - query[k]);
      exact.emplace_back(d, i);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::uint64_t entry = *graph.entry_point();
    for (std::uint64_t layer = graph.top_layer(); layer > 0; --layer) entry = *search_layer_greedy(graph, query, entry, layer);
    auto results = search_layer(graph, query, entry, ef, 0, false);
    for (std::size_t i = 0; i < 10; ++i) {
      ++wanted;
      for (std::size_t r = 0; r < std::min<std::size_t>(10, results->size()); ++r) {
        if ((*results)[r].id == exact[i].second) ++found;
      }
    }
  }
  return double(found) / double(wanted);
}

class Construction : public IndexFileTest {
 protected:
  static constexpr std::uint32_t kDims = 12;
  static constexpr std::uint16_t kM = 16;

  // The next writer finds `nodes` committed nodes in a sound graph.
  void expect_reopens_sound(std::uint64_t nodes) {
    ASSERT_TRUE(vantrel::testing::wait_for_writer_lock(path)) << "the crashed writer's lock is still held";
    auto storage = storage::testing::open_writer(path, {.dimensions = kDims, .max_connections = kM});
    ASSERT_TRUE(storage.has_value()) << storage.error().text();
    auto graph = HnswGraph::open_no_reset(std::move(*storage), options_for(kM));
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->node_count(), nodes);
    expect_sound(*graph);
  }
};

TEST_F(Construction, SingleInsertionsAndBatchesOnOneAndSeveralThreadsKeepTheGraphSound) {
  const std::vector<float> points = clustered(1500, kDims, 1);
  const auto levels = levels_for(1500, kM, 2);
  for (std::size_t threads : {0u, 1u, 3u}) {  // 0: one at a time
    SCOPED_TRACE(threads);
    std::filesystem::remove(path);
    HnswGraph graph = empty_graph(path, kDims, kM);
    if (threads == 0) {
      for (std::size_t i = 0; i < 500; ++i) {
        ASSERT_TRUE(insert_node(graph, std::span(points).subspan(i * kDims, kDims), levels[i], 64).has_value());
      }
    } else {
      // Batches into an empty graph and into one that holds nodes already.
      ASSERT_TRUE(insert_batch(graph, std::span(points).first(200 * kDims), kDims, std::span(levels).first(200),
                               threads, 64).has_value());
      ASSERT_TRUE(insert_batch(graph, std::span(points).subspan(200 * kDims, 300 * kDims), kDims,
                               std::span(levels).subspan(200, 300), threads, 64).has_value());
    }
    EXPECT_EQ(graph.node_count(), 500u);
    expect_sound(graph);
    // And after a commit, more of both kinds over committed nodes.
    ASSERT_TRUE(graph.commit().has_value());
    ASSERT_TRUE(insert_batch(graph, std::span(points).subspan(500 * kDims, 500 * kDims), kDims,
                             std::span(levels).subspan(500, 500), std::max<std::size_t>(threads, 2), 64).has_value());
    for (std::size_t i = 1000; i < 1100; ++i) {
      ASSERT_TRUE(insert_node(graph, std::span(points).subspan(i * kDims, kDims), levels[i], 64).has_value());
    }
    expect_sound(graph);
  }
}

// A writer that commits every 20 insertions dies in one of its commits,
// after it wrote the changed lists into the file and before the file's sync
// (each commit syncs the undo file's name, then the file twice).
TEST_F(Construction, AWriterDyingInACommitReopensToASoundGraph) {
  const std::vector<float> points = clustered(800, kDims, 5);
  const auto levels = levels_for(800, kM, 6);
  {
    HnswGraph graph = empty_graph(path, kDims, kM);
    ASSERT_TRUE(insert_batch(graph, std::span(points).first(400 * kDims), kDims, std::span(levels).first(400), 2, 64)
                    .has_value());
    ASSERT_TRUE(graph.commit().has_value());
  }
  std::uint64_t committed = 400;
  for (unsigned commit : {1u, 3u, 11u}) {
    SCOPED_TRACE(commit);
    const pid_t child = ::fork();
    if (child == 0) {
      auto storage = storage::testing::open_writer(path, {.dimensions = kDims, .max_connections = kM});
      auto graph = HnswGraph::open_no_reset(std::move(*storage), options_for(kM));
      os::crash_at_call(os::Syscall::Fsync, 3 * (commit - 1) + 1);
      for (std::size_t i = committed; i < 800; ++i) {
        (void)insert_node(*graph, std::span(points).subspan(i * kDims, kDims), levels[i], 64);
        if ((i + 1 - committed) % 20 == 0) (void)graph->commit();
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), os::kCrashExitStatus);
    committed += 20 * (commit - 1);
    expect_reopens_sound(committed);
  }
}

TEST_F(Construction, SingleAndBatchGraphsOver20000ClusteredVectorsReachRecall99) {
  constexpr std::size_t kCount = 20000;
  const std::vector<float> points = clustered(kCount, kDims, 7);
  const std::vector<float> queries = clustered(200, kDims, 8);
  const auto levels = levels_for(kCount, kM, 9);
  {
    HnswGraph graph = empty_graph(path, kDims, kM);
    for (std::size_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(insert_node(graph, std::span(points).subspan(i * kDims, kDims), levels[i]).has_value());
    }
    const double recall = recall_at_10(graph, points, kDims, queries, 200);
    EXPECT_GE(recall, 0.99);
    RecordProperty("single_recall", std::to_string(recall));
  }
  std::filesystem::remove(path);
  HnswGraph graph = empty_graph(path, kDims, kM);
  ASSERT_TRUE(insert_batch(graph, points, kDims, levels, 2).has_value());
  const double recall = recall_at_10(graph, points, kDims, queries, 200);
  EXPECT_GE(recall, 0.99);
  RecordProperty("batch_recall", std::to_string(recall));
}

// --- Batch linking ---

class LinkBatch : public IndexFileTest {
 protected:
  static constexpr std::uint32_t kDims = 4;
};

TEST_F(LinkBatch, ThreadCountsAndTheEntryPoint) {
  const std::vector<float> points = clustered(40, kDims, 11);
  struct Case {
    std::size_t threads;
    std::size_t nodes;
  };
  for (const Case& c : {Case{8, 2}, Case{0, 10}, Case{3, 40}}) {
    SCOPED_TRACE(c.threads);
    std::filesystem::remove(path);
    HnswGraph graph = empty_graph(path, kDims, 4);
    const std::vector<std::uint64_t> levels(c.nodes, 0);
    ASSERT_TRUE(insert_batch(graph, std::span(points).first(c.nodes * kDims), kDims, levels, c.threads).has_value());
    EXPECT_EQ(graph.node_count(), c.nodes);
    expect_undamaged(graph);
  }
}

TEST_F(LinkBatch, WithoutAnEntryPointNothingStarts) {
  HnswGraph graph = empty_graph(path, kDims, 4);
  const std::vector<std::uint64_t> levels = {0};
  auto linked = link_batch(graph, 0, levels, 10, 2);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "Linking a batch needs an entry point");
}

TEST_F(LinkBatch, TheHighestNewLevelBecomesTheEntryPoint) {
  const std::vector<float> points = clustered(60, kDims, 12);
  HnswGraph graph = empty_graph(path, kDims, 4);
  std::vector<std::uint64_t> levels(60, 0);
  levels[0] = 1;   // the first entry point
  levels[20] = 3;  // two nodes above it; the higher one ends on top
  levels[40] = 2;
  ASSERT_TRUE(insert_batch(graph, points, kDims, levels, 3).has_value());
  EXPECT_EQ(graph.entry_point(), 20u);
  EXPECT_EQ(graph.top_layer(), 3u);
  expect_undamaged(graph);
}

TEST_F(LinkBatch, ConcurrentSearchesNeverSeeANodeBeforeItIsLinked) {
  // Two threads link a batch node by node, as the batch's workers do, while a
  // third searches the graph the whole time.
  constexpr std::size_t kCount = 3000, kFirst = 1000;
  const std::vector<float> points = clustered(kCount, kDims, 13);
  const auto levels = levels_for(kCount, 8, 14);
  HnswGraph graph = empty_graph(path, kDims, 8);
  ASSERT_TRUE(insert_batch(graph, std::span(points).first(kFirst * kDims), kDims, std::span(levels).first(kFirst), 2)
                  .has_value());
  for (std::size_t i = kFirst; i < kCount; ++i) {
    ASSERT_TRUE(graph.storage().append(i, std::span(points).subspan(i * kDims, kDims)).has_value());
    ASSERT_TRUE(write_empty_record(graph, i, levels[i]).has_value());
  }
  graph.set_node_count(kCount);
  graph.install_batch_flags(kFirst, kCount - kFirst);
  SharedTop shared;
  shared.entry = *graph.entry_point();
  shared.top_layer = graph.top_layer();
  auto stripes = std::make_unique<Stripes>();
  std::atomic<std::size_t> next{kFirst};
  std::atomic<int> linkers{2};
  std::atomic<std::uint64_t> searches{0};

  auto linker = [&] {
    struct Finished {
      std::atomic<int>& linkers;
      ~Finished() { --linkers; }  // on every path, so the searcher stops
    } finished{linkers};
    for (std::size_t i = next++; i < kCount; i = next++) {
      ASSERT_TRUE(link_one(graph, i, levels[i], shared, *stripes, 64).has_value());
    }
  };
  std::thread searcher([&] {
    const std::uint64_t entry = *graph.entry_point();
    while (linkers.load() > 0) {
      const std::span<const float> query(points.data() + (searches % kCount) * kDims, kDims);
      auto found = search_layer(graph, query, entry, 32, 0, false);
      ASSERT_TRUE(found.has_value()) << found.error().text();
      for (const SearchResult& r : *found) {
        // A batch node comes back only once its flag says its lists are stored.
        ASSERT_FALSE(graph.hidden_by_batch(r.id)) << r.id;
      }
      searches.fetch_add(1);
    }
  });
  std::thread first(linker), second(linker);
  first.join();
  second.join();
  searcher.join();
  graph.remove_batch_flags();
  graph.set_entry_point(shared.entry, shared.top_layer);
  EXPECT_GT(searches.load(), 0u);
  expect_sound(graph);
}

}  // namespace
}  // namespace vantrel::hnsw
