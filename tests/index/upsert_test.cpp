// Upserts and batch deletions of the writer index: present ids get their new
// vectors and the old ones stop answering, absent ones are added; a refused
// or failed call changes nothing; the automatic compaction past the
// threshold keeps what a stream of replacements leaves bounded.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "hnsw/graph_check.hpp"
#include "index_fixture.hpp"
#include "os/fault_seam.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 8;
using Ids = std::vector<std::uint64_t>;

std::vector<float> values_of(const VectorIndex& index, const Ids& ids) {
  std::vector<float> all;
  for (const std::uint64_t id : ids) {
    auto got = index.get(id);
    EXPECT_TRUE(got.has_value() && got->has_value()) << "id " << id;
    if (got && *got) all.insert(all.end(), (*got)->begin(), (*got)->end());
  }
  return all;
}

class Upsert : public IndexTest {
 protected:
  void TearDown() override { os::clear_faults(); }
  // 200 vectors under ids 0, 10, 20, ..., flushed.
  VectorIndex committed() {
    VectorIndex index = open_index(small_options(), kDim);
    Ids ids(200);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 10 * i;
    EXPECT_TRUE(index.add_batch_with_ids(ids, random_vectors(200, kDim, 1)).has_value());
    EXPECT_TRUE(index.flush().has_value());
    return index;
  }
};

TEST_F(Upsert, PresentIdsGetTheirNewVectorsAndAbsentOnesAreAdded) {
  VectorIndex index = committed();
  const std::vector<float> old = values_of(index, {30, 40});
  // Two present ids among three absent ones, as one batch.
  const Ids ids = {30, 5, 40, 7, 2000};
  const std::vector<float> fresh = random_vectors(ids.size(), kDim, 2);
  ASSERT_TRUE(index.upsert_batch(ids, fresh).has_value());
  EXPECT_EQ(index.len(), 203u);
  EXPECT_EQ(index.deleted_count(), 2u);
  EXPECT_EQ(values_of(index, ids), fresh);
  const Ids all = *index.ids();
  EXPECT_EQ(std::set<std::uint64_t>(all.begin(), all.end()).size(), all.size()) << "an id is listed twice";
  // The replaced vectors no longer answer: their exact queries find no
  // vector at distance 0.
  for (int j = 0; j < 2; ++j) {
    auto found = index.search(row(old, j, kDim), 1, std::nullopt, 200);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_GT((*found)[0].distance, 0.0f);
  }
  for (std::size_t j = 0; j < ids.size(); ++j) {
    auto found = index.search(row(fresh, j, kDim), 1, std::nullopt, 200);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)[0].id, ids[j]);
    EXPECT_EQ((*found)[0].distance, 0.0f);
  }
  // And so after a flush, a reopen and a compaction.
  ASSERT_TRUE(index.flush().has_value());
  { VectorIndex dropped = std::move(index); }
  VectorIndex reopened = open_index(small_options(), kDim);
  EXPECT_EQ(values_of(reopened, ids), fresh);
  EXPECT_EQ(reopened.deleted_count(), 2u);
  ASSERT_TRUE(reopened.compact().has_value());
  EXPECT_EQ(reopened.deleted_count(), 0u);
  EXPECT_EQ(reopened.len(), 203u);
  EXPECT_EQ(values_of(reopened, ids), fresh);
  EXPECT_TRUE(hnsw::check_graph(reopened.graph()).sound());
}

TEST_F(Upsert, ARefusedOrFailedUpsertChangesNothing) {
  VectorIndex index = committed();
  const Ids probe = {0, 30, 1990};
  const std::vector<float> before = values_of(index, probe);
  const std::vector<float> two = random_vectors(2, kDim, 3);
  std::vector<float> with_nan = two;
  with_nan[kDim + 3] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Ids ids;
    std::vector<float> floats;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"an id twice", {30, 30}, two, ErrorKind::InvalidArgument},
      {"the reserved id", {30, std::numeric_limits<std::uint64_t>::max()}, two, ErrorKind::InvalidArgument},
      {"fewer ids than vectors", {30}, two, ErrorKind::InvalidArgument},
      {"a NaN", {30, 5}, with_nan, ErrorKind::InvalidArgument},
      {"a short vector", {30, 5}, std::vector<float>(2 * kDim - 1, 1.0f), ErrorKind::DimensionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = index.upsert_batch(c.ids, c.floats);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), c.kind) << stored.error().text();
    EXPECT_EQ(index.len(), 200u);
    EXPECT_EQ(index.deleted_count(), 0u);
    EXPECT_EQ(values_of(index, probe), before);
  }
  // A failure while the new vectors are stored puts the old ones back.
  const Ids ids = {0, 30, 1990, 5000};
  const std::vector<float> many = random_vectors(ids.size(), kDim, 4);
  auto stop = [](std::uint64_t) { return false; };  // fails the batch once it is linked
  ASSERT_FALSE(index.upsert_batch(ids, many, 1, stop).has_value());
  EXPECT_EQ(index.len(), 200u);
  EXPECT_EQ(index.deleted_count(), 0u);
  EXPECT_FALSE(*index.contains(5000));
  EXPECT_EQ(values_of(index, probe), before);
  // The index goes on: a flush commits what it held, and the same upsert works.
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(values_of(index, probe), before);
  ASSERT_TRUE(index.upsert_batch(ids, many).has_value());
  EXPECT_EQ(values_of(index, ids), many);
  EXPECT_EQ(index.deleted_count(), 3u);
}

TEST_F(Upsert, DeleteIdsCountsThePresentOnesAndRefusesTheReservedIdFirst) {
  VectorIndex index = committed();
  auto refused = index.delete_ids(Ids{0, 10, std::numeric_limits<std::uint64_t>::max()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(index.len(), 200u);
  EXPECT_EQ(*index.delete_ids(Ids{0, 10, 10, 11, 990}), 3u);
  EXPECT_EQ(index.len(), 197u);
  EXPECT_FALSE(*index.contains(990));
  EXPECT_EQ(*index.delete_ids(Ids{}), 0u);
}

// A flush that leaves more than the threshold of the slots deleted compacts
// (150 of 350 slots is above 0.4); below it (100 of 300), or with the
// threshold at 1, nothing is compacted.
TEST_F(Upsert, AFlushPastTheThresholdCompacts) {
  struct Case {
    double compact_above;
    std::uint64_t replaced;
    std::uint64_t deleted_after_flush;
  };
  for (const Case c : {Case{0.4, 150, 0}, Case{0.4, 100, 100}, Case{1.0, 200, 200}}) {
    SCOPED_TRACE(c.compact_above);
    SCOPED_TRACE(c.replaced);
    std::filesystem::remove(path);
    IndexOptions options = small_options();
    options.compact_above = c.compact_above;
    VectorIndex index = open_index(options, kDim);
    ASSERT_TRUE(index.add_batch(random_vectors(200, kDim, 5)).has_value());
    ASSERT_TRUE(index.flush().has_value());
    Ids ids(c.replaced);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    const std::vector<float> fresh = random_vectors(ids.size(), kDim, 6);
    ASSERT_TRUE(index.upsert_batch(ids, fresh).has_value());
    ASSERT_TRUE(index.flush().has_value());
    EXPECT_EQ(index.deleted_count(), c.deleted_after_flush);
    EXPECT_EQ(index.len(), 200u);
    EXPECT_EQ(values_of(index, ids), fresh);
  }
}

}  // namespace
}  // namespace vantrel::testing
