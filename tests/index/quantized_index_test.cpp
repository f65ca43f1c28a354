// A quantized index (full vectors plus 8-bit codes that the walks read)
// answers like a full-precision one wherever the beam holds the true
// neighbours: its answers are ranked again with the exact vectors. And the
// integrity check holds its codes to its vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "index/index_reader.hpp"
#include "hnsw/search.hpp"
#include "index/integrity_check.hpp"
#include "index_fixture.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDims = 24;
// Also passed to the searches as the beam width, which is what lets the beam hold the whole index.
constexpr std::size_t kCount = 300;

// Compares distances by their bits, so even a difference in the last place fails. The size is
// asserted first because the loop indexes both lists by the length of one.
void expect_same_answers(const std::vector<SearchResult>& quantized, const std::vector<SearchResult>& full,
                         const std::string& what) {
  ASSERT_EQ(quantized.size(), full.size()) << what;
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(quantized[i].id, full[i].id) << what << ", result " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(quantized[i].distance), std::bit_cast<std::uint32_t>(full[i].distance))
        << what << ", result " << i;
  }
}

class QuantizedIndex : public IndexTest, public ::testing::WithParamInterface<std::uint8_t> {};

// With a beam as wide as the index, the walk over codes holds every vector,
// so the exact ranking gives exactly the full-precision answers: plain and
// filtered searches, after deletions, on a reader, after a compaction.
TEST_P(QuantizedIndex, AnswersExactlyAsFullPrecisionWhenTheBeamHoldsTheNeighbours) {
  const std::uint8_t metric = GetParam();
  const std::vector<float> data = random_vectors(kCount, kDims, 21);
  const std::vector<float> queries = random_vectors(12, kDims, 22);
  // The full-precision index has a file of its own; the quantized one uses the fixture's `path`,
  // which the reader and the integrity check open later.
  const std::string full_path = dir.file("full.vantrel");
  auto full = VectorIndex::open(full_path, kDims, small_options(metric, kPrecisionFull));
  ASSERT_TRUE(full.has_value());
  VectorIndex quantized = open_index(small_options(metric, kPrecisionQuantized), kDims);
  ASSERT_TRUE(full->add_batch(data).has_value());
  ASSERT_TRUE(quantized.add_batch(data, 2).has_value());
  EXPECT_EQ(quantized.precision(), kPrecisionQuantized);
  // get() has to return the exact input and not values rebuilt from the codes. This is compared
  // for the Euclidean metric only.
  if (metric == kMetricEuclidean) {
    const auto stored = row(data, 17, kDims);
    EXPECT_EQ(**quantized.get(17), std::vector<float>(stored.begin(), stored.end()));
  }

  // Lets through 43 of the 300 ids. Once the multiples of 3 are deleted, the 15 multiples of 21
  // drop out and 28 remain, still more than the 5 asked for.
  auto every_seventh = [](std::uint64_t id) { return id % 7 == 0; };
  // Generic in the index so that the writer and the reader go through the same comparison. The
  // expected answers are searched anew on each call, so they follow the deletions made in between.
  auto compare_all = [&](auto& index, const std::string& when) {
    for (std::size_t q = 0; q < 12; ++q) {
      const auto query = row(queries, q, kDims);
      auto expected = full->search(query, 10, std::nullopt, kCount);
      auto got = index.search(query, 10, std::nullopt, kCount);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      expect_same_answers(*got, *expected, when + ", query " + std::to_string(q));
      auto filtered_expected = full->search(query, 5, IdFilter(every_seventh), kCount);
      auto filtered = index.search(query, 5, IdFilter(every_seventh), kCount);
      ASSERT_TRUE(filtered.has_value()) << filtered.error().text();
      expect_same_answers(*filtered, *filtered_expected, when + " (filtered), query " + std::to_string(q));
    }
  };
  compare_all(quantized, "writer");
  // Removes 100 ids, 0 to 297, from both indexes alike, as the comparison needs them to hold the
  // same vectors.
  for (std::uint64_t id = 0; id < kCount; id += 3) {
    ASSERT_TRUE(*full->delete_id(id));
    ASSERT_TRUE(*quantized.delete_id(id));
  }
  ASSERT_TRUE(full->flush().has_value());
  // The reader below opens the file itself, so the deletions have to be committed before it does.
  ASSERT_TRUE(quantized.flush().has_value());
  compare_all(quantized, "after deletions");
  {
    auto reader = IndexReader::open(path, kDims, small_options(metric, kPrecisionQuantized));
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    EXPECT_EQ(reader->precision(), kPrecisionQuantized);
    compare_all(*reader, "reader");
  }
  // Only the quantized index is compacted. Its ids and distances must still match those of the
  // full index, which has not been compacted.
  ASSERT_TRUE(quantized.compact().has_value());
  compare_all(quantized, "after compaction");
  auto report = check_index(path);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  // The message is evaluated only when the expectation fails, so front() isn't called on the empty
  // list of a sound report.
  EXPECT_TRUE(report->sound()) << report->problems.front();
}

