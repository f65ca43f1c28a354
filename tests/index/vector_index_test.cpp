// VectorIndex through its operations: ids given and chosen, the custom-ids
// flag across flush and reopen, the argument checks and their messages, and
// batches that fail part way leaving nothing behind.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "../hnsw/graph_fixture.hpp"
#include "hnsw/graph_check.hpp"
#include "index/index_reader.hpp"
#include "index_fixture.hpp"
#include "../support/writer_lock.hpp"
#include "os/fault_seam.hpp"

namespace vantrel::testing {
namespace {

using Ids = std::vector<std::uint64_t>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> vec(float a, float b = 0, float c = 0, float d = 0) { return {a, b, c, d}; }

void expect_error(const Error& error, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(error.kind(), kind) << error.text();
  EXPECT_EQ(error.text(), text);
}

using VectorIndexIds = IndexTest;

TEST_F(VectorIndexIds, AddGivesTheNodeCountAndNeverReusesADeletedId) {
  VectorIndex index = open_index();
  for (std::uint64_t expected = 0; expected < 3; ++expected) EXPECT_EQ(*index.add(vec(float(expected))), expected);
  EXPECT_EQ(*index.delete_id(1), true);
  EXPECT_EQ(*index.delete_id(1), false);
  EXPECT_EQ(*index.add(vec(9)), 3u);
  EXPECT_EQ(*index.ids(), (Ids{0, 2, 3}));
  EXPECT_FALSE(*index.contains(1));
  EXPECT_FALSE(*index.contains(4));
  EXPECT_FALSE(*index.contains(kReservedId));
  EXPECT_EQ(index.len(), 3u);
  // Filled by add alone: ids are slots and no table was ever built.
  EXPECT_EQ(index.built_id_table(), nullptr);
  EXPECT_FALSE(index.graph().custom_ids());
}

TEST_F(VectorIndexIds, CustomIdsFlagIsSetOnlyWhenAnIdDiffersFromItsSlotAndSurvivesReopen) {
  {
    VectorIndex index = open_index();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(index.add(vec(float(i))).has_value());
    ASSERT_TRUE(index.add_with_id(5, vec(5)).has_value());
    EXPECT_FALSE(index.graph().custom_ids());
    ASSERT_TRUE(index.add_with_id(7, vec(7)).has_value());
    EXPECT_TRUE(index.graph().custom_ids());
    ASSERT_TRUE(index.flush().has_value());
  }
  VectorIndex index = open_index();
  EXPECT_TRUE(index.graph().custom_ids());
  EXPECT_TRUE(*index.contains(7));
  EXPECT_TRUE(*index.contains(5));
  EXPECT_FALSE(*index.contains(6));
  EXPECT_EQ(*index.add(vec(8)), 8u);
  EXPECT_EQ(*index.ids(), (Ids{0, 1, 2, 3, 4, 5, 7, 8}));
  EXPECT_EQ((**index.get(7))[0], 7.0f);
}

TEST_F(VectorIndexIds, TheNextIdCountsDeletedIdsAndADeletedIdCanBeGivenAgain) {
  VectorIndex index = open_index();
  ASSERT_TRUE(index.add_batch_with_ids(Ids{10, 3, 40}, random_vectors(3, 4, 1)).has_value());
  ASSERT_TRUE(*index.delete_id(40));
  EXPECT_EQ(*index.add(vec(1)), 41u);
  ASSERT_TRUE(*index.delete_id(3));
  ASSERT_TRUE(index.add_with_id(3, vec(33)).has_value());
  EXPECT_EQ(**index.slot_of(3), 4u);
  EXPECT_EQ((**index.get(3))[0], 33.0f);
  ASSERT_TRUE(index.flush().has_value());

  {
    // Moving hands the open file over: the index moved into drops its own
    // file, and the file lock goes with the last owner.
    auto other = VectorIndex::open(dir.file("other.vantrel"), 4, small_options());
    ASSERT_TRUE(other.has_value());
    *other = std::move(index);
    EXPECT_EQ(other->path(), path);
    EXPECT_TRUE(*other->contains(41));
    other->release();
  }
  // A table built from the file holds exactly the live ids; ids() lists them in slot order.
  VectorIndex again = open_index();
  auto table = again.id_table();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ((*table)->size(), 3u);
  EXPECT_EQ((*table)->next_id(), 42u);
  EXPECT_EQ((*table)->slot_of(3), 4u);
  EXPECT_EQ((*table)->slot_of(40), std::nullopt);
  EXPECT_EQ(*again.ids(), (Ids{10, 41, 3}));
  EXPECT_EQ(*again.add(vec(2)), 42u);
}

// Id 3 deleted and given again, below the node count, as the last vector
// added (nothing after it marks the ids as custom): from then on id 3 is not
// slot 3, for the writer, for a reader and after a reopen. Given alone and
// in a batch.
TEST_F(VectorIndexIds, ADeletedIdGivenAgainLastIsFoundInItsNewSlot) {
  const std::vector<float> again = vec(7, 7, 7, 7);
  auto expect_found = [&](auto& index) {
    EXPECT_TRUE(*index.contains(3));
    auto got = index.get(3);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, again);
    auto found = index.search(again, 1);
    ASSERT_TRUE(found.has_value() && !found->empty());
    EXPECT_EQ(found->front().id, 3u);
    EXPECT_EQ(*index.ids(), (Ids{0, 1, 2, 4, 3}));
  };
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    path = dir.file(batch ? "batch.vantrel" : "single.vantrel");
    {
      VectorIndex index = open_index();
      ASSERT_TRUE(index.add_batch(random_vectors(5, 4, 51)).has_value());
      ASSERT_TRUE(index.flush().has_value());
      ASSERT_TRUE(*index.delete_id(3));
      if (batch) {
        ASSERT_TRUE(index.add_batch_with_ids(Ids{3}, again).has_value());
      } else {
        ASSERT_TRUE(index.add_with_id(3, again).has_value());
      }
      expect_found(index);
      ASSERT_TRUE(index.flush().has_value());
      auto reader = IndexReader::open(path, 4, small_options());
      ASSERT_TRUE(reader.has_value()) << reader.error().text();
      expect_found(*reader);
    }
    VectorIndex reopened = open_index();
    expect_found(reopened);
  }
}

