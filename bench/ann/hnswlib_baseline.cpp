#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "baselines.hpp"

namespace vantrel::bench {
namespace {

void answer(hnswlib::HierarchicalNSW<float>& index, const float* query, std::size_t k, std::uint64_t* labels) {
  auto found = index.searchKnn(query, k);
  std::size_t n = found.size();
  while (!found.empty()) {
    labels[--n] = found.top().second;
    found.pop();
  }
}

class Hnswlib final : public AnnBaseline {
 public:
  void build(const float* base, std::size_t count, std::size_t dim, std::size_t max_connections,
             std::size_t ef_construction, std::size_t threads) override {
    index_.reset();
    space_ = std::make_unique<hnswlib::L2Space>(dim);
    dim_ = dim;
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), count, max_connections, ef_construction,
                                                               100);
    // The first point alone, then the rest on all threads (addPoint is thread-safe).
    index_->addPoint(base, 0);
    std::atomic<std::size_t> next{1};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < count; i = next++) index_->addPoint(base + i * dim, i);
      });
    }
    for (auto& worker : workers) worker.join();
  }

  void save(const std::string& path) override { index_->saveIndex(path); }

  std::vector<std::uint64_t> search_all(const float* queries, std::size_t count, std::size_t k,
                                        std::size_t ef) override {
    std::vector<std::uint64_t> found(count * k, ~std::uint64_t{0});
    index_->setEf(ef);
    for (std::size_t q = 0; q < count; ++q) answer(*index_, queries + q * dim_, k, found.data() + q * k);
    return found;
  }

 private:
  std::unique_ptr<hnswlib::L2Space> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
  std::size_t dim_ = 0;
};

}  // namespace

std::unique_ptr<AnnBaseline> make_hnswlib_baseline() { return std::make_unique<Hnswlib>(); }

std::vector<std::uint64_t> hnswlib_load_and_answer(const std::string& path, std::size_t dim, const float* query,
                                                   std::size_t k) {
  hnswlib::L2Space space(dim);
  hnswlib::HierarchicalNSW<float> index(&space, path);
  std::vector<std::uint64_t> labels(k, ~std::uint64_t{0});
  answer(index, query, k, labels.data());
  return labels;
}

}  // namespace vantrel::bench
