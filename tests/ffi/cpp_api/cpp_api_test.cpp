// The C++ header exactly as an application sees it: compiled as C++17,
// linked against libvantrel.so alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vantrel.hpp"

namespace {

// Batches are flat arrays, so component d of vector i is element i * kDimensions + d.
constexpr std::uint32_t kDimensions = 4;

// Gives each test its own directory, so an index starts without a file and its lock cannot meet
// another test's. GoogleTest makes a new fixture object for each test. Handles declared in a
// test's body are destroyed before TearDown removes the directory under them.
class CppApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be an array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vantrel-cpp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + directory_).c_str()); }

  std::string path(const char* name = "index.vantrel") const { return directory_ + "/" + name; }

  // Point i lies at i along the first axis: distances are plain differences.
  static std::vector<float> points(std::size_t first, std::size_t count) {
    // points(1, 2) gives {1, 0, 0, 0, 2, 0, 0, 0}. In a new index filled from points(0, n), the id
    // equals the position.
    std::vector<float> floats(count * kDimensions, 0.0f);
    for (std::size_t i = 0; i < count; ++i) floats[i * kDimensions] = static_cast<float>(first + i);
    return floats;
  }

  // Runs `call`, which must throw vantrel::Error with `code` and a message
  // beginning with `start`.
  template <class Call>
  static void expect_error(Call call, std::int32_t code, const std::string& start) {
    // ADD_FAILURE records the failure without leaving the test. An exception of another type is
    // not caught here and passes on to GoogleTest. The message is cut to the length of start, so
    // text after it, such as the help line, is not compared.
    try {
      call();
      ADD_FAILURE() << "no vantrel::Error thrown";
    } catch (const vantrel::Error& error) {
      EXPECT_EQ(error.code(), code);
      EXPECT_EQ(std::string(error.what()).substr(0, start.size()), start) << error.what();
    }
  }

  std::string directory_;
};

TEST_F(CppApi, WriterAddsSearchesDeletesAndCompacts) {
  EXPECT_EQ(vantrel::version(), "0.8.0");
  vantrel::Index index(path(), kDimensions, vantrel::Options{8, 100, 40, vantrel::Metric::Euclidean,
                                                             vantrel::Precision::Full});
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.add(points(0, 1)), 0u);
  const std::vector<std::uint64_t> batch = index.add_batch(points(1, 9), kDimensions);
  EXPECT_EQ(batch, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const std::array<float, kDimensions> hundred{100, 0, 0, 0};
  index.add_with_id(100, hundred);
  index.add_batch_with_ids(std::vector<std::uint64_t>{200, 201}, points(200, 2), kDimensions);
  // Ten points with ids 0 to 9, then 100, then 200 and 201.
  EXPECT_EQ(index.size(), 13u);

  const std::vector<float> query = points(3, 1);
  const std::vector<vantrel::SearchResult> nearest = index.search(query, 3);
  ASSERT_EQ(nearest.size(), 3u);
  EXPECT_EQ(nearest[0].id, 3u);
  EXPECT_EQ(nearest[0].distance, 0.0f);
  // Points 2 and 4 both lie 1 away from the query, so the test fixes the second distance but not
  // which id comes second.
  EXPECT_EQ(nearest[1].distance, 1.0f);
  // A k above the size returns every vector instead of failing.
  EXPECT_EQ(index.search(query, 50).size(), 13u);

  // Five results are asked for and two are allowed: 7 is 4 away from the query and 100 is 97 away.
  const std::vector<std::uint64_t> allowed{7, 100};
  const auto filtered = index.search_filtered(vantrel::View<float>(query.data(), query.size()), 5, allowed);
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].id, 7u);
  EXPECT_EQ(filtered[1].id, 100u);
  // An empty list of allowed ids allows nothing; it does not switch the filter off.
  EXPECT_TRUE(index.search_filtered(query, 5, vantrel::View<std::uint64_t>()).empty());
  const auto excluding = index.search_excluding(query, 1, std::vector<std::uint64_t>{3});
  ASSERT_EQ(excluding.size(), 1u);
  // 2 and 4 tie for nearest once 3 is excluded, so either one may come back.
  EXPECT_NE(excluding[0].id, 3u);

  const auto rows = index.search_batch(points(0, 3), kDimensions, 2);
  ASSERT_EQ(rows.size(), 3u);
  // Rows come in the order of the queries: row 2 answers the query at 2.
  EXPECT_EQ(rows[2][0].id, 2u);

  EXPECT_EQ(index.get(100), std::optional<std::vector<float>>(std::vector<float>(hundred.begin(), hundred.end())));
  EXPECT_EQ(index.get(99), std::nullopt);
  EXPECT_TRUE(index.contains(201));
  EXPECT_TRUE(index.delete_id(201));
  EXPECT_FALSE(index.delete_id(201));
  EXPECT_FALSE(index.contains(201));
  EXPECT_EQ(index.deleted_count(), 1u);
  EXPECT_EQ(index.ids().size(), 12u);
  // 201 was the largest id, and with it gone the list ends at 200.
  EXPECT_EQ(index.ids().back(), 200u);

  // Compacting drops the deleted slot, so the deleted count returns to 0 while the 12 live vectors
  // stay.
  index.compact();
  EXPECT_EQ(index.deleted_count(), 0u);
  EXPECT_EQ(index.size(), 12u);
  EXPECT_EQ(index.dimensions(), kDimensions);
  EXPECT_EQ(index.metric(), vantrel::Metric::Euclidean);
  EXPECT_EQ(index.precision(), vantrel::Precision::Full);
  // These two calls leave no result to compare; the test asks only that neither throws.
  index.warm();
  index.use_huge_pages();
}