TEST_F(VectorIndexIds, TheLargestIdLeavesAddNothingToGive) {
  VectorIndex index = open_index();
  expect_error(index.add_with_id(kReservedId, vec(1)).error(), ErrorKind::InvalidArgument,
               "Id 18446744073709551615 is reserved\nhelp: ids go from 0 to 18446744073709551614");
  ASSERT_TRUE(index.add_with_id(kLargestId, vec(1)).has_value());
  const std::string no_ids =
      "No ids are left for add to give: the largest in use is 18446744073709551614\nhelp: choose free ids yourself "
      "with add_with_id";
  expect_error(index.add(vec(2)).error(), ErrorKind::Full, no_ids);
  expect_error(index.add_batch(random_vectors(2, 4, 2)).error(), ErrorKind::Full, no_ids);
  expect_error(index.add_with_id(kLargestId, vec(3)).error(), ErrorKind::IdInUse,
               "Id 18446744073709551614 is already in use\nhelp: delete it first to replace its vector, or use "
               "another id");
  EXPECT_EQ(index.len(), 1u);
  EXPECT_TRUE(index.add_batch({}).has_value());
}

TEST_F(VectorIndexIds, AddBatchNearTheTopOfTheIdSpace) {
  VectorIndex index = open_index();
  ASSERT_TRUE(index.add_with_id(kLargestId - 3, vec(1)).has_value());
  // Ids largest - 2 .. largest fit exactly; one more would be the reserved id.
  expect_error(index.add_batch(random_vectors(4, 4, 3)).error(), ErrorKind::Full,
               "No ids are left for add to give: the largest in use is 18446744073709551614\nhelp: choose free ids "
               "yourself with add_with_id");
  EXPECT_EQ(*index.add_batch(random_vectors(3, 4, 3)), (Ids{kLargestId - 2, kLargestId - 1, kLargestId}));
}

// --- Checks of single vectors and batches ---

struct BadBatch {
  const char* name;
  Ids ids;  // empty: add_batch
  std::vector<float> floats;
  ErrorKind kind;
  std::string message;
};

class VectorIndexBadInput : public IndexTest {};

TEST_F(VectorIndexBadInput, ABatchWithOneBadPartInsertsNothing) {
  std::vector<float> three = random_vectors(3, 4, 5);
  std::vector<float> nan_third = three;
  nan_third[8] = kNaN;
  std::vector<float> inf_second = three;
  inf_second[7] = -kInf;
  const std::vector<BadBatch> cases = {
      {"ragged",
       {},
       std::vector<float>(10, 1.0f),
       ErrorKind::DimensionMismatch,
       "A batch of 10 floats is not a whole number of vectors of 4\nhelp: pass the vectors back to back, 4 floats "
       "each"},
      {"nan",
       {},
       nan_third,
       ErrorKind::InvalidArgument,
       "Vector 2 of the batch has NaN at component 0, but every component has to be a finite number\nhelp: check "
       "how it was made; a division by zero, as in normalizing a zero vector, gives NaN"},
      {"minus infinity",
       {20, 21, 22},
       inf_second,
       ErrorKind::InvalidArgument,
       "Vector 1 of the batch has -inf at component 3, but every component has to be a finite number\nhelp: check "
       "how it was made; a division by zero, as in normalizing a zero vector, gives NaN"},
      {"id count",
       {20, 21},
       three,
       ErrorKind::InvalidArgument,
       "2 ids were given for 3 vectors\nhelp: give one id per vector, in the same order"},
      {"twice",
       {20, 21, 20},
       three,
       ErrorKind::InvalidArgument,
       "Id 20 is given twice in the batch\nhelp: give each vector its own id"},
      {"reserved",
       {20, kReservedId, 20},
       three,
       ErrorKind::InvalidArgument,
       "Id 18446744073709551615 is reserved\nhelp: ids go from 0 to 18446744073709551614"},
      {"in use",
       {20, 1, 21},
       three,
       ErrorKind::IdInUse,
       "Id 1 is already in use\nhelp: delete it first to replace its vector, or use another id"},
  };
  VectorIndex index = open_index();
  ASSERT_TRUE(index.add_batch(random_vectors(2, 4, 6)).has_value());
  for (const BadBatch& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempt = [&]() -> Status {
      if (!c.ids.empty()) return index.add_batch_with_ids(c.ids, c.floats);
      auto added = index.add_batch(c.floats);
      if (!added) return fail(std::move(added.error()));
      return {};
    };
    const Status result = attempt();
    ASSERT_FALSE(result.has_value());
    expect_error(result.error(), c.kind, c.message);
    EXPECT_EQ(index.graph().node_count(), 2u);
    EXPECT_EQ(index.graph().storage().slot_count(), 2u);
    EXPECT_FALSE(index.graph().custom_ids());
    EXPECT_FALSE(*index.contains(20));
  }
}

