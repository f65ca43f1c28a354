// The id tables: the hash, the writer's table built once by many threads at
// once, and a reader's map that follows the writer's commits.
#include "index/id_table.hpp"

#include <thread>

#include "index_fixture.hpp"
#include "storage/storage.hpp"

namespace vantrel::testing {
namespace {

using Ids = std::vector<std::uint64_t>;

TEST(IdHasher, FoldsTheFullProductOfTheSeededIdAndTheGoldenRatio) {
  const IdHasher unseeded(0);
  EXPECT_EQ(unseeded(0), 0u);
  EXPECT_EQ(unseeded(1), 0x9E3779B97F4A7C15u);
  EXPECT_EQ(unseeded(2), 0x3C6EF372FE94F82Bu);  // high word 1, low 0x3C6EF372FE94F82A
  const IdHasher seeded(5);
  EXPECT_EQ(seeded(5), 0u);
  EXPECT_EQ(seeded(4), 0x9E3779B97F4A7C15u);
  // Every table draws its own seed.
  EXPECT_NE(IdHasher().seed(), IdHasher().seed());
}

// A committed index whose ids differ from their slots, reopened so that its
// table is absent; then several threads look ids up at once.
TEST_F(IndexTest, ConcurrentLookupsBuildTheTableOnce) {
  constexpr std::uint32_t kDim = 4;
  const std::vector<float> floats = random_vectors(500, kDim, 31);
  Ids ids(500);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 7 * i + 3;
  {
    VectorIndex index = open_index();
    ASSERT_TRUE(index.add_batch_with_ids(ids, floats).has_value());
    ASSERT_TRUE(*index.delete_id(10));
    ASSERT_TRUE(index.flush().has_value());
  }
  const VectorIndex index = open_index();
  ASSERT_EQ(index.built_id_table(), nullptr);
  constexpr int kThreads = 4;
  std::vector<IdTable*> seen(kThreads);
  std::vector<int> wrong(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const bool expected = ids[i] != 10;
          if (*index.contains(ids[i]) != expected || *index.contains(ids[i] + 1)) ++wrong[t];
          if (i % 50 == static_cast<std::size_t>(t)) {
            auto found = index.search(row(floats, i, kDim), 1);
            if (!found || (expected && found->at(0).id != ids[i])) ++wrong[t];
            auto stored = index.get(ids[i]);
            if (!stored || stored->has_value() != expected) ++wrong[t];
          }
        }
        seen[t] = index.built_id_table();
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(seen[t], seen[0]);
  }
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->size(), 499u);
  EXPECT_EQ(seen[0]->next_id(), 7 * 499 + 4u);
}

class ReaderIdMapTest : public IndexTest {
 protected:
  hnsw::HnswGraph open_reader() {
    storage::Storage storage = opened_or_stop(storage::Storage::open_read_only(path, 4), "opening the reader's storage");
    return opened_or_stop(hnsw::HnswGraph::reader(std::move(storage), hnsw::GraphOptions{.max_connections = 8}),
                          "opening the reader's graph");
  }
  std::optional<std::uint64_t> slot(ReaderIdMap& map, const hnsw::HnswGraph& graph, std::uint64_t id) {
    auto found = map.slot_of(graph, id);
    EXPECT_TRUE(found.has_value()) << found.error().text();
    return *found;
  }
};

TEST_F(ReaderIdMapTest, FollowsTheWritersCommitsOnly) {
  VectorIndex writer = open_index();
  ASSERT_TRUE(writer.add_batch(random_vectors(5, 4, 41)).has_value());
  ASSERT_TRUE(writer.flush().has_value());
  hnsw::HnswGraph reader = open_reader();
  ReaderIdMap map;
  // Ids equal slots: no map, the slot is the id.
  EXPECT_EQ(slot(map, reader, 3), 3u);
  EXPECT_EQ(slot(map, reader, 5), std::nullopt);
  EXPECT_EQ(map.indexed(), 0u);

  // Deleting 3 and giving it again puts it in slot 5; until the commit the
  // reader still sees the old vector.
  ASSERT_TRUE(*writer.delete_id(3));
  ASSERT_TRUE(writer.add_with_id(3, std::vector<float>{1, 1, 1, 1}).has_value());
  ASSERT_TRUE(writer.add_with_id(90, std::vector<float>{2, 2, 2, 2}).has_value());
  ASSERT_TRUE(reader.sync().has_value());
  EXPECT_EQ(slot(map, reader, 3), 3u);
  EXPECT_EQ(slot(map, reader, 90), std::nullopt);

  ASSERT_TRUE(writer.flush().has_value());
  ASSERT_TRUE(reader.sync().has_value());
  EXPECT_EQ(slot(map, reader, 3), 5u);
  EXPECT_EQ(slot(map, reader, 90), 6u);
  EXPECT_EQ(slot(map, reader, 4), 4u);
  EXPECT_EQ(map.indexed(), 7u);

  // Later commits extend the map from where it stopped.
  ASSERT_TRUE(writer.add_with_id(91, std::vector<float>{3, 3, 3, 3}).has_value());
  ASSERT_TRUE(*writer.delete_id(90));
  ASSERT_TRUE(writer.flush().has_value());
  ASSERT_TRUE(reader.sync().has_value());
  EXPECT_EQ(slot(map, reader, 91), 7u);
  EXPECT_EQ(slot(map, reader, 90), std::nullopt);
  EXPECT_EQ(map.indexed(), 8u);
}

}  // namespace
}  // namespace vantrel::testing
