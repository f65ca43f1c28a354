// The inner-product metric beside hnswlib's inner-product space ("ip"), on
// the same data in the same run:
//   - sets (--sets, default clustered-128,clustered-768): generated
//     (bench/synthetic.hpp, clustered) 100,000 x 128 and 50,000 x 768 (or
//     --count and half of it), each row then scaled to a length from 0.5 to
//     2 so that the products' order differs from the cosine order;
//     unit-768, the 768-dimensional embeddings of vantrel_ann at unit length
//     (what a cosine set is to an inner-product index), --count rows;
//     fashion, Fashion-MNIST's 60,000 images in [0, 1] (1,000 test images as
//     queries);
//   - exact neighbours by 1 - <q, v> for 1,000 queries, by brute force;
//   - each built with M 16 and ef_construction 200 on the threads kept
//     (Vantrel's add_batch in --precision, hnswlib's addPoint from a shared
//     counter); with --keep both are saved in the work directory and opened
//     from there by later runs (so two builds of the library search the same
//     files);
//   - queries per second against recall@10 over an ef sweep, the engines
//     taking turns every 100 queries, best of --rounds rounds, and the ratio
//     of rates at recall 0.95 and 0.99;
//   - in quantized precision, per ef: how many queries the ranking judged
//     the codes too coarse for, and the vectors it read per query.
// Results go to stdout.
//
// Usage: vantrel_inner [--work DIR] [--count N] [--threads N] [--rounds N]
//                      [--precision full|half|quantized] [--sets A,B] [--keep]
//   --work       where the indexes go (default ./inner)
//   --count      base vectors of the first set (default 100,000)
//   --threads    processors kept, for building and searching (default 2)
//   --rounds     rounds of the side-by-side search (default 3)
//   --precision  Vantrel's precision (default full)
//   --sets       which sets, comma-separated
//   --keep       keep the indexes, and open kept ones instead of building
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
#include "hnsw/search.hpp"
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

struct Run {
  std::filesystem::path work;
  std::size_t threads = 2;
  int rounds = 3;
  std::uint8_t precision = kPrecisionFull;
  bool keep = false;
};

// For each ef: the queries whose ranking judged the codes too coarse (so the
// search walked the vectors again), and the vectors ranked per query.
void probe_ranking(const VectorIndex& index, const std::vector<float>& queries, std::size_t dim) {
  const hnsw::HnswGraph& graph = index.graph();
  for (const std::size_t ef : {10u, 32u, 64u, 128u, 384u}) {
    std::size_t coarse = 0;
    std::size_t ranked = 0;
    std::vector<SearchResult> found;
    for (std::size_t q = 0; q < kQueries; ++q) {
      const std::span<const float> query(queries.data() + q * dim, dim);
      std::uint64_t at = *graph.entry_point();
      const hnsw::Dispatch dispatch = hnsw::Dispatch::for_graph(graph);
      for (std::uint64_t layer = graph.top_layer(); layer >= 1; --layer) {
        at = *hnsw::search_layer_greedy(graph, query, at, layer, dispatch);
      }
      const hnsw::LayerQuery request{.query = query, .entry = at, .ef = hnsw::code_beam(ef, kK), .layer = 0};
      if (!hnsw::search_layer_into(graph, request, dispatch, found)) die("a probe's walk failed");
      const auto ranking = hnsw::rank_exactly(graph, query, found, kK);
      if (!ranking) die(ranking.error().text());
      coarse += ranking->coarse ? 1 : 0;
      ranked += ranking->ranked;
    }
    std::printf("  ranking at ef %3zu: codes too coarse for %zu of %zu queries, %.1f vectors ranked a query\n", ef,
                coarse, kQueries, static_cast<double>(ranked) / kQueries);
  }
}

