// Graph search side by side with hnswlib on Fashion-MNIST (60,000 x 784 base
// images, the 10,000 test images as queries; Debian's dataset-fashion-mnist).
// hnswlib builds the graph (M 16, ef_construction 200); its vectors and its
// lists on every layer are copied into Vantrel files (full and half
// precision), so both libraries search the very same graph. For each ef, on
// one thread: recall@10 against exact neighbours, queries per second, the
// ratio to hnswlib measured in the same run (engines taking turns every 250
// queries, best round kept), distance evaluations and ns per query, and heap allocations per
// query once warm.
//
// Each library searches its graph as saved and opened again: hnswlib's is
// loaded from its file, and each Vantrel file, once written and committed,
// has its pages dropped from the page cache (as after a restart) and is
// opened by a reader. With "written", Vantrel searches through the mapping
// that wrote the files instead; on the machines we measured, walks over the
// pages the kernel made for those writes ran slower than over pages it read
// back from the disk.
//
// Usage: vantrel_graph_bench [work directory] [rounds] [EF,EF,... | profile EF] [written]
// (a list of ef values replaces the default sweep; "profile EF" runs only
// Vantrel's full-precision search at that ef, for perf).
// The work directory (default: the current one) keeps hnswlib's graph and the
// exact neighbours between runs, and receives the Vantrel files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "distance/kernels.hpp"
#include "fashion_mnist.hpp"
#include "graph_baseline.hpp"
#include "hnsw/graph.hpp"
#include "hnsw/search.hpp"
#include "storage/storage.hpp"

// Every heap allocation of the process is counted, so a warm search loop can
// be checked for allocating nothing.
namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;
using bench::die;

constexpr std::size_t kDim = bench::kFashionDim;
constexpr std::size_t kK = 10;
constexpr std::uint16_t kM = 16;
constexpr std::size_t kEfConstruction = 200;

// Copies hnswlib's graph into a new Vantrel file: slot s holds hnswlib's
// internal node s, with its vector and its lists on every layer.
hnsw::HnswGraph copy_graph(const bench::HnswlibGraph& source, const std::vector<float>& base, const std::string& path,
                           std::uint8_t precision) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
  auto storage = storage::Storage::open_with_precision(path, kDim, kM, 2 * kM, 16, 0, precision);
  if (!storage) die(storage.error().text());
  auto graph = hnsw::HnswGraph::open_no_reset(std::move(*storage), hnsw::GraphOptions{.max_connections = kM});
  if (!graph) die(graph.error().text());
  const std::size_t n = source.count();
  for (std::uint32_t s = 0; s < n; ++s) {
    const float* v = base.data() + source.label(s) * kDim;
    if (auto appended = graph->storage().append(source.label(s), std::span(v, kDim)); !appended) {
      die(appended.error().text());
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    std::vector<std::vector<std::uint32_t>> lists;
    for (int layer = 0; layer <= source.level(s); ++layer) lists.push_back(source.list(s, layer));
    std::vector<std::span<const std::uint32_t>> views(lists.begin(), lists.end());
    if (auto written = graph->storage().write_record(s, views); !written) die(written.error().text());
  }
  graph->set_node_count(n);
  graph->set_entry_point(source.entry_point(), source.max_level());
  if (auto committed = graph->commit(); !committed) die(committed.error().text());
  return std::move(*graph);
}

// Opens a committed Vantrel file as a reader after dropping its pages from
// the page cache, so that they are read from the disk as a saved index's are.
hnsw::HnswGraph open_saved(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) die("cannot open " + path);
  const int dropped = ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  ::close(descriptor);
  if (dropped != 0) die("cannot drop the cached pages of " + path);
  auto storage = storage::Storage::open_read_only(path, kDim);
  if (!storage) die(storage.error().text());
  auto graph = hnsw::HnswGraph::reader(std::move(*storage), hnsw::GraphOptions{.max_connections = kM});
  if (!graph) die(graph.error().text());
  return std::move(*graph);
}