TEST_F(CppApi, AQuantizedIndexSaysSoToItsReaders) {
  vantrel::Index writer(path(), kDimensions, vantrel::Options{16, 200, 50, vantrel::Metric::Euclidean,
                                                              vantrel::Precision::Quantized});
  writer.add_batch(points(1, 5), kDimensions);
  writer.flush();
  EXPECT_EQ(writer.precision(), vantrel::Precision::Quantized);
  // The reader is given no precision, so the value it reports has to come from the file.
  vantrel::Reader reader(path(), kDimensions);
  EXPECT_EQ(reader.precision(), vantrel::Precision::Quantized);
  EXPECT_EQ(reader.search_batch(points(1, 2), kDimensions, 1).size(), 2u);
}

// Points 1 to 5 on the first axis: 1 - <q, v> for q = (2, 0, ...) is
// 1 - 2i, so the farthest point along the axis comes first, below zero.
TEST_F(CppApi, TheInnerMetricRanksByOneMinusTheProduct) {
  vantrel::Index writer(path(), kDimensions, vantrel::Options{16, 200, 50, vantrel::Metric::Inner,
                                                              vantrel::Precision::Full});
  writer.add_batch(points(1, 5), kDimensions);
  EXPECT_EQ(writer.metric(), vantrel::Metric::Inner);
  // Ids 0 to 4 hold points 1 to 5 and the query is at 2. Id 4 is point 5, 1 - 2 × 5 = -9; the
  // third result is point 3, 1 - 2 × 3 = -5.
  const auto found = writer.search(points(2, 1), 3);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, 4u);
  EXPECT_EQ(found[0].distance, -9.0f);
  EXPECT_EQ(found[2].distance, -5.0f);
  writer.flush();
  vantrel::Reader reader(path(), kDimensions);
  EXPECT_EQ(reader.metric(), vantrel::Metric::Inner);
}