INSTANTIATE_TEST_SUITE_P(Metrics, QuantizedIndex, ::testing::Values(kMetricEuclidean, kMetricCosine));

// Data whose codes are coarse or whose terms are large: a common offset, one
// component far wider than the others, magnitudes near the ends of the float
// range, 8-bit pixels, unit vectors. Each case makes `count` vectors of
// `dims` components from a seed.
struct HardData {
  std::string name;
  std::uint32_t dims;
  std::uint8_t metric;
  std::function<void(std::mt19937_64&, std::span<float>)> make;  // one vector
  std::function<void(std::mt19937_64&, std::span<float>)> query = {};  // one query, where it differs
  // The products between stored vectors leave the float range (overflow to
  // an infinity, or all round to 1 - 0), so linking compares equal distances
  // only and the graph is built on ties: which nodes a walk can reach then
  // depends on where its descent ends, over codes or over vectors, and a
  // beam as wide as the index need not hold the same nodes.
  bool tied_graph = false;
};

std::vector<float> hard_vectors(const HardData& data, std::size_t count, std::uint64_t seed, bool queries = false) {
  std::mt19937_64 random(seed);
  std::vector<float> floats(count * data.dims);
  const auto& make = queries && data.query ? data.query : data.make;
  for (std::size_t i = 0; i < count; ++i) make(random, std::span(floats).subspan(i * data.dims, data.dims));
  return floats;
}

std::vector<HardData> hard_data() {
  auto normal = [](std::mt19937_64& random) { return std::normal_distribution<float>(0.0f, 1.0f)(random); };
  auto scaled = [=](float scale) {
    return [=](std::mt19937_64& r, std::span<float> v) {
      for (float& x : v) x = scale * normal(r);
    };
  };
  auto pixels = [=](std::mt19937_64& r, std::span<float> v) {
    // One of eight blurred shapes, with noise: whole numbers in [0, 255].
    const std::uint64_t shape = r() % 8;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double wave = std::sin(static_cast<double>(i * (shape + 1)) * 0.05) * 110.0 + 128.0;
      v[i] = static_cast<float>(std::clamp(std::round(wave + 30.0 * normal(r)), 0.0, 255.0));
    }
  };
  auto unit = [=](std::mt19937_64& r, std::span<float> v) {
    double norm = 0.0;
    for (float& x : v) {
      x = normal(r);
      norm += double{x} * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  };
  auto near_1e19 = [=](std::mt19937_64& r, std::span<float> v) {
    for (float& x : v) x = 1e19f * (1.0f + 0.05f * normal(r));
  };
  return {
      {"a common offset of 1e4", 128, kMetricEuclidean,
       [=](std::mt19937_64& r, std::span<float> v) {
         for (float& x : v) x = 1e4f + normal(r);
       }},
      {"one component 1,000 times the others", 64, kMetricEuclidean,
       [=](std::mt19937_64& r, std::span<float> v) {
         for (float& x : v) x = normal(r);
         v[0] *= 1000.0f;
       }},
      {"one component of 1,000", 64, kMetricEuclidean,
       [=](std::mt19937_64& r, std::span<float> v) {
         for (float& x : v) x = normal(r);
         v[7] = 1000.0f;
       }},
      {"components near 1e19", 32, kMetricEuclidean, near_1e19},
      {"components near 1e-30", 32, kMetricEuclidean, scaled(1e-30f)},
      {"8-bit pixels", 196, kMetricEuclidean, pixels},
      {"unit vectors", 64, kMetricCosine, unit},
      // The same kinds under the inner product, 1 - <q, x>: there the codes'
      // error is to be weighed against how far apart the products stand,
      // not against the distance itself. Where the products of such
      // components would leave the float range, the queries are taken at the
      // reciprocal scale as well (their products near 1), and at the same
      // scale (every product overflows: all distances are equal).
      {"inner: a common offset of 1e4", 128, kMetricInner,
       [=](std::mt19937_64& r, std::span<float> v) {
         for (float& x : v) x = 1e4f + normal(r);
       }},
      {"inner: one component 1,000 times the others", 64, kMetricInner,
       [=](std::mt19937_64& r, std::span<float> v) {
         for (float& x : v) x = normal(r);
         v[0] *= 1000.0f;
       }},
      {"inner: one component of 1,000", 64, kMetricInner,
       [=](std::mt19937_64& r, std::span<float> v) {
         for (float& x : v) x = normal(r);
         v[7] = 1000.0f;
       }},
      {"inner: components near 1e19, queries near 1e-19", 32, kMetricInner, near_1e19, scaled(1e-19f), true},
      {"inner: components and queries near 1e19", 32, kMetricInner, near_1e19, {}, true},
      {"inner: components near 1e-30, queries near 1e30", 32, kMetricInner, scaled(1e-30f), scaled(1e30f), true},
      {"inner: 8-bit pixels", 196, kMetricInner, pixels},
      {"inner: unit vectors", 64, kMetricInner, unit},
  };
}