TEST_F(VectorIndexBadInput, SingleVectorsAndQueriesNameWhatIsWrong) {
  VectorIndex index = open_index();
  expect_error(index.add(std::vector<float>{1, 2, 3}).error(), ErrorKind::DimensionMismatch,
               "The vector has 3 components, but this index holds vectors of 4\nhelp: make the vector with the same "
               "model as the index's vectors");
  expect_error(index.add_with_id(9, vec(1, kInf)).error(), ErrorKind::InvalidArgument,
               "The vector has inf at component 1, but every component has to be a finite number\nhelp: check how it "
               "was made; a division by zero, as in normalizing a zero vector, gives NaN");
  // k is checked first, even on an empty index with a query of the wrong length.
  expect_error(index.search(std::vector<float>{1}, 0).error(), ErrorKind::InvalidArgument,
               "k is 0, but has to be at least 1\nhelp: pass how many results to return, such as 10");
  expect_error(index.search(std::vector<float>{1, 2}, 3).error(), ErrorKind::DimensionMismatch,
               "The query has 2 components, but this index holds vectors of 4\nhelp: make the query with the same "
               "model as the index's vectors");
  expect_error(index.search(vec(0, 0, kInf), 3).error(), ErrorKind::InvalidArgument,
               "The query has inf at component 2, but every component has to be a finite number\nhelp: check how it "
               "was made; a division by zero, as in normalizing a zero vector, gives NaN");
  // A query that passes its checks finds nothing in an index that never held a vector.
  EXPECT_TRUE(index.search(vec(1), 3)->empty());
  EXPECT_EQ(index.graph().storage().slot_count(), 0u);
}

TEST_F(VectorIndexBadInput, HalfPrecisionRefusesAWholeBatchWithOneValueBeyondItsRange) {
  VectorIndex index = open_index(small_options(kMetricEuclidean, kPrecisionHalf));
  std::vector<float> floats = random_vectors(3, 4, 7);
  floats[9] = 70000.0f;
  EXPECT_FALSE(index.add_batch(floats).has_value());
  EXPECT_EQ(index.graph().storage().slot_count(), 0u);
  EXPECT_FALSE(index.add(vec(1, 70000.0f)).has_value());
  EXPECT_EQ(index.graph().node_count(), 0u);
  // Stored values are the halves nearest to those given.
  ASSERT_EQ(*index.add(vec(0.1f, 1.0f, 65504.0f, -2.5f)), 0u);
  EXPECT_EQ(**index.get(0), (std::vector<float>{0.0999755859375f, 1.0f, 65504.0f, -2.5f}));
}

// --- Opening ---

using VectorIndexOpen = IndexTest;

TEST_F(VectorIndexOpen, RefusesAnotherMetricPrecisionOrMaxConnections) {
  open_index();
  auto cosine = VectorIndex::open(path, 4, small_options(kMetricCosine));
  expect_error(cosine.error(), ErrorKind::OptionsMismatch,
               "The index at " + path +
                   " was created with euclidean distance, so it has to be opened with euclidean distance too, not "
                   "cosine\nhelp: open it with the euclidean metric, or create a new index at another path for cosine "
                   "distance");
  auto half = VectorIndex::open(path, 4, small_options(kMetricEuclidean, kPrecisionHalf));
  expect_error(half.error(), ErrorKind::OptionsMismatch,
               "The index at " + path +
                   " keeps its vectors in full precision, so it has to be opened with full precision too, not "
                   "half\nhelp: open it with full precision, or create a new index at another path for half precision");
  IndexOptions other = small_options();
  other.max_connections = 12;
  EXPECT_EQ(VectorIndex::open(path, 4, other).error().kind(), ErrorKind::OptionsMismatch);
  // A refused open leaves the file to the next writer.
  EXPECT_TRUE(VectorIndex::open(path, 4, small_options()).has_value());
}

TEST_F(VectorIndexOpen, ResolvesASymbolicLinkAndRemovesAStaleCompactionFile) {
  const std::string real = dir.file("real.vantrel");
  ASSERT_TRUE(VectorIndex::open(real, 4, small_options()).has_value());
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  std::ofstream(real + ".compacting") << "left by a crash";
  {
    VectorIndex index = open_index();
    EXPECT_EQ(index.path(), std::filesystem::canonical(real).string());
    EXPECT_FALSE(std::filesystem::exists(real + ".compacting"));
    ASSERT_TRUE(index.add(vec(1)).has_value());
    ASSERT_TRUE(index.flush().has_value());
  }
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  auto index = VectorIndex::open(real, 4, small_options());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ(index->len(), 1u);
}

TEST_F(VectorIndexOpen, HugePagesAndWarmingAreRememberedForALaterReopen) {
  IndexOptions options = small_options();
  options.warm = true;
  VectorIndex index = open_index(options);
  EXPECT_TRUE(index.options().warm);
  EXPECT_FALSE(index.options().use_huge_pages);
  index.use_huge_pages();
  EXPECT_TRUE(index.options().use_huge_pages);
  ASSERT_TRUE(index.add_batch(random_vectors(50, 4, 8)).has_value());
  index.release();
}

