// The reader index: it follows the writer's commits without reopening,
// reports only what was committed, and reopens the path after a compaction
// (in this process or another), keeping its old file when the reopen fails.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "index/index_reader.hpp"
#include "index_fixture.hpp"

namespace vantrel::testing {
namespace {

using Ids = std::vector<std::uint64_t>;
constexpr std::uint32_t kDim = 8;

// Writer and reader open the same path in the test's own directory, so each test can step one and
// then look through the other.
class IndexReaderTest : public IndexTest {
 protected:
  IndexReader open_reader(const IndexOptions& options = small_options()) {
    return opened_or_stop(IndexReader::open(path, kDim, options), "opening the reader");
  }
  static Ids ids_of(IndexReader& reader) {
    auto ids = reader.ids();
    EXPECT_TRUE(ids.has_value()) << ids.error().text();
    return ids.value_or(Ids{});
  }
  // A failed search is recorded as a test failure and returns an empty list, so a test that
  // expects no ids still fails on an error.
  static Ids found_ids(IndexReader& reader, std::span<const float> query, std::size_t k) {
    auto found = reader.search(query, k);
    EXPECT_TRUE(found.has_value()) << found.error().text();
    Ids ids;
    if (found) {
      for (const SearchResult& r : *found) ids.push_back(r.id);
    }
    return ids;
  }
};

TEST_F(IndexReaderTest, ReportsOnlyCommittedVectorsAndDeletions) {
  // The dimension has to be passed here because open_index defaults to 4, while open_reader asks
  // for kDim, which is 8.
  VectorIndex writer = open_index(small_options(), kDim);
  IndexReader reader = open_reader();
  const std::vector<float> vectors = random_vectors(60, kDim, 3);
  EXPECT_TRUE(found_ids(reader, row(vectors, 0, kDim), 5).empty());

  ASSERT_TRUE(writer.add_batch(vectors).has_value());
  // Published, not committed: walked through perhaps, never reported.
  EXPECT_TRUE(found_ids(reader, row(vectors, 0, kDim), 5).empty());
  EXPECT_FALSE(*reader.contains(0));
  EXPECT_FALSE(reader.get(0)->has_value());
  EXPECT_TRUE(ids_of(reader).empty());
  EXPECT_EQ(reader.len(), 0u);

  ASSERT_TRUE(writer.flush().has_value());
  // The query is stored vector 7 itself, at distance zero, so the nearest id has to be 7.
  EXPECT_EQ(found_ids(reader, row(vectors, 7, kDim), 1), Ids{7});
  EXPECT_EQ(ids_of(reader).size(), 60u);
  EXPECT_EQ(reader.len(), 60u);
  // The result has two layers: the outer one says whether the call succeeded, the inner one
  // whether the id is present. Both are checked before the double dereference.
  auto got = reader.get(7);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, std::vector<float>(row(vectors, 7, kDim).begin(), row(vectors, 7, kDim).end()));

  // More vectors and a deletion, not yet committed.
  ASSERT_TRUE(writer.add_batch(random_vectors(40, kDim, 4)).has_value());
  ASSERT_TRUE(*writer.delete_id(7));
  EXPECT_TRUE(*reader.contains(7));
  EXPECT_EQ(found_ids(reader, row(vectors, 7, kDim), 1), Ids{7});
  // Asking for 100 when 60 are committed leaves room for the 40 pending vectors to show up. They
  // would carry ids 60 to 99.
  for (const std::uint64_t id : found_ids(reader, row(vectors, 9, kDim), 100)) EXPECT_LT(id, 60u);
  EXPECT_EQ(reader.len(), 60u);
  EXPECT_EQ(reader.deleted_count(), 0u);

