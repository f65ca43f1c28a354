// A reader beside a writer in another process: while the writer adds (in
// batches and one at a time), deletes and flushes, and after it died or was
// closed without a flush, a reader answers exactly as a reader of a quiet
// copy of the same commit does. The processes step together through pipes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "../support/writer_lock.hpp"
#include "index/index_reader.hpp"
#include "os/fault_seam.hpp"
#include "index/integrity_check.hpp"
#include "index_fixture.hpp"

namespace vantrel::testing {
namespace {

using Ids = std::vector<std::uint64_t>;
constexpr std::uint32_t kDim = 16;
constexpr std::size_t kCommitted = 2000;
constexpr std::size_t kBatch = 24000;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;

// One byte at a time each way between the writer child and the test.
class Channel {
 public:
  Channel() {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) throw std::runtime_error("pipe");
  }
  ~Channel() {
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // In the test after the fork: only the child writes up, so a child that
  // ended reads as the end of the events.
  void test_side() {
    ::close(up_[1]);
    ::close(down_[0]);
    up_[1] = down_[0] = -1;
  }
  // The child's side.
  void tell(char event) { (void)::write(up_[1], &event, 1); }
  bool await_go() { return receive(down_[0]) == 'g'; }
  // The test's side.
  char next_event() { return receive(up_[0]); }
  void go() {
    const char g = 'g';
    (void)::write(down_[1], &g, 1);
  }

 private:
  static char receive(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
  }
  int up_[2];
  int down_[2];
};

int exit_status(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

IndexOptions options() { return IndexOptions{.ef_construction = 64, .ef_search = 32, .max_connections = 8}; }

class ReaderBesideWriter : public IndexTest {
 protected:
  void SetUp() override {
    committed = random_vectors(kCommitted, kDim, 1);
    VectorIndex writer = open_index(options(), kDim);
    ASSERT_TRUE(writer.add_batch(committed).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    writer.release();
  }

  IndexReader open_reader(const std::string& at) {
    return opened_or_stop(IndexReader::open(at, kDim, options()), "opening a reader");
  }

  // The top k of the queries (stored vectors of the first commit), row by row.
  std::vector<Ids> answers(IndexReader& reader) {
    std::vector<Ids> rows;
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto found = reader.search(row(committed, q * (kCommitted / kQueries), kDim), kK);
      EXPECT_TRUE(found.has_value()) << found.error().text();
      Ids ids;
      if (found) {
        for (const SearchResult& r : *found) ids.push_back(r.id);
      }
      rows.push_back(std::move(ids));
    }
    return rows;
  }

  // The same queries on four threads at once over the reader's snapshot, as
  // a threaded batch search runs them: each thread's rows, in query order.
  std::vector<Ids> threaded_answers(const IndexReader& reader) {
    std::vector<Ids> rows(kQueries);
    {
      std::vector<std::jthread> threads;
      for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (std::size_t q = t; q < kQueries; q += 4) {
            auto found = reader.search_snapshot(row(committed, q * (kCommitted / kQueries), kDim), kK);
            if (!found) continue;
            for (const SearchResult& r : *found) rows[q].push_back(r.id);
          }
        });
      }
    }
    return rows;
  }

  // What a reader of a quiet copy of the file as it stands answers.
  std::vector<Ids> quiet_answers(const std::string& name) {
    const std::string copy = dir.file(name);
    std::filesystem::copy_file(path, copy);
    IndexReader quiet = open_reader(copy);
    return answers(quiet);
  }

  // Rows that differ from `expected`, and the share of expected ids found.
  static void expect_same(const std::vector<Ids>& got, const std::vector<Ids>& expected, const std::string& when) {
    std::size_t differing = 0, found = 0, wanted = 0;
    for (std::size_t q = 0; q < expected.size(); ++q) {
      if (got[q] != expected[q]) ++differing;
      for (std::uint64_t id : expected[q]) found += std::count(got[q].begin(), got[q].end(), id);
      wanted += expected[q].size();
    }
    EXPECT_EQ(differing, 0u) << when << ": recall against the quiet copy "
                             << static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(wanted, 1));
  }

  std::vector<float> committed;
};