void run_set(const std::string& title, std::size_t dim, std::vector<float> base, std::size_t count,
             const std::vector<float>& queries, const char* described, const Run& run) {
  std::printf("%s: %zu x %zu, %s, %zu queries, M 16, ef_construction 200, %zu threads, Vantrel in %s precision\n",
              title.c_str(), count, dim, described, kQueries, run.threads, precision_name(run.precision).c_str());
  auto start = Clock::now();
  const std::vector<std::uint32_t> truth = exact_by_product(base, count, queries, dim, run.threads);
  std::printf("  exact neighbours by brute force: %.1f s\n", seconds_since(start));

  const std::string path = (run.work / (title + "-" + precision_name(run.precision) + ".vantrel")).string();
  const std::string peer_path = (run.work / (title + ".hnswlib")).string();
  const bool reuse = run.keep && std::filesystem::exists(path) && std::filesystem::exists(peer_path);
  if (!reuse) std::filesystem::remove(path);
  IndexOptions options{.ef_construction = 200,
                       .ef_search = 50,
                       .max_connections = 16,
                       .metric = kMetricInner,
                       .precision = run.precision};
  auto index = VectorIndex::open(path, static_cast<std::uint32_t>(dim), options);
  if (!index) die(index.error().text());
  auto peer = bench::make_hnswlib_inner_product_baseline();
  if (reuse) {
    if (!peer->load(peer_path, dim)) die("cannot load " + peer_path);
    std::printf("  opened the kept indexes\n");
  } else {
    start = Clock::now();
    if (auto added = index->add_batch(base, run.threads); !added) die(added.error().text());
    const double vantrel_build = seconds_since(start);
    start = Clock::now();
    peer->build(base.data(), count, dim, 16, 200, run.threads);
    const double hnswlib_build = seconds_since(start);
    std::printf("  build: hnswlib %.1f s, Vantrel %.1f s (%.2fx)\n", hnswlib_build, vantrel_build,
                hnswlib_build / vantrel_build);
    if (run.keep) {
      if (auto flushed = index->flush(); !flushed) die(flushed.error().text());
      peer->save(peer_path);
    }
  }
  base.clear();
  base.shrink_to_fit();

  std::vector<bench::SweepPoint> h, v;
  bench::side_by_side(*index, *peer, queries, dim, kK, truth, bench::kEfs, run.threads, run.rounds,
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
  if (run.precision == kPrecisionQuantized) probe_ranking(*index, queries, dim);
  std::printf("  load average %.2f\n", bench::load_average());
  index->release();
  if (!run.keep) std::filesystem::remove(path);
}

// A generated set as run_set takes it: rows of the given lengths (0.5 to 2
// by a fixed sequence), or at unit length.
void run_generated(const std::string& title, std::size_t dim, std::size_t count, bool unit, const Run& run) {
  bench::ClusteredSpec spec{.dim = dim, .clusters = 1000, .noise = 0.6f, .unit_length = unit, .seed = unit ? 768u : 2031u};
  std::vector<float> base = bench::clustered_rows(spec, 0, count);
  const std::vector<float> queries = bench::clustered_rows(spec, 1, kQueries);
  if (!unit) {
    for (std::size_t i = 0; i < count; ++i) {
      const float length = 0.5f + 1.5f * static_cast<float>((i * 2654435761u) % 1000) / 999.0f;
      for (std::size_t d = 0; d < dim; ++d) base[i * dim + d] *= length;
    }
  }
  run_set(title, dim, std::move(base), count, queries, unit ? "unit length" : "lengths 0.5 to 2", run);
}

void run_fashion(const Run& run) {
  std::size_t count = 0;
  std::size_t query_count = 0;
  std::vector<float> base = bench::read_fashion_images("train-images-idx3-ubyte.gz", count);
  std::vector<float> queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", query_count);
  if (query_count < kQueries) die("Fashion-MNIST has fewer test images than the queries asked for");
  queries.resize(kQueries * bench::kFashionDim);
  run_set("fashion", bench::kFashionDim, std::move(base), count, queries, "pixels in [0, 1]", run);
}

}  // namespace

int main(int argc, char** argv) {
  Run run{.work = "inner"};
  std::size_t count = 100000;
  std::string sets = "clustered-128,clustered-768";
  constexpr const char* kUsage =
      "usage: vantrel_inner [--work DIR] [--count N] [--threads N] [--rounds N] [--precision full|half|quantized] "
      "[--sets clustered-128,clustered-768,unit-768,fashion] [--keep]";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      run.keep = true;
      continue;
    }
    if (i + 1 >= argc) die(kUsage);
    if (arg == "--work") {
      run.work = argv[++i];
    } else if (arg == "--count") {
      count = std::stoull(argv[++i]);
    } else if (arg == "--threads") {
      run.threads = std::stoull(argv[++i]);
    } else if (arg == "--rounds") {
      run.rounds = std::stoi(argv[++i]);
    } else if (arg == "--precision") {
      const std::string name = argv[++i];
      if (name == "full") {
        run.precision = kPrecisionFull;
      } else if (name == "half") {
        run.precision = kPrecisionHalf;
      } else if (name == "quantized") {
        run.precision = kPrecisionQuantized;
      } else {
        die("--precision is full, half or quantized, not " + name);
      }
    } else if (arg == "--sets") {
      sets = argv[++i];
    } else {
      die("unknown argument " + arg + "\n" + kUsage);
    }
  }
  std::filesystem::create_directories(run.work);
  bench::keep_processors(run.threads);
  std::size_t at = 0;
  while (at <= sets.size()) {
    const std::size_t comma = std::min(sets.find(',', at), sets.size());
    const std::string set = sets.substr(at, comma - at);
    if (set == "clustered-128") {
      run_generated(set, 128, count, false, run);
    } else if (set == "clustered-768") {
      run_generated(set, 768, count / 2, false, run);
    } else if (set == "unit-768") {
      run_generated(set, 768, count, true, run);
    } else if (set == "fashion") {
      run_fashion(run);
    } else {
      die("unknown set " + set + "\n" + kUsage);
    }
    at = comma + 1;
  }
  return 0;
}
