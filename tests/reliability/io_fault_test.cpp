// Injected I/O faults over a whole workload through the C functions.
//
// The workload opens a writer on a committed index whose last writer left an
// undo file, adds vectors singly and in batches with and without ids,
// deletes, flushes, adds more, compacts, opens a reader, adds, deletes and
// flushes again, and searches through the reader. It runs once with a clean
// seam to count the system calls of each kind, then once for every call of
// every kind failing that call with EIO, and again with ENOSPC.
//
// Each run must end at the call that met the fault, with the failure value,
// an Io error and the system's text; or run on where the library drops that
// failure on purpose (leftover files it only tidies away). Either way the
// handles stay usable (an I/O failure never poisons one), a later flush
// commits what the handle shows or is refused after a failed commit, no
// descriptor or mapping is left behind once the handles are freed, and a
// writer reopening the file finds the last commit (or, when a commit itself
// failed, the one it was making), which the integrity check finds sound.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../index/index_fixture.hpp"
#include "../support/c_index_state.hpp"
#include "../support/temp_dir.hpp"
#include "index/integrity_check.hpp"
#include "os/fault_seam.hpp"
#include "vantrel.h"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 8;
constexpr std::uint32_t kConnections = 8;
constexpr std::uint32_t kEf = 32;
constexpr std::size_t kTemplateVectors = 24;

vantrel_index* open_writer(const std::string& path) {
  return vantrel_open_with_options(path.c_str(), kDim, kConnections, kEf, kEf);
}

// What the workload's calls should have left: the state the C functions
// show, and the id the next add would give.
struct Model {
  IndexState state;
  std::uint64_t next_id = 0;

  void add(std::uint64_t id, std::span<const float> vector) {
    state.ids.push_back(id);
    state.vectors[id] = std::vector<float>(vector.begin(), vector.end());
    next_id = std::max(next_id, id + 1);
  }
  void remove(std::uint64_t id) {
    std::erase(state.ids, id);
    state.vectors.erase(id);
    ++state.deleted;
  }
  Model compacted() const {
    Model model = *this;
    model.state.deleted = 0;
    return model;
  }
};

struct Fault {
  os::Syscall kind;
  int error;
  std::uint64_t index;  // the call of that kind to fail, from 0
};

const char* kind_name(os::Syscall kind) {
  static const char* const names[] = {"open",      "read",  "write",     "fsync",  "fdatasync",
                                      "msync",     "ftruncate", "rename", "unlink", "mmap",
                                      "read-ahead", "fallocate"};
  return names[static_cast<std::size_t>(kind)];
}

constexpr os::Syscall kKinds[] = {os::Syscall::Open,  os::Syscall::Read,      os::Syscall::Write,
                                  os::Syscall::Fsync, os::Syscall::Fdatasync, os::Syscall::Msync,
                                  os::Syscall::Ftruncate, os::Syscall::Rename, os::Syscall::Unlink,
                                  os::Syscall::Mmap, os::Syscall::Fallocate};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::size_t mappings_under(const std::string& directory) {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(directory) != std::string::npos;
  return count;
}

// The parent of the runs' directories: memory-backed where the system has
// one, since the runs test what a failure leaves, not how fast a disk syncs.
std::filesystem::path scratch_parent() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// One run of the workload in its own directory, with at most one planned fault.
class WorkloadRun {
 public:
  WorkloadRun(const std::filesystem::path& directory, const Model& committed, std::optional<Fault> fault)
      : directory_(directory), path_((directory / "index.vantrel").string()), fault_(fault), model_(committed) {
    committed_.push_back(committed);
  }