TEST_F(CppApi, ReaderFollowsTheWritersCommits) {
  vantrel::Index writer(path(), kDimensions, vantrel::Options{16, 200, 50, vantrel::Metric::Cosine,
                                                              vantrel::Precision::Half});
  writer.add_batch(points(1, 5), kDimensions);
  writer.flush();
  vantrel::Reader reader(path(), kDimensions);
  EXPECT_EQ(reader.size(), 5u);
  EXPECT_EQ(reader.metric(), vantrel::Metric::Cosine);
  EXPECT_EQ(reader.precision(), vantrel::Precision::Half);
  // The added vector stays out of the reader's sight until the flush. After it the same reader
  // reports 6 without being opened again.
  writer.add(points(10, 1));
  EXPECT_EQ(reader.size(), 5u);
  writer.flush();
  EXPECT_EQ(reader.size(), 6u);
  EXPECT_EQ(reader.search_batch(points(1, 2), kDimensions, 1).size(), 2u);
  // Under cosine every stored vector has unit length.
  const auto stored = reader.get(4);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FLOAT_EQ((*stored)[0], 1.0f);
}

TEST_F(CppApi, FailuresThrowTheCodeAndTheMessage) {
  vantrel::Index index(path(), kDimensions);
  index.add_batch(points(0, 3), kDimensions);
  const std::vector<float> vector = points(0, 1);
  expect_error([&] { index.add_with_id(1, vector); }, VANTREL_ERROR_ID_IN_USE,
               "Id 1 is already in use\nhelp: delete it first to replace its vector, or use another id");
  expect_error([&] { index.search(vector, 0); }, VANTREL_ERROR_INVALID_ARGUMENT, "k is 0");
  expect_error([&] { index.add(std::vector<float>{1, 2}); }, VANTREL_ERROR_DIMENSION_MISMATCH,
               "The vector has 2 components");
  // Six floats are one vector of 4 and a half, so there is no whole number of vectors to pass on.
  expect_error([&] { index.add_batch(std::vector<float>(6, 1.0f), kDimensions); }, VANTREL_ERROR_DIMENSION_MISMATCH,
               "A batch of 6 floats is not a whole number of vectors of 4");
  expect_error([&] { index.add_batch_with_ids(std::vector<std::uint64_t>{9}, points(5, 2), kDimensions); },
               VANTREL_ERROR_INVALID_ARGUMENT, "1 ids were given for 2 vectors");
  std::vector<float> queries = points(0, 3);
  // Element 6 is 1 × 4 + 2, so the message must name query 1 and component 2.
  queries[kDimensions + 2] = std::nanf("");
  expect_error([&] { index.search_batch(queries, kDimensions, 2); }, VANTREL_ERROR_INVALID_ARGUMENT,
               "Query 1 of the batch has NaN at component 2");
  // index is still open and holds the file's lock, so a second writer is refused, even within the
  // same process.
  expect_error([&] { vantrel::Index second(path(), kDimensions); }, VANTREL_ERROR_LOCKED, "");
  expect_error([&] { vantrel::Reader missing(path("missing"), kDimensions); }, VANTREL_ERROR_NOT_FOUND,
               "There is no index at");
  expect_error([&] { vantrel::Index other(path("other"), 0); }, VANTREL_ERROR_INVALID_ARGUMENT, "dimensions is 0");
  EXPECT_EQ(index.size(), 3u);
}

TEST_F(CppApi, HandlesAreOwnedAndMoved) {
  {
    vantrel::Index index(path(), kDimensions);
    index.add(points(0, 1));
    // Without this flush the vector would be discarded with the handle, and first would find an
    // empty index.
    index.flush();
  }  // released: the lock is free again
  vantrel::Index first(path(), kDimensions);
  EXPECT_EQ(first.size(), 1u);

  vantrel::Index moved(std::move(first));
  EXPECT_EQ(moved.size(), 1u);
  // A moved-from index holds no handle. Using it gives the ordinary error for a NULL one.
  expect_error([&] { (void)first.size(); }, VANTREL_ERROR_INVALID_ARGUMENT, "The index pointer is NULL");

  // Assigning over a writer frees it, and with it the file's lock.
  vantrel::Index other(path("other"), kDimensions);
  other = std::move(moved);
  EXPECT_EQ(other.size(), 1u);
  // This open succeeds only if the assignment released the lock on "other". Nothing was ever added
  // to that file, hence the size of 0; the variable other now refers to the first file.
  vantrel::Index again(path("other"), kDimensions);
  EXPECT_EQ(again.size(), 0u);
}

}  // namespace

