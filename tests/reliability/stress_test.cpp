// One writer process and four reader processes on one index, for a bounded
// time. The writer adds (singly, in batches of a few and of a thousand or
// two, with ids of its own or given),
// deletes, flushes and now and then compacts. Before each commit it posts on
// a board in shared memory the commit's changes (which ids it adds, which it
// deletes) and the counts it leaves; after the commit returns it marks it
// completed. Readers check every answer against the board: a reader's call
// sees one commit between the last one completed before the call and the last
// one posted after it, and its answer has to fit one of those commits exactly:
//   - search results come in ascending distance, each distance is the one to
//     the id's known vector, and all ids were live together in one commit;
//   - `vantrel_len`, `vantrel_deleted_count` and `vantrel_ids` are those of
//     one commit (so counts go down only through deletions and compactions);
//   - `vantrel_get` finds an id exactly when it is live, with its vector bit
//     for bit, and a search for that vector finds the id itself at distance 0
//     unless a commit the search may have seen deleted it.
// Ids are never given twice, so each id is live over one range of commits.
//
// VANTREL_STRESS_SECONDS sets the run's length (3 s by default).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../support/scratch_dir.hpp"
#include "../support/seeded_vector.hpp"
#include "../support/temp_dir.hpp"
#include "../support/test_settings.hpp"
#include "vantrel.h"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 16;
constexpr std::uint32_t kMaxConnections = 12;
constexpr std::uint32_t kEfConstruction = 100;
constexpr std::uint32_t kEfSearch = 64;
constexpr int kReaders = 4;
constexpr std::size_t kFirstVectors = 500;
constexpr std::size_t kLiveMost = 3000;
constexpr std::size_t kLiveLeast = 300;
constexpr std::size_t kLargeBatch = 1000;  // a large batch adds kLargeBatch to 2 kLargeBatch - 1
constexpr std::uint64_t kMaxCommits = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxEvents = std::uint64_t{1} << 23;
constexpr std::uint64_t kNever = UINT64_MAX;

std::vector<float> vector_of(std::uint64_t id) { return seeded_vector(id, kDim); }

// ---- The board in shared memory ----------------------------------------------

struct Event {
  std::uint64_t id;
  std::uint64_t commit;
  std::uint64_t deleted;  // 0: the commit adds the id; 1: it deletes it
};

struct CommitCounts {
  std::uint64_t len;
  std::uint64_t deleted;
};

// Written by the writer only; the counters are read and written through
// atomic_ref: the writer fills the entries, then raises `events`, then
// `posted` (release); readers load `posted`, then `events` (acquire).
struct Board {
  std::uint64_t posted;     // the last commit whose changes and counts are on the board
  std::uint64_t completed;  // the last commit whose flush or compaction returned
  std::uint64_t events;
  std::uint64_t stop;
  std::uint64_t answers[kReaders];
  std::uint64_t commits;
  std::uint64_t compactions;
  std::uint64_t adds;
  std::uint64_t deletes;
  char failure[kReaders + 1][2048];
  CommitCounts counts[kMaxCommits];
  Event log[kMaxEvents];
};

std::uint64_t load(std::uint64_t& word) { return std::atomic_ref(word).load(std::memory_order_acquire); }
void store(std::uint64_t& word, std::uint64_t value) { std::atomic_ref(word).store(value, std::memory_order_release); }

// The board, mapped shared and anonymous before the children are forked.
class SharedBoard {
 public:
  SharedBoard() {
    void* at =
        ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap of the board failed");
    board_ = static_cast<Board*>(at);
  }
  SharedBoard(const SharedBoard&) = delete;
  SharedBoard& operator=(const SharedBoard&) = delete;
  ~SharedBoard() { ::munmap(board_, sizeof(Board)); }
  Board& operator*() const { return *board_; }

 private:
  Board* board_;
};

[[noreturn]] void fail(Board& board, int who, const std::string& text) {
  std::snprintf(board.failure[who], sizeof board.failure[who], "%s", text.c_str());
  std::fprintf(stderr, "%s\n", board.failure[who]);
  ::_exit(1);
}

std::string last_error() {
  const char* message = vantrel_last_error_message();
  return message != nullptr ? message : "(no error recorded)";
}

// ---- The writer ------------------------------------------------------------------

