// A quantized index (full vectors plus 8-bit codes that the walks read)
// answers like a full-precision one wherever the beam holds the true
// neighbours: its answers are ranked again with the exact vectors. And the
// integrity check holds its codes to its vectors.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <vector>

#include "index/index_reader.hpp"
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