namespace {

// Ids are given in order of adding, so here they differ from the positions: ids 1, 2 and 3 lie at
// 2, 3 and 4.
TEST_F(CppApi, BraceListsImplicitDimensionsAndCallersBuffers) {
  vantrel::Index index(path(), kDimensions);
  EXPECT_EQ(index.add({1.0f, 0, 0, 0}), 0u);
  const std::vector<std::uint64_t> ids = index.add_batch(points(2, 3));  // the index's dimensions
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  index.add_batch_with_ids(std::vector<std::uint64_t>{10, 11}, points(20, 2));
  // The point nearest to 2.1 lies at 2 and was added second, so its id is 1.
  EXPECT_EQ(index.search({2.1f, 0, 0, 0}, 2)[0].id, 1u);

  // Into the caller's arrays: n results, the rest untouched.
  std::array<std::uint64_t, 8> found;
  std::array<float, 8> distances;
  found.fill(77);
  // Both arrays have room for all 8 results asked for. The index holds only 6 vectors, so 6
  // entries are written and found[6] keeps its 77.
  const std::size_t n = index.search_into({3.0f, 0, 0, 0}, 8, found.data(), distances.data());
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(found[0], 2u);
  EXPECT_FLOAT_EQ(distances[0], 0.0f);
  EXPECT_EQ(found[6], 77u);

  // With dimensions left out, the last argument is k. The queries lie at 2 and 3, and the point at
  // 3 has id 2.
  const auto rows = index.search_batch(points(2, 2), 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0].id, 2u);
}

// A View made from a brace list outlives its statement: it holds the values,
// and so do its copies, whatever is made on the stack after it.
vantrel::View<float> query_made_elsewhere() { return {3.0f, 1.0f, 4.0f, 1.5f}; }

// Fills stack space that an earlier call's frame may have used, so that a view still pointing
// there would read -9. volatile keeps the compiler from dropping stores whose values nobody uses.
void overwrite_the_stack() {
  volatile float junk[256];
  for (int i = 0; i < 256; ++i) junk[i] = -9.0f;
  (void)junk[7];
}

TEST_F(CppApi, ABraceListViewHoldsItsValues) {
  vantrel::View<float> query = {2.0f, 0, 0, 0};
  const vantrel::View<float> elsewhere = query_made_elsewhere();
  overwrite_the_stack();
  vantrel::View<float> copy = elsewhere;
  vantrel::View<float> moved = std::move(copy);
  // copy is overwritten after its values moved on, so moved must not share storage with it: moved
  // keeps 3, 1, 4, 1.5 while copy now holds the query.
  copy = query;
  const std::vector<float> expected{3.0f, 1.0f, 4.0f, 1.5f};
  // The cast adds const to the second pointer, because both elements of the list must have one
  // type.
  for (const vantrel::View<float>* view : {&elsewhere, static_cast<const vantrel::View<float>*>(&moved)}) {
    ASSERT_EQ(view->size(), 4u);
    EXPECT_EQ(std::vector<float>(view->data(), view->data() + view->size()), expected);
  }
  EXPECT_EQ(std::vector<float>(copy.data(), copy.data() + copy.size()), (std::vector<float>{2.0f, 0, 0, 0}));
  vantrel::Index index(path(), kDimensions);
  index.add_batch(points(0, 4));
  EXPECT_EQ(index.search(query, 1)[0].id, 2u);
}

