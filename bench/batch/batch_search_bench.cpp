// A batch of queries through the C interface, one after another
// (vantrel_search_batch, and vantrel_search_batch_v2 with one thread) and on
// several threads (vantrel_search_batch_v2), beside hnswlib's knn_query on
// one and on as many threads, on the same generated vectors at the same beam
// width. The engines take turns every round (the first to go rotating); the
// best of the rounds counts. Printed: queries per second, recall@10 of the
// first 1000 queries, and the ratios that matter (threads against one
// thread, Vantrel against hnswlib on the same threads).
//
// Usage: vantrel_batch_search [count] [queries] [dim] [threads] [rounds] [ef]
// (defaults 100000, 10000, 128, min(8, processors), 5, 32); dimensions
// above 128 are made unit length, as text embeddings are.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../ann/baselines.hpp"
#include "../synthetic.hpp"
#include "vantrel.h"

namespace {

using namespace vantrel::bench;

constexpr std::size_t kK = 10;
// Also the least number of queries a run uses: main raises a smaller request to it, because recall
// reads this many rows of answers.
constexpr std::size_t kRecallQueries = 1000;

// Only an absent argument takes the fallback; strtoull turns a word that is not a number into 0.
std::size_t argument(int argc, char** argv, int at, std::size_t fallback) {
  return argc > at ? static_cast<std::size_t>(std::strtoull(argv[at], nullptr, 10)) : fallback;
}

// Meant to be called straight after a failed Vantrel call, since the reason printed is the
// library's last error.
[[noreturn]] void die(const char* what) {
  const char* message = vantrel_last_error_message();
  std::fprintf(stderr, "%s: %s\n", what, message != nullptr ? message : "(no message)");
  std::exit(1);
}

// One contestant: `answer` runs the whole batch and writes kK ids per query. `ids` is overwritten
// by each run, so recall and the comparison of answers judge the last run, while best_seconds may
// come from an earlier one.
struct Engine {
  Engine(std::string engine_name, std::function<void(std::uint64_t* out)> engine_answer)
      : name(std::move(engine_name)), answer(std::move(engine_answer)) {}
  std::string name;
  std::function<void(std::uint64_t* out)> answer;
  // Larger than any real time, so the first timed round replaces it.
  double best_seconds = 1e300;
  std::vector<std::uint64_t> ids;
};

// Counts the overlap of each query's kK ids with its kK true neighbours, whatever their order:
// 9,500 hits out of 1,000 x 10 give 0.95. Ids are matched with no mapping in between, so both
// lists must number the rows alike.
double recall(const std::vector<std::uint64_t>& ids, const std::vector<std::uint32_t>& truth) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < kRecallQueries; ++q) {
    const std::unordered_set<std::uint64_t> expected(truth.begin() + q * kK, truth.begin() + q * kK + kK);
    for (std::size_t i = 0; i < kK; ++i) hits += expected.contains(ids[q * kK + i]) ? 1 : 0;
  }
  return static_cast<double>(hits) / static_cast<double>(kRecallQueries * kK);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argument(argc, argv, 1, 100000);
  const std::size_t query_count = std::max(argument(argc, argv, 2, 10000), kRecallQueries);
  const std::size_t dim = argument(argc, argv, 3, 128);
  // hardware_concurrency may return 0 when the number is unknown; the floor of 1 keeps the default
  // thread count usable. With 4 processors the default is 4 threads, with 32 it is 8.
  const std::size_t processors = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  const std::size_t threads = argument(argc, argv, 4, std::min<std::size_t>(8, processors));
  const int rounds = static_cast<int>(argument(argc, argv, 5, 5));
  const std::size_t ef = argument(argc, argv, 6, 32);

  ClusteredSpec spec;
  spec.dim = dim;
  spec.unit_length = dim > 128;
  const std::vector<float> base = clustered_rows(spec, 0, count);
  const std::vector<float> queries = clustered_rows(spec, 1, query_count);
  // The process id keeps the files of two runs at the same time apart.
  const std::string directory = std::filesystem::temp_directory_path() / ("vantrel-batch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::vector<float> recall_queries(queries.begin(), queries.begin() + kRecallQueries * dim);
  const std::vector<std::uint32_t> truth =
      exact_neighbours_any(base, count, recall_queries, kRecallQueries, dim, kK,
                           directory + "/truth.bin");

  std::fprintf(stderr, "building both indexes over %zu vectors of %zu dimensions on %zu threads\n", count, dim,
               threads);
  const std::string path = directory + "/index.vantrel";
  // The 16 and 200 here are passed to hnswlib's build below as well; change them together, or the
  // two graphs are no longer built alike.
  vantrel_index* index = vantrel_open_with_options(path.c_str(), static_cast<std::uint32_t>(dim), 16, 200,
                                                   static_cast<std::uint32_t>(ef));
  if (index == nullptr) die("open");
  std::vector<std::uint64_t> added(count);
  if (vantrel_add_batch(index, base.data(), count, dim, added.data()) != count) die("add_batch");
  if (vantrel_flush(index) != 0) die("flush");
  // False picks the Euclidean space, also for the unit-length rows above 128 dimensions, where
  // Euclidean distance ranks as cosine does.
  auto hnswlib = make_hnswlib_baseline(false);
  hnswlib->build(base.data(), count, dim, 16, 200, threads);

  // Makes the answer function for a given thread count. `workers` is captured by value because it
  // is gone once v2 returns; the rest are locals of main, which outlive the calls.
  const auto v2 = [&](std::uint32_t workers) {
    return [&, workers](std::uint64_t* out) {
      // Zeroed first, so that any field not set below is passed as zero.
      vantrel_search_options options{};
      options.size = sizeof options;
      options.ef = ef;
      options.threads = workers;
      // Allocated inside the call, so its cost is part of the time measured.
      std::vector<float> distances(query_count * kK);
      // Anything but a full count ends the run, since a partly answered batch would still be timed
      // as a whole one.
      if (vantrel_search_batch_v2(index, queries.data(), query_count, dim, kK, &options, out, distances.data()) !=
          query_count) {
        die("search_batch_v2");
      }
    };
  };
  // The order matters: the comparison of answers and the ratios at the end pick engines by
  // position, 0 to 2 for Vantrel and 3 and 4 for hnswlib. Add a new engine at the end, or adjust
  // those indices.
  std::vector<Engine> engines;
  engines.emplace_back("vantrel_search_batch (one after another)", [&](std::uint64_t* out) {
                       std::vector<float> distances(query_count * kK);
                       if (vantrel_search_batch(index, queries.data(), query_count, dim, kK, out,
                                                distances.data()) != query_count) {
                         die("search_batch");
                       }
                     });
  engines.emplace_back("vantrel_search_batch_v2, 1 thread", v2(1));
  engines.emplace_back("vantrel_search_batch_v2, " + std::to_string(threads) + " threads",
                     v2(static_cast<std::uint32_t>(threads)));
  engines.emplace_back("hnswlib knn_query, 1 thread",
                     [&](std::uint64_t* out) { hnswlib->search_into(queries.data(), query_count, kK, ef, 1, out); });
  engines.emplace_back("hnswlib knn_query, " + std::to_string(threads) + " threads", [&](std::uint64_t* out) {
                       hnswlib->search_into(queries.data(), query_count, kK, ef, threads, out);
                     });
  for (Engine& engine : engines) {
    engine.ids.assign(query_count * kK, 0);
    engine.answer(engine.ids.data());  // untimed: pages in, caches warm
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < engines.size(); ++turn) {
      // With five engines, round 0 runs 0 1 2 3 4 and round 1 runs 1 2 3 4 0, so over five rounds
      // each engine goes first once and none keeps a favourable place.
      Engine& engine = engines[(turn + static_cast<std::size_t>(round)) % engines.size()];
      const auto start = std::chrono::steady_clock::now();
      engine.answer(engine.ids.data());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The minimum is kept because other load on the machine mostly adds time to a run.
      engine.best_seconds = std::min(engine.best_seconds, seconds);
    }
  }

  std::printf("%zu vectors of %zu dimensions, %zu queries, k %zu, ef %zu, M 16, best of %d rounds\n", count, dim,
              query_count, kK, ef, rounds);
  std::printf("%-45s %12s %10s\n", "engine", "queries/s", "recall@10");
  std::vector<double> qps;
  for (const Engine& engine : engines) {
    // 10,000 queries in a best time of 0.5 s make 20,000 queries per second.
    qps.push_back(static_cast<double>(query_count) / engine.best_seconds);
    std::printf("%-45s %12.0f %10.4f\n", engine.name.c_str(), qps.back(), recall(engine.ids, truth));
  }
  // Exact equality, order of the ids included, over all queries and not just those used for
  // recall. hnswlib's answers are left out, as a different graph may find other neighbours.
  const bool same = engines[0].ids == engines[1].ids && engines[1].ids == engines[2].ids;
  std::printf("vantrel answers identical on 1 and %zu threads: %s\n", threads, same ? "yes" : "NO");
  std::printf("ratio vantrel %zu threads / vantrel_search_batch: %.2f\n", threads, qps[2] / qps[0]);
  std::printf("ratio hnswlib %zu threads / hnswlib 1 thread:     %.2f\n", threads, qps[4] / qps[3]);
  std::printf("ratio vantrel / hnswlib, 1 thread:               %.2f\n", qps[1] / qps[3]);
  std::printf("ratio vantrel / hnswlib, %zu threads:             %.2f\n", threads, qps[2] / qps[4]);
  // The index is released before the directory holding its file is deleted.
  vantrel_free(index);
  std::filesystem::remove_all(directory);
  // The exit status reports only whether Vantrel's answers agree; speed and recall are printed but
  // do not change it.
  return same ? 0 : 1;
}
