// Crash torture of the writer through the C functions. A seeded driver forks a
// writer child that runs a random workload (single adds and batches, with ids
// chosen by the index and ids given by the caller, ids deleted and given
// again, absent ids deleted, flushes, compactions) and tells the parent
// through a pipe, before each commit, the changes it is about to commit and,
// once the commit returned, that it is done. The child is killed with
// SIGKILL at a random moment: by the parent, or by a timer the child arms as
// it announces a commit, to land inside commits that take microseconds.
// Before any repair, a reader opened on the file and the integrity check
// must find a sound committed state; then the next writer's open repairs the
// file, the integrity check runs again, and the index must hold exactly the
// state of the last completed commit (ids in order, vectors bit for bit,
// deleted ids absent, counts), or that of the commit under way when the kill
// landed, and the same one the reader saw.
// All iterations work on the same file, so each child also repairs what the
// previous kill left, and kills land in those repairs too.
//
// VANTREL_TORTURE_ITERATIONS sets the number of kills (200 by default),
// VANTREL_TORTURE_SEED the driver's seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../support/pipe_drain.hpp"
#include "../support/scratch_dir.hpp"
#include "../support/seeded_vector.hpp"
#include "../support/temp_dir.hpp"
#include "../support/test_settings.hpp"
#include "../support/writer_lock.hpp"
#include "index/integrity_check.hpp"
#include "vantrel.h"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 8;
constexpr std::uint32_t kMaxConnections = 8;
constexpr std::uint32_t kEf = 32;
// The child deletes rather than adds above this many live vectors.
constexpr std::size_t kLiveCap = 1500;

vantrel_index* open_writer(const std::string& path) {
  return vantrel_open_with_options(path.c_str(), kDim, kMaxConnections, kEf, kEf);
}

// The vector stored with `nonce`: a function of the nonce alone, so the
// parent knows every vector bit for bit from the child's reports.
std::vector<float> vector_of(std::uint64_t nonce) { return seeded_vector(nonce, kDim); }

// ---- What the child reports ------------------------------------------------
// Frames of a u32 length and a payload whose first byte is its kind. A frame
// cut short by the kill was never sent.

enum FrameKind : std::uint8_t { kReady = 1, kBegin = 2, kDone = 3 };
enum CommitKind : std::uint8_t { kFlush = 0, kCompact = 1 };
enum OpKind : std::uint8_t { kAdd = 0, kDelete = 1, kUpsert = 2 };

struct Op {
  OpKind kind;
  std::uint64_t id;
  std::uint64_t nonce;  // of an added or upserted vector
};

struct Frame {
  FrameKind kind = kReady;
  CommitKind commit = kFlush;
  std::uint64_t deleted = 0;  // the deleted count the commit writes (done: the one it left)
  std::vector<Op> ops;        // the changes since the previous commit, in order
};

class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void ready() { send({static_cast<std::uint8_t>(kReady)}); }
  // With the deleted count the index has once the commit is done (a flush
  // past the threshold compacts).
  void done(std::uint64_t deleted) {
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(kDone)};
    put(payload, deleted);
    send(payload);
  }
  void begin(CommitKind commit, std::uint64_t deleted, const std::vector<Op>& ops) {
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(kBegin), static_cast<std::uint8_t>(commit)};
    put(payload, deleted);
    put(payload, ops.size());
    for (const Op& op : ops) {
      payload.push_back(op.kind);
      put(payload, op.id);
      put(payload, op.nonce);
    }
    send(payload);
  }

 private:
  static void put(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  }
  void send(const std::vector<std::uint8_t>& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame(sizeof length);
    std::memcpy(frame.data(), &length, sizeof length);
    frame.insert(frame.end(), payload.begin(), payload.end());
    for (std::size_t at = 0; at < frame.size();) {
      const ssize_t wrote = ::write(fd_, frame.data() + at, frame.size() - at);
      if (wrote <= 0) ::_exit(90);
      at += static_cast<std::size_t>(wrote);
    }
  }
  int fd_;
};