  // Runs the workload until a call fails; true when every call succeeded.
  bool run() {
    const std::vector<float> vectors = random_vectors(20, kDim, 77);
    auto vector = [&](std::size_t i) { return std::span(vectors).subspan(i * kDim, kDim); };

    if (!step("writer open", [&] { return (writer_ = open_writer(path_)) != nullptr; })) return false;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!add(vector(i))) return false;
    }
    if (!add_with_id(1000, vector(2))) return false;
    if (!add_batch(vectors.data() + 3 * kDim, 3)) return false;
    if (!add_batch_with_ids({500, 501, 502}, vectors.data() + 6 * kDim)) return false;
    if (!remove(5) || !remove(1001)) return false;
    if (!flush()) return false;
    if (!add(vector(9))) return false;
    if (!add_batch(vectors.data() + 10 * kDim, 4)) return false;
    if (!compact()) return false;
    if (!step("reader open", [&] {
          return (reader_ = vantrel_open_reader(path_.c_str(), kDim, kConnections, kEf)) != nullptr;
        })) {
      return false;
    }
    if (!add(vector(14)) || !remove(0) || !add_batch_with_ids({2000, 2001}, vectors.data() + 15 * kDim)) return false;
    if (!flush()) return false;
    return reader_search(vector(17));
  }

  // Whether the planned fault was met, and by which call.
  bool fired() const { return fired_in_ != nullptr; }
  const char* fired_in() const { return fired_in_; }
  const char* failed_in() const { return failed_in_; }
  // Whether the call that failed is the one that met the fault.
  bool failed_where_fired() const { return failed_step_ == fired_step_; }
  const LastError& failure() const { return failure_; }

  // With a clean seam: the handles still answer and hold what the model
  // says; a flush through the writer commits it, or is refused after a
  // failed commit; then the handles are freed.
  void check_handles_and_free() {
    if (writer_ != nullptr) {
      const std::size_t live = vantrel_len(writer_);
      EXPECT_EQ(vantrel_last_error_code(), 0) << "the writer is unusable: " << last_error().message;
      EXPECT_EQ(live, model_.state.ids.size());
      const IndexState shown = state_of(writer_);
      // A failed compaction leaves the old file or, when only the last
      // directory sync failed, the new one: the same vectors either way.
      const bool as_modelled = shown == model_.state;
      const bool compacted = failed_in_ != nullptr && std::string_view(failed_in_) == "compact" &&
                             shown == model_.compacted().state;
      EXPECT_TRUE(as_modelled || compacted) << ::testing::PrintToString(shown) << "\nnot "
                                            << ::testing::PrintToString(model_.state);
      if (compacted) model_ = model_.compacted();
      if (vantrel_flush(writer_) == 0) {
        EXPECT_EQ(vantrel_last_error_code(), 0);
        committed_ = {model_};
      } else {
        const LastError refused = last_error();
        EXPECT_EQ(refused.code, VANTREL_ERROR_IO) << refused.message;
        EXPECT_TRUE(refused.message.starts_with("An earlier flush failed")) << refused.message;
        EXPECT_TRUE(commit_failed_) << "a flush is refused after " << (failed_in_ ? failed_in_ : "no failure");
      }
    }
    if (reader_ != nullptr) {
      std::vector<std::uint64_t> ids(4);
      std::vector<float> distances(4);
      const std::vector<float> query(kDim, 0.25f);
      const std::size_t found = vantrel_search(reader_, query.data(), kDim, ids.size(), ids.data(), distances.data());
      EXPECT_EQ(vantrel_last_error_code(), 0) << "the reader is unusable: " << last_error().message;
      EXPECT_EQ(found, std::min<std::size_t>(ids.size(), vantrel_len(reader_)));
    }
    vantrel_free(reader_);
    vantrel_free(writer_);
    reader_ = writer_ = nullptr;
  }

  // The states a writer reopening the file may find: the last commit, and
  // the one a failed commit was making.
  const std::vector<Model>& committed() const { return committed_; }
  const std::string& path() const { return path_; }

 private:
  // Runs one call; `call` returns whether it succeeded.
  bool step(const char* name, const std::function<bool()>& call) {
    ++steps_;
    const bool ok = call();
    if (fault_ && fired_in_ == nullptr && os::call_count(fault_->kind) > fault_->index) {
      fired_in_ = name;
      fired_step_ = steps_;
    }
    if (ok) {
      EXPECT_EQ(vantrel_last_error_code(), 0) << name << " succeeded with an error: " << last_error().message;
    } else {
      failed_in_ = name;
      failed_step_ = steps_;
      failure_ = last_error();
    }
    return ok;
  }

  bool add(std::span<const float> vector) {
    return step("add", [&] {
      const std::uint64_t id = vantrel_add(writer_, vector.data(), vector.size());
      if (id == UINT64_MAX) return false;
      EXPECT_EQ(id, model_.next_id);
      model_.add(id, vector);
      return true;
    });
  }

  bool add_with_id(std::uint64_t id, std::span<const float> vector) {
    return step("add with id", [&] {
      if (vantrel_add_with_id(writer_, id, vector.data(), vector.size()) != 0) return false;
      model_.add(id, vector);
      return true;
    });
  }

  bool add_batch(const float* vectors, std::size_t count) {
    return step("add batch", [&] {
      std::vector<std::uint64_t> ids(count, 12345);
      if (vantrel_add_batch(writer_, vectors, count, kDim, ids.data()) != count) {
        EXPECT_EQ(ids, std::vector<std::uint64_t>(count, 12345)) << "a failed batch wrote ids";
        return false;
      }
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(ids[i], model_.next_id);
        model_.add(ids[i], std::span(vectors + i * kDim, kDim));
      }
      return true;
    });
  }

  bool add_batch_with_ids(const std::vector<std::uint64_t>& ids, const float* vectors) {
    return step("add batch with ids", [&] {
      if (vantrel_add_batch_with_ids(writer_, ids.data(), vectors, ids.size(), kDim) != 0) return false;
      for (std::size_t i = 0; i < ids.size(); ++i) model_.add(ids[i], std::span(vectors + i * kDim, kDim));
      return true;
    });
  }

  bool remove(std::uint64_t id) {
    return step("delete", [&] {
      const std::int32_t deleted = vantrel_delete(writer_, id);
      if (deleted < 0) return false;
      EXPECT_EQ(deleted, 1) << "id " << id;
      model_.remove(id);
      return true;
    });
  }

  bool flush() {
    return step("flush", [&] {
      if (vantrel_flush(writer_) == 0) {
        committed_ = {model_};
        return true;
      }
      committed_.push_back(model_);
      commit_failed_ = true;
      return false;
    });
  }

  bool compact() {
    return step("compact", [&] {
      if (vantrel_compact(writer_) == 0) {
        model_ = model_.compacted();
        committed_ = {model_};
        return true;
      }
      // Its first flush may have failed after writing its header, or the
      // old file's last commit before the rename, or the rename may have
      // happened before its directory sync failed.
      committed_.push_back(model_);
      committed_.push_back(model_.compacted());
      commit_failed_ = true;
      return false;
    });
  }

  // The reader follows the writer's last commit.
  bool reader_search(std::span<const float> query) {
    return step("reader search", [&] {
      std::vector<std::uint64_t> ids(5);
      std::vector<float> distances(5);
      const std::size_t found = vantrel_search(reader_, query.data(), query.size(), ids.size(), ids.data(),
                                               distances.data());
      if (found == 0) return false;
      EXPECT_EQ(found, ids.size());
      for (std::size_t i = 0; i < found; ++i) EXPECT_TRUE(model_.state.vectors.contains(ids[i])) << ids[i];
      EXPECT_EQ(vantrel_len(reader_), model_.state.ids.size());
      return true;
    });
  }

  std::filesystem::path directory_;
  std::string path_;
  std::optional<Fault> fault_;
  Model model_;
  std::vector<Model> committed_;
  bool commit_failed_ = false;
  vantrel_index* writer_ = nullptr;
  vantrel_index* reader_ = nullptr;
  int steps_ = 0;
  const char* fired_in_ = nullptr;
  int fired_step_ = 0;
  const char* failed_in_ = nullptr;
  int failed_step_ = 0;
  LastError failure_;
};

class InjectedIoFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    os::clear_faults();
    make_template();
  }
  void TearDown() override { os::clear_faults(); }

  // A committed index of kTemplateVectors vectors (ids 0 up), one deleted,
  // whose last writer then added two more and failed in the flush after it
  // had written the changed lists into the file, leaving its undo file for
  // the next writer to roll back.
  void make_template() {
    const std::string path = template_dir_.file("index.vantrel");
    const std::vector<float> vectors = random_vectors(kTemplateVectors + 2, kDim, 5);
    vantrel_index* writer = open_writer(path);
    ASSERT_NE(writer, nullptr) << last_error().message;
    std::vector<std::uint64_t> ids(kTemplateVectors);
    ASSERT_EQ(vantrel_add_batch(writer, vectors.data(), kTemplateVectors, kDim, ids.data()), kTemplateVectors);
    ASSERT_EQ(vantrel_flush(writer), 0);
    ASSERT_EQ(vantrel_delete(writer, 3), 1);
    ASSERT_EQ(vantrel_flush(writer), 0);
    for (std::size_t i = 0; i < kTemplateVectors; ++i) base_.add(ids[i], std::span(vectors).subspan(i * kDim, kDim));
    base_.remove(3);
    std::vector<std::uint64_t> unflushed(2);
    ASSERT_EQ(vantrel_add_batch(writer, vectors.data() + kTemplateVectors * kDim, 2, kDim, unflushed.data()), 2u);
    os::fail_call(os::Syscall::Fsync, EIO, 1);  // the undo file's directory, then the index file
    EXPECT_NE(vantrel_flush(writer), 0);
    os::clear_faults();
    vantrel_free(writer);
    ASSERT_TRUE(std::filesystem::exists(path + ".undo"));
  }

  struct Outcome {
    std::map<os::Syscall, std::uint64_t> calls;  // of each kind, clean runs only
    bool fired = false;
    bool completed = false;
    std::string fired_in;
  };

  // One run in a fresh copy of the template, with `fault` planned; checks
  // everything the run must leave.
  Outcome run(std::optional<Fault> fault) {
    TempDir dir(scratch_parent());
    for (const auto& entry : std::filesystem::directory_iterator(template_dir_.path())) {
      std::filesystem::copy_file(entry.path(), dir.path() / entry.path().filename());
    }
    const std::size_t descriptors = open_descriptors();
    Outcome outcome;
    WorkloadRun workload(dir.path(), base_, fault);
    os::clear_faults();
    if (fault) os::fail_call(fault->kind, fault->error, static_cast<unsigned>(fault->index));
    outcome.completed = workload.run();
    if (!fault) {
      for (const os::Syscall kind : kKinds) outcome.calls[kind] = os::call_count(kind);
    }
    os::clear_faults();
    outcome.fired = workload.fired();
    if (outcome.fired) outcome.fired_in = workload.fired_in();

    if (!outcome.completed) {
      const LastError& failure = workload.failure();
      EXPECT_TRUE(fault.has_value()) << workload.failed_in() << " failed: " << failure.message;
      EXPECT_TRUE(outcome.fired) << workload.failed_in() << " failed before the fault: " << failure.message;
      if (outcome.fired) {
        EXPECT_TRUE(workload.failed_where_fired())
            << "met in " << workload.fired_in() << ", failed in " << workload.failed_in() << ": " << failure.message;
      }
      EXPECT_EQ(failure.code, VANTREL_ERROR_IO) << failure.message;
      if (fault) {
        const std::string os_text = std::strerror(fault->error) + std::string(" (os error ") +
                                    std::to_string(fault->error) + ")";
        EXPECT_NE(failure.message.find(os_text), std::string::npos) << failure.message;
      }
    }
    workload.check_handles_and_free();

    EXPECT_EQ(open_descriptors(), descriptors) << "descriptors left open";
    EXPECT_EQ(mappings_under(dir.path().string()), 0u) << "mappings left behind";

    // A writer reopening the file finds one of the committed states, whole.
    vantrel_index* reopened = open_writer(workload.path());
    EXPECT_NE(reopened, nullptr) << last_error().message;
    if (reopened == nullptr) return outcome;
    const IndexState found = state_of(reopened);
    vantrel_free(reopened);
    const Model* match = nullptr;
    for (const Model& model : workload.committed()) {
      if (model.state == found) match = &model;
    }
    EXPECT_NE(match, nullptr) << "reopened: " << ::testing::PrintToString(found) << "\nlast commit: "
                              << ::testing::PrintToString(workload.committed().front().state);
    EXPECT_FALSE(std::filesystem::exists(workload.path() + ".compacting"));

    auto report = check_index(workload.path());
    EXPECT_TRUE(report.has_value()) << report.error().text();
    if (report) {
      EXPECT_TRUE(report->sound()) << report->problems.front();
    }
    // Ids given before are not given again.
    if (match != nullptr) {
      reopened = open_writer(workload.path());
      EXPECT_NE(reopened, nullptr) << last_error().message;
      const std::vector<float> vector(kDim, 0.5f);
      EXPECT_EQ(vantrel_add(reopened, vector.data(), kDim), match->next_id);
      vantrel_free(reopened);
    }
    return outcome;
  }

  TempDir template_dir_{scratch_parent()};
  Model base_;
};