// The true k nearest of each query, by distances in double.
std::vector<std::set<std::uint64_t>> true_neighbours(const std::vector<float>& data, const std::vector<float>& queries,
                                                     std::uint32_t dims, std::size_t k, std::uint8_t metric) {
  const std::size_t count = data.size() / dims;
  std::vector<std::set<std::uint64_t>> truth;
  for (std::size_t q = 0; q < queries.size() / dims; ++q) {
    const auto query = row(queries, q, dims);
    std::vector<std::pair<double, std::uint64_t>> all;
    for (std::size_t i = 0; i < count; ++i) {
      const auto x = row(data, i, dims);
      double d = 0.0;
      if (metric == kMetricInner) {
        for (std::size_t j = 0; j < dims; ++j) d -= double{query[j]} * x[j];
      } else if (metric == kMetricCosine) {
        double dot = 0.0, nq = 0.0, nx = 0.0;
        for (std::size_t j = 0; j < dims; ++j) {
          dot += double{query[j]} * x[j];
          nq += double{query[j]} * query[j];
          nx += double{x[j]} * x[j];
        }
        d = -dot / std::sqrt(nq * nx);
      } else {
        for (std::size_t j = 0; j < dims; ++j) d += (double{query[j]} - x[j]) * (double{query[j]} - x[j]);
      }
      all.emplace_back(d, i);
    }
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    std::set<std::uint64_t> nearest;
    for (std::size_t i = 0; i < k; ++i) nearest.insert(all[i].second);
    truth.push_back(std::move(nearest));
  }
  return truth;
}

// The k nearest as a walk over the vectors of the same graph finds them: what
// full precision would answer on it.
std::vector<SearchResult> walk_over_vectors(const VectorIndex& index, std::span<const float> query, std::size_t k,
                                            std::size_t ef) {
  const hnsw::HnswGraph& graph = index.graph();
  const hnsw::Dispatch dispatch = hnsw::Dispatch::over_vectors_of(graph);
  std::uint64_t at = *graph.entry_point();
  for (std::uint64_t layer = graph.top_layer(); layer >= 1; --layer) at = *hnsw::search_layer_greedy(graph, query, at, layer, dispatch);
  std::vector<SearchResult> found;
  const hnsw::LayerQuery request{.query = query, .entry = at, .ef = std::max(ef, k), .layer = 0};
  EXPECT_TRUE(hnsw::search_layer_into(graph, request, dispatch, found).has_value());
  if (found.size() > k) found.resize(k);
  return found;
}

bool same_answers(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || std::bit_cast<std::uint32_t>(a[i].distance) != std::bit_cast<std::uint32_t>(b[i].distance)) {
      return false;
    }
  }
  return true;
}

