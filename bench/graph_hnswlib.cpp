/*
 * Builds an hnswlib graph over row-major vectors, or reloads a saved one, and exposes its searches
 * and raw structure. Rows become external labels, while internal ids follow insertion order, which
 * threads can shuffle; label() maps internal back to row. Searches use the ef last set through
 * set_ef, which search_all also changes.
 */
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "graph_baseline.hpp"

namespace vantrel::bench {

struct HnswlibGraph::Impl {
  // Declared before the index so that it is destroyed after it: the index keeps a pointer to the
  // dimension stored here.
  hnswlib::L2Space space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  explicit Impl(std::size_t dim) : space(dim) {}
};

HnswlibGraph::HnswlibGraph(const float* data, std::size_t count, std::size_t dim, std::size_t max_connections,
                           std::size_t ef_construction, std::size_t threads, const std::string& cache)
    : impl_(std::make_unique<Impl>(dim)) {
  // A loaded graph keeps the parameters it was saved with; data, count and the build settings are
  // not consulted.
  if (!cache.empty() && std::filesystem::exists(cache)) {
    impl_->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl_->space, cache);
    return;
  }
  impl_->index =
      std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl_->space, count, max_connections, ef_construction, 100);
  // The first point alone, then the rest on all threads (hnswlib's addPoint
  // is thread-safe).
  impl_->index->addPoint(data, 0);
  std::atomic<std::size_t> next{1};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
    workers.emplace_back([&] {
      // Each fetch-and-increment hands a row to one worker, starting at 1 because row 0 is already
      // in.
      for (std::size_t i = next++; i < count; i = next++) impl_->index->addPoint(data + i * dim, i);
    });
  }
  for (auto& worker : workers) worker.join();
  if (!cache.empty()) impl_->index->saveIndex(cache);
}

HnswlibGraph::~HnswlibGraph() = default;

void HnswlibGraph::set_ef(std::size_t ef) { impl_->index->setEf(ef); }

void HnswlibGraph::search(const float* query, std::size_t k, std::uint64_t* labels) const {
  auto found = impl_->index->searchKnn(query, k);
  std::size_t n = found.size();
  while (!found.empty()) {
    // The heap's top is the farthest match, so filling runs backwards: three results go to slots
    // 2, 1, 0. With fewer than k results, the remaining slots stay untouched.
    labels[--n] = found.top().second;
    found.pop();
  }
}

std::vector<std::uint64_t> HnswlibGraph::search_all(const float* queries, std::size_t count, std::size_t k,
                                                   std::size_t ef) {
  // Slots that search leaves unfilled keep this all-ones label.
  std::vector<std::uint64_t> found(count * k, ~std::uint64_t{0});
  set_ef(ef);
  const std::size_t dim = *static_cast<std::size_t*>(impl_->space.get_dist_func_param());
  for (std::size_t q = 0; q < count; ++q) search(queries + q * dim, k, found.data() + q * k);
  return found;
}

std::size_t HnswlibGraph::count() const { return impl_->index->cur_element_count; }
std::uint64_t HnswlibGraph::label(std::uint32_t internal) const { return impl_->index->getExternalLabel(internal); }
int HnswlibGraph::level(std::uint32_t internal) const { return impl_->index->element_levels_[internal]; }

std::vector<std::uint32_t> HnswlibGraph::list(std::uint32_t internal, int layer) const {
  const unsigned int* data = layer == 0 ? impl_->index->get_linklist0(internal)
                                        : impl_->index->get_linklist(internal, layer);
  const unsigned int size = impl_->index->getListCount(const_cast<unsigned int*>(data));
  // The first word holds the count and neighbour ids follow, so a size of 3 copies words 1 to 3.
  return std::vector<std::uint32_t>(data + 1, data + 1 + size);
}

std::uint32_t HnswlibGraph::entry_point() const { return impl_->index->enterpoint_node_; }
int HnswlibGraph::max_level() const { return impl_->index->maxlevel_; }
long HnswlibGraph::distance_computations() const { return impl_->index->metric_distance_computations; }
void HnswlibGraph::reset_counters() {
  impl_->index->metric_distance_computations = 0;
  impl_->index->metric_hops = 0;
}

}  // namespace vantrel::bench