TEST_F(CppApi, ErrorsNameTheirKind) {
  vantrel::Index index(path(), kDimensions);
  // Written out instead of using expect_error, which looks at the code and the message but not at
  // kind().
  try {
    index.add({1.0f, 2.0f});
    FAIL() << "a short vector was stored";
  } catch (const vantrel::Error& error) {
    EXPECT_EQ(error.kind(), vantrel::ErrorKind::DimensionMismatch);
    EXPECT_EQ(error.code(), VANTREL_ERROR_DIMENSION_MISMATCH);
  }
  try {
    vantrel::Index second(path(), kDimensions);
    FAIL() << "a second writer opened";
  } catch (const vantrel::Error& error) {
    EXPECT_EQ(error.kind(), vantrel::ErrorKind::Locked);
  }
}

// Each block reopens the same file, so what it finds there shows what the block before it kept.
// Every handle has to be gone before the next writer opens, since the file takes one writer at a
// time.
TEST_F(CppApi, CloseKeepsUnflushedWorkAndRollbackOrDestructionDiscardsIt) {
  {
    vantrel::Index index(path(), kDimensions);
    index.add_batch(points(0, 3));
    index.close();
    index.close();  // a second close does nothing
    // A closed index answers as a moved-from one does: it holds no handle any more.
    expect_error([&] { return index.size(); }, VANTREL_ERROR_INVALID_ARGUMENT, "The index pointer is NULL");
  }
  {
    vantrel::Index index(path(), kDimensions);
    index.add_batch(points(3, 2));
    index.rollback();
  }
  {
    vantrel::Index index(path(), kDimensions);
    // The three points that were closed without a flush are here, and the two that were rolled
    // back are not.
    EXPECT_EQ(index.size(), 3u);
    index.add_batch(points(3, 2));
  }  // destroyed without a flush
  vantrel::Reader reader(path(), kDimensions);
  // Still three: the two vectors added in the last block went with the destroyed handle.
  EXPECT_EQ(reader.size(), 3u);
}

TEST_F(CppApi, UpsertReplacesPresentIdsAndAddsTheRest) {
  vantrel::Index index(path(), kDimensions);
  index.add_batch_with_ids(std::vector<std::uint64_t>{1, 2, 3}, points(1, 3));
  // 2 moves from 2 to 50 and 9 is new: the old point 2 answers no more.
  index.upsert_batch(std::vector<std::uint64_t>{2, 9}, std::vector<float>{50, 0, 0, 0, 90, 0, 0, 0}, kDimensions, 2);
  index.upsert(3, {30, 0, 0, 0});
  EXPECT_EQ(index.size(), 4u);
  // Replacing 2 and then 3 leaves their old vectors behind as deleted; the new id 9 leaves
  // nothing.
  EXPECT_EQ(index.deleted_count(), 2u);
  EXPECT_EQ((*index.get(2))[0], 50.0f);
  EXPECT_EQ((*index.get(9))[0], 90.0f);
  // From the query at 2, id 1 is 1 away, id 3 at 30 is 28 away, id 2 at 50 is 48 away and id 9 at
  // 90 is 88 away. If the old vectors still answered, 2 would come first with a distance of 0.
  const auto nearest = index.search(points(2, 1), 4);
  ASSERT_EQ(nearest.size(), 4u);
  EXPECT_EQ(nearest[0].id, 1u);
  EXPECT_EQ(nearest[1].id, 3u);
  EXPECT_EQ(nearest[1].distance, 28.0f);

  // Deleting several ids says how many of them were present.
  EXPECT_EQ(index.delete_ids(std::vector<std::uint64_t>{1, 9, 9, 77}), 2u);
  EXPECT_EQ(index.delete_ids(vantrel::View<std::uint64_t>()), 0u);
  EXPECT_EQ(index.size(), 2u);
  // Closing commits the changes, so the reader opened next sees them without an explicit flush.
  index.close();
  vantrel::Reader reader(path(), kDimensions);
  EXPECT_EQ(reader.size(), 2u);
  EXPECT_EQ((*reader.get(2))[0], 50.0f);
  EXPECT_FALSE(reader.contains(1));
}

