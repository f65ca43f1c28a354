// The inner-product metric: searches answer the exact top k by 1 - <q, v> in
// every precision (plain, filtered through the graph, filtered by the exact
// scan), over vectors of many lengths stored as given, a zero vector among
// them; the file keeps the metric across reopening, a reader and compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index/index_reader.hpp"
#include "index/integrity_check.hpp"
#include "index_fixture.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDims = 45;  // a 32-block, an 8-block and a tail of 5
constexpr std::size_t kCount = 300;

// Vectors of lengths spread over [0.1, 3] (so products range far beyond 1
// and distances go below zero), and one zero vector at slot 7.
std::vector<float> vectors_of_many_lengths(std::size_t count, std::uint32_t dims, std::uint64_t seed) {
  std::vector<float> floats = random_vectors(count, dims, seed);
  std::mt19937_64 random(seed + 1);
  std::uniform_real_distribution<float> length(0.1f, 3.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const float scale = length(random);
    for (std::uint32_t d = 0; d < dims; ++d) floats[i * dims + d] *= scale;
  }
  std::fill_n(floats.begin() + 7 * dims, dims, 0.0f);
  return floats;
}

double one_minus_dot(std::span<const float> a, std::span<const float> b) {
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double{a[i]} * double{b[i]};
  return 1.0 - dot;
}

// Checks `found` against brute force over the stored vectors (as `get` gives
// them: halves widened) of the ids that `allowed` passes: every reported
// distance is 1 - <q, v> of its id, they ascend, and the k-th is no farther
// than the brute-force k-th (so no nearer vector was missed).
template <class Index, class Allowed>
void expect_exact_top_k(Index& index, std::span<const float> query, std::size_t k,
                        const std::vector<SearchResult>& found, Allowed allowed) {
  std::vector<double> brute;
  for (std::uint64_t id = 0; id < kCount; ++id) {
    if (!allowed(id)) continue;
    auto stored = index.get(id);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    brute.push_back(one_minus_dot(query, **stored));
  }
  std::sort(brute.begin(), brute.end());
  ASSERT_EQ(found.size(), std::min(k, brute.size()));
  for (std::size_t r = 0; r < found.size(); ++r) {
    SCOPED_TRACE("rank " + std::to_string(r));
    ASSERT_TRUE(allowed(found[r].id));
    auto stored = index.get(found[r].id);
    const double exact = one_minus_dot(query, **stored);
    const double tolerance = 1e-5 * (1.0 + std::abs(exact));
    EXPECT_NEAR(found[r].distance, exact, tolerance);
    if (r > 0) {
      EXPECT_LE(found[r - 1].distance, found[r].distance);
    }
  }
  if (!found.empty()) {
    EXPECT_LE(found.back().distance, brute[found.size() - 1] + 1e-5 * (1.0 + std::abs(brute[found.size() - 1])));
  }
}

class InnerProductIndex : public IndexTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(InnerProductIndex, AnswersAreTheExactTopKByOneMinusTheProduct) {
  const std::vector<float> floats = vectors_of_many_lengths(kCount, kDims, 5);
  {
    VectorIndex index = open_index(small_options(kMetricInner, GetParam()), kDims);
    // Singles first (the graph of the first 64 nodes), then a batch linked on threads.
    for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(*index.add(row(floats, i, kDims)), i);
    ASSERT_TRUE(index.add_batch(std::span(floats).subspan(40 * kDims)).has_value());
    ASSERT_TRUE(index.flush().has_value());

    // Vectors are stored as given, not normalised: the zero vector too.
    EXPECT_EQ(**index.get(7), std::vector<float>(kDims, 0.0f));
    if (GetParam() != kPrecisionHalf) {
      EXPECT_EQ(**index.get(3), std::vector<float>(row(floats, 3, kDims).begin(), row(floats, 3, kDims).end()));
    }
  }
  auto report = check_index(path);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  std::vector<std::vector<float>> queries;
  const std::vector<float> drawn = vectors_of_many_lengths(12, kDims, 77);
  for (std::size_t q = 0; q < 12; ++q) {
    const auto r = row(drawn, q, kDims);
    queries.emplace_back(r.begin(), r.end());
  }
  // A stored vector doubled: its own distance is 1 - 2|v|^2, far below zero.
  std::vector<float> doubled(row(floats, 11, kDims).begin(), row(floats, 11, kDims).end());
  for (float& x : doubled) x *= 2.0f;
  queries.push_back(doubled);
  queries.push_back(std::vector<float>(kDims, 0.0f));  // every distance is 1

