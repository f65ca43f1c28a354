/*
 * Builds, loads and queries hnswlib graphs behind the benchmark's baseline interface. Build and
 * load each create the index and fix the space and the dimension that later calls use for row
 * offsets, so one of them must run before a save, replace or search. A search sets the beam width
 * once, scales the query if asked, and writes labels nearest first into k slots per query.
 * Building, replacing and searching on several threads share one pattern: workers draw row numbers
 * from an atomic counter until it passes the count, then are joined.
 */
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "baselines.hpp"

namespace vantrel::bench {
namespace {

// searchKnn returns a heap with the farthest match on top, so the slots are filled from the back:
// of 3 matches the first popped goes to labels[2], the nearest to labels[0]. With fewer than k
// matches the remaining slots keep what the caller put there.
void answer(hnswlib::HierarchicalNSW<float>& index, const float* query, std::size_t k, std::uint64_t* labels) {
  auto found = index.searchKnn(query, k);
  std::size_t n = found.size();
  while (!found.empty()) {
    labels[--n] = found.top().second;
    found.pop();
  }
}

std::unique_ptr<hnswlib::SpaceInterface<float>> make_space(std::size_t dim, bool inner_product) {
  if (inner_product) return std::make_unique<hnswlib::InnerProductSpace>(dim);
  return std::make_unique<hnswlib::L2Space>(dim);
}

// The query as hnswlib's cosine space takes it: scaled to unit length into
// `buffer` (the Python binding's normalize_vector).
const float* prepared(const float* query, std::size_t dim, bool cosine, std::vector<float>& buffer) {
  // Without cosine the result is the caller's own pointer; with it, the result points into
  // `buffer` and lasts until the next call that uses the same buffer.
  if (!cosine) return query;
  buffer.resize(dim);
  float norm = 0;
  for (std::size_t d = 0; d < dim; ++d) norm += query[d] * query[d];
  // (3, 4) has norm 25 and inverse 0.2, giving (0.6, 0.8). The tiny addend keeps an all-zero query
  // at zeros instead of NaN.
  const float inverse = 1.0f / (std::sqrt(norm) + 1e-30f);
  for (std::size_t d = 0; d < dim; ++d) buffer[d] = query[d] * inverse;
  return buffer.data();
}

class Hnswlib final : public AnnBaseline {
 public:
  // cosine: the inner-product space over unit queries; inner_product: that
  // space over the queries as given ("ip").
  Hnswlib(bool cosine, bool inner_product) : cosine_(cosine), inner_product_(cosine || inner_product) {}

  // Rows go in as given, so cosine needs rows already of unit length. Row 0 is added without
  // looking at `count`, which must be at least 1.
  void build(const float* base, std::size_t count, std::size_t dim, std::size_t max_connections,
             std::size_t ef_construction, std::size_t threads) override {
    // The graph works through a raw pointer to the space, so the old graph goes before its space
    // is replaced.
    index_.reset();
    space_ = make_space(dim, inner_product_);
    dim_ = dim;
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), count, max_connections, ef_construction,
                                                               100);
    // The first point alone, then the rest on all threads (addPoint is thread-safe).
    index_->addPoint(base, 0);
    // Starts at 1 because row 0 is already in.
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

  // hnswlib's addPoint on a label it holds updates that point in place
  // (add_items in its Python binding).
  bool replace(const float* rows, const std::uint64_t* labels, std::size_t count, std::size_t threads) override {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < count; i = next++) index_->addPoint(rows + i * dim_, labels[i]);
      });
    }
    for (auto& worker : workers) worker.join();
    return true;
  }

  bool load(const std::string& path, std::size_t dim) override {
    index_.reset();
    // The graph is read against the space made here, so `dim` and the constructor's flags must
    // match those of the index that was saved.
    space_ = make_space(dim, inner_product_);
    dim_ = dim;
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), path);
    return true;
  }

  std::vector<std::uint64_t> search_all(const float* queries, std::size_t count, std::size_t k,
                                        std::size_t ef) override {
    // All ones marks a slot without an answer; 0 could not, being the label of the first row.
    std::vector<std::uint64_t> found(count * k, ~std::uint64_t{0});
    search_into(queries, count, k, ef, 1, found.data());
    return found;
  }

  // As hnswlib's knn_query: one thread answers in place; more take rows from
  // a shared counter (its ParallelFor), each with its own query buffer.
  void search_into(const float* queries, std::size_t count, std::size_t k, std::size_t ef, std::size_t threads,
                   std::uint64_t* out) override {
    index_->setEf(ef);
    if (threads <= 1) {
      std::vector<float> buffer;
      for (std::size_t q = 0; q < count; ++q) {
        answer(*index_, prepared(queries + q * dim_, dim_, cosine_, buffer), k, out + q * k);
      }
      return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<float> buffer;
        // Query q writes only out[q * k] to out[q * k + k - 1], so the workers need no lock on the
        // output.
        for (std::size_t q = next++; q < count; q = next++) {
          answer(*index_, prepared(queries + q * dim_, dim_, cosine_, buffer), k, out + q * k);
        }
      });
    }
    for (auto& worker : workers) worker.join();
  }

 private:
  bool cosine_;
  bool inner_product_;
  // Declared before index_ so that it is destroyed after the graph that points to it.
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
  std::size_t dim_ = 0;
};

}  // namespace

std::unique_ptr<AnnBaseline> make_hnswlib_baseline(bool cosine) { return std::make_unique<Hnswlib>(cosine, false); }

std::unique_ptr<AnnBaseline> make_hnswlib_inner_product_baseline() { return std::make_unique<Hnswlib>(false, true); }

// Sets no beam width, so the search runs at the one hnswlib gives a loaded index, raised to k when
// that is larger.
std::vector<std::uint64_t> hnswlib_load_and_answer(const std::string& path, std::size_t dim, const float* query,
                                                   std::size_t k, bool cosine) {
  const auto space = make_space(dim, cosine);
  hnswlib::HierarchicalNSW<float> index(space.get(), path);
  std::vector<std::uint64_t> labels(k, ~std::uint64_t{0});
  std::vector<float> buffer;
  answer(index, prepared(query, dim, cosine, buffer), k, labels.data());
  return labels;
}

}  // namespace vantrel::bench