// On every one of these data sets the walks over codes find, at every beam
// width, what walks over the vectors of the same graph find (recall@10
// within 0.01), and with a beam as wide as the index they give exactly its
// answers (where the graph is not built on ties: then the beams of the two
// walks need not hold the same nodes); the graph the quantized index builds
// serves as well as a
// full-precision one (recall within 0.03 of it from ef 40 on; below that two
// full-precision builds of random layers differ by 0.03 and more: 0.614 to
// 0.639 at ef 10 on the data with a constant component).
TEST_F(IndexTest, QuantizedSearchesFindWhatFullPrecisionFindsOnIllConditionedData) {
  constexpr std::size_t kVectors = 1000;
  constexpr std::size_t kQueries = 100;
  constexpr std::size_t kK = 10;
  for (const HardData& data : hard_data()) {
    SCOPED_TRACE(data.name);
    const std::vector<float> vectors = hard_vectors(data, kVectors, 1);
    const std::vector<float> queries = hard_vectors(data, kQueries, 2, true);
    const auto truth = true_neighbours(vectors, queries, data.dims, kK, data.metric);
    const std::string stem = dir.file(std::to_string(&data - &hard_data()[0]));
    auto full = VectorIndex::open(stem + "full.vantrel", data.dims, small_options(data.metric, kPrecisionFull));
    auto quantized =
        VectorIndex::open(stem + "quantized.vantrel", data.dims, small_options(data.metric, kPrecisionQuantized));
    ASSERT_TRUE(full.has_value() && quantized.has_value());
    ASSERT_TRUE(full->add_batch(vectors, 1).has_value());
    ASSERT_TRUE(quantized->add_batch(vectors, 1).has_value());
    // A cosine index keeps its vectors at unit length: the walk over them
    // takes the query so too, as the index's own search does.
    auto stored_query = [&](std::size_t q) {
      std::vector<float> query(row(queries, q, data.dims).begin(), row(queries, q, data.dims).end());
      if (data.metric == kMetricCosine) {
        double norm = 0.0;
        for (float x : query) norm += double{x} * x;
        for (float& x : query) x = static_cast<float>(x / std::sqrt(norm));
      }
      return query;
    };
    auto found = [&](const std::vector<SearchResult>& answers, std::size_t q) {
      std::size_t in = 0;
      for (const SearchResult& r : answers) in += truth[q].count(r.id);
      return in;
    };
    for (std::size_t ef : {10u, 20u, 40u, 80u, 160u}) {
      std::size_t found_full = 0;
      std::size_t found_vectors = 0;
      std::size_t found_codes = 0;
      for (std::size_t q = 0; q < kQueries; ++q) {
        const auto query = row(queries, q, data.dims);
        auto f = full->search(query, kK, std::nullopt, ef);
        auto g = quantized->search(query, kK, std::nullopt, ef);
        ASSERT_TRUE(f.has_value() && g.has_value());
        found_full += found(*f, q);
        found_codes += found(*g, q);
        found_vectors += found(walk_over_vectors(*quantized, stored_query(q), kK, ef), q);
      }
      const double scale = 1.0 / (kQueries * kK);
      EXPECT_GE(found_codes * scale, found_vectors * scale - 0.01) << "ef " << ef << ": over the vectors";
      if (ef >= 40) {
        EXPECT_GE(found_codes * scale, found_full * scale - 0.03) << "ef " << ef << ": full precision";
      }
    }
    if (data.tied_graph) continue;
    std::size_t differing = 0;  // queries whose answers differ in an id or a distance's bits
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto got = quantized->search(row(queries, q, data.dims), kK, std::nullopt, kVectors);
      ASSERT_TRUE(got.has_value());
      std::vector<SearchResult> expected = walk_over_vectors(*quantized, stored_query(q), kK, kVectors);
      if (data.metric == kMetricCosine) {
        for (SearchResult& r : expected) r.distance = std::min(r.distance * r.distance * 0.5f, 2.0f);
      }
      differing += same_answers(*got, expected) ? 0 : 1;
    }
    EXPECT_EQ(differing, 0u) << "of " << kQueries << " queries with a beam as wide as the index";
  }
}