// A writer's compact_above: three of seven slots deleted is above 0.4, so
// the flush compacts.
TEST_F(CppApi, ACompactAboveBoundCompactsAtTheFlushPastIt) {
  vantrel::OpenOptions options;
  options.dimensions = kDimensions;
  options.compact_above = 0.4;
  vantrel::Index index(path(), options);
  index.add_batch_with_ids(std::vector<std::uint64_t>{1, 2, 3, 4}, points(1, 4));
  // Nothing is deleted yet at this flush, so the bound is not reached.
  index.flush();
  index.upsert_batch(std::vector<std::uint64_t>{1, 2, 3}, points(5, 3));
  // The upsert leaves 4 live vectors and 3 replaced ones, and 3 / 7 is about 0.43. Only the
  // replaced ones go; the size stays 4.
  index.flush();
  EXPECT_EQ(index.deleted_count(), 0u);
  EXPECT_EQ(index.size(), 4u);
}

TEST_F(CppApi, RefusedUpsertsAndDeletionsChangeNothing) {
  vantrel::Index index(path(), kDimensions);
  index.add_batch_with_ids(std::vector<std::uint64_t>{1, 2}, points(1, 2));
  expect_error([&] { index.upsert_batch(std::vector<std::uint64_t>{1}, points(5, 2)); },
               VANTREL_ERROR_INVALID_ARGUMENT, "1 ids were given for 2 vectors");
  // A repeated id would leave it open which of the two vectors should win, so the batch is
  // refused.
  expect_error([&] { index.upsert_batch(std::vector<std::uint64_t>{1, 1}, points(5, 2)); },
               VANTREL_ERROR_INVALID_ARGUMENT, "Id 1 is given twice in the batch");
  expect_error([&] { index.upsert_batch(std::vector<std::uint64_t>{1, 2}, std::vector<float>(6, 1.0f)); },
               VANTREL_ERROR_DIMENSION_MISMATCH, "A batch of 6 floats");
  expect_error([&] { index.upsert(1, std::vector<float>{1, 2}); }, VANTREL_ERROR_DIMENSION_MISMATCH, "");
  expect_error([&] { index.upsert(1, {NAN, 0, 0, 0}); }, VANTREL_ERROR_INVALID_ARGUMENT, "");
  // Id 1 is present and comes first in the list, yet the size stays 2: the reserved id is found
  // before anything is deleted.
  expect_error([&] { index.delete_ids(std::vector<std::uint64_t>{1, UINT64_MAX}); }, VANTREL_ERROR_INVALID_ARGUMENT,
               "Id 18446744073709551615 is reserved");
  EXPECT_EQ(index.size(), 2u);
  // An upsert that removed the old vector before finding the fault would show up here as a
  // deletion.
  EXPECT_EQ(index.deleted_count(), 0u);
  EXPECT_EQ((*index.get(1))[0], 1.0f);
}