std::vector<Frame> parse_frames(const std::vector<std::uint8_t>& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  auto u64 = [&](std::size_t& p) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + p, 8);
    p += 8;
    return v;
  };
  while (at + 4 <= bytes.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    if (at + 4 + length > bytes.size()) break;
    std::size_t p = at + 4;
    Frame frame;
    frame.kind = static_cast<FrameKind>(bytes[p++]);
    if (frame.kind == kBegin) {
      frame.commit = static_cast<CommitKind>(bytes[p++]);
      frame.deleted = u64(p);
      const std::uint64_t count = u64(p);
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto kind = static_cast<OpKind>(bytes[p++]);
        const std::uint64_t id = u64(p);
        frame.ops.push_back(Op{kind, id, u64(p)});
      }
    } else if (frame.kind == kDone) {
      frame.deleted = u64(p);
    }
    frames.push_back(std::move(frame));
    at += 4 + length;
  }
  return frames;
}

// ---- The child ---------------------------------------------------------------

[[noreturn]] void child_fails(int code, const char* what) {
  const char* message = vantrel_last_error_message();
  std::fprintf(stderr, "writer child: %s failed: %s\n", what, message != nullptr ? message : "(no error recorded)");
  ::_exit(code);
}

// A kill the child arms for itself: a timer that sends it SIGKILL `delay`
// after it announced its commit number `commit` (counted from 1), so the kill
// lands inside a commit more often than the parent, waking up on a report,
// can manage when commits take microseconds.
struct KillTimer {
  std::uint64_t commit = 0;  // 0: none
  std::chrono::microseconds delay{0};
};

void arm(const KillTimer& timer) {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  timer_t id;
  if (::timer_create(CLOCK_MONOTONIC, &event, &id) != 0) ::_exit(91);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timer.delay).count() + 1;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::timer_settime(id, 0, &when, nullptr) != 0) ::_exit(92);
}

// Works until it is killed.
[[noreturn]] void run_writer(const std::string& path, int report_fd, std::uint64_t seed, KillTimer timer) {
  Reporter report(report_fd);
  std::uint64_t commits = 0;
  auto announce = [&](CommitKind kind, std::uint64_t deleted, const std::vector<Op>& ops) {
    report.begin(kind, deleted, ops);
    if (++commits == timer.commit) arm(timer);
  };
  vantrel_index* index = open_writer(path);
  if (index == nullptr) child_fails(10, "open");
  report.ready();
  std::mt19937_64 random(seed);

  std::vector<std::uint64_t> live(vantrel_len(index));
  if (vantrel_ids(index, live.data(), live.size()) != live.size()) child_fails(11, "ids");
  std::unordered_set<std::uint64_t> live_set(live.begin(), live.end());
  std::uint64_t deleted = vantrel_deleted_count(index);
  std::vector<std::uint64_t> gone;  // ids deleted by this child, to give again
  std::vector<Op> pending;

  auto fresh_id = [&] {
    for (;;) {
      const std::uint64_t id = (std::uint64_t{1} << 40) + random() % (std::uint64_t{1} << 40);
      if (!live_set.contains(id)) return id;
    }
  };
  auto added = [&](std::uint64_t id, std::uint64_t nonce) {
    live.push_back(id);
    live_set.insert(id);
    pending.push_back(Op{kAdd, id, nonce});
  };

  for (int step = 0; step < 1'000'000; ++step) {
    unsigned action = random() % 100;
    if (live.size() > kLiveCap && action < 63) action = 63;
    if (action < 30) {
      const std::uint64_t nonce = random();
      const std::uint64_t id = vantrel_add(index, vector_of(nonce).data(), kDim);
      if (id == UINT64_MAX) child_fails(12, "add");
      if (live_set.contains(id)) child_fails(13, "add gave an id in use");
      added(id, nonce);
    } else if (action < 40) {
      // Half of these give again an id this child deleted.
      std::uint64_t id = fresh_id();
      if (!gone.empty() && random() % 2 == 0) {
        const std::size_t at = random() % gone.size();
        id = gone[at];
        gone.erase(gone.begin() + static_cast<std::ptrdiff_t>(at));
        if (live_set.contains(id)) continue;
      }
      const std::uint64_t nonce = random();
      if (vantrel_add_with_id(index, id, vector_of(nonce).data(), kDim) != 0) child_fails(14, "add_with_id");
      added(id, nonce);
    } else if (action < 48) {
      // Upserts: ids in use (which get new vectors) among new ones.
      const std::size_t count = 1 + random() % 16;
      std::vector<std::uint64_t> ids;
      std::vector<std::uint64_t> nonces;
      std::vector<float> floats;
      std::unordered_set<std::uint64_t> batch;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t id = !live.empty() && random() % 2 == 0 ? live[random() % live.size()] : fresh_id();
        if (!batch.insert(id).second) continue;
        ids.push_back(id);
        nonces.push_back(random());
        const std::vector<float> v = vector_of(nonces.back());
        floats.insert(floats.end(), v.begin(), v.end());
      }
      if (vantrel_upsert_batch(index, ids.data(), floats.data(), ids.size(), kDim, nullptr) != 0) {
        child_fails(21, "upsert_batch");
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (live_set.contains(ids[i])) {
          ++deleted;
        } else {
          live.push_back(ids[i]);
          live_set.insert(ids[i]);
        }
        pending.push_back(Op{kUpsert, ids[i], nonces[i]});
      }
    } else if (action < 63) {
      const std::size_t count = 1 + random() % 24;
      const bool given = action >= 55;
      std::vector<std::uint64_t> nonces(count);
      std::vector<std::uint64_t> ids(count);
      std::vector<float> floats;
      std::unordered_set<std::uint64_t> batch;
      for (std::size_t i = 0; i < count; ++i) {
        nonces[i] = random();
        const std::vector<float> v = vector_of(nonces[i]);
        floats.insert(floats.end(), v.begin(), v.end());
        if (given) {
          do ids[i] = fresh_id();
          while (!batch.insert(ids[i]).second);
        }
      }
      if (given) {
        if (vantrel_add_batch_with_ids(index, ids.data(), floats.data(), count, kDim) != 0) {
          child_fails(15, "add_batch_with_ids");
        }
      } else if (vantrel_add_batch(index, floats.data(), count, kDim, ids.data()) != count) {
        child_fails(16, "add_batch");
      }
      for (std::size_t i = 0; i < count; ++i) added(ids[i], nonces[i]);
    } else if (action < 85) {
      if (live.empty() || random() % 10 == 0) {
        if (vantrel_delete(index, fresh_id()) != 0) child_fails(17, "delete of an absent id");
        continue;
      }
      const std::size_t at = random() % live.size();
      const std::uint64_t id = live[at];
      live[at] = live.back();
      live.pop_back();
      live_set.erase(id);
      if (vantrel_delete(index, id) != 1) child_fails(18, "delete");
      ++deleted;
      gone.push_back(id);
      pending.push_back(Op{kDelete, id, 0});
    } else if (action < 99 || random() % 2 == 0) {
      announce(kFlush, deleted, pending);
      if (vantrel_flush(index) != 0) child_fails(19, "flush");
      deleted = vantrel_deleted_count(index);
      report.done(deleted);
      pending.clear();
    } else {
      announce(kCompact, deleted, pending);
      if (vantrel_compact(index) != 0) child_fails(20, "compact");
      deleted = 0;
      report.done(deleted);
      pending.clear();
    }
  }
  ::_exit(0);
}