class Writer {
 public:
  Writer(Board& board, vantrel_index* index, std::uint64_t seed) : board_(board), index_(index), random_(seed) {
    live_.resize(vantrel_len(index));
    if (vantrel_ids(index, live_.data(), live_.size()) != live_.size()) failed("ids");
    used_.insert(live_.begin(), live_.end());
    commit_ = load(board.posted);
  }

  [[noreturn]] void run() {
    while (load(board_.stop) == 0) {
      if (commit_ + 3 >= kMaxCommits || load(board_.events) + 3 * kLiveMost >= kMaxEvents) break;
      step();
    }
    ::_exit(0);
  }

 private:
  void step() {
    unsigned action = random_() % 100;
    if (live_.size() >= kLiveMost && action < 60) action = 60;
    if (live_.size() <= kLiveLeast && action >= 60 && action < 95) action = 0;
    if (action < 25) {
      // add gives one more than the largest id ever stored: next_.
      const std::uint64_t id = vantrel_add(index_, vector_of(next_).data(), kDim);
      if (id == UINT64_MAX || id != next_) failed("add");
      added(id);
    } else if (action < 35) {
      const std::uint64_t id = fresh_id();
      if (vantrel_add_with_id(index_, id, vector_of(id).data(), kDim) != 0) failed("add_with_id");
      added(id);
    } else if (action < 60) {
      // Now and then a batch of a thousand or two onto what is committed:
      // the writer rewrites many committed lists before its next flush, while
      // the readers search the commit.
      const std::size_t count = random_() % 16 == 0 ? kLargeBatch + random_() % kLargeBatch : 1 + random_() % 40;
      std::vector<std::uint64_t> ids(count);
      std::vector<float> floats;
      const bool given = action >= 50;
      for (std::size_t i = 0; i < count; ++i) {
        ids[i] = given ? fresh_id() : next_ + i;
        const std::vector<float> v = vector_of(ids[i]);
        floats.insert(floats.end(), v.begin(), v.end());
      }
      if (given) {
        if (vantrel_add_batch_with_ids(index_, ids.data(), floats.data(), count, kDim) != 0) {
          failed("add_batch_with_ids");
        }
      } else {
        std::vector<std::uint64_t> got(count);
        if (vantrel_add_batch(index_, floats.data(), count, kDim, got.data()) != count || got != ids) {
          failed("add_batch");
        }
      }
      for (const std::uint64_t id : ids) added(id);
    } else if (action < 95) {
      const std::size_t at = random_() % live_.size();
      const std::uint64_t id = live_[at];
      live_[at] = live_.back();
      live_.pop_back();
      if (vantrel_delete(index_, id) != 1) failed("delete");
      ++deleted_;
      pending_.push_back(Event{id, 0, 1});
      ++board_.deletes;
    } else if (++commits_since_compaction_ < 10) {
      post(commit_ + 1, deleted_);
      if (vantrel_flush(index_) != 0) failed("flush");
      complete(commit_ + 1);
    } else {
      // Every tenth commit compacts: the flush that begins a compaction,
      // then the compacted file.
      commits_since_compaction_ = 0;
      post(commit_ + 1, deleted_);
      post(commit_ + 2, 0);
      if (vantrel_compact(index_) != 0) failed("compact");
      deleted_ = 0;
      ++board_.compactions;
      complete(commit_ + 2);
    }
  }

  std::uint64_t fresh_id() {
    for (;;) {
      const std::uint64_t id = (std::uint64_t{1} << 40) + random_() % (std::uint64_t{1} << 40);
      if (!used_.contains(id)) return id;
    }
  }

  void added(std::uint64_t id) {
    live_.push_back(id);
    used_.insert(id);
    next_ = std::max(next_, id + 1);
    pending_.push_back(Event{id, 0, 0});
    ++board_.adds;
  }

  void post(std::uint64_t commit, std::uint64_t deleted) {
    std::uint64_t events = load(board_.events);
    for (Event event : pending_) {
      event.commit = commit;
      board_.log[events++] = event;
    }
    pending_.clear();
    board_.counts[commit] = CommitCounts{live_.size(), deleted};
    store(board_.events, events);
    store(board_.posted, commit);
  }

  void complete(std::uint64_t commit) {
    commit_ = commit;
    store(board_.completed, commit);
    ++board_.commits;
  }

  [[noreturn]] void failed(const char* what) {
    fail(board_, kReaders, std::string("writer: ") + what + ": " + last_error());
  }

