// Recall of the writer index on Fashion-MNIST (60,000 x 784 base images,
// Debian's dataset-fashion-mnist): the vectors go in through
// VectorIndex::add_batch in batches, as an application adds them, with the
// default options (M 16, ef_construction 200, ef_search 50); then recall@10
// against brute force over the 10,000 test images at several ef_search
// widths, through the same search entry the index answers with. hnswlib builds
// its graph over the same vectors in the same run, on as many threads, as the
// yardstick for build time and recall; query rates are compared at each ef.
//
// Usage: vantrel_index_recall_bench [work directory] [batch size]
// The work directory (default: the current one) keeps the exact neighbours
// between runs and receives the index file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fashion_mnist.hpp"
#include "graph_baseline.hpp"
#include "index/search_entry.hpp"
#include "index/vector_index.hpp"
#include "os/thread.hpp"

namespace {

using namespace vantrel;
using bench::die;
using bench::kFashionDim;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;

std::vector<std::uint64_t> index_answers(const VectorIndex& index, const std::vector<float>& queries,
                                         std::size_t query_count, std::size_t ef) {
  std::vector<std::uint64_t> found(query_count * kK, ~std::uint64_t{0});
  for (std::size_t q = 0; q < query_count; ++q) {
    auto results = search_graph(index.graph(), std::span(queries.data() + q * kFashionDim, kFashionDim), kK, ef);
    if (!results) die(results.error().text());
    for (std::size_t i = 0; i < results->size(); ++i) found[q * kK + i] = (*results)[i].id;
  }
  return found;
}


}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path work = argc > 1 ? argv[1] : std::filesystem::current_path();
  const std::size_t batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  std::filesystem::create_directories(work);

  std::size_t base_count = 0, query_count = 0;
  const std::vector<float> base = bench::read_fashion_images("train-images-idx3-ubyte.gz", base_count);
  const std::vector<float> queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", query_count);
  const auto truth =
      bench::exact_neighbours(base, base_count, queries, query_count, kK, (work / "fashion-mnist.truth").string());
  const std::size_t threads = std::max<std::size_t>(os::available_processors(), 1);

  const std::string path = (work / "fashion-mnist-index.vantrel").string();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
  auto opened = VectorIndex::open(path, kFashionDim, IndexOptions{});
  if (!opened) die(opened.error().text());
  VectorIndex& index = *opened;

  // The two builds take turns on the same machine, hnswlib first.
  auto start = Clock::now();
  bench::HnswlibGraph hnswlib(base.data(), base_count, kFashionDim, 16, 200, threads, "");
  const double hnswlib_seconds = seconds_since(start);
  start = Clock::now();
  for (std::size_t at = 0; at < base_count; at += batch) {
    const std::size_t count = std::min(batch, base_count - at);
    auto added = index.add_batch(std::span(base.data() + at * kFashionDim, count * kFashionDim));
    if (!added) die(added.error().text());
  }
  if (auto flushed = index.flush(); !flushed) die(flushed.error().text());
  const double index_seconds = seconds_since(start);

  std::printf("Fashion-MNIST %zu x %zu added with add_batch in batches of %zu on %zu threads, then flushed\n",
              base_count, kFashionDim, batch, threads);
  std::printf("build seconds: hnswlib %.2f, Vantrel %.2f (ratio %.2f)\n", hnswlib_seconds, index_seconds,
              index_seconds / hnswlib_seconds);
  std::printf("recall@10 over %zu queries, one thread\n", query_count);
  std::printf("%6s | %9s %9s | %9s %9s %6s\n", "ef", "v.recall", "h.recall", "v.qps", "h.qps", "ratio");
  for (const std::size_t ef : {10, 16, 32, 50, 100, 200, 400}) {
    start = Clock::now();
    const auto found = index_answers(index, queries, query_count, ef);
    const double index_query_seconds = seconds_since(start);
    start = Clock::now();
    const auto baseline = hnswlib.search_all(queries.data(), query_count, kK, ef);
    const double hnswlib_query_seconds = seconds_since(start);
    std::printf("%6zu | %9.4f %9.4f | %9.0f %9.0f %6.2f%s\n", ef, bench::recall_at(found, truth, query_count, kK),
                bench::recall_at(baseline, truth, query_count, kK), query_count / index_query_seconds,
                query_count / hnswlib_query_seconds, hnswlib_query_seconds / index_query_seconds,
                ef == index.options().ef_search ? "  (default ef_search)" : "");
    std::fflush(stdout);
  }
  std::printf("v = Vantrel's index, h = hnswlib (built with -O3 -march=native); ratio = Vantrel's qps / hnswlib's\n");
  index.release();
  return 0;
}