TEST_F(ReaderBesideWriter, AnswersAsItsCommitWhileAWriterAddsDeletesAndFlushes) {
  std::vector<Ids> expected = quiet_answers("quiet-1.vantrel");
  IndexReader reader = open_reader(path);
  expect_same(answers(reader), expected, "before the writer starts");

  Channel channel;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = VectorIndex::open(path, kDim, options());
    if (!writer) ::_exit(2);
    auto step = [&](char event) {
      channel.tell(event);
      return channel.await_go();
    };
    auto progress = [&](std::uint64_t) { return step('p'); };
    if (!writer->add_batch(random_vectors(kBatch, kDim, 2), 0, progress)) ::_exit(3);
    if (!step('p')) ::_exit(4);
    const std::vector<float> singles = random_vectors(1500, kDim, 3);
    for (std::size_t i = 0; i < 1500; ++i) {
      if (!writer->add(row(singles, i, kDim))) ::_exit(5);
      if (i % 500 == 499 && !step('p')) ::_exit(6);
    }
    for (std::uint64_t id = 0; id < 100; ++id) {
      if (!writer->delete_id(id * 7)) ::_exit(7);
    }
    if (!step('p')) ::_exit(8);
    if (!writer->flush() || !step('f')) ::_exit(9);
    if (!writer->add_batch(random_vectors(8000, kDim, 4), 0, progress)) ::_exit(10);
    if (!step('p')) ::_exit(11);
    writer->release();  // dropped without a flush
    ::_exit(0);
  }
  channel.test_side();

  int samples = 0;
  for (char event = channel.next_event(); event != '\0'; event = channel.next_event()) {
    if (event == 'f') {
      // Flushed: the reader follows to the new commit.
      expected = quiet_answers("quiet-2.vantrel");
    }
    expect_same(answers(reader), expected, "sample " + std::to_string(samples));
    expect_same(threaded_answers(reader), expected, "sample " + std::to_string(samples) + " on four threads");
    ++samples;
    channel.go();
  }
  const int status = exit_status(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(samples, 8);
  expect_same(answers(reader), expected, "after the writer closed without a flush");
  IndexReader later = open_reader(path);
  expect_same(answers(later), expected, "a new reader after the writer closed without a flush");
}

// How a writer that changed committed lists ends without a flush, or dies
// in one after it wrote the changed lists into the file.
enum class End { KilledWhileLinking, KilledBetweenRuns, ClosedWithoutFlush, DiedWhileCommitting };

TEST_F(ReaderBesideWriter, ANewReaderAfterAWriterEndedMidBatchAnswersAsTheCommit) {
  const std::vector<Ids> expected = quiet_answers("quiet.vantrel");
  int round = 0;
  for (End end : {End::KilledWhileLinking, End::KilledBetweenRuns, End::ClosedWithoutFlush, End::DiedWhileCommitting}) {
    SCOPED_TRACE("end " + std::to_string(static_cast<int>(end)));
    Channel channel;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto writer = VectorIndex::open(path, kDim, options());
      if (!writer) ::_exit(2);
      if (end == End::DiedWhileCommitting) {
        if (!writer->add_batch(random_vectors(kBatch, kDim, 10 + round))) ::_exit(3);
        // The undo file's data and name are synced, the changed lists
        // written into the file; the process ends before the file's sync.
        os::crash_at_call(os::Syscall::Fsync, 1);
        (void)writer->flush();
        ::_exit(4);
      }
      auto progress = [&](std::uint64_t) {
        channel.tell('p');
        return channel.await_go();
      };
      if (!writer->add_batch(random_vectors(kBatch, kDim, 10 + round), 0, progress)) ::_exit(3);
      writer->release();
      ::_exit(0);
    }
    channel.test_side();
    if (end == End::DiedWhileCommitting) {
      const int status = exit_status(child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == os::kCrashExitStatus) << status;
    } else {
      // The second report comes after a run of some thousand nodes.
      ASSERT_EQ(channel.next_event(), 'p');
      channel.go();
      ASSERT_EQ(channel.next_event(), 'p');
    }
    if (end == End::KilledWhileLinking) channel.go();
    if (end == End::ClosedWithoutFlush) {
      do {
        channel.go();
      } while (channel.next_event() == 'p');
      const int status = exit_status(child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else if (end != End::DiedWhileCommitting) {
      ::kill(child, SIGKILL);
      (void)exit_status(child);
    }

    IndexReader reader = open_reader(path);
    expect_same(answers(reader), expected, "a new reader before any repair");
    auto checked = check_index(path);
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
    EXPECT_TRUE(checked->sound()) << checked->problems.front();
    // Changes kept aside until a commit never reach the file; a commit that
    // died after writing them leaves their saved copies for readers.
    if (end == End::DiedWhileCommitting) {
      EXPECT_GT(checked->pending_lists, 0u);
    } else {
      EXPECT_EQ(checked->pending_lists, 0u);
    }

    // A writer's open puts the committed lists back and removes the undo file.
    // Adding again at the same commit, it saves lists to a new undo file,
    // which the reader opened before follows.
    ASSERT_TRUE(wait_for_writer_lock(path));
    {
      VectorIndex writer = open_index(options(), kDim);
      ASSERT_TRUE(writer.add_batch(random_vectors(kBatch, kDim, 50 + round)).has_value());
      expect_same(answers(reader), expected, "the same reader while a new writer adds at that commit");
      writer.release();
    }
    {
      VectorIndex writer = open_index(options(), kDim);
      writer.release();
    }
    checked = check_index(path);
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
    EXPECT_TRUE(checked->sound());
    EXPECT_EQ(checked->pending_lists, 0u);
    expect_same(answers(reader), expected, "the same reader after the repair");
    IndexReader after = open_reader(path);
    expect_same(answers(after), expected, "a new reader after the repair");
    ++round;
  }
}

}  // namespace
}  // namespace vantrel::testing