  Board& board_;
  vantrel_index* index_;
  std::mt19937_64 random_;
  std::vector<std::uint64_t> live_;
  std::unordered_set<std::uint64_t> used_;
  std::vector<Event> pending_;
  std::uint64_t commit_ = 0;
  std::uint64_t deleted_ = 0;
  std::uint64_t next_ = kFirstVectors;
  int commits_since_compaction_ = 0;
};

// ---- A reader ----------------------------------------------------------------------

// The commits over which an id is live: from `added` up to, not including, `deleted`.
struct Life {
  std::uint64_t added = kNever;
  std::uint64_t deleted = kNever;
};

class Reader {
 public:
  Reader(Board& board, int who, vantrel_index* index, std::uint64_t seed)
      : board_(board), who_(who), index_(index), random_(seed) {}

  [[noreturn]] void run() {
    while (load(board_.stop) == 0) {
      const unsigned action = random_() % 100;
      if (action < 45) {
        check_search();
      } else if (action < 85) {
        check_get();
      } else if (action < 97) {
        check_counts();
      } else {
        check_ids();
      }
    }
    ::_exit(0);
  }

 private:
  // The commits a call may have seen: [completed before it, posted after it].
  struct Window {
    std::uint64_t first;
    std::uint64_t last;
  };
  Window before() { return Window{load(board_.completed), 0}; }
  void after(Window& window) {
    window.last = load(board_.posted);
    const std::uint64_t events = load(board_.events);
    for (; read_ < events; ++read_) {
      const Event& event = board_.log[read_];
      Life& life = lives_[event.id];
      if (event.deleted == 0) {
        life.added = event.commit;
        known_.push_back(event.id);
      } else {
        life.deleted = event.commit;
      }
    }
  }
  void answered() { std::atomic_ref(board_.answers[who_]).fetch_add(1, std::memory_order_relaxed); }

  Life life_of(std::uint64_t id) const {
    const auto found = lives_.find(id);
    return found == lives_.end() ? Life{} : found->second;
  }

  // The commits of `window` in which every id of `ids` is live, as [from, to].
  std::pair<std::uint64_t, std::uint64_t> live_together(std::span<const std::uint64_t> ids, Window window) const {
    std::uint64_t from = window.first;
    std::uint64_t to = window.last;
    for (const std::uint64_t id : ids) {
      const Life life = life_of(id);
      if (life.added == kNever) return {1, 0};
      from = std::max(from, life.added);
      if (life.deleted != kNever) to = std::min(to, life.deleted - 1);
    }
    return {from, to};
  }

  std::string describe(Window window) const {
    return " (commits " + std::to_string(window.first) + " to " + std::to_string(window.last) + ")";
  }

  [[noreturn]] void failed(const std::string& text) {
    fail(board_, who_, "reader " + std::to_string(who_) + ": " + text);
  }

  // A query near a known vector or anywhere; results checked against the board.
  void check_search() {
    std::vector<float> query(kDim);
    if (!known_.empty() && random_() % 2 == 0) {
      query = vector_of(known_[random_() % known_.size()]);
      for (float& f : query) f += static_cast<float>(static_cast<int>(random_() % 2001) - 1000) * 1e-5f;
    } else {
      query = vector_of(random_());
    }
    const std::size_t k = 1 + random_() % 20;
    std::vector<std::uint64_t> ids(k);
    std::vector<float> distances(k);
    Window window = before();
    const std::size_t n = vantrel_search(index_, query.data(), kDim, k, ids.data(), distances.data());
    if (vantrel_last_error_code() != VANTREL_OK) failed("search: " + last_error());
    after(window);
    check_results(query, std::span(ids).first(n), std::span(distances).first(n), window);
    answered();
  }

