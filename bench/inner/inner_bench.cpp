// The inner-product metric beside hnswlib's inner-product space ("ip"), on
// the same data in the same run: two generated sets (bench/synthetic.hpp,
// clustered, not unit length), each row then scaled to a length from 0.5 to
// 2 so that the products' order differs from the cosine order:
//   - 100,000 x 128 and 50,000 x 768 (or --count and half of it);
//   - exact neighbours by 1 - <q, v> for 1,000 queries, by brute force;
//   - each built with M 16 and ef_construction 200 on the threads kept
//     (Vantrel's add_batch, hnswlib's addPoint from a shared counter);
//   - queries per second against recall@10 over an ef sweep, the engines
//     taking turns every 100 queries, best of --rounds rounds, and the ratio
//     of rates at recall 0.95 and 0.99.
// Results go to stdout.
//
// Usage: vantrel_inner [--work DIR] [--count N] [--threads N] [--rounds N]
//   --work     where the indexes go (default ./inner)
//   --count    base vectors of the first set (default 100,000)
//   --threads  processors kept, for building and searching (default 2)
//   --rounds   rounds of the side-by-side search (default 3)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../ann/baselines.hpp"
#include "../fashion_mnist.hpp"
#include "../side_by_side.hpp"
#include "../synthetic.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;
using bench::die;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;
constexpr std::size_t kQueries = 1000;

// The k rows of `base` with the largest <q, v> for each query (smallest
// 1 - <q, v>; ties by row), on `threads` threads.
std::vector<std::uint32_t> exact_by_product(const std::vector<float>& base, std::size_t count,
                                            const std::vector<float>& queries, std::size_t dim, std::size_t threads) {
  std::vector<std::uint32_t> truth(kQueries * kK);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<std::pair<double, std::uint32_t>> scored(count);
      for (std::size_t q = next++; q < kQueries; q = next++) {
        const float* query = queries.data() + q * dim;
        for (std::size_t i = 0; i < count; ++i) {
          const float* v = base.data() + i * dim;
          double dot = 0;
          for (std::size_t d = 0; d < dim; ++d) dot += double{query[d]} * double{v[d]};
          scored[i] = {1.0 - dot, static_cast<std::uint32_t>(i)};
        }
        std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
        for (std::size_t r = 0; r < kK; ++r) truth[q * kK + r] = scored[r].second;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return truth;
}

void run_set(const std::string& title, std::size_t dim, std::size_t count, const std::filesystem::path& work,
             std::size_t threads, int rounds) {
  bench::ClusteredSpec spec{.dim = dim, .clusters = 1000, .noise = 0.6f, .unit_length = false, .seed = 2031};
  std::vector<float> base = bench::clustered_rows(spec, 0, count);
  const std::vector<float> queries = bench::clustered_rows(spec, 1, kQueries);
  // Lengths from 0.5 to 2, by a fixed sequence.
  for (std::size_t i = 0; i < count; ++i) {
    const float length = 0.5f + 1.5f * static_cast<float>((i * 2654435761u) % 1000) / 999.0f;
    for (std::size_t d = 0; d < dim; ++d) base[i * dim + d] *= length;
  }
  std::printf("%s: %zu x %zu, lengths 0.5 to 2, %zu queries, M 16, ef_construction 200, %zu threads\n",
              title.c_str(), count, dim, kQueries, threads);
  auto start = Clock::now();
  const std::vector<std::uint32_t> truth = exact_by_product(base, count, queries, dim, threads);
  std::printf("  exact neighbours by brute force: %.1f s\n", seconds_since(start));

  const std::string path = (work / (title + ".vantrel")).string();
  std::filesystem::remove(path);
  IndexOptions options{.ef_construction = 200, .ef_search = 50, .max_connections = 16, .metric = kMetricInner};
  auto index = VectorIndex::open(path, static_cast<std::uint32_t>(dim), options);
  if (!index) die(index.error().text());
  start = Clock::now();
  if (auto added = index->add_batch(base); !added) die(added.error().text());
  const double vantrel_build = seconds_since(start);
  auto peer = bench::make_hnswlib_inner_product_baseline();
  start = Clock::now();
  peer->build(base.data(), count, dim, 16, 200, threads);
  const double hnswlib_build = seconds_since(start);
  std::printf("  build: hnswlib %.1f s, Vantrel %.1f s (%.2fx)\n", hnswlib_build, vantrel_build,
              hnswlib_build / vantrel_build);

  std::vector<bench::SweepPoint> h, v;
  bench::side_by_side(*index, *peer, queries, dim, kK, truth, bench::kEfs, threads, rounds,
                      [&](const bench::SidePoint& p) {
                        h.push_back({p.ef, p.h_recall, p.h_qps});
                        v.push_back({p.ef, p.v_recall, p.v_qps});
                        std::printf("  ef %3zu: hnswlib recall %.4f %8.0f q/s | Vantrel recall %.4f %8.0f q/s | %.2fx\n",
                                    p.ef, p.h_recall, p.h_qps, p.v_recall, p.v_qps, p.v_qps / p.h_qps);
                        std::fflush(stdout);
                      });
  for (const double target : {0.95, 0.99}) {
    const auto hq = bench::qps_at(h, target), vq = bench::qps_at(v, target);
    if (hq && vq) {
      std::printf("  @%.2f: hnswlib %.0f, Vantrel %.0f q/s: %.2fx\n", target, *hq, *vq, *vq / *hq);
    } else {
      std::printf("  @%.2f: not reached by the sweep\n", target);
    }
  }
  std::printf("  load average %.2f\n", bench::load_average());
  index->release();
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path work = "inner";
  std::size_t count = 100000;
  std::size_t threads = 2;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die("usage: vantrel_inner [--work DIR] [--count N] [--threads N] [--rounds N]");
    if (arg == "--work") {
      work = argv[++i];
    } else if (arg == "--count") {
      count = std::stoull(argv[++i]);
    } else if (arg == "--threads") {
      threads = std::stoull(argv[++i]);
    } else if (arg == "--rounds") {
      rounds = std::stoi(argv[++i]);
    } else {
      die("unknown argument " + arg);
    }
  }
  std::filesystem::create_directories(work);
  bench::keep_processors(threads);
  run_set("clustered-128", 128, count, work, threads, rounds);
  run_set("clustered-768", 768, count / 2, work, threads, rounds);
  return 0;
}