// ---- The parent's model --------------------------------------------------------

struct State {
  std::vector<std::uint64_t> order;                        // live ids in slot order
  std::unordered_map<std::uint64_t, std::uint64_t> nonce;  // live id -> its vector's nonce
  std::uint64_t deleted = 0;

  void apply(const Frame& frame) {
    for (const Op& op : frame.ops) {
      if (op.kind == kAdd) {
        order.push_back(op.id);
        nonce[op.id] = op.nonce;
      } else if (op.kind == kUpsert) {
        // A replaced vector takes a new slot, so its id moves to the end.
        if (nonce.contains(op.id)) order.erase(std::find(order.begin(), order.end(), op.id));
        order.push_back(op.id);
        nonce[op.id] = op.nonce;
      } else {
        order.erase(std::find(order.begin(), order.end(), op.id));
        nonce.erase(op.id);
      }
    }
    deleted = frame.deleted;
  }
};

// What differs between the open index and `expected`; empty when nothing does.
std::string mismatch(vantrel_index* index, const State& expected, const std::vector<std::uint64_t>& deleted_ids) {
  std::vector<std::uint64_t> ids(expected.order.size() + 1);
  const std::size_t total = vantrel_ids(index, ids.data(), ids.size());
  if (vantrel_last_error_code() != VANTREL_OK) return std::string("ids failed: ") + vantrel_last_error_message();
  ids.resize(std::min(total, ids.size()));
  if (ids != expected.order) {
    return "holds " + std::to_string(total) + " ids, expected " + std::to_string(expected.order.size()) +
           (total == expected.order.size() ? " (others, or in another order)" : "");
  }
  if (vantrel_len(index) != expected.order.size()) return "len is " + std::to_string(vantrel_len(index));
  if (vantrel_deleted_count(index) != expected.deleted) {
    return "deleted count is " + std::to_string(vantrel_deleted_count(index)) + ", expected " +
           std::to_string(expected.deleted);
  }
  std::vector<float> stored(kDim);
  for (const std::uint64_t id : expected.order) {
    if (vantrel_get(index, id, stored.data(), kDim) != 1) return "get of id " + std::to_string(id) + " finds nothing";
    const std::vector<float> want = vector_of(expected.nonce.at(id));
    if (std::memcmp(stored.data(), want.data(), kDim * sizeof(float)) != 0) {
      return "id " + std::to_string(id) + " holds another vector";
    }
  }
  for (const std::uint64_t id : deleted_ids) {
    if (expected.nonce.contains(id)) continue;
    if (vantrel_contains(index, id) != 0 || vantrel_get(index, id, stored.data(), kDim) != 0) {
      return "deleted id " + std::to_string(id) + " is still there";
    }
  }
  return {};
}