  VectorIndex index = open_index(small_options(kMetricInner, GetParam()), kDims);
  auto reader = IndexReader::open(path, kDims, small_options(kMetricEuclidean, kPrecisionFull));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->metric(), kMetricInner);
  auto every = [](std::uint64_t) { return true; };
  auto even = [](std::uint64_t id) { return id % 2 == 0; };
  auto few = [](std::uint64_t id) { return id < 9; };  // the exact scan's share
  for (std::size_t q = 0; q < queries.size(); ++q) {
    SCOPED_TRACE("query " + std::to_string(q));
    const std::vector<float>& query = queries[q];
    auto plain = index.search(query, 10, std::nullopt, kCount);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    expect_exact_top_k(index, query, 10, *plain, every);
    auto evens = index.search(query, 10, IdFilter(even), kCount);
    ASSERT_TRUE(evens.has_value()) << evens.error().text();
    expect_exact_top_k(index, query, 10, *evens, even);
    auto scanned = index.search(query, 5, IdFilter(few), kCount);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
    expect_exact_top_k(index, query, 5, *scanned, few);
    auto read = reader->search(query, 10, std::nullopt, kCount);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, *plain);
  }
  // Distances below zero are reported as they are, not clamped: the doubled
  // vector's own is 1 - 2|v|^2, and the nearest is no farther.
  auto self = index.search(doubled, 1);
  ASSERT_TRUE(self.has_value());
  double own = 1.0;
  for (float x : row(floats, 11, kDims)) own -= 2.0 * double{x} * double{x};
  ASSERT_LT(own, -1.0);
  EXPECT_LE((*self)[0].distance, own + 1e-4);
  // The zero query: every vector at distance exactly 1.
  auto zero = index.search(std::vector<float>(kDims, 0.0f), 3);
  ASSERT_TRUE(zero.has_value());
  for (const SearchResult& r : *zero) EXPECT_EQ(r.distance, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Precisions, InnerProductIndex,
                         ::testing::Values(kPrecisionFull, kPrecisionHalf, kPrecisionQuantized),
                         [](const auto& info) { return precision_name(info.param); });

using InnerProductFile = IndexTest;

TEST_F(InnerProductFile, KeepsItsMetricAcrossReopeningAndCompactionAndNamesItInAMismatch) {
  const std::vector<float> floats = vectors_of_many_lengths(kCount, kDims, 9);
  std::vector<float> query(row(floats, 20, kDims).begin(), row(floats, 20, kDims).end());
  std::vector<SearchResult> before;
  {
    VectorIndex index = open_index(small_options(kMetricInner), kDims);
    ASSERT_TRUE(index.add_batch(floats).has_value());
    for (std::uint64_t id = 0; id < kCount; id += 3) ASSERT_TRUE(*index.delete_id(id));
    ASSERT_TRUE(index.flush().has_value());
    before = *index.search(query, 10, std::nullopt, kCount);
  }
  for (const std::uint8_t other : {kMetricEuclidean, kMetricCosine}) {
    auto refused = VectorIndex::open(path, kDims, small_options(other));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::OptionsMismatch);
    EXPECT_EQ(refused.error().text(),
              "The index at " + path + " was created with inner distance, so it has to be opened with inner "
              "distance too, not " + metric_name(other) + "\nhelp: open it with the inner metric, or create a new "
              "index at another path for " + metric_name(other) + " distance");
  }
  VectorIndex index = open_index(small_options(kMetricInner), kDims);
  EXPECT_EQ(index.metric(), kMetricInner);
  EXPECT_EQ(*index.search(query, 10, std::nullopt, kCount), before);
  // An upserted vector is kept as given too: the query tripled answers first,
  // at 1 - 3|q|^2.
  std::vector<float> tripled = query;
  for (float& x : tripled) x *= 3.0f;
  const std::uint64_t replaced[] = {1};
  ASSERT_TRUE(index.upsert_batch(replaced, tripled).has_value());
  double expected = 1.0;
  for (float x : query) expected -= 3.0 * double{x} * double{x};
  auto upserted = index.search(query, 1);
  ASSERT_TRUE(upserted.has_value());
  EXPECT_EQ((*upserted)[0].id, 1u);
  EXPECT_NEAR((*upserted)[0].distance, expected, 1e-4 * std::abs(expected));
  before = *index.search(query, 10, std::nullopt, kCount);
  ASSERT_TRUE(index.compact().has_value());
  EXPECT_EQ(index.metric(), kMetricInner);
  auto after = index.search(query, 10, std::nullopt, kCount);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), before.size());
  for (std::size_t r = 0; r < before.size(); ++r) {
    EXPECT_EQ((*after)[r].id, before[r].id);
    EXPECT_EQ((*after)[r].distance, before[r].distance);
  }
  index.release();
  auto reopened = IndexReader::open(path, kDims, small_options());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->metric(), kMetricInner);
}

// A euclidean index reopened as one is not disturbed by the new metric, and
// the opposite mismatch names inner as the metric asked for.
TEST_F(InnerProductFile, AEuclideanFileRefusesTheInnerMetricByName) {
  open_index(small_options(), kDims);
  auto refused = VectorIndex::open(path, kDims, small_options(kMetricInner));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "The index at " + path + " was created with euclidean distance, so it has to be opened with euclidean "
            "distance too, not inner\nhelp: open it with the euclidean metric, or create a new index at another "
            "path for inner distance");
}

}  // namespace
}  // namespace vantrel::testing