// One k-NN query through the graph: greedy descent to layer 1, then the beam
// search of layer 0 with max(ef, k). Writes labels, nearest first.
struct VantrelSearcher {
  VantrelSearcher(const hnsw::HnswGraph& g, std::vector<std::uint64_t> labels)
      : graph(g), labels_of_slots(std::move(labels)), dispatch(hnsw::Dispatch::for_graph(g)) {}

  const hnsw::HnswGraph& graph;
  std::vector<std::uint64_t> labels_of_slots;
  hnsw::Dispatch dispatch;
  std::vector<hnsw::SearchResult> out;

  void search(const float* query_data, std::size_t ef, std::uint64_t* labels, hnsw::SearchCounters* counters) {
    const std::span<const float> query(query_data, kDim);
    std::uint64_t at = *graph.entry_point();
    for (std::uint64_t layer = graph.top_layer(); layer >= 1; --layer) {
      auto next = hnsw::search_layer_greedy(graph, query, at, layer, dispatch, counters);
      if (!next) die(next.error().text());
      at = *next;
    }
    auto done = hnsw::search_layer_into(
        graph, hnsw::LayerQuery{.query = query, .entry = at, .ef = std::max(ef, kK), .layer = 0}, dispatch, out,
        counters);
    if (!done) die(done.error().text());
    for (std::size_t i = 0; i < kK && i < out.size(); ++i) labels[i] = labels_of_slots[out[i].id];
  }
};

// One engine's answers and time over all queries. The engines take turns
// every kChunk queries, so load from other programs on the machine falls on
// all of them alike.
struct Engine {
  std::vector<std::uint64_t> found;
  double seconds = 0;
  std::uint64_t allocations = 0;
};

constexpr std::size_t kChunk = 250;

template <class Search>
void run_chunk(Engine& engine, std::size_t first, std::size_t last, Search&& search) {
  const std::uint64_t allocations_before = allocations.load();
  const auto start = Clock::now();
  for (std::size_t q = first; q < last; ++q) search(q, engine.found.data() + q * kK);
  const auto end = Clock::now();
  engine.seconds += std::chrono::duration<double>(end - start).count();
  engine.allocations += allocations.load() - allocations_before;
}

}  // namespace