// The exact ranking keeps the k nearest of the beam by their vectors however
// far down the beam's estimate order they stand: here the beam of a whole
// index comes farthest first, so none of the nearest is among the first 3k.
// Under the inner product the vectors have many lengths (products far from
// 1, distances below zero) and the queries are the ill-conditioned ones of
// the table above: one component far wider than the others.
class ExactRanking : public IndexTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ExactRanking, FindsTheNearestOfTheBeamWhereverTheyStand) {
  const std::uint8_t metric = GetParam();
  VectorIndex index = open_index(small_options(metric, kPrecisionQuantized), kDims);
  std::vector<float> vectors = random_vectors(kCount, kDims, 31);
  std::vector<float> queries = random_vectors(10, kDims, 32);
  if (metric == kMetricInner) {
    for (std::size_t i = 0; i < kCount; ++i) {
      for (std::uint32_t d = 0; d < kDims; ++d) vectors[i * kDims + d] *= 0.1f + static_cast<float>(i % 30) * 0.1f;
    }
    for (std::size_t q = 0; q < 10; ++q) queries[q * kDims + q] *= 1000.0f;
  }
  ASSERT_TRUE(index.add_batch(vectors, 1).has_value());
  const hnsw::HnswGraph& graph = index.graph();
  for (std::size_t q = 0; q < 10; ++q) {
    const auto query = row(queries, q, kDims);
    std::vector<SearchResult> beam;
    const hnsw::LayerQuery request{.query = query, .entry = *graph.entry_point(), .ef = kCount, .layer = 0};
    ASSERT_TRUE(hnsw::search_layer_into(graph, request, hnsw::Dispatch::for_graph(graph), beam).has_value());
    ASSERT_EQ(beam.size(), kCount);
    std::reverse(beam.begin(), beam.end());
    auto ranked = hnsw::rank_exactly(graph, query, beam, 10);
    ASSERT_TRUE(ranked.has_value());
    EXPECT_TRUE(same_answers(beam, walk_over_vectors(index, query, 10, kCount))) << "query " << q;
    if (metric == kMetricEuclidean) {
      EXPECT_FALSE(ranked->coarse);
    }
    // No answers asked for: none kept, none read.
    ASSERT_TRUE(hnsw::rank_exactly(graph, query, beam, 0).has_value());
    EXPECT_TRUE(beam.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, ExactRanking, ::testing::Values(kMetricEuclidean, kMetricInner),
                         [](const auto& info) { return metric_name(info.param); });

// The path and dimensions match the first open, which leaves precision as the only disagreement.
// The whole message is compared, including its help line.
TEST_F(IndexTest, AQuantizedIndexOpensOnlyAsQuantized) {
  { open_index(small_options(kMetricEuclidean, kPrecisionQuantized)); }
  auto full = VectorIndex::open(path, 4, small_options());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(),
            "The index at " + path +
                " keeps its vectors in quantized precision, so it has to be opened with quantized precision too, not "
                "full\nhelp: open it with quantized precision, or create a new index at another path for full "
                "precision");
}

TEST_F(IndexTest, TheIntegrityCheckNamesACodeThatDisagreesWithItsVector) {
  {
    VectorIndex index = open_index(small_options(kMetricEuclidean, kPrecisionQuantized), kDims);
    ASSERT_TRUE(index.add_batch(random_vectors(50, kDims, 5)).has_value());
    // Commits the 50 vectors before the code is touched, so the changed code is the only thing
    // wrong in the file.
    ASSERT_TRUE(index.flush().has_value());
    // One component of slot 31's code, changed in place.
    auto* code = const_cast<std::byte*>(index.graph().storage().code_bytes(31));
    // The code's parameters come first, so this is component 5. Flipping the lowest bit is certain
    // to change the value, and by just one step: 0x40 would become 0x41.
    code[distance::codes::kParameterBytes + 5] ^= std::byte{1};
    // Carries the change made in memory to the file, which the check opens by its path.
    ASSERT_TRUE(index.graph().storage().sync().has_value());
  }
  auto report = check_index(path);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  // Exactly one problem shows that a single step in one component is noticed and that the other 49
  // codes agree with their vectors.
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_EQ(report->problems[0], "Slot 31's code does not agree with its vector");
}

}  // namespace
}  // namespace vantrel::testing
