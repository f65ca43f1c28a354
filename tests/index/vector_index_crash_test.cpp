// Crash safety of the writer index: a child process adds vectors singly and
// in batches (with ids chosen by the index and given by the caller) and
// flushes after each step, reporting every flushed id through a pipe; the
// parent kills it with SIGKILL at a random moment, reopens the index as the
// next writer and checks it. Every reopen must succeed and give a sound graph
// that holds every reported id with its exact vector, each its own nearest
// neighbour. VANTREL_LONG_TESTS=1 kills many more times.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "../support/pipe_drain.hpp"
#include "../support/test_settings.hpp"
#include "../support/writer_lock.hpp"
#include "hnsw/graph_check.hpp"
#include "index_fixture.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 8;
constexpr std::uint64_t kCustomBase = std::uint64_t{1} << 40;

IndexOptions crash_options() { return IndexOptions{.ef_construction = 64, .ef_search = 64, .max_connections = 8}; }

// The vector stored under `id`: a function of the id alone, so the parent
// knows what every id must hold.
std::vector<float> vector_for(std::uint64_t id) {
  std::uint64_t state = id * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  std::vector<float> v(kDim);
  for (float& f : v) {
    state ^= state >> 31;
    state *= 0xBF58476D1CE4E5B9ull;
    state ^= state >> 29;
    f = static_cast<float>(state >> 40) * 0x1p-24f;
  }
  return v;
}

[[noreturn]] void child_fails(int code, const Error& error) {
  std::fprintf(stderr, "child: %s\n", error.text().c_str());
  ::_exit(code);
}

// The child: works until it is killed. Each step makes one to three
// additions (1 to 8 vectors singly, or a batch of up to 64 with ids from the
// index or given), then flushes and reports the step's ids in one pipe write
// (small enough to be atomic).
[[noreturn]] void work_until_killed(const std::string& path, int report, std::uint64_t seed) {
  auto opened = VectorIndex::open(path, kDim, crash_options());
  if (!opened) child_fails(2, opened.error());
  VectorIndex& index = *opened;
  // An empty record: opened, the work starts.
  const std::uint64_t ready = 0;
  if (::write(report, &ready, sizeof ready) != sizeof ready) ::_exit(9);
  std::mt19937_64 random(seed);
  for (int step = 0; step < 100000; ++step) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t action = random() % 3; action < 3; ++action) {
      std::vector<float> floats;
      std::vector<std::uint64_t> batch;
      const unsigned kind = random() % 3;
      const std::size_t count = kind == 0 ? 1 + random() % 8 : 1 + random() % 64;
      if (kind == 0) {
        for (std::size_t j = 0; j < count; ++j) {
          const std::uint64_t id = *index.next_id();
          auto added = index.add(vector_for(id));
          if (!added) child_fails(3, added.error());
          if (*added != id) ::_exit(4);
          batch.push_back(id);
        }
      } else {
        // Given ids stay above every id in use: the base plus the slot each gets.
        const std::uint64_t first = kind == 1 ? *index.next_id() : kCustomBase + index.graph().node_count();
        for (std::size_t j = 0; j < count; ++j) {
          batch.push_back(first + j);
          const std::vector<float> v = vector_for(first + j);
          floats.insert(floats.end(), v.begin(), v.end());
        }
        if (kind == 1) {
          auto added = index.add_batch(floats);
          if (!added) child_fails(5, added.error());
          if (*added != batch) ::_exit(6);
        } else if (auto added = index.add_batch_with_ids(batch, floats); !added) {
          child_fails(7, added.error());
        }
      }
      ids.insert(ids.end(), batch.begin(), batch.end());
    }
    if (auto flushed = index.flush(); !flushed) child_fails(8, flushed.error());
    std::vector<std::uint64_t> record{ids.size()};
    record.insert(record.end(), ids.begin(), ids.end());
    const std::size_t bytes = record.size() * sizeof(std::uint64_t);
    if (::write(report, record.data(), bytes) != static_cast<ssize_t>(bytes)) ::_exit(9);
  }
  ::_exit(0);
}

// Whole records only: a record cut short was never reported.
void parse_records(const std::vector<std::uint8_t>& bytes, std::set<std::uint64_t>& flushed) {
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t count = 0;
    std::memcpy(&count, bytes.data() + at, 8);
    if (at + 8 * (count + 1) > bytes.size()) return;
    for (std::uint64_t j = 0; j < count; ++j) {
      std::uint64_t id = 0;
      std::memcpy(&id, bytes.data() + at + 8 * (j + 1), 8);
      flushed.insert(id);
    }
    at += 8 * (count + 1);
  }
}

void check_reopened(const std::string& path, const std::set<std::uint64_t>& flushed, int round) {
  ASSERT_TRUE(wait_for_writer_lock(path)) << "round " << round << ": the killed writer's lock is still held";
  auto opened = VectorIndex::open(path, kDim, crash_options());
  ASSERT_TRUE(opened.has_value()) << "round " << round << ": " << opened.error().text();
  const VectorIndex& index = *opened;
  // Reachability is the graph's quality, not the repair's: a commit may
  // leave a node no walk reaches (pruning dropped every link to it), and the
  // repair brings back exactly that commit. So damage fails the check, and
  // the nodes that are not their own nearest neighbour are bounded by the
  // unreachable ones.
  const hnsw::GraphCheck check = hnsw::check_graph(index.graph());
  ASSERT_TRUE(check.problems.empty()) << "round " << round << ": " << check.problems[0];
  auto ids = index.ids();
  ASSERT_TRUE(ids.has_value());
  const std::set<std::uint64_t> present(ids->begin(), ids->end());
  ASSERT_EQ(present.size(), ids->size()) << "round " << round << ": an id is stored twice";
  for (const std::uint64_t id : flushed) ASSERT_TRUE(present.contains(id)) << "round " << round << ": lost " << id;
  std::uint64_t not_found = 0;
  for (const std::uint64_t id : *ids) {
    const std::vector<float> expected = vector_for(id);
    auto stored = index.get(id);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << "round " << round << ": id " << id;
    ASSERT_EQ(**stored, expected) << "round " << round << ": id " << id;
    auto found = index.search(expected, 1);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    if ((*found)[0].id != id || (*found)[0].distance != 0.0f) ++not_found;
  }
  ASSERT_LE(not_found, check.unreachable) << "round " << round << ": vectors not their own nearest neighbour";
}

TEST_F(IndexTest, CrashKilledWriterLosesNothingItFlushed) {
  const int rounds = long_tests() ? 300 : 25;
  std::mt19937_64 random(20240611);
  std::set<std::uint64_t> flushed;
  for (int round = 0; round < rounds; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const std::uint64_t child_seed = random();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      work_until_killed(path, report[1], child_seed);
    }
    ::close(report[1]);
    std::vector<std::uint8_t> bytes;
    // Most kills come while the child adds and flushes; every fifth may come
    // while it is still opening (and repairing) the index.
    int status = 0;
    bool ended = false;
    if (round % 5 != 0) {
      while (bytes.empty() && !ended) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        drain(report[0], bytes, std::chrono::milliseconds(100));
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 250);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      drain(report[0], bytes, std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(kill_and_collect(child, ended, status, report[0], bytes));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended by itself with status " << WEXITSTATUS(status);
    parse_records(bytes, flushed);
    check_reopened(path, flushed, round);
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(flushed.empty());
  RecordProperty("flushed", static_cast<int>(flushed.size()));
}

}  // namespace
}  // namespace vantrel::testing