  void check_results(const std::vector<float>& query, std::span<const std::uint64_t> ids,
                     std::span<const float> distances, Window window) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0 && distances[i] < distances[i - 1]) failed("search distances are not in ascending order");
      const std::vector<float> stored = vector_of(ids[i]);
      double sum = 0;
      for (std::uint32_t d = 0; d < kDim; ++d) sum += (double(query[d]) - stored[d]) * (double(query[d]) - stored[d]);
      if (std::fabs(std::sqrt(sum) - distances[i]) > 1e-4 * (1 + std::sqrt(sum))) {
        failed("search gives id " + std::to_string(ids[i]) + " at distance " + std::to_string(distances[i]) +
               ", but its vector is at " + std::to_string(std::sqrt(sum)));
      }
    }
    std::unordered_set<std::uint64_t> distinct(ids.begin(), ids.end());
    if (distinct.size() != ids.size()) failed("search gives an id twice");
    const auto [from, to] = live_together(ids, window);
    if (from > to) {
      std::string listed;
      for (const std::uint64_t id : ids) {
        const Life life = life_of(id);
        listed += " " + std::to_string(id) + "[" + std::to_string(life.added) + "," +
                  (life.deleted == kNever ? std::string("-") : std::to_string(life.deleted)) + ")";
      }
      failed("search gives ids that were not live together in any commit it may have seen" + describe(window) + ":" +
             listed);
    }
  }

  // Fetches a known id: found exactly when live, with its own vector, which a
  // search then finds as its own nearest neighbour.
  void check_get() {
    if (known_.empty()) {
      Window window = before();
      after(window);
      return;
    }
    const std::uint64_t id = known_[random_() % known_.size()];
    std::vector<float> stored(kDim);
    Window window = before();
    const std::int32_t found = vantrel_get(index_, id, stored.data(), kDim);
    after(window);
    if (found < 0) failed("get: " + last_error());
    const Life life = life_of(id);
    const bool may_be_live = life.added <= window.last && (life.deleted == kNever || life.deleted > window.first);
    const bool may_be_gone = life.added > window.first || life.deleted <= window.last;
    if (found == 1 ? !may_be_live : !may_be_gone) {
      failed("get " + std::string(found == 1 ? "finds" : "misses") + " id " + std::to_string(id) + " live from " +
             std::to_string(life.added) + " to " + std::to_string(life.deleted) + describe(window));
    }
    answered();
    if (found == 0) return;
    const std::vector<float> expected = vector_of(id);
    if (std::memcmp(stored.data(), expected.data(), sizeof(float) * kDim) != 0) {
      failed("get gives another vector for id " + std::to_string(id));
    }
    std::uint64_t nearest = 0;
    float distance = 0;
    window = before();
    const std::size_t n = vantrel_search(index_, stored.data(), kDim, 1, &nearest, &distance);
    if (vantrel_last_error_code() != VANTREL_OK) failed("search: " + last_error());
    after(window);
    check_results(stored, std::span(&nearest, n), std::span(&distance, n), window);
    const bool deleted_meanwhile = life_of(id).deleted <= window.last;
    if (!deleted_meanwhile && (n != 1 || nearest != id || distance != 0.0f)) {
      failed("id " + std::to_string(id) + " is not its own nearest neighbour: the search gives " +
             (n == 0 ? std::string("nothing") : std::to_string(nearest) + " at " + std::to_string(distance)) +
             describe(window));
    }
    answered();
  }

  void check_counts() {
    Window window = before();
    const std::size_t len = vantrel_len(index_);
    const std::int32_t len_error = vantrel_last_error_code();
    const std::size_t deleted = vantrel_deleted_count(index_);
    const std::int32_t deleted_error = vantrel_last_error_code();
    after(window);
    if (len_error != VANTREL_OK || deleted_error != VANTREL_OK) failed("counts: " + last_error());
    bool len_fits = false;
    bool deleted_fits = false;
    for (std::uint64_t c = window.first; c <= window.last; ++c) {
      len_fits = len_fits || board_.counts[c].len == len;
      deleted_fits = deleted_fits || board_.counts[c].deleted == deleted;
    }
    if (!len_fits || !deleted_fits) {
      failed("len " + std::to_string(len) + " and deleted count " + std::to_string(deleted) +
             " are not those of a commit it may have seen" + describe(window));
    }
    answered();
  }

  void check_ids() {
    std::vector<std::uint64_t> ids(kLiveMost + 2 * kLargeBatch);
    Window window = before();
    const std::size_t total = vantrel_ids(index_, ids.data(), ids.size());
    if (vantrel_last_error_code() != VANTREL_OK) failed("ids: " + last_error());
    after(window);
    if (total > ids.size()) failed("ids gives more ids than the writer keeps live");
    ids.resize(total);
    const auto [from, to] = live_together(ids, window);
    bool fits = false;
    for (std::uint64_t c = from; c <= to && !fits; ++c) fits = board_.counts[c].len == total;
    if (!fits || std::unordered_set<std::uint64_t>(ids.begin(), ids.end()).size() != total) {
      failed("ids gives " + std::to_string(total) + " ids that are not the live ids of a commit it may have seen" +
             describe(window));
    }
    answered();
  }

  Board& board_;
  int who_;
  vantrel_index* index_;
  std::mt19937_64 random_;
  std::unordered_map<std::uint64_t, Life> lives_;
  std::vector<std::uint64_t> known_;
  std::uint64_t read_ = 0;
};