  ASSERT_TRUE(writer.flush().has_value());
  EXPECT_FALSE(*reader.contains(7));
  // 60 + 40 added - 1 deleted = 99.
  EXPECT_EQ(reader.len(), 99u);
  EXPECT_EQ(reader.deleted_count(), 1u);
  EXPECT_EQ(found_ids(reader, row(vectors, 9, kDim), 100).size(), 99u);
}

TEST_F(IndexReaderTest, FollowsIdsGivenByTheCallerAndAnIdGivenAgain) {
  VectorIndex writer = open_index(small_options(), kDim);
  const std::vector<float> vectors = random_vectors(3, kDim, 5);
  // Ids 1000 and 20 differ from the order of adding, 0 and 1. A reader that took positions for ids
  // would wrongly find id 0 below.
  ASSERT_TRUE(writer.add_with_id(1000, row(vectors, 0, kDim)).has_value());
  ASSERT_TRUE(writer.add_with_id(20, row(vectors, 1, kDim)).has_value());
  ASSERT_TRUE(writer.flush().has_value());
  IndexReader reader = open_reader();
  EXPECT_TRUE(*reader.contains(1000));
  EXPECT_FALSE(*reader.contains(0));
  EXPECT_EQ(found_ids(reader, row(vectors, 1, kDim), 1), Ids{20});

  // Deletion and new add land in one commit, so the reader must go from row 0 to row 2 for the
  // same id.
  ASSERT_TRUE(*writer.delete_id(1000));
  ASSERT_TRUE(writer.add_with_id(1000, row(vectors, 2, kDim)).has_value());
  ASSERT_TRUE(writer.flush().has_value());
  auto got = reader.get(1000);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, std::vector<float>(row(vectors, 2, kDim).begin(), row(vectors, 2, kDim).end()));
}

TEST_F(IndexReaderTest, OpenErrorsNameWhatIsWrongAndCreateNothing) {
  auto missing = IndexReader::open(path, kDim, small_options());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(path));

  { VectorIndex writer = open_index(small_options(), kDim); }
  EXPECT_EQ(IndexReader::open(path, kDim + 1, small_options()).error().kind(), ErrorKind::DimensionMismatch);
  IndexOptions other = small_options();
  // The file was created with 8 connections, so 12 contradicts what it holds.
  other.max_connections = 12;
  EXPECT_EQ(IndexReader::open(path, kDim, other).error().kind(), ErrorKind::OptionsMismatch);

  const std::string junk = dir.file("junk");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the open below reads it.
  std::ofstream(junk) << std::string(300000, 'x');
  EXPECT_EQ(IndexReader::open(junk, kDim, small_options()).error().kind(), ErrorKind::NotAnIndex);
}

class IndexReaderCompaction : public IndexReaderTest {
 protected:
  // 100 vectors, ids 0 to 9 deleted, committed.
  VectorIndex compactable_writer() {
    // The checks in this helper are EXPECT because gtest's ASSERT macros only work in functions
    // returning void.
    VectorIndex writer = open_index(small_options(), kDim);
    EXPECT_TRUE(writer.add_batch(vectors).has_value());
    for (std::uint64_t id = 0; id < 10; ++id) EXPECT_TRUE(*writer.delete_id(id));
    EXPECT_TRUE(writer.flush().has_value());
    return writer;
  }
  // Row i is the vector of id i, since the writer numbers a fresh batch from 0. Tests use this to
  // query for a known id.
  const std::vector<float> vectors = random_vectors(100, kDim, 6);
};

TEST_F(IndexReaderCompaction, ReopensThePathOnItsNextCallWithTheSameIds) {
  VectorIndex writer = compactable_writer();
  IndexOptions options = small_options();
  // Set so that the check further down can tell whether the options survive the reopen.
  options.warm = true;
  IndexReader reader = open_reader(options);
  const Ids before = ids_of(reader);
  ASSERT_EQ(before.size(), 90u);
  EXPECT_EQ(reader.deleted_count(), 10u);

  ASSERT_TRUE(writer.compact().has_value());
  // No call has looked yet: the counts are those of the old file.
  EXPECT_EQ(reader.deleted_count(), 10u);
  // This search is the call that notices the replaced file and reopens. Id 50 must stay 50
  // although ten vectors before it are gone.
  EXPECT_EQ(found_ids(reader, row(vectors, 50, kDim), 1), Ids{50});
  EXPECT_EQ(reader.deleted_count(), 0u);
  EXPECT_EQ(reader.len(), 90u);
  EXPECT_EQ(ids_of(reader), before);
  EXPECT_TRUE(*reader.graph().storage().is_file_at(path));
  EXPECT_TRUE(reader.options().warm);
  auto got = reader.get(50);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, std::vector<float>(row(vectors, 50, kDim).begin(), row(vectors, 50, kDim).end()));

  // It follows the new file's writer from there.
  ASSERT_TRUE(writer.add(row(vectors, 0, kDim)).has_value());
  ASSERT_TRUE(writer.flush().has_value());
  // Numbering goes on from 100, not from the 90 vectors left. Row 0 was deleted as id 0, so its
  // only exact match is the new one.
  EXPECT_EQ(found_ids(reader, row(vectors, 0, kDim), 1), Ids{100});
  reader.release();
}