// The file holds ten vectors {1, i, 0, 0} under cosine. Their angle to the query {1, 0, 0, 0}
// grows with i, so the nearest ids come in rising order. Points along one axis would not do, since
// they all have the same direction apart from the zero vector.
TEST_F(CppApi, OpenOptionsTakeTheFilesSettingsAndSearchOptionsFilterAndWiden) {
  {
    vantrel::OpenOptions made;
    made.dimensions = kDimensions;
    made.max_connections = 8;
    made.metric = vantrel::Metric::Cosine;
    vantrel::Index index(path(), made);
    std::vector<float> floats(10 * kDimensions, 0.0f);
    for (std::size_t i = 0; i < 10; ++i) {
      floats[i * kDimensions] = 1.0f;
      floats[i * kDimensions + 1] = static_cast<float>(i);
    }
    index.add_batch(floats);
    index.close();
  }
  // Everything left to the file, for a writer and a reader.
  vantrel::Index writer(path(), vantrel::OpenOptions());
  EXPECT_EQ(writer.dimensions(), kDimensions);
  EXPECT_EQ(writer.metric(), vantrel::Metric::Cosine);
  vantrel::Reader reader(path(), vantrel::OpenOptions());
  EXPECT_EQ(reader.size(), 10u);

  const std::vector<float> query{1, 0, 0, 0};
  const std::vector<std::uint64_t> allowed{1, 2, 3, 4};
  const std::vector<std::uint64_t> excluded{2, 3};
  vantrel::SearchOptions options;
  // allow() sets the list together with allowed_only; assigning the list alone leaves the flag
  // unset, which is refused further down.
  options.allow(allowed);
  // Exclusion applies on top of the allowed list: {1, 2, 3, 4} without {2, 3} leaves 1 and 4, so a
  // search for 5 finds 2.
  options.excluded = excluded;
  options.ef = 200;
  // Index and Reader both convert to detail::Handle, so one loop puts the same searches to each.
  // The casts give the list a single element type.
  for (const vantrel::detail::Handle* handle : {static_cast<const vantrel::detail::Handle*>(&writer),
                                                static_cast<const vantrel::detail::Handle*>(&reader)}) {
    const std::vector<vantrel::SearchResult> found = handle->search(query, 5, options);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, 1u);
    EXPECT_EQ(found[1].id, 4u);
    // An empty allowed list allows nothing; none given allows all.
    vantrel::SearchOptions none;
    none.allowed_only = true;
    EXPECT_TRUE(handle->search(query, 5, none).empty());
    // Ids without allowed_only are refused, not ignored.
    vantrel::SearchOptions forgotten;
    forgotten.allowed = allowed;
    expect_error([&] { (void)handle->search(query, 5, forgotten); }, VANTREL_ERROR_INVALID_ARGUMENT,
                 "allowed_count is 4, but flags lacks VANTREL_SEARCH_ALLOWED");
    EXPECT_EQ(handle->search(query, 5, vantrel::SearchOptions()).size(), 5u);

    std::vector<float> queries(3 * kDimensions, 0.0f);
    for (std::size_t q = 0; q < 3; ++q) queries[q * kDimensions] = 1.0f;
    // Three equal queries on three threads: each row has to match the single search above, so the
    // filters must hold for every query of the batch.
    options.threads = 3;
    const auto rows = handle->search_batch(queries, 5, options);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 2u);
      EXPECT_EQ(row[1].id, 4u);
    }
    // The arrays have room for k = 5 entries, although the filters leave only 2 to write.
    std::array<std::uint64_t, 5> ids{};
    std::array<float, 5> distances{};
    EXPECT_EQ(handle->search_into(query, 5, options, ids.data(), distances.data()), 2u);
  }
  expect_error([&] { (void)writer.search(std::vector<float>{1, 0, 0}, 5, options); },
               VANTREL_ERROR_DIMENSION_MISMATCH, "The query has 3 components");
}

TEST_F(CppApi, ASecondWriterWaitsOnlyWhenAskedTo) {
  vantrel::Index first(path(), kDimensions);
  vantrel::OpenOptions second;
  second.lock_wait = std::chrono::milliseconds(30);
  // first still holds the lock when the 30 milliseconds are over, so the open fails with the same
  // code as one that does not wait.
  expect_error([&] { vantrel::Index again(path(), second); }, VANTREL_ERROR_LOCKED, path());
  first.close();
  // Closing first released the lock, so the same options now open the file, with the dimensions
  // read from it.
  vantrel::Index after(path(), second);
  EXPECT_EQ(after.dimensions(), kDimensions);
}

}  // namespace
