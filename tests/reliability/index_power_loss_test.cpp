// Power cuts under whole workloads of the C functions: single adds whose
// backward links prune full lists, batches linked on two threads, adds under
// chosen ids, deletions, flushes, compactions, and a writer dropped without a
// flush. The power-loss model records, before every sync and between the
// calls, the durable state plus the pages changed since; every image a power
// cut could leave must open as a writer, hold exactly the vectors of the last
// flush (or of the one being made), pass the integrity check once repaired,
// and take new vectors.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/power_loss.hpp"
#include "../support/test_settings.hpp"
#include "../support/temp_dir.hpp"
#include "index/integrity_check.hpp"
#include "os/fault_seam.hpp"
#include "vantrel.h"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 8;
constexpr std::uint32_t kMaxConnections = 4;  // small lists, so that backward links prune

// Live ids and their stored vectors, as a handle reports them.
using Contents = std::map<std::uint64_t, std::vector<float>>;

// Full precision, or quantized: the codes lie beside the vectors under the
// same rules.
vantrel_index* open_writer(const std::string& path, std::uint32_t precision) {
  return vantrel_open_with_precision(path.c_str(), kDim, kMaxConnections, 32, 32, VANTREL_METRIC_EUCLIDEAN, precision);
}

Contents contents_of(vantrel_index* index) {
  Contents contents;
  std::vector<std::uint64_t> ids(vantrel_ids(index, nullptr, 0));
  EXPECT_EQ(vantrel_ids(index, ids.data(), ids.size()), ids.size());
  for (const std::uint64_t id : ids) {
    std::vector<float> vector(kDim);
    EXPECT_EQ(vantrel_get(index, id, vector.data(), kDim), 1) << "id " << id;
    contents.emplace(id, std::move(vector));
  }
  return contents;
}

std::string error_text() {
  const char* message = vantrel_last_error_message();
  return std::to_string(vantrel_last_error_code()) + " " + (message ? message : "");
}

