// How close graph search runs to the memory floor on Fashion-MNIST: for a
// saved Vantrel file (full or half precision, say one vantrel_graph_bench
// wrote), the time per distance of whole searches (greedy descent and layer
// search on one thread) against the time per distance of the group kernel
// alone over randomly chosen slots of the same mapping (no graph, no heaps,
// no visited set: only the vectors' bytes coming from memory). The two take
// turns in the same process, best of 3 rounds; a ratio near 1 says the walk
// adds next to nothing to what fetching the vectors costs, and the bytes per
// second give the memory bandwidth one core reaches on this machine.
//
// Usage: vantrel_floor_bench FILE [EF,EF,...]   (default ef 10,64,256)
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "distance/kernels.hpp"
#include "fashion_mnist.hpp"
#include "hnsw/graph.hpp"
#include "hnsw/search.hpp"
#include "storage/storage.hpp"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDim = 784;
constexpr std::size_t kRandomSlots = 400000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vantrel_floor_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) die("usage: vantrel_floor_bench FILE [EF,EF,...]");
  std::vector<std::size_t> efs = {10, 64, 256};
  if (argc == 3) {
    efs.clear();
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) efs.push_back(std::stoul(item));
  }
  std::size_t query_count = 0;
  const std::vector<float> queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", query_count);
  auto storage = storage::Storage::open_read_only(argv[1], kDim);
  if (!storage) die(storage.error().text());
  auto graph = hnsw::HnswGraph::reader(std::move(*storage), hnsw::GraphOptions{.max_connections = 16});
  if (!graph) die(graph.error().text());
  const storage::Storage& stored = graph->storage();
  const bool half = stored.geometry().half();
  const std::size_t vector_bytes = stored.geometry().vector_bytes();
  const hnsw::Dispatch dispatch = hnsw::Dispatch::for_graph(*graph);
  if (dispatch.form == distance::Form::Portable) die("this processor runs the portable kernels; nothing to compare");

  std::mt19937_64 random(7);
  std::vector<std::uint64_t> slots(kRandomSlots);
  for (std::uint64_t& slot : slots) slot = random() % stored.slot_count();
  std::vector<hnsw::SearchResult> out;

  std::printf("%s: %s precision, %zu bytes a vector, group width %zu; one thread, best of 3 rounds\n", argv[1],
              half ? "half" : "full", vector_bytes, dispatch.group_width);
  std::printf("   ef | distances/query | walk ns/distance | random gather ns/distance | walk/gather | walk GB/s\n");
  for (const std::size_t ef : efs) {
    double best_walk = 1e30, best_gather = 1e30, distances_per_query = 0;
    float sink = 0;
    for (int round = 0; round < 3; ++round) {
      hnsw::SearchCounters counters;
      auto start = Clock::now();
      for (std::size_t q = 0; q < query_count; ++q) {
        const std::span<const float> query(&queries[q * kDim], kDim);
        std::uint64_t at = *graph->entry_point();
        for (std::uint64_t layer = graph->top_layer(); layer >= 1; --layer) {
          auto next = hnsw::search_layer_greedy(*graph, query, at, layer, dispatch, &counters);
          if (!next) die(next.error().text());
          at = *next;
        }
        auto done = hnsw::search_layer_into(*graph, hnsw::LayerQuery{.query = query, .entry = at, .ef = ef, .layer = 0},
                                            dispatch, out, &counters);
        if (!done) die(done.error().text());
      }
      best_walk = std::min(best_walk, seconds_since(start) * 1e9 / double(counters.distances));
      distances_per_query = double(counters.distances) / double(query_count);

      start = Clock::now();
      for (std::size_t i = 0; i + 4 <= slots.size(); i += 4) {
        const float* query = &queries[(i / 4 % query_count) * kDim];
        if (half) {
          std::array<const half::Half*, 4> group;
          for (int j = 0; j < 4; ++j) group[j] = reinterpret_cast<const half::Half*>(stored.vector_bytes(slots[i + j]));
          sink += distance::squared_half_group_avx2<4>(query, group, kDim)[0];
        } else {
          std::array<const float*, 4> group;
          for (int j = 0; j < 4; ++j) group[j] = reinterpret_cast<const float*>(stored.vector_bytes(slots[i + j]));
          sink += distance::squared_group_avx2<4>(query, group, kDim)[0];
        }
      }
      best_gather = std::min(best_gather, seconds_since(start) * 1e9 / double(slots.size()));
    }
    std::printf("%5zu | %15.0f | %16.0f | %25.0f | %11.2f | %9.1f%s\n", ef, distances_per_query, best_walk, best_gather,
                best_walk / best_gather, double(vector_bytes) / best_walk, sink < 0 ? " " : "");
  }
  return 0;
}