TEST_F(IndexReaderCompaction, AFailedReopenKeepsTheOldFile) {
  VectorIndex writer = compactable_writer();
  IndexReader reader = open_reader();
  ASSERT_EQ(ids_of(reader).size(), 90u);
  ASSERT_TRUE(writer.compact().has_value());

  // The path names something that is no index for a moment.
  const std::string aside = dir.file("aside");
  // The compacted index is moved away first; writing to the path directly would overwrite the
  // index itself.
  std::filesystem::rename(path, aside);
  std::ofstream(path) << std::string(300000, 'x');
  auto failed = reader.search(row(vectors, 50, kDim), 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::NotAnIndex);
  // These are the old file's counts, 90 live and 10 deleted, so the failed reopen replaced
  // nothing.
  EXPECT_EQ(reader.len(), 90u);
  EXPECT_EQ(reader.deleted_count(), 10u);

  // The rename replaces the junk file in one step, and the next search tries the reopen again.
  std::filesystem::rename(aside, path);
  EXPECT_EQ(found_ids(reader, row(vectors, 50, kDim), 1), Ids{50});
  EXPECT_EQ(reader.deleted_count(), 0u);
}

// A reader process keeps answering while a writer process compacts, then
// reports the compacted counts with the same ids.
TEST_F(IndexReaderCompaction, AReaderProcessAnswersThroughACompactionInAnother) {
  { VectorIndex writer = compactable_writer(); }
  // The parent writes to go to start the compactions; the child writes to done once when its
  // writer is open and once when it has finished.
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = VectorIndex::open(path, kDim, small_options());
    // The child leaves through _exit, so neither gtest's reporting nor the fixture's destructors
    // run twice. Codes 2 to 5 tell which step failed.
    if (!writer) ::_exit(2);
    char c = 0;
    const char opened = 'o';
    // Waiting for the parent's byte holds back the first compaction until the reader has opened
    // the old file.
    if (::write(done[1], &opened, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    for (int round = 0; round < 3; ++round) {
      if (!writer->compact()) ::_exit(4);
    }
    const char finished = 'c';
    ::_exit(::write(done[1], &finished, 1) == 1 ? 0 : 5);
  }
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  IndexReader reader = open_reader();
  const Ids before = ids_of(reader);
  ASSERT_EQ(before.size(), 90u);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int searches = 0;
  for (bool finished = false; !finished;) {
    pollfd polled{.fd = done[0], .events = POLLIN, .revents = 0};
    // A timeout of 0 makes this a glance, not a wait. The search below still runs in the pass that
    // sees the final byte, so at least one search follows the last compaction.
    finished = ::poll(&polled, 1, 0) == 1;
    // Targets cycle through the live ids: search 0 asks for 10, search 89 for 99, search 90 for 10
    // again.
    const std::uint64_t target = 10 + static_cast<std::uint64_t>(searches) % 90;
    auto found = reader.search(row(vectors, target, kDim), 3);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().id, target);
    for (const SearchResult& r : *found) EXPECT_GE(r.id, 10u);
    ++searches;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
  EXPECT_EQ(ids_of(reader), before);
  EXPECT_EQ(reader.deleted_count(), 0u);
  EXPECT_EQ(reader.len(), 90u);
  EXPECT_TRUE(*reader.graph().storage().is_file_at(path));
}

}  // namespace
}  // namespace vantrel::testing