// --- Values, searches and the first batch ---

using VectorIndexSearch = IndexTest;

TEST_F(VectorIndexSearch, CosineStoresUnitVectorsAndReportsOneMinusTheSimilarity) {
  VectorIndex index = open_index(small_options(kMetricCosine));
  ASSERT_EQ(*index.add(vec(3, 4)), 0u);
  ASSERT_EQ(*index.add(vec(0, 0, 2)), 1u);
  ASSERT_EQ(*index.add(vec(-6, -8)), 2u);
  EXPECT_EQ(**index.get(0), vec(0.6f, 0.8f));
  EXPECT_EQ(index.add(vec(0)).error().kind(), ErrorKind::InvalidArgument);
  auto found = index.search(vec(30, 40), 3);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].id, 0u);
  EXPECT_NEAR((*found)[0].distance, 0.0f, 1e-6);
  EXPECT_EQ((*found)[1].id, 1u);
  EXPECT_NEAR((*found)[1].distance, 1.0f, 1e-6);
  EXPECT_EQ((*found)[2].id, 2u);
  EXPECT_NEAR((*found)[2].distance, 2.0f, 1e-6);
}

TEST_F(VectorIndexSearch, KBeyondTheLiveCountGivesEveryLiveVectorInOrder) {
  VectorIndex index = open_index();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(index.add(vec(float(i))).has_value());
  ASSERT_TRUE(*index.delete_id(2));
  ASSERT_TRUE(*index.delete_id(5));
  auto found = index.search(vec(0.9f), 10);
  ASSERT_TRUE(found.has_value());
  std::vector<std::uint64_t> ids;
  for (const SearchResult& r : *found) ids.push_back(r.id);
  EXPECT_EQ(ids, (Ids{1, 0, 3, 4}));
  EXPECT_NEAR((*found)[0].distance, 0.1f, 1e-6);
  EXPECT_NEAR((*found)[3].distance, 3.1f, 1e-6);
  // A k far beyond any index asks for everything, plainly or filtered.
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(index.search(vec(0.9f), kHuge)->size(), 4u);
  auto everything = [](std::uint64_t) { return true; };
  auto filtered = index.search(vec(0.9f), kHuge, IdFilter(everything));
  ASSERT_TRUE(filtered.has_value()) << filtered.error().text();
  EXPECT_EQ(filtered->size(), 4u);
}

TEST_F(VectorIndexSearch, CustomIdsComeBackAsIdsAndFiltersSeeIds) {
  VectorIndex index = open_index();
  ASSERT_TRUE(index
                  .add_batch_with_ids(Ids{100, 200, 300, 400},
                                      std::vector<float>{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})
                  .has_value());
  auto plain = index.search(vec(0.1f), 2);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0].id, 100u);
  EXPECT_EQ((*plain)[1].id, 200u);
  auto odd_hundreds = [](std::uint64_t id) { return (id / 100) % 2 == 1; };
  auto filtered = index.search(vec(0.1f), 2, IdFilter(odd_hundreds));
  ASSERT_TRUE(filtered.has_value()) << filtered.error().text();
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ((*filtered)[0].id, 100u);
  EXPECT_EQ((*filtered)[1].id, 300u);
  EXPECT_NEAR((*filtered)[1].distance, 1.9f, 1e-6);
}

// Linking a batch needs an entry point: the first vector of a batch into an
// empty index becomes it, and later nodes of the batch may rise above it.
TEST_F(VectorIndexSearch, TheFirstBatchIntoAnEmptyIndexProvidesItsEntryPoint) {
  VectorIndex single = open_index();
  ASSERT_TRUE(single.add_batch(vec(1, 2, 3, 4)).has_value());
  EXPECT_EQ(single.graph().entry_point(), 0u);
  EXPECT_EQ(single.search(vec(0), 1)->at(0).id, 0u);
  for (int round = 0; round < 5; ++round) {
    TempDir fresh;
    auto index = VectorIndex::open(fresh.file("i"), 4, small_options());
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(index->add_batch(random_vectors(40, 4, 100 + round)).has_value());
    // The entry point is on the highest layer any node reaches, and every node is reachable.
    const hnsw::GraphCheck check = hnsw::check_graph(index->graph());
    EXPECT_TRUE(check.sound()) << (check.problems.empty() ? "unreachable nodes" : check.problems[0]);
  }
}

// Nodes linked at the same time cannot see each other. In a small graph that
// leaves lasting gaps (now and then a node no search reaches), so the first
// nodes of a graph are linked one after another: on a line, each of them
// links to the node just before it.
TEST_F(VectorIndexSearch, TheFirstNodesOfABatchSeeTheNodesBeforeThem) {
  std::vector<float> line;
  for (int i = 0; i < 60; ++i) line.insert(line.end(), {float(i), 0, 0, 0});
  for (int round = 0; round < 5; ++round) {
    TempDir fresh;
    auto index = VectorIndex::open(fresh.file("i"), 4, small_options());
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(index->add_batch(line).has_value());
    for (std::uint64_t node = 1; node < 60; ++node) {
      auto list = index->graph().neighbors_iter_from_mmap(node, 0);
      ASSERT_TRUE(list.has_value());
      bool links_back = false;
      for (std::size_t i = 0; i < list->capacity(); ++i) links_back |= (*list)[i] == node - 1;
      EXPECT_TRUE(links_back) << "round " << round << ": node " << node << " does not link to node " << node - 1;
    }
  }
}

