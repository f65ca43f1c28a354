// Graph construction side by side with hnswlib on Fashion-MNIST (60,000 x 784
// base images, Debian's dataset-fashion-mnist): both build an HNSW graph with
// M 16 and ef_construction 200 on 1 and on 2 threads, in the same run; then
// recall@10 of each graph at ef 16, 32 and 50 over the 10,000 test images.
// Vantrel builds as a batch insertion does: every vector appended with an
// empty record, then all of them linked in parallel.
//
// Usage: vantrel_graph_build_bench [work directory] [threads...]
// The work directory (default: the current one) keeps the exact neighbours
// between runs and receives the Vantrel file.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fashion_mnist.hpp"
#include "graph_baseline.hpp"
#include "hnsw/graph.hpp"
#include "hnsw/link.hpp"
#include "hnsw/search.hpp"
#include "storage/storage.hpp"

namespace {

using namespace vantrel;
using bench::die;
using bench::kFashionDim;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kK = 10;

// Appends every vector with an empty record of its level, makes the first the
// entry point and links the rest on `threads` threads.
hnsw::HnswGraph build_vantrel(const std::vector<float>& base, std::size_t count, const std::string& path,
                              std::size_t threads) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
  auto storage = storage::Storage::open_with_precision(path, kFashionDim, kM, 2 * kM, 16, 0, 0);
  if (!storage) die(storage.error().text());
  auto graph = hnsw::HnswGraph::open_no_reset(std::move(*storage), hnsw::GraphOptions{.max_connections = kM});
  if (!graph) die(graph.error().text());
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> unit(std::nextafter(0.0, 1.0), 1.0);
  std::vector<std::uint64_t> levels(count);
  for (auto& level : levels) level = std::min<std::uint64_t>(15, std::uint64_t(-std::log(unit(random)) / std::log(double(kM))));
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = graph->storage().append(i, std::span(base.data() + i * kFashionDim, kFashionDim));
    if (!slot) die(slot.error().text());
    std::vector<std::span<const std::uint32_t>> empty(levels[i] + 1);
    if (auto written = graph->storage().write_record(*slot, empty); !written) die(written.error().text());
  }
  graph->set_entry_point(0, levels[0]);
  graph->set_node_count(1);
  if (auto linked = hnsw::link_batch(*graph, 1, std::span(levels).subspan(1), kEfConstruction, threads); !linked) {
    die(linked.error().text());
  }
  graph->set_node_count(count);
  return std::move(*graph);
}

std::vector<std::uint64_t> vantrel_answers(const hnsw::HnswGraph& graph, const std::vector<float>& queries,
                                           std::size_t query_count, std::size_t ef) {
  std::vector<std::uint64_t> found(query_count * kK, ~std::uint64_t{0});
  const hnsw::Dispatch dispatch = hnsw::Dispatch::for_graph(graph);
  std::vector<hnsw::SearchResult> out;
  for (std::size_t q = 0; q < query_count; ++q) {
    const std::span<const float> query(queries.data() + q * kFashionDim, kFashionDim);
    std::uint64_t at = *graph.entry_point();
    for (std::uint64_t layer = graph.top_layer(); layer >= 1; --layer) at = *hnsw::search_layer_greedy(graph, query, at, layer, dispatch);
    auto done = hnsw::search_layer_into(
        graph, hnsw::LayerQuery{.query = query, .entry = at, .ef = std::max(ef, kK), .layer = 0}, dispatch, out);
    if (!done) die(done.error().text());
    for (std::size_t i = 0; i < kK && i < out.size(); ++i) found[q * kK + i] = out[i].id;
  }
  return found;
}


}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path work = argc > 1 ? argv[1] : std::filesystem::current_path();
  std::vector<std::size_t> thread_counts;
  for (int i = 2; i < argc; ++i) thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (thread_counts.empty()) thread_counts = {1, 2};
  std::filesystem::create_directories(work);

  std::size_t base_count = 0, query_count = 0;
  const std::vector<float> base = bench::read_fashion_images("train-images-idx3-ubyte.gz", base_count);
  const std::vector<float> queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", query_count);
  const auto truth =
      bench::exact_neighbours(base, base_count, queries, query_count, kK, (work / "fashion-mnist.truth").string());

  std::printf("Fashion-MNIST %zu x %zu, M %u, ef_construction %zu; build seconds and recall@10 over %zu queries\n",
              base_count, kFashionDim, unsigned{kM}, kEfConstruction, query_count);
  std::printf("%7s | %9s %9s %6s | %8s %8s %8s | %8s %8s %8s\n", "threads", "h.build", "v.build", "ratio", "h.r@16",
              "h.r@32", "h.r@50", "v.r@16", "v.r@32", "v.r@50");
  for (std::size_t threads : thread_counts) {
    // The two builds take turns on the same machine, hnswlib first.
    auto start = Clock::now();
    bench::HnswlibGraph hnswlib(base.data(), base_count, kFashionDim, kM, kEfConstruction, threads, "");
    const double hnswlib_seconds = seconds_since(start);
    start = Clock::now();
    hnsw::HnswGraph vantrel = build_vantrel(base, base_count, (work / "fashion-mnist-build.vantrel").string(), threads);
    const double vantrel_seconds = seconds_since(start);
    double recalls[2][3];
    const std::size_t efs[3] = {16, 32, 50};
    for (int e = 0; e < 3; ++e) {
      recalls[0][e] = bench::recall_at(hnswlib.search_all(queries.data(), query_count, kK, efs[e]), truth, query_count, kK);
      recalls[1][e] = bench::recall_at(vantrel_answers(vantrel, queries, query_count, efs[e]), truth, query_count, kK);
    }
    std::printf("%7zu | %9.2f %9.2f %6.2f | %8.4f %8.4f %8.4f | %8.4f %8.4f %8.4f\n", threads, hnswlib_seconds,
                vantrel_seconds, vantrel_seconds / hnswlib_seconds, recalls[0][0], recalls[0][1], recalls[0][2],
                recalls[1][0], recalls[1][1], recalls[1][2]);
    std::fflush(stdout);
  }
  std::printf("h = hnswlib (built with -O3 -march=native), v = Vantrel; ratio = Vantrel's build time / hnswlib's\n");
  return 0;
}
