#include "hnsw/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <thread>

#include "graph_fixture.hpp"

namespace vantrel::hnsw {
namespace {

using namespace testing;
using Slots = std::vector<std::uint64_t>;
constexpr std::uint32_t kEmpty = storage::kEmptySlot;

Slots slots_of(const std::vector<SearchResult>& results) {
  Slots slots;
  for (const SearchResult& r : results) slots.push_back(r.id);
  return slots;
}

Slots layer_search(const HnswGraph& graph, float x, std::uint64_t entry, std::size_t ef, bool skip_deleted = false,
                   std::size_t layer = 0) {
  const float query[] = {x};
  auto found = search_layer(graph, query, entry, ef, layer, skip_deleted);
  EXPECT_TRUE(found.has_value()) << found.error().text();
  return found ? slots_of(*found) : Slots{};
}

class LayerSearch : public IndexFileTest {};

TEST_F(LayerSearch, ResultsAreOrderedByDistanceThenSlot) {
  // Slots 1 and 2 lie at the same distance from the query 0.
  HnswGraph graph = build_graph(path, {}, line({3, 1, -1, 2}, {{3, 2, 1}, {0}, {0}, {0}}));
  const float query[] = {0};
  auto found = search_layer(graph, query, 0, 10, 0, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(slots_of(*found), (Slots{1, 2, 3, 0}));
  EXPECT_EQ((*found)[0].distance, 1.0f);  // the square root of the ranked distance
  EXPECT_EQ((*found)[3].distance, 3.0f);
  // ef = 0 behaves as 1. Slot 1 is as near as 2 but comes after it in the
  // list: once 2 is kept, the equal distance is not admitted.
  EXPECT_EQ(layer_search(graph, 0, 0, 0), Slots{2});
}

TEST_F(LayerSearch, TheBoundIsStrict) {
  // Entry 1 and its neighbour 0 are equally far: with one result kept, the
  // neighbour is not admitted, although its packed word is smaller.
  HnswGraph tie = build_graph(path, {.entry = 1}, line({-1, 1}, {{1}, {0}}));
  EXPECT_EQ(layer_search(tie, 0, 1, 1), Slots{1});
}

TEST_F(LayerSearch, ACandidateAtTheBoundIsStillExpanded) {
  // With ef 1 the entry is both the only result and the bound; it is
  // expanded, and through it the search reaches the nearer slots.
  HnswGraph graph = build_graph(path, {}, line({5, 3, 1}, {{1}, {2}, {}}));
  EXPECT_EQ(layer_search(graph, 0, 0, 1), Slots{2});
}

TEST_F(LayerSearch, EmptyPlacesAndRepeatsAreIgnored) {
  HnswGraph graph = build_graph(path, {}, line({0, 1, 2}, {{kEmpty, 2, kEmpty, 2}, {}, {kEmpty, 1}}));
  const float query[] = {0};
  std::vector<SearchResult> out;
  SearchCounters counters;
  auto done = search_layer_into(graph, LayerQuery{.query = query, .entry = 0, .ef = 10}, Dispatch::for_graph(graph),
                                out, &counters);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(slots_of(out), (Slots{0, 1, 2}));
  EXPECT_EQ(counters.distances, 3u);
  // An entry without neighbours on the layer yields just itself.
  EXPECT_EQ(layer_search(graph, 0, 1, 10), Slots{1});
}

TEST_F(LayerSearch, DeletedSlotsAreExpandedButNotReturned) {
  HnswGraph graph = build_graph(path, {}, line({0, 1, 2}, {{1}, {2}, {}}));
  ASSERT_TRUE(*graph.mark_deleted(0));
  ASSERT_TRUE(*graph.mark_deleted(1));
  EXPECT_EQ(layer_search(graph, 0, 0, 10, true), Slots{2});
  EXPECT_EQ(layer_search(graph, 0, 0, 10, false), (Slots{0, 1, 2}));
  ASSERT_TRUE(*graph.mark_deleted(2));
  EXPECT_EQ(layer_search(graph, 0, 0, 10, true), Slots{});
}

TEST_F(LayerSearch, UnlinkedBatchNodesAreNeverTouched) {
  // 0 -> 1 -> 2, and 0 -> 3 -> 1: while slot 1 is hidden, 2 is out of reach.
  HnswGraph graph = build_graph(path, {}, line({0, 1, 2, 3}, {{1, 3}, {2}, {}, {1}}));
  graph.install_batch_flags(1, 2);
  graph.mark_linked(2);
  EXPECT_EQ(layer_search(graph, 0, 0, 10), (Slots{0, 3}));
  // Skipped, not marked: once linked, the same search reaches it.
  graph.mark_linked(1);
  EXPECT_EQ(layer_search(graph, 0, 0, 10), (Slots{0, 1, 2, 3}));
  graph.remove_batch_flags();
}

TEST_F(LayerSearch, UpperLayersUseTheirOwnLists) {
  std::vector<NodeSpec> nodes = line({0, 1, 2}, {{1}, {0}, {0}});
  nodes[0].lists.push_back({2});
  nodes[2].lists.push_back({0});
  HnswGraph graph = build_graph(path, {}, nodes);
  EXPECT_EQ(layer_search(graph, 0, 0, 10, false, 1), (Slots{0, 2}));
  EXPECT_EQ(layer_search(graph, 0, 0, 10, false, 0), (Slots{0, 1}));
}

TEST_F(LayerSearch, SlotsBeyondTheStorageFailTheSearch) {
  HnswGraph graph = build_graph(path, {}, line({0, 1}, {{1, 9}, {}}));
  // Only a slot inside the node count reaches the check.
  graph.set_node_count(10);
  const float query[] = {0};
  auto failed = search_layer(graph, query, 0, 10, 0, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Index out of bounds: 9 (count is 2)");
  auto bad_entry = search_layer(graph, query, 5, 10, 0, false);
  ASSERT_FALSE(bad_entry.has_value());
  EXPECT_EQ(bad_entry.error().text(), "Index out of bounds: 5 (count is 2)");
  // A slot at or beyond the node count is passed over.
  graph.set_node_count(2);
  EXPECT_EQ(layer_search(graph, 0, 0, 10), (Slots{0, 1}));
  graph.set_node_count(1);
  EXPECT_EQ(layer_search(graph, 0, 0, 10), Slots{0});
}

TEST_F(LayerSearch, FilteredFormHonoursPredicateAndBudget) {
  HnswGraph graph = build_graph(path, {}, line({0, 1, 2, 3}, {{1, 2, 3}, {}, {}, {}}));
  const float query[] = {0};
  auto odd = [](std::uint64_t slot) -> Result<bool> { return slot % 2 == 1; };
  auto found = search_layer(graph, query, 0, 10, false, FilterSpec{.predicate = odd, .budget = 3});
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(slots_of(**found), (Slots{1, 3}));
  // Budget 0: the first neighbour offer gives up.
  auto spent = search_layer(graph, query, 0, 10, false, FilterSpec{.predicate = odd, .budget = 2});
  ASSERT_TRUE(spent.has_value());
  EXPECT_FALSE(spent->has_value());
  // An entry without neighbours ends normally even with budget 0.
  auto alone = search_layer(graph, query, 3, 10, false, FilterSpec{.predicate = odd, .budget = 0});
  ASSERT_TRUE(alone.has_value());
  ASSERT_TRUE(alone->has_value());
  EXPECT_EQ(slots_of(**alone), Slots{3});
  // Without a predicate the budget is unlimited.
  auto open = search_layer(graph, query, 0, 10, false, FilterSpec{.predicate = std::nullopt, .budget = 0});
  ASSERT_TRUE(open.has_value() && open->has_value());
  EXPECT_EQ((*open)->size(), 4u);
  // A predicate error ends the search with it.
  auto broken = [](std::uint64_t slot) -> Result<bool> {
    if (slot == 2) return fail(ErrorKind::NotFound, "no id for slot 2");
    return true;
  };
  auto failed = search_layer(graph, query, 0, 10, false, FilterSpec{.predicate = broken});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no id for slot 2");
}

// A reader walks through the writer's published nodes but reports only its
// committed snapshot.
// A reader walks the graph its commit holds. The writer has published node 4
// and rewritten committed node 0's list to link it in place of 2 (saving the
// list to its undo file first, as every change of a committed list is); slots
// 2 and 3 are reached through 0's committed list, read from the undo file, and
// node 4 is neither walked nor returned. Without the saved copy (the undo file
// gone) the changed list is walked as it stands, its newer slot passed over.
TEST_F(LayerSearch, AReaderWalksTheListsOfItsCommit) {
  HnswGraph writer = build_graph(path, {}, line({0, 1, 2, 3}, {{1, 2}, {}, {3}, {}}));
  ASSERT_TRUE(writer.commit().has_value());
  ASSERT_TRUE(writer.storage().append(4, std::vector<float>{0.5f}).has_value());
  storage::testing::link(writer.storage(), 4, {2, 3});
  storage::testing::relink(writer.storage(), 0, {1, 4});
  writer.storage().working_header().slot_count = 5;
  storage::testing::stop_commit_after_lists(writer.storage());  // as a reader finds a commit under way
  writer.set_node_count(5);
  writer.storage().publish_slot_count(5);

  auto read_only = storage::Storage::open_read_only(path, 1);
  ASSERT_TRUE(read_only.has_value());
  auto reader = HnswGraph::reader(std::move(*read_only), options_for(4));
  ASSERT_TRUE(reader.has_value());
  ASSERT_EQ(reader->node_count(), 4u);
  EXPECT_EQ(layer_search(*reader, 0, 0, 10, true), (Slots{0, 1, 2, 3}));
  auto kept_out = [](std::uint64_t) -> Result<bool> { return true; };
  const float query[] = {0.5f};
  auto filtered = search_filtered(*reader, query, 5, 10, kept_out);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->size(), 4u);
  for (const SearchResult& r : *filtered) EXPECT_LT(r.id, 4u);

  ASSERT_TRUE(std::filesystem::remove(storage::Storage::sibling(path, "undo")));
  auto again = storage::Storage::open_read_only(path, 1);
  ASSERT_TRUE(again.has_value());
  auto unsaved = HnswGraph::reader(std::move(*again), options_for(4));
  ASSERT_TRUE(unsaved.has_value());
  EXPECT_EQ(layer_search(*unsaved, 0, 0, 10, true), (Slots{0, 1}));
}

class GreedyDescent : public IndexFileTest {
 protected:
  std::uint64_t descend(const HnswGraph& graph, float x, std::uint64_t entry) {
    const float query[] = {x};
    auto found = search_layer_greedy(graph, query, entry, 0);
    EXPECT_TRUE(found.has_value()) << found.error().text();
    return found ? *found : ~std::uint64_t{0};
  }
};

TEST_F(GreedyDescent, MovesOnlyToStrictlyCloserSlots) {
  // From 0 (at 4): 1 and 2 are both at distance 1 from the query 0; the
  // first in the list wins. 3 is as far as the entry: no move.
  HnswGraph graph = build_graph(path, {}, line({4, -1, 1, 4, 2}, {{4, 3}, {}, {}, {}, {2, 1}}));
  EXPECT_EQ(descend(graph, 0, 0), 2u);
  EXPECT_EQ(descend(graph, 0, 3), 3u);  // no neighbours: the entry itself
  // Deletion plays no part.
  ASSERT_TRUE(*graph.mark_deleted(2));
  EXPECT_EQ(descend(graph, 0, 0), 2u);
}

TEST_F(GreedyDescent, BadSlotsFailInTheEvaluationPass) {
  HnswGraph graph = build_graph(path, {}, line({4, 1}, {{1, 7}, {}}));
  graph.set_node_count(8);
  const float query[] = {0};
  auto failed = search_layer_greedy(graph, query, 0, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Index out of bounds: 7 (count is 2)");
  graph.set_node_count(2);
  EXPECT_EQ(descend(graph, 0, 0), 1u);
  // An unlinked batch node is not a step.
  graph.install_batch_flags(1, 1);
  EXPECT_EQ(descend(graph, 0, 0), 0u);
}

class FilteredSearch : public IndexFileTest {};

// Points 0 .. n-1 on a line, each linked to the one before and after it.
std::vector<NodeSpec> chain(std::size_t n) {
  std::vector<NodeSpec> nodes;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> list;
    if (i > 0) list.push_back(i - 1);
    if (i + 1 < n) list.push_back(i + 1);
    nodes.push_back({.vector = {float(i)}, .lists = {list}});
  }
  return nodes;
}

// Slots 0 .. n-1 in order: what the sampling asks below 1024 nodes, and
// what the exact scan asks.
Slots every_slot(std::size_t n) {
  Slots slots(n);
  std::iota(slots.begin(), slots.end(), 0);
  return slots;
}

Slots joined(std::initializer_list<Slots> parts) {
  Slots all;
  for (const Slots& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The slots the predicate is asked about tell which path answered: the
// sampling asks every slot of a small graph once, the graph walk asks the
// slots it admits, and the exact scan asks every slot again, in order.
TEST_F(FilteredSearch, GraphPathExactScanAndErrors) {
  HnswGraph graph = build_graph(path, {}, chain(12));
  const float query[] = {0};
  Slots asked;
  auto recorded = [&](auto passes) {
    return [&asked, passes](std::uint64_t slot) -> Result<bool> {
      asked.push_back(slot);
      return passes(slot);
    };
  };
  auto all = recorded([](std::uint64_t) { return true; });
  auto nearest = search_filtered(graph, query, 3, 3, all);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(slots_of(*nearest), (Slots{0, 1, 2}));
  // Budget min(32 * 3 * 12 / 12, 12 / 2) = 6: enough for the walk, which
  // admits 0, 1 and 2 and stops at 3, as far as the farthest result.
  EXPECT_EQ(asked, joined({every_slot(12), {0, 1, 2}}));

  // One passing slot far down the chain: matches = 1, budget 0; the walk
  // gives up at its first offer (the entry's answer was asked already) and
  // the exact scan finds it. Without the budget the walk would go down the
  // whole chain.
  asked.clear();
  auto only_nine = recorded([](std::uint64_t slot) { return slot == 9; });
  auto one = search_filtered(graph, query, 1, 3, only_nine);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(slots_of(*one), Slots{9});
  EXPECT_EQ((*one)[0].distance, 9.0f);
  EXPECT_EQ(asked, joined({every_slot(12), {0}, every_slot(12)}));

  // Slots 8 and 9 pass, equally far from 8.5: the scan keeps the first, as a
  // slot no nearer than the farthest kept displaces nothing. (Budget 1: the
  // walk's second offer ends it.)
  asked.clear();
  const float between[] = {8.5f};
  auto eight_or_nine = recorded([](std::uint64_t slot) { return slot == 8 || slot == 9; });
  auto tie = search_filtered(graph, between, 1, 3, eight_or_nine);
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(slots_of(*tie), Slots{8});
  EXPECT_EQ((*tie)[0].distance, 0.5f);
  EXPECT_EQ(asked, joined({every_slot(12), {0, 1}, every_slot(12)}));

  // Fewer than k pass: all of them, nearest first.
  auto evens_above_6 = [](std::uint64_t slot) -> Result<bool> { return slot > 6 && slot % 2 == 0; };
  auto few = search_filtered(graph, query, 5, 5, evens_above_6);
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(slots_of(*few), (Slots{8, 10}));

  auto none = [](std::uint64_t) -> Result<bool> { return false; };
  auto empty = search_filtered(graph, query, 3, 3, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Deleted slots are neither sampled nor scanned.
  ASSERT_TRUE(*graph.mark_deleted(9));
  auto gone = search_filtered(graph, query, 3, 3, only_nine);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());

  auto broken = [](std::uint64_t) -> Result<bool> { return fail(ErrorKind::Other, "filter failed"); };
  auto failed = search_filtered(graph, query, 3, 3, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "filter failed");
}

// From 2048 nodes on, a sample stands for a run of slots and is taken at a
// scattered place within it. A filter that passes every odd slot is then
// estimated at about half the graph, and the walk answers; samples taken at
// the start of each run would see no odd slot, estimate none, and send every
// query to the exact scan.
TEST_F(FilteredSearch, SamplesAreScatteredWithinTheirRuns) {
  constexpr std::size_t kNodes = 2048;  // runs of 2 slots, 1024 samples
  HnswGraph graph = build_graph(path, {}, chain(kNodes));
  Slots asked;
  auto odd = [&](std::uint64_t slot) -> Result<bool> {
    asked.push_back(slot);
    return slot % 2 == 1;
  };
  const float query[] = {0};
  auto found = search_filtered(graph, query, 3, 3, odd);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(slots_of(*found), (Slots{1, 3, 5}));
  ASSERT_GE(asked.size(), 1024u);
  std::size_t odd_samples = 0;
  for (std::size_t i = 0; i < 1024; ++i) {
    EXPECT_EQ(asked[i] / 2, i);  // one sample from each run, in order
    odd_samples += asked[i] % 2;
  }
  EXPECT_GT(odd_samples, 1024u / 4);
  EXPECT_LT(odd_samples, 1024u * 3 / 4);
  EXPECT_LT(asked.size(), 1024u + kNodes) << "the exact scan ran";
}

TEST_F(FilteredSearch, EmptyIndexAsksNothing) {
  HnswGraph graph = build_graph(path, {}, {});
  bool asked = false;
  auto any = [&](std::uint64_t) -> Result<bool> {
    asked = true;
    return true;
  };
  const float query[] = {0};
  auto found = search_filtered(graph, query, 3, 3, any);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  EXPECT_FALSE(asked);
}

TEST(FilterBudget, FollowsTheSelectivity) {
  EXPECT_EQ(filter_budget(10, 100000, 100000), 320u);  // permissive: about 32 ef'
  EXPECT_EQ(filter_budget(10, 100000, 1000), 500u);    // restrictive: half the passing slots
  EXPECT_EQ(filter_budget(10, 100000, 1), 0u);
  EXPECT_EQ(filter_budget(10, 100000, 0), 0u);
  EXPECT_EQ(filter_budget(~std::uint64_t{0}, 4, 100), 50u);  // saturates instead of wrapping
}

// --- Exact search over exact k-nearest lists ---

// A deterministic point cloud: three hidden coordinates in [-1, 1) spread
// over `dims` components, plus a little noise. Its low intrinsic dimension
// keeps the k-nearest graph connected.
std::vector<std::vector<float>> cloud(std::size_t count, std::size_t dims, std::uint64_t seed) {
  std::uint64_t state = seed;
  auto uniform = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state >> 40) / float(1 << 23) - 1.0f;
  };
  std::vector<std::array<float, 3>> mixing(dims);
  for (auto& row : mixing) row = {uniform(), uniform(), uniform()};
  std::vector<std::vector<float>> points(count, std::vector<float>(dims));
  for (auto& point : points) {
    const float a = uniform(), b = uniform(), c = uniform();
    for (std::size_t i = 0; i < dims; ++i) {
      point[i] = a * mixing[i][0] + b * mixing[i][1] + c * mixing[i][2] + 0.01f * uniform();
    }
  }
  return points;
}

struct ExactCase {
  std::uint32_t dimensions;
  std::uint8_t precision;
};

class ExactSearch : public IndexFileTest, public ::testing::WithParamInterface<ExactCase> {};

// Each node lists its M0 nearest neighbours (exactly), so with ef at least
// the node count the layer search must find the brute-force nearest, in every
// kernel form this processor runs and every group width.
TEST_P(ExactSearch, MatchesBruteForceInEveryFormAndGroupWidth) {
  const auto [dims, precision] = GetParam();
  constexpr std::size_t kNodes = 150;
  constexpr std::uint16_t kM = 6;
  const auto points = cloud(kNodes, dims, 0x9E3779B97F4A7C15ull + dims);
  const auto queries = cloud(8, dims, 12345 + dims);

  // Distances between stored points for the lists use the widened stored form.
  std::vector<NodeSpec> nodes(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) nodes[i].vector = points[i];
  HnswGraph graph = build_graph(path, {.dimensions = dims, .max_connections = kM, .precision = precision}, nodes);
  std::vector<std::vector<float>> stored(kNodes);
  std::vector<float> scratch;
  for (std::size_t i = 0; i < kNodes; ++i) {
    auto v = graph.storage().vector(i, scratch);
    stored[i].assign(v->begin(), v->end());
  }
  auto squared = [](const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t c = 0; c < a.size(); ++c) s += (double(a[c]) - b[c]) * (double(a[c]) - b[c]);
    return s;
  };
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    std::vector<std::uint32_t> order(kNodes);
    std::iota(order.begin(), order.end(), 0);
    std::erase(order, i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return squared(stored[i], stored[a]) < squared(stored[i], stored[b]);
    });
    order.resize(2 * kM);
    auto list = graph.storage().neighbors(i, 0);
    storage::store_list(*list, order);
  }
  // The lists reach every node from the entry (else the check below would be vacuous).
  {
    std::vector<bool> seen(kNodes, false);
    std::vector<std::uint32_t> stack = {0};
    seen[0] = true;
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      auto list = graph.storage().neighbors(at, 0);
      for (std::size_t j = 0; j < list->capacity(); ++j) {
        if ((*list)[j] != kEmpty && !seen[(*list)[j]]) {
          seen[(*list)[j]] = true;
          stack.push_back((*list)[j]);
        }
      }
    }
    ASSERT_EQ(std::count(seen.begin(), seen.end(), true), std::ptrdiff_t(kNodes));
  }

  const bool half = precision == 1;
  std::vector<distance::Form> forms = {distance::Form::Portable};
  const distance::Form native = half ? distance::chosen_form<half::Half>() : distance::chosen_form<float>();
  if (native != distance::Form::Portable) forms.push_back(native);

  for (distance::Form form : forms) {
    for (std::size_t group : {1, 4, 8}) {
      for (const auto& query : queries) {
        // Brute force with the same form's squared distance, ordered by (distance, slot).
        std::vector<std::uint64_t> words;
        for (std::uint64_t s = 0; s < kNodes; ++s) {
          const std::byte* v = graph.storage().vector_bytes(s);
          float d = 0;
          if (half) {
            const auto* h = reinterpret_cast<const half::Half*>(v);
            d = form == distance::Form::Portable ? distance::Portable::squared(query.data(), h, dims)
                                                 : distance::F16c::squared(query.data(), h, dims);
          } else {
            const auto* f = reinterpret_cast<const float*>(v);
            d = form == distance::Form::Portable ? distance::Portable::squared(query.data(), f, dims)
                                                 : distance::Avx2::squared(query.data(), f, dims);
          }
          words.push_back(pack(d, s));
        }
        std::sort(words.begin(), words.end());

        std::vector<SearchResult> out;
        auto done = search_layer_into(graph, LayerQuery{.query = query, .entry = 0, .ef = kNodes},
                                      Dispatch{.form = form, .group_width = group}, out);
        ASSERT_TRUE(done.has_value() && *done);
        ASSERT_EQ(out.size(), kNodes);
        for (std::size_t r = 0; r < 10; ++r) {
          ASSERT_EQ(out[r], unpack(words[r])) << "form " << int(form) << " group " << group << " rank " << r;
        }

        // The greedy descent takes the same steps whatever the group width.
        const Dispatch grouped{.form = form, .group_width = group};
        const Dispatch single{.form = form, .group_width = 1};
        EXPECT_EQ(*search_layer_greedy(graph, query, 0, 0, grouped), *search_layer_greedy(graph, query, 0, 0, single))
            << "form " << int(form) << " group " << group;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ExactSearch,
                         ::testing::Values(ExactCase{37, 0}, ExactCase{300, 0}, ExactCase{37, 1}, ExactCase{600, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.dimensions) + (info.param.precision ? "Half" : "Full");
                         });

// Many threads searching one graph at once get what one thread gets.
TEST_F(LayerSearch, ConcurrentSearchesAgreeWithASingleThread) {
  HnswGraph graph = build_graph(path, {}, chain(64));
  std::vector<Slots> expected;
  for (int q = 0; q < 16; ++q) expected.push_back(layer_search(graph, float(q * 4), 0, 5));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (int q = 0; q < 16; ++q) {
          const float query[] = {float(q * 4)};
          auto found = search_layer(graph, query, 0, 5, 0, false);
          if (!found || slots_of(*found) != expected[q]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantrel::hnsw