TEST_F(VectorIndexSearch, LevelsNeverPassTheLayerLimit) {
  const float multiplier = level_multiplier_for(16);
  EXPECT_FLOAT_EQ(multiplier, 1.0f / std::log(16.0f));
  EXPECT_EQ(level_for_draw(0, multiplier, 16), 15u);  // u = 0
  EXPECT_EQ(level_for_draw(255, multiplier, 16), 15u);
  EXPECT_EQ(level_for_draw(0xFFFFFFFFu, multiplier, 16), 0u);
  EXPECT_EQ(level_for_draw(0x100u, level_multiplier_for(32), 16), 4u);  // u = 2^-24: floor(24 ln 2 / 5 ln 2)
  EXPECT_EQ(level_for_draw(0x100u, level_multiplier_for(2), 16), 15u);
  VectorIndex index = open_index();
  std::uint64_t highest = 0;
  for (int i = 0; i < 100000; ++i) highest = std::max(highest, index.select_layer());
  EXPECT_LE(highest, 15u);
  EXPECT_GE(highest, 3u);
}

// A seeded stand-in for real data: points around 30 centres in 24 dimensions,
// added in batches; recall@10 against brute force.
TEST_F(VectorIndexSearch, RecallOfBatchesAgainstBruteForce) {
  constexpr std::uint32_t kDim = 24;
  constexpr std::size_t kCount = 3000, kQueries = 200, kK = 10;
  std::mt19937_64 random(11);
  std::normal_distribution<float> noise(0.0f, 0.35f);
  const std::vector<float> centres = random_vectors(30, kDim, 12);
  auto around_centres = [&](std::size_t count) {
    std::vector<float> floats(count * kDim);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = random() % 30;
      for (std::uint32_t d = 0; d < kDim; ++d) floats[i * kDim + d] = centres[c * kDim + d] + noise(random);
    }
    return floats;
  };
  const std::vector<float> base = around_centres(kCount);
  const std::vector<float> queries = around_centres(kQueries);
  VectorIndex index = open_index(IndexOptions{}, kDim);
  for (std::size_t at = 0; at < kCount; at += 500) {
    ASSERT_TRUE(index.add_batch(std::span(base).subspan(at * kDim, 500 * kDim)).has_value());
  }
  ASSERT_TRUE(hnsw::check_graph(index.graph()).sound());

  auto recall = [&](std::size_t ef) {
    std::size_t hits = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      const auto query = row(queries, q, kDim);
      std::vector<std::pair<float, std::uint64_t>> exact(kCount);
      for (std::size_t i = 0; i < kCount; ++i) {
        float sum = 0;
        for (std::uint32_t d = 0; d < kDim; ++d)
          sum += (query[d] - base[i * kDim + d]) * (query[d] - base[i * kDim + d]);
        exact[i] = {sum, i};
      }
      std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
      auto found = search_graph(index.graph(), query, kK, ef);
      EXPECT_TRUE(found.has_value());
      for (const SearchResult& r : *found) {
        hits += std::any_of(exact.begin(), exact.begin() + kK, [&](const auto& e) { return e.second == r.id; });
      }
    }
    return double(hits) / double(kQueries * kK);
  };
  EXPECT_GE(recall(index.options().ef_search), 0.95);
  EXPECT_GE(recall(200), 0.99);
}

// --- Failures part way leave no trace ---