class IndexPowerLoss : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override { os::clear_faults(); }
  void TearDown() override {
    if (index_) vantrel_free(index_);
  }

  std::vector<float> random_vectors(std::size_t count) {
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    std::vector<float> floats(count * kDim);
    for (float& f : floats) f = component(random_);
    return floats;
  }

  std::size_t pick(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

  // Adds of every kind and a few deletions, none of them flushed.
  void change(PowerLossModel& model) {
    for (int i = 0; i < 3; ++i) {
      const std::vector<float> one = random_vectors(1);
      ASSERT_NE(vantrel_add(index_, one.data(), kDim), UINT64_MAX) << error_text();
    }
    const std::vector<float> chosen = random_vectors(1);
    ASSERT_EQ(vantrel_add_with_id(index_, next_custom_id_--, chosen.data(), kDim), 0) << error_text();
    model.crash_point();

    const std::size_t count = pick(10, 30);
    const std::vector<float> batch = random_vectors(count);
    std::vector<std::uint64_t> out(count);
    ASSERT_EQ(vantrel_add_batch(index_, batch.data(), count, kDim, out.data()), count) << error_text();
    model.crash_point();

    std::vector<std::uint64_t> ids(pick(2, 8));
    for (std::uint64_t& id : ids) id = next_custom_id_--;
    const std::vector<float> with_ids = random_vectors(ids.size());
    ASSERT_EQ(vantrel_add_batch_with_ids(index_, ids.data(), with_ids.data(), ids.size(), kDim), 0) << error_text();

    std::vector<std::uint64_t> live(vantrel_ids(index_, nullptr, 0));
    ASSERT_EQ(vantrel_ids(index_, live.data(), live.size()), live.size());
    for (int i = 0; i < 3 && !live.empty(); ++i) {
      const std::size_t at = pick(0, live.size() - 1);
      ASSERT_EQ(vantrel_delete(index_, live[at]), 1) << error_text();
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    model.crash_point();
  }

  // Every image recorded since the last check must hold one of `expected`.
  void check_images(PowerLossModel& model, const std::vector<Contents>& expected) {
    const std::size_t exhaustive_up_to = long_tests() ? 8 : 3;
    const unsigned random_subsets = long_tests() ? 64 : 2;
    images_ += model.for_each_image(image_dir_, random_, exhaustive_up_to, random_subsets, [&](const std::string& what) {
      if (HasFailure()) return;  // the first wrong image says enough
      const std::string image = (image_dir_ / "index.vantrel").string();
      vantrel_index* opened = open_writer(image, GetParam());
      ASSERT_NE(opened, nullptr) << what << ": " << error_text();
      const Contents found = contents_of(opened);
      const bool matches = std::find(expected.begin(), expected.end(), found) != expected.end();
      EXPECT_TRUE(matches) << what << ": " << found.size() << " live vectors, expected "
                           << expected.back().size();
      // The repaired image takes new vectors and commits them.
      const std::vector<float> one = random_vectors(1);
      EXPECT_NE(vantrel_add(opened, one.data(), kDim), UINT64_MAX) << what << ": " << error_text();
      EXPECT_EQ(vantrel_flush(opened), 0) << what << ": " << error_text();
      vantrel_free(opened);
      const auto report = check_index(image);
      ASSERT_TRUE(report.has_value()) << what << ": " << report.error().text();
      EXPECT_TRUE(report->problems.empty()) << what << ": " << (report->problems.empty() ? "" : report->problems[0]);
    });
  }

  void run(std::uint64_t seed) {
    random_.seed(seed);
    const std::string path = dir_.file("index.vantrel");
    index_ = open_writer(path, GetParam());
    ASSERT_NE(index_, nullptr) << error_text();
    // More than the first nodes a graph links one by one, so that later
    // batches link on several threads.
    const std::vector<float> first = random_vectors(80);
    std::vector<std::uint64_t> out(80);
    ASSERT_EQ(vantrel_add_batch(index_, first.data(), 80, kDim, out.data()), 80u) << error_text();
    ASSERT_EQ(vantrel_flush(index_), 0) << error_text();
    Contents last = contents_of(index_);

    PowerLossModel model(dir_.path());
    const int rounds = long_tests() ? 10 : 3;
    for (int round = 0; round < rounds; ++round) {
      ASSERT_NO_FATAL_FAILURE(change(model));
      ASSERT_NO_FATAL_FAILURE(check_images(model, {last}));
      ASSERT_EQ(vantrel_flush(index_), 0) << error_text();
      Contents next = contents_of(index_);
      ASSERT_NO_FATAL_FAILURE(check_images(model, {last, next}));
      last = std::move(next);
      if (round % 2 == 1) {
        // Compaction keeps every live vector: old file or new, the contents are the same.
        ASSERT_EQ(vantrel_compact(index_), 0) << error_text();
        EXPECT_EQ(vantrel_deleted_count(index_), 0u);
        EXPECT_EQ(contents_of(index_), last);
        ASSERT_NO_FATAL_FAILURE(check_images(model, {last}));
      }
    }

    // Changes dropped without a flush, rolled back by the next open.
    ASSERT_NO_FATAL_FAILURE(change(model));
    vantrel_free(index_);
    index_ = nullptr;
    model.crash_point();
    index_ = open_writer(path, GetParam());
    ASSERT_NE(index_, nullptr) << error_text();
    EXPECT_EQ(contents_of(index_), last);
    ASSERT_NO_FATAL_FAILURE(check_images(model, {last}));
    vantrel_free(index_);
    index_ = nullptr;
  }

  std::mt19937_64 random_;
  // Chosen ids count down from here; ids the index gives count up above it.
  std::uint64_t next_custom_id_ = std::uint64_t{1} << 40;
  std::size_t images_ = 0;
  vantrel_index* index_ = nullptr;
  TempDir dir_;
  // Images are only opened and checked: a memory file system spares the
  // disk thousands of syncs.
  TempDir image_root_{std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                : std::filesystem::temp_directory_path()};
  std::filesystem::path image_dir_ = image_root_.path() / "image";
};

TEST_P(IndexPowerLoss, EveryImageHoldsTheLastFlushOrTheOneBeingMade) {
  const std::uint64_t seeds = long_tests() ? 20 : 1;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    ASSERT_NO_FATAL_FAILURE(run(seed)) << "seed " << seed;
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
  RecordProperty("images", static_cast<int>(images_));
  std::printf("power-loss images opened: %zu\n", images_);
}

INSTANTIATE_TEST_SUITE_P(Precisions, IndexPowerLoss,
                         ::testing::Values(VANTREL_PRECISION_FULL, VANTREL_PRECISION_QUANTIZED),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return info.param == VANTREL_PRECISION_FULL ? std::string("Full") : std::string("Quantized");
                         });

}  // namespace
}  // namespace vantrel::testing