TEST_F(InjectedIoFaults, EveryCallOfAWholeWorkloadFailingEndsInItsErrorAndTheLastCommit) {
  const Outcome clean = run(std::nullopt);
  ASSERT_TRUE(clean.completed);
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::uint64_t tried = 0;
  std::map<std::string, std::uint64_t> absorbed;  // "kind in call" -> runs
  for (const int error : {EIO, ENOSPC}) {
    for (const os::Syscall kind : kKinds) {
      // Levels are drawn at random, so a run may make a call or two more or
      // fewer than the counting run: go on while the planned call comes.
      for (std::uint64_t i = 0;; ++i) {
        SCOPED_TRACE(std::string(kind_name(kind)) + " call " + std::to_string(i) + " failing with " +
                     std::strerror(error));
        const Outcome outcome = run(Fault{kind, error, i});
        if (!outcome.fired && i >= clean.calls.at(kind)) break;
        if (!outcome.fired) continue;
        ++tried;
        if (outcome.completed) {
          // Only deletions of files left over (an interrupted compaction's, a
          // committed undo log) may fail unnoticed: they are tidied away again
          // later, and what they hold is never read back.
          EXPECT_EQ(kind, os::Syscall::Unlink) << "a failure went unreported in " << outcome.fired_in;
          ++absorbed[std::string(kind_name(kind)) + " in " + outcome.fired_in];
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  std::string calls_text;
  for (const auto& [kind, calls] : clean.calls) {
    calls_text += std::string(calls_text.empty() ? "" : ", ") + kind_name(kind) + " " + std::to_string(calls);
  }
  std::string absorbed_text;
  for (const auto& [where, runs] : absorbed) {
    absorbed_text += std::string(absorbed_text.empty() ? "" : ", ") + where + " " + std::to_string(runs);
  }
  RecordProperty("fault_points", static_cast<int>(tried));
  RecordProperty("calls_of_the_clean_run", calls_text);
  RecordProperty("absorbed", absorbed_text);
  std::printf("fault points tried: %llu (calls of the clean run: %s; failures absorbed: %s)\n",
              static_cast<unsigned long long>(tried), calls_text.c_str(), absorbed_text.c_str());
}

}  // namespace
}  // namespace vantrel::testing