struct Snapshot {
  std::uint64_t nodes, slots, published, len;
  std::optional<std::uint64_t> entry;
  std::uint64_t top;
  std::size_t table_size;
  std::uint64_t next_id;
  Ids ids;
  // Every node's lists, layer 0 first, entry for entry.
  std::vector<std::vector<std::vector<std::uint32_t>>> lists;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::vector<std::vector<std::vector<std::uint32_t>>> lists_of(const hnsw::HnswGraph& graph) {
  const storage::Storage& storage = graph.storage();
  std::vector<std::vector<std::vector<std::uint32_t>>> lists(graph.node_count());
  for (std::uint64_t node = 0; node < graph.node_count(); ++node) {
    auto located = storage.record(node);
    EXPECT_TRUE(located.has_value());
    if (!located) continue;
    for (std::uint64_t layer = 0; layer < storage::record_layers(located->word); ++layer) {
      auto list = storage.neighbors(node, layer);
      EXPECT_TRUE(list.has_value());
      if (!list) continue;
      std::vector<std::uint32_t>& entries = lists[node].emplace_back();
      for (std::size_t i = 0; i < list->capacity(); ++i) entries.push_back((*list)[i]);
    }
  }
  return lists;
}

Snapshot snapshot_of(const VectorIndex& index) {
  const auto& g = index.graph();
  IdTable* table = index.built_id_table();
  return {g.node_count(),
          g.storage().slot_count(),
          g.storage().published_slot_count(),
          index.len(),
          g.entry_point(),
          g.top_layer(),
          table ? table->size() : 0,
          *index.next_id(),
          *index.ids(),
          lists_of(g)};
}

struct InjectedFault {
  const char* name;
  os::Syscall call;
  unsigned skip;
};

void PrintTo(const InjectedFault& fault, std::ostream* out) { *out << fault.name; }

class VectorIndexFailure : public IndexTest, public ::testing::WithParamInterface<InjectedFault> {
 protected:
  void TearDown() override { os::clear_faults(); }
};

// A committed index with custom ids (so the table is kept up to date), then
// a batch and a single insertion that fail part way at a system call.
TEST_P(VectorIndexFailure, AFailedBatchOrInsertionLeavesNoTrace) {
  constexpr std::uint32_t kDim = 8;
  VectorIndex index = open_index(small_options(), kDim);
  Ids first_ids(300);
  for (std::size_t i = 0; i < first_ids.size(); ++i) first_ids[i] = 1000 + 3 * i;
  const std::vector<float> first = random_vectors(300, kDim, 21);
  ASSERT_TRUE(index.add_batch_with_ids(first_ids, first).has_value());
  ASSERT_TRUE(index.flush().has_value());
  ASSERT_NE(index.built_id_table(), nullptr);
  const Snapshot before = snapshot_of(index);
  const format::FileHeader committed = index.graph().storage().committed_header();
  auto nearest = [&] { return *index.search(row(first, 7, kDim), 5); };
  const auto answers = nearest();

  // Many vectors so that the storage grows and many committed lists change.
  const std::vector<float> batch = random_vectors(2000, kDim, 22);
  os::fail_call(GetParam().call, EIO, GetParam().skip);
  auto added = index.add_batch(batch);
  ASSERT_FALSE(added.has_value()) << "the planned fault never came";
  os::clear_faults();
  EXPECT_EQ(snapshot_of(index), before);
  EXPECT_EQ(index.graph().storage().committed_header(), committed);
  // The lists it pruned are whole again, so a flush now commits the graph as
  // it was (the undo log's sync may have been what failed).
  if (index.flush()) {
    EXPECT_EQ(lists_of(index.graph()), before.lists);
  }
  EXPECT_FALSE(*index.contains(before.next_id));
  EXPECT_EQ(nearest(), answers);
  const hnsw::GraphCheck check = hnsw::check_graph(index.graph());
  EXPECT_TRUE(check.sound()) << (check.problems.empty() ? "unreachable nodes" : check.problems[0]);

  os::fail_call(GetParam().call, EIO, GetParam().skip);
  for (int i = 0; i < 2000 && index.add(row(batch, i, kDim)).has_value(); ++i) {
  }
  os::clear_faults();
  const Snapshot after_singles = snapshot_of(index);
  // Whatever went in before the failure went in whole.
  EXPECT_EQ(after_singles.nodes, after_singles.published);
  EXPECT_EQ(after_singles.nodes, after_singles.slots);
  EXPECT_EQ(after_singles.ids.size(), after_singles.nodes);
  EXPECT_TRUE(hnsw::check_graph(index.graph()).sound());

  // The index goes on working and its commit holds.
  ASSERT_TRUE(index.flush().has_value());
  ASSERT_TRUE(index.add_batch(std::span(batch).subspan(0, 100 * kDim)).has_value());
  ASSERT_TRUE(index.flush().has_value());
  const Ids ids = *index.ids();
  { VectorIndex moved = std::move(index); }
  VectorIndex reopened = open_index(small_options(), kDim);
  EXPECT_EQ(*reopened.ids(), ids);
  EXPECT_TRUE(hnsw::check_graph(reopened.graph()).sound());
}

INSTANTIATE_TEST_SUITE_P(Faults, VectorIndexFailure,
                         ::testing::Values(InjectedFault{"Growth", os::Syscall::Fallocate, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class FailedBatchEntryPoint : public IndexTest {
 protected:
  void TearDown() override { os::clear_faults(); }
};

// A batch moves the entry point when a node of it rises above the top layer;
// when the batch then fails, the entry point and top layer it had come back.
// The committed graph has every node on layer 0 and M = 2, so half the batch
// nodes rise above it; the batch is linked whole, then its progress hook
// stops it.
TEST_F(FailedBatchEntryPoint, ABatchFailingAfterItRaisedTheTopPutsTheEntryPointBack) {
  constexpr std::uint32_t kDim = 8;
  constexpr std::uint32_t kNodes = 200;
  {
    const std::vector<float> base = random_vectors(kNodes, kDim, 61);
    std::vector<hnsw::testing::NodeSpec> nodes;
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      nodes.push_back({.vector = std::vector<float>(row(base, i, kDim).begin(), row(base, i, kDim).end()),
                       .lists = {{(i + 1) % kNodes, (i + 2) % kNodes, (i + kNodes - 1) % kNodes,
                                  (i + kNodes - 2) % kNodes}}});
    }
    hnsw::HnswGraph graph = hnsw::testing::build_graph(path, {.dimensions = kDim, .max_connections = 2}, nodes);
    ASSERT_TRUE(graph.commit().has_value());
  }
  IndexOptions options = small_options();
  options.max_connections = 2;
  VectorIndex index = open_index(options, kDim);
  ASSERT_EQ(index.graph().entry_point(), 0u);
  ASSERT_EQ(index.graph().top_layer(), 0u);

  const auto lists_before = lists_of(index.graph());
  std::uint64_t linked = 0;
  auto added = index.add_batch(random_vectors(400, kDim, 62), 2, [&](std::uint64_t count) {
    linked = count;
    return count < 400;
  });
  ASSERT_FALSE(added.has_value());
  ASSERT_EQ(linked, 400u);
  EXPECT_EQ(index.graph().entry_point(), 0u);
  EXPECT_EQ(index.graph().top_layer(), 0u);
  EXPECT_EQ(index.graph().node_count(), kNodes);
  // Every list the batch pruned to take its nodes is as it was, so no node
  // is out of reach, and the flush commits the graph of before the batch.
  EXPECT_EQ(lists_of(index.graph()), lists_before);
  const hnsw::GraphCheck check = hnsw::check_graph(index.graph());
  for (const std::string& problem : check.problems) ADD_FAILURE() << problem;
  EXPECT_TRUE(check.sound());
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(lists_of(index.graph()), lists_before);
  ASSERT_TRUE(index.add_batch(random_vectors(400, kDim, 62)).has_value());
}


using BatchProgressHook = IndexTest;

// A batch given a progress hook is told of its linking several times, in
// growing counts up to the whole batch; a hook that says stop makes the batch
// fail as any failure does, leaving the committed index as it was, and the
// same batch goes in whole afterwards. Compaction counts its copy the same way.
// A batch stopped after another batch and a single add changed the same
// committed lists: it puts back the lists as the earlier writes left them
// (what an insertion keeps for a failure is marked anew for each insertion).
TEST_F(BatchProgressHook, AStopAfterEarlierWritesPutsBackTheirLists) {
  constexpr std::uint32_t kDim = 8;
  VectorIndex index = open_index(small_options(), kDim);
  ASSERT_TRUE(index.add_batch(random_vectors(300, kDim, 81)).has_value());
  ASSERT_TRUE(index.flush().has_value());
  ASSERT_TRUE(index.add_batch(random_vectors(300, kDim, 82)).has_value());
  ASSERT_TRUE(index.add(row(random_vectors(1, kDim, 83), 0, kDim)).has_value());
  const Snapshot before = snapshot_of(index);
  auto stopped = index.add_batch(random_vectors(600, kDim, 84), 2, [](std::uint64_t) { return false; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(snapshot_of(index), before);
}

TEST_F(BatchProgressHook, TellsTheLinkedCountAndAStopLeavesNoTrace) {
  constexpr std::uint32_t kDim = 8;
  VectorIndex index = open_index(small_options(), kDim);
  ASSERT_TRUE(index.add_batch(random_vectors(300, kDim, 71)).has_value());
  ASSERT_TRUE(index.flush().has_value());
  const Snapshot before = snapshot_of(index);
  const std::vector<float> batch = random_vectors(3000, kDim, 72);

  std::vector<std::uint64_t> told;
  auto stopped = index.add_batch(batch, 2, [&](std::uint64_t linked) {
    told.push_back(linked);
    return false;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Other);
  EXPECT_NE(stopped.error().text().find("none of it was added"), std::string::npos) << stopped.error().text();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_LT(told[0], batch.size() / kDim);
  EXPECT_EQ(snapshot_of(index), before);
  EXPECT_TRUE(hnsw::check_graph(index.graph()).sound());

  told.clear();
  ASSERT_TRUE(index.add_batch(batch, 2, [&](std::uint64_t linked) {
    told.push_back(linked);
    return true;
  }).has_value());
  ASSERT_GE(told.size(), 2u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(told.back(), batch.size() / kDim);
  EXPECT_EQ(index.len(), before.len + batch.size() / kDim);
  EXPECT_TRUE(hnsw::check_graph(index.graph()).sound());

  for (std::uint64_t id = 0; id < 1000; ++id) ASSERT_TRUE(index.delete_id(id).has_value());
  told.clear();
  ASSERT_TRUE(index.compact([&](std::uint64_t copied) {
    told.push_back(copied);
    return true;
  }).has_value());
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), index.len());
}

// The file's length against what its last commit allocated.
struct FileExtent {
  std::uint64_t length = 0, committed_end = 0;
};

FileExtent extent_of(const std::string& path) {
  auto newest = storage::Storage::read_newest_header(path);
  EXPECT_TRUE(newest.has_value());
  return {std::filesystem::file_size(path), newest ? newest->header.allocation_end : 0};
}

// A batch that fails (here stopped by its hook, as Ctrl-C stops the
// command's) gives the regions it appended back to the file system: the file
// ends where the last commit's regions end. A reader beside it keeps
// searching. Where a slot beyond the commit was shown to readers, the space
// stays (a reader may be reading it), and later appends reuse it.
TEST_F(BatchProgressHook, AFailedBatchGivesBackTheRegionsItAppended) {
  constexpr std::uint32_t kDim = 8;
  std::optional<VectorIndex> writer = open_index(small_options(), kDim);
  VectorIndex& index = *writer;
  ASSERT_TRUE(index.add_batch(random_vectors(300, kDim, 81)).has_value());
  ASSERT_TRUE(index.flush().has_value());
  const FileExtent committed = extent_of(path);
  ASSERT_EQ(committed.length, committed.committed_end);
  auto reader = IndexReader::open(path, kDim, small_options());
  ASSERT_TRUE(reader.has_value()) << reader.error().text();

  const std::vector<float> batch = random_vectors(20000, kDim, 82);
  const auto stop = [](std::uint64_t) { return false; };
  // The reader searches while the batch runs, so it maps the regions the
  // batch appended before they are cut off; it must never touch them after.
  bool searched_beside = false;
  ASSERT_FALSE(index.add_batch(batch, 2, [&](std::uint64_t) {
    searched_beside = reader->search(row(batch, 0, kDim), 5).has_value();
    return false;
  }).has_value());
  EXPECT_TRUE(searched_beside);
  EXPECT_EQ(extent_of(path).length, committed.length);
  ASSERT_TRUE(reader->search(row(batch, 0, kDim), 5).has_value());
  EXPECT_EQ(reader->len(), 300u);
  ASSERT_FALSE(index.add_batch(batch, 2, stop).has_value());
  EXPECT_EQ(extent_of(path).length, committed.length);

  // One vector shown to readers (added, not flushed): a failed batch then
  // keeps what it appended.
  ASSERT_TRUE(index.add(row(batch, 1, kDim)).has_value());
  ASSERT_TRUE(reader->search(row(batch, 0, kDim), 5).has_value());
  ASSERT_FALSE(index.add_batch(batch, 2, stop).has_value());
  EXPECT_GT(extent_of(path).length, committed.length);
  EXPECT_EQ(index.len(), 301u);

  ASSERT_TRUE(index.add_batch(batch, 2).has_value());
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(extent_of(path).length, extent_of(path).committed_end);
  // The reader follows into the regions appended again where the cut ones were.
  auto found = reader->search(row(batch, 7, kDim), 1);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(reader->len(), 301u + 20000u);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].distance, 0.0f);
  EXPECT_TRUE(hnsw::check_graph(index.graph()).sound());
  writer.reset();
  auto reopened = VectorIndex::open(path, kDim, small_options());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(reopened->len(), 301u + 20000u);
}

// A writer killed in a batch leaves its appended regions behind; the next
// writer's open gives them back, unless the dead writer had shown readers a
// slot beyond its last commit.
TEST_F(BatchProgressHook, AWriterOpenAfterACrashGivesBackWhatNoCommitUses) {
  constexpr std::uint32_t kDim = 8;
  {
    VectorIndex index = open_index(small_options(), kDim);
    ASSERT_TRUE(index.add_batch(random_vectors(300, kDim, 91)).has_value());
    ASSERT_TRUE(index.flush().has_value());
  }
  const FileExtent committed = extent_of(path);
  const std::vector<float> batch = random_vectors(20000, kDim, 92);
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "a slot shown to readers first" : "the batch alone");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto writer = VectorIndex::open(path, kDim, small_options());
      if (!writer) ::_exit(2);
      if (shown && !writer->add(row(batch, 0, kDim))) ::_exit(3);
      (void)writer->add_batch(batch, 1, [](std::uint64_t) -> bool { ::_exit(0); });
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::uint64_t left = extent_of(path).length;
    EXPECT_GT(left, committed.length);
    ASSERT_TRUE(wait_for_writer_lock(path));
    auto reopened = VectorIndex::open(path, kDim, small_options());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    EXPECT_EQ(reopened->len(), 300u);
    EXPECT_EQ(extent_of(path).length, shown ? left : committed.length);
    EXPECT_TRUE(hnsw::check_graph(reopened->graph()).sound());
    reopened->release();
  }
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// A forked child lets go of the writer's lock and the file at once: while it
// lives, the parent that freed its writer opens a new one, and once the
// parent frees that one too, the child opens a writer of its own.
TEST_F(IndexTest, AForkedChildKeepsNeitherTheWritersLockNorTheFile) {
  std::optional<VectorIndex> writer = open_index();
  ASSERT_TRUE(writer->add(vec(1)).has_value());
  ASSERT_TRUE(writer->flush().has_value());
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited writer is dropped only at the end: holding it must not
    // hold the lock.
    char c = 0;
    if (::write(done[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(2);
    auto own = VectorIndex::open(path, 4, small_options());
    if (!own) ::_exit(3);
    if (own->len() != 2) ::_exit(4);
    own->release();
    writer.reset();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  writer->release();
  writer.reset();
  {
    auto again = VectorIndex::open(path, 4, small_options());
    EXPECT_TRUE(again.has_value()) << again.error().text();
    if (again) {
      EXPECT_TRUE(again->add(vec(2)).has_value());
      EXPECT_TRUE(again->flush().has_value());
      again->release();
    }
  }
  // The child is let go whatever happened, so it never waits for ever.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// The writer's release drops its lock whatever a forked child has or has not
// run yet. The child here is made without the fork handlers (as if it had not
// been scheduled since the fork), so it still holds every descriptor and
// mapping of the file; the parent frees its writer and opens the next one at
// once, without waiting for the child.
TEST_F(IndexTest, AReleasedWriterReopensWhileAForkedChildStillHoldsItsCopies) {
  std::optional<VectorIndex> writer = open_index();
  ASSERT_TRUE(writer->add(vec(1)).has_value());
  ASSERT_TRUE(writer->flush().has_value());
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::_Fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  writer->release();
  writer.reset();
  auto again = VectorIndex::open(path, 4, small_options());
  EXPECT_TRUE(again.has_value()) << again.error().text();
  if (again) {
    EXPECT_EQ(again->len(), 1u);
    again->release();
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace vantrel::testing
