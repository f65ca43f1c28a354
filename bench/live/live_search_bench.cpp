// Search latency on a writer handle while the same handle adds a batch,
// against the same searches on the quiet handle, in one run through the C
// interface (the door the Node.js package and C hosts use; the Python module
// holds its writer the same way).
//
// A writer gets `--base` vectors; then, in rounds, one thread searches every
// `--interval-ms` for `--quiet-searches` searches on the quiet handle, and
// the same thread searches at the same pace while another thread adds a batch
// of `--batch` vectors to the handle. Before the writer let searches run
// beside its batch, one search took as long as the whole batch. Generated
// vectors (uniform in [-1, 1)), Euclidean, M 16, ef_construction 200,
// ef_search 50, k 10. `--write upsert` gives `--batch` of the base's ids new
// vectors in one upsert batch each round instead, and `--write delete`
// deletes `--batch` of them in one batch deletion (the base must hold
// rounds x batch vectors). `--ids chosen` stores the base and added batches
// under ids of their own (every third from 10^9), so the writer keeps an id
// table.
//
//   build/release/bench/vantrel_live_search --base 20000 --batch 100000
//   build/release/bench/vantrel_live_search --base 200000 --batch 100000 --write delete
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vantrel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where chosen ids start (--ids chosen): every third id from here.
constexpr std::uint64_t kChosenBase = 1000000000;

struct Settings {
  std::size_t base = 20000;
  std::size_t batch = 100000;
  std::size_t dims = 64;
  std::size_t quiet_searches = 2000;
  double interval_ms = 1.0;
  std::size_t rounds = 1;
  std::string dir = "build/live-bench";
  std::string write = "add";  // add, upsert or delete
  bool chosen_ids = false;    // --ids: the base and the added batches under ids of their own
};

std::vector<float> vectors(std::size_t count, std::size_t dims, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> out(count * dims);
  for (float& f : out) f = component(random);
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, vantrel_last_error_message());
  std::exit(1);
}