// ---- The run -----------------------------------------------------------------------

TEST(MultiProcessStress, EveryAnswerFitsACommitItMayHaveSeen) {
  const double seconds = setting_seconds("VANTREL_STRESS_SECONDS", 3.0);
  const std::uint64_t seed = 20261215;
  TempDir dir(scratch_parent());
  const std::string path = dir.file("index.vantrel");
  SharedBoard shared;
  Board& board = *shared;

  // Commit 1: the first vectors, ids 0 to kFirstVectors - 1.
  {
    vantrel_index* index = vantrel_open_with_options(path.c_str(), kDim, kMaxConnections, kEfConstruction, kEfSearch);
    ASSERT_NE(index, nullptr) << last_error();
    std::vector<float> floats;
    for (std::uint64_t id = 0; id < kFirstVectors; ++id) {
      const std::vector<float> v = vector_of(id);
      floats.insert(floats.end(), v.begin(), v.end());
      board.log[id] = Event{id, 1, 0};
    }
    std::vector<std::uint64_t> ids(kFirstVectors);
    EXPECT_EQ(vantrel_add_batch(index, floats.data(), kFirstVectors, kDim, ids.data()), kFirstVectors);
    EXPECT_EQ(vantrel_flush(index), 0) << last_error();
    vantrel_free(index);
    ASSERT_FALSE(HasFailure());
    board.counts[1] = CommitCounts{kFirstVectors, 0};
    board.events = kFirstVectors;
    board.posted = board.completed = 1;
  }

  std::vector<pid_t> children;
  auto spawn = [&](auto body) {
    const pid_t child = ::fork();
    if (child == 0) body();
    children.push_back(child);
    return child;
  };
  spawn([&] {
    vantrel_index* index = vantrel_open_with_options(path.c_str(), kDim, kMaxConnections, kEfConstruction, kEfSearch);
    if (index == nullptr) fail(board, kReaders, "writer: open: " + last_error());
    Writer(board, index, seed).run();
  });
  for (int who = 0; who < kReaders; ++who) {
    spawn([&] {
      vantrel_index* index = vantrel_open_reader(path.c_str(), kDim, kMaxConnections, kEfSearch);
      if (index == nullptr) fail(board, who, "reader " + std::to_string(who) + ": open: " + last_error());
      Reader(board, who, index, seed + 1 + who).run();
    });
  }
  for (const pid_t child : children) ASSERT_GT(child, 0);

  // Runs until time is up or a child ends early (a failure).
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<int> statuses(children.size(), -1);
  bool early = false;
  while (!early && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (statuses[i] == -1 && ::waitpid(children[i], &statuses[i], WNOHANG) == children[i]) early = true;
    }
  }
  store(board.stop, 1);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (statuses[i] == -1) ::waitpid(children[i], &statuses[i], 0);
  }

  for (std::size_t i = 0; i < children.size(); ++i) {
    const int who = i == 0 ? kReaders : static_cast<int>(i) - 1;
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
        << (i == 0 ? "the writer" : "reader " + std::to_string(who)) << " failed: " << board.failure[who];
  }
  std::uint64_t answers = 0;
  std::string each;
  for (int who = 0; who < kReaders; ++who) {
    answers += board.answers[who];
    each += (who == 0 ? "" : ", ") + std::to_string(board.answers[who]);
    EXPECT_GT(board.answers[who], 0u) << "reader " << who << " checked nothing";
  }
  EXPECT_GT(board.commits, 0u);
  std::printf(
      "multi-process stress: %.0f s, %llu commits (%llu compactions), %llu adds, %llu deletes; readers checked "
      "%llu answers (%s)\n",
      seconds, static_cast<unsigned long long>(board.commits), static_cast<unsigned long long>(board.compactions),
      static_cast<unsigned long long>(board.adds), static_cast<unsigned long long>(board.deletes),
      static_cast<unsigned long long>(answers), each.c_str());
  RecordProperty("answers", std::to_string(answers));
  RecordProperty("commits", std::to_string(board.commits));
}

}  // namespace
}  // namespace vantrel::testing