// The first of `candidates` that the open index holds, if any; otherwise
// `differences` says what differs from each.
std::optional<std::size_t> matching(vantrel_index* index, const std::vector<State>& candidates,
                                    const std::vector<std::uint64_t>& deleted_ids, std::string& differences) {
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::string difference = mismatch(index, candidates[c], deleted_ids);
    if (difference.empty()) return c;
    differences += (c == 0 ? "the last completed commit: " : "; the commit under way: ") + difference;
  }
  return std::nullopt;
}

struct Figures {
  std::uint64_t kills = 0;
  std::uint64_t while_opening = 0;   // before the child reported its open
  std::uint64_t inside_flush = 0;    // while a flush was under way
  std::uint64_t inside_compact = 0;  // while a compaction was under way
  std::uint64_t flush_kept = 0;      // kills inside a flush that reopened with its state
  std::uint64_t compact_kept = 0;    // kills inside a compaction that reopened with its state
  std::uint64_t commits = 0;         // completed commits reported
  std::uint64_t unreachable = 0;     // summed over all integrity checks
  std::uint64_t most_unreachable = 0;
  std::uint64_t most_live = 0;
};

TEST(KillTorture, EveryReopenHoldsTheLastCompletedCommit) {
  const std::uint64_t iterations = setting_number("VANTREL_TORTURE_ITERATIONS", 200);
  const std::uint64_t seed = setting_number("VANTREL_TORTURE_SEED", 20261215);
  TempDir dir(scratch_parent());
  const std::string path = dir.file("index.vantrel");
  std::mt19937_64 random(seed);
  State committed;
  Figures figures;
  const auto started = std::chrono::steady_clock::now();

  for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration) + " of seed " + std::to_string(seed));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);

    // One kill in ten comes after a random delay alone, often while the child
    // is still opening (and repairing) the index. Three in ten come from the
    // child's own timer, up to 100 us, 1 ms or 10 ms after it announced a
    // commit. The others come after a random number of reports and a random
    // delay: mostly short, one in four long enough to reach the end of a
    // flush on a disk.
    const unsigned plan = random() % 10;
    KillTimer timer;
    if (plan >= 1 && plan <= 3) {
      timer.commit = 1 + random() % 6;
      timer.delay = std::chrono::microseconds(random() % (plan == 1 ? 100 : plan == 2 ? 1000 : 10000));
    }
    std::chrono::microseconds delay(random() % 4000);
    std::size_t reports = 0;
    if (plan > 3) {
      reports = 1 + random() % 16;
      if (random() % 4 == 0) delay = std::chrono::microseconds(random() % 40000);
    }
    const std::uint64_t child_seed = random();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      run_writer(path, report[1], child_seed, timer);
    }
    ::close(report[1]);
    std::vector<std::uint8_t> bytes;
    int status = 0;
    bool ended = false;
    while (!ended && (timer.commit != 0 || parse_frames(bytes).size() < reports)) {
      drain(report[0], bytes, std::chrono::milliseconds(5));
      ended = ::waitpid(child, &status, WNOHANG) == child;
    }
    if (!ended) drain(report[0], bytes, delay);
    ASSERT_TRUE(kill_and_collect(child, ended, status, report[0], bytes));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer child ended by itself with status " << WEXITSTATUS(status);
    ++figures.kills;

    // The states the reopened index may hold: the last completed commit's, or
    // the one under way (a compaction under way may have committed the old
    // file with its deletions, or put the new file in place).
    const std::vector<Frame> frames = parse_frames(bytes);
    if (frames.empty()) ++figures.while_opening;
    std::vector<std::uint64_t> deleted_ids;
    std::optional<Frame> under_way;
    for (const Frame& frame : frames) {
      if (frame.kind == kBegin) {
        under_way = frame;
        for (const Op& op : frame.ops) {
          if (op.kind == kDelete) deleted_ids.push_back(op.id);
        }
      } else if (frame.kind == kDone) {
        ASSERT_TRUE(under_way.has_value());
        committed.apply(*under_way);
        committed.deleted = frame.deleted;
        under_way.reset();
        ++figures.commits;
      }
    }
    std::vector<State> candidates{committed};
    if (under_way) {
      State next = committed;
      next.apply(*under_way);
      candidates.push_back(next);
      // A flush that leaves more than half of the slots deleted compacts.
      if (under_way->commit == kCompact || 2 * next.deleted > next.order.size() + next.deleted) {
        next.deleted = 0;
        candidates.push_back(next);
      }
      if (under_way->commit == kCompact) {
        ++figures.inside_compact;
      } else {
        ++figures.inside_flush;
      }
    }

    // Before any repair, a reader sees the commit the writer's reopen will
    // roll back to, and the integrity check finds that commit sound.
    vantrel_index* reader = vantrel_open_reader(path.c_str(), kDim, kMaxConnections, kEf);
    std::optional<std::size_t> seen;
    if (reader == nullptr) {
      // Only a writer killed before its file's first commit leaves nothing a reader opens.
      ASSERT_TRUE(figures.commits == 0 && !under_way)
          << "a reader can't open the killed writer's file: " << vantrel_last_error_message();
    } else {
      auto checked = check_index(path);
      ASSERT_TRUE(checked.has_value()) << checked.error().text();
      ASSERT_TRUE(checked->sound()) << "before the repair: " << checked->problems.front();
      std::string differences;
      seen = matching(reader, candidates, deleted_ids, differences);
      vantrel_free(reader);
      ASSERT_TRUE(seen.has_value()) << "a reader of the killed writer's file sees no state it may hold ("
                                    << frames.size() << " reports): " << differences;
    }

    ASSERT_TRUE(wait_for_writer_lock(path)) << "the killed writer's lock is still held";
    vantrel_index* index = open_writer(path);
    ASSERT_NE(index, nullptr) << "reopen failed: " << vantrel_last_error_message();
    auto checked = check_index(path);
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
    ASSERT_TRUE(checked->sound()) << checked->problems.front();
    figures.unreachable += checked->unreachable;
    figures.most_unreachable = std::max(figures.most_unreachable, checked->unreachable);
    std::string differences;
    const std::optional<std::size_t> held = matching(index, candidates, deleted_ids, differences);
    vantrel_free(index);
    ASSERT_TRUE(held.has_value()) << "the reopened index matches no state it may hold (" << frames.size()
                                  << " reports): " << differences;
    if (seen) {
      ASSERT_EQ(*seen, *held) << "the repair gave another commit than the one a reader saw before it";
    }
    if (*held > 0) ++(under_way->commit == kCompact ? figures.compact_kept : figures.flush_kept);
    committed = candidates[*held];
    figures.most_live = std::max<std::uint64_t>(figures.most_live, committed.order.size());
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "kill torture, seed %llu: %llu kills in %.1f s; %llu before the child's open returned, %llu inside a flush "
      "(%llu reopened with its state), %llu inside a compaction (%llu reopened with its state); %llu commits "
      "completed; at most %llu live vectors; unreachable nodes: %llu in all checks, at most %llu in one\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(figures.kills), seconds,
      static_cast<unsigned long long>(figures.while_opening), static_cast<unsigned long long>(figures.inside_flush),
      static_cast<unsigned long long>(figures.flush_kept), static_cast<unsigned long long>(figures.inside_compact),
      static_cast<unsigned long long>(figures.compact_kept), static_cast<unsigned long long>(figures.commits),
      static_cast<unsigned long long>(figures.most_live), static_cast<unsigned long long>(figures.unreachable),
      static_cast<unsigned long long>(figures.most_unreachable));
  RecordProperty("kills", std::to_string(figures.kills));
  RecordProperty("inside_flush", std::to_string(figures.inside_flush));
  RecordProperty("inside_compact", std::to_string(figures.inside_compact));
  RecordProperty("unreachable", std::to_string(figures.unreachable));
  EXPECT_GT(figures.commits, 0u);
}

}  // namespace
}  // namespace vantrel::testing