int main(int argc, char** argv) {
  const bool written = argc > 1 && std::string(argv[argc - 1]) == "written";
  if (written) --argc;
  const std::filesystem::path work = argc > 1 ? argv[1] : std::filesystem::current_path();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::filesystem::create_directories(work);

  std::size_t base_count = 0, query_count = 0;
  const std::vector<float> base = bench::read_fashion_images("train-images-idx3-ubyte.gz", base_count);
  const std::vector<float> queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", query_count);
  const auto truth = bench::exact_neighbours(base, base_count, queries, query_count, kK, (work / "fashion-mnist.truth").string());

  std::fprintf(stderr, "building or loading the hnswlib graph...\n");
  bench::HnswlibGraph hnswlib(base.data(), base_count, kDim, kM, kEfConstruction, 2,
                              (work / "fashion-mnist.hnswlib").string());
  std::vector<std::uint64_t> labels(hnswlib.count());
  for (std::uint32_t s = 0; s < labels.size(); ++s) labels[s] = hnswlib.label(s);

  const std::string full_path = (work / "fashion-mnist-full.vantrel").string();
  const std::string half_path = (work / "fashion-mnist-half.vantrel").string();
  std::optional<hnsw::HnswGraph> full = copy_graph(hnswlib, base, full_path, 0);
  std::optional<hnsw::HnswGraph> half = copy_graph(hnswlib, base, half_path, 1);
  if (!written) {
    full.reset();
    half.reset();
    full = open_saved(full_path);
    half = open_saved(half_path);
  }
  VantrelSearcher full_searcher(*full, labels);
  VantrelSearcher half_searcher(*half, labels);
  std::printf("Fashion-MNIST %zu x %zu, %zu queries, M %u, ef_construction %zu, top layer %d; one thread, best of %d "
              "rounds; Vantrel group width %zu, %s\n",
              base_count, kDim, query_count, unsigned{kM}, kEfConstruction, hnswlib.max_level(), rounds,
              full_searcher.dispatch.group_width,
              written ? "searching through the mapping that wrote its files" : "its files opened again by a reader");
  std::printf("%5s | %8s %9s %8s %7s | %8s %9s %8s %7s %6s %5s | %8s %9s %6s\n", "ef", "h.recall", "h.qps",
              "h.ns/q", "h.dist", "v.recall", "v.qps", "v.ns/q", "v.dist", "ratio", "alloc", "f16.rec", "f16.qps",
              "ratio");

  // Profiling mode: Vantrel's full-precision search alone, at one ef.
  if (argc > 4 && std::string(argv[3]) == "profile") {
    const std::size_t ef = std::strtoul(argv[4], nullptr, 10);
    std::vector<std::uint64_t> found(kK);
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t q = 0; q < query_count; ++q) full_searcher.search(queries.data() + q * kDim, ef, found.data(), nullptr);
    }
    return 0;
  }

  std::vector<std::size_t> ef_values = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256};
  if (argc > 3) {
    ef_values.clear();
    for (const char* at = argv[3]; *at != '\0';) {
      char* end = nullptr;
      ef_values.push_back(std::strtoul(at, &end, 10));
      if (end == at) die("usage: vantrel_graph_bench [work directory] [rounds] [EF,EF,... | profile EF] [written]");
      at = *end == ',' ? end + 1 : end;
    }
  }
  for (std::size_t ef : ef_values) {
    hnswlib.set_ef(ef);
    double best[3] = {1e30, 1e30, 1e30};
    double recalls[3] = {0, 0, 0};
    double distances[3] = {0, 0, 0};
    double allocation_rate = 0;
    for (int round = 0; round < rounds; ++round) {
      Engine engines[3];
      for (Engine& e : engines) e.found.assign(query_count * kK, ~std::uint64_t{0});
      hnswlib.reset_counters();
      hnsw::SearchCounters full_counters, half_counters;
      for (std::size_t first = 0; first < query_count; first += kChunk) {
        const std::size_t last = std::min(first + kChunk, query_count);
        run_chunk(engines[0], first, last, [&](std::size_t q, std::uint64_t* out) {
          hnswlib.search(queries.data() + q * kDim, kK, out);
        });
        run_chunk(engines[1], first, last, [&](std::size_t q, std::uint64_t* out) {
          full_searcher.search(queries.data() + q * kDim, ef, out, &full_counters);
        });
        run_chunk(engines[2], first, last, [&](std::size_t q, std::uint64_t* out) {
          half_searcher.search(queries.data() + q * kDim, ef, out, &half_counters);
        });
      }
      distances[0] = double(hnswlib.distance_computations()) / double(query_count);
      distances[1] = double(full_counters.distances) / double(query_count);
      distances[2] = double(half_counters.distances) / double(query_count);
      for (int e = 0; e < 3; ++e) {
        best[e] = std::min(best[e], engines[e].seconds);
        recalls[e] = bench::recall_at(engines[e].found, truth, query_count, kK);
      }
      // Rounds after the first are warm.
      if (round > 0 || rounds == 1) {
        allocation_rate = double(engines[1].allocations + engines[2].allocations) / double(2 * query_count);
      }
    }
    auto qps = [&](int e) { return double(query_count) / best[e]; };
    auto ns = [&](int e) { return best[e] * 1e9 / double(query_count); };
    std::printf("%5zu | %8.4f %9.0f %8.0f %7.0f | %8.4f %9.0f %8.0f %7.0f %6.2f %5.2f | %8.4f %9.0f %6.2f\n", ef,
                recalls[0], qps(0), ns(0), distances[0], recalls[1], qps(1), ns(1), distances[1], qps(1) / qps(0),
                allocation_rate, recalls[2], qps(2), qps(2) / qps(1));
    std::fflush(stdout);
  }
  std::printf("h = hnswlib searchKnn (h.dist: its count of list entries scanned); v = Vantrel full precision; f16 = "
              "Vantrel half precision on the same graph (ratio to v); alloc = heap allocations per Vantrel query in "
              "the best round\n");
  return 0;
}