// Searches every `interval` until `count` are done or `stop` is set; returns
// each search's time in milliseconds.
std::vector<double> search_paced(vantrel_index* index, const std::vector<float>& queries, std::size_t dims,
                                 std::size_t count, double interval_ms, const std::atomic<bool>* stop) {
  std::vector<double> times;
  std::uint64_t ids[10];
  float distances[10];
  const std::size_t query_count = queries.size() / dims;
  auto next = Clock::now();
  for (std::size_t i = 0; (stop == nullptr && i < count) || (stop != nullptr && !stop->load()); ++i) {
    const float* query = queries.data() + (i % query_count) * dims;
    const auto began = Clock::now();
    if (vantrel_search(index, query, dims, 10, ids, distances) == 0 && vantrel_last_error_code() != 0) {
      fail("search");
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    next += std::chrono::microseconds(static_cast<long>(interval_ms * 1000));
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
  return times;
}

void report(const char* phase, std::size_t round, const std::vector<double>& times, double seconds) {
  std::printf("%-6s round %zu: %6zu searches in %7.2f s  p50 %8.3f ms  p99 %8.3f ms  max %9.3f ms\n", phase, round,
              times.size(), seconds, percentile(times, 0.5), percentile(times, 0.99),
              times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--base") s.base = std::stoul(value);
    else if (flag == "--batch") s.batch = std::stoul(value);
    else if (flag == "--dims") s.dims = std::stoul(value);
    else if (flag == "--quiet-searches") s.quiet_searches = std::stoul(value);
    else if (flag == "--interval-ms") s.interval_ms = std::stod(value);
    else if (flag == "--rounds") s.rounds = std::stoul(value);
    else if (flag == "--dir") s.dir = value;
    else if (flag == "--write") s.write = value;
    else if (flag == "--ids") s.chosen_ids = std::string(value) == "chosen";
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (s.write != "add" && s.write != "upsert" && s.write != "delete") {
    std::fprintf(stderr, "--write takes add, upsert or delete, not %s\n", s.write.c_str());
    return 2;
  }
  if (s.write != "add" && s.base < s.rounds * s.batch) {
    std::fprintf(stderr, "--write %s needs a base of at least rounds x batch vectors\n", s.write.c_str());
    return 2;
  }
  std::filesystem::create_directories(s.dir);
  const std::string path = s.dir + "/live.vantrel";
  std::filesystem::remove(path);
  vantrel_index* index = vantrel_open(path.c_str(), static_cast<std::uint32_t>(s.dims));
  if (index == nullptr) fail("open");
  const std::vector<float> queries = vectors(1000, s.dims, 7);
  {
    const std::vector<float> base = vectors(s.base, s.dims, 1);
    std::vector<std::uint64_t> ids(s.base);
    if (s.chosen_ids) {
      for (std::size_t j = 0; j < s.base; ++j) ids[j] = kChosenBase + 3 * j;
      if (vantrel_add_batch_with_ids(index, ids.data(), base.data(), s.base, s.dims) != 0) fail("base batch");
    } else if (vantrel_add_batch(index, base.data(), s.base, s.dims, ids.data()) != s.base) {
      fail("base batch");
    }
    if (vantrel_flush(index) != 0) fail("flush");
  }
  std::printf("base %zu, %s batch %zu, %zu dimensions, a search every %.1f ms, k 10, ef 50, %u processors\n",
              s.base, s.write.c_str(), s.batch, s.dims, s.interval_ms, std::thread::hardware_concurrency());
  std::vector<double> all_quiet;
  std::vector<double> all_busy;
  for (std::size_t round = 0; round < s.rounds; ++round) {
    auto began = Clock::now();
    std::vector<double> quiet = search_paced(index, queries, s.dims, s.quiet_searches, s.interval_ms, nullptr);
    report("quiet", round, quiet, std::chrono::duration<double>(Clock::now() - began).count());

    const std::vector<float> batch = vectors(s.batch, s.dims, 100 + round);
    std::vector<std::uint64_t> ids(s.batch);
    // The base's ids of this round, for an upsert or a deletion; new ones
    // for an add with chosen ids.
    for (std::size_t j = 0; j < s.batch; ++j) {
      const std::size_t at = s.write == "add" ? s.base + round * s.batch + j : round * s.batch + j;
      ids[j] = s.chosen_ids ? kChosenBase + 3 * at : at;
    }
    std::atomic<bool> added{false};
    began = Clock::now();
    std::thread adder([&] {
      if (s.write == "add" && s.chosen_ids) {
        if (vantrel_add_batch_with_ids(index, ids.data(), batch.data(), s.batch, s.dims) != 0) fail("batch");
      } else if (s.write == "add") {
        if (vantrel_add_batch(index, batch.data(), s.batch, s.dims, ids.data()) != s.batch) fail("batch");
      } else if (s.write == "upsert") {
        if (vantrel_upsert_batch(index, ids.data(), batch.data(), s.batch, s.dims, nullptr) != 0) fail("upsert");
      } else if (vantrel_delete_batch(index, ids.data(), s.batch, nullptr) != static_cast<std::int64_t>(s.batch)) {
        fail("delete");
      }
      added.store(true);
    });
    std::vector<double> busy = search_paced(index, queries, s.dims, 0, s.interval_ms, &added);
    adder.join();
    report(s.write == "add" ? "adding" : s.write == "upsert" ? "upsert" : "delete", round, busy, std::chrono::duration<double>(Clock::now() - began).count());
    all_quiet.insert(all_quiet.end(), quiet.begin(), quiet.end());
    all_busy.insert(all_busy.end(), busy.begin(), busy.end());
  }
  std::printf("p99 while writing / p99 quiet: %.2fx; p50: %.2fx\n",
              percentile(all_busy, 0.99) / std::max(percentile(all_quiet, 0.99), 1e-9),
              percentile(all_busy, 0.5) / std::max(percentile(all_quiet, 0.5), 1e-9));
  vantrel_free(index);
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
  return 0;
}
