/*
 * Puts a FAISS HNSW index over flat vectors behind the AnnBaseline interface. build or load has to
 * run first, since save and search_all use the index it leaves in index_. The free function shares
 * none of that state: it reads a file, answers one query and drops the index.
 */
#include <faiss/IndexHNSW.h>
#include <faiss/index_io.h>
#include <omp.h>

#include "baselines.hpp"

namespace vantrel::bench {
namespace {

using Label = faiss::Index::idx_t;

class Faiss final : public AnnBaseline {
 public:
  void build(const float* base, std::size_t count, std::size_t dim, std::size_t max_connections,
             std::size_t ef_construction, std::size_t threads) override {
    omp_set_num_threads(static_cast<int>(threads));
    index_ = std::make_unique<faiss::IndexHNSWFlat>(static_cast<int>(dim), static_cast<int>(max_connections));
    index_->hnsw.efConstruction = static_cast<int>(ef_construction);
    // No labels are passed: FAISS numbers rows in order of arrival, so in this new index row i
    // gets label i.
    index_->add(static_cast<Label>(count), base);
  }

  void save(const std::string& path) override { faiss::write_index(index_.get(), path.c_str()); }

  bool load(const std::string& path, std::size_t /*dim*/) override {
    std::unique_ptr<faiss::Index> read(faiss::read_index(path.c_str()));
    auto* hnsw = dynamic_cast<faiss::IndexHNSWFlat*>(read.get());
    // When the file holds another index type, `read` frees it and index_ keeps what it had.
    if (hnsw == nullptr) return false;
    // Ownership moves to the typed pointer; without the release both would delete the same object.
    read.release();
    index_.reset(hnsw);
    return true;
  }

  // All queries in one call on one thread: FAISS's fastest way to answer on
  // one thread (a call per query would build its visited table each time).
  std::vector<std::uint64_t> search_all(const float* queries, std::size_t count, std::size_t k,
                                        std::size_t ef) override {
    omp_set_num_threads(1);
    index_->hnsw.efSearch = static_cast<int>(ef);
    std::vector<float> distances(count * k);
    std::vector<Label> labels(count * k);
    index_->search(static_cast<Label>(count), queries, static_cast<Label>(k), distances.data(), labels.data());
    // FAISS marks a slot it could not fill with -1, which becomes 2^64 - 1 here.
    return std::vector<std::uint64_t>(labels.begin(), labels.end());
  }

 private:
  std::unique_ptr<faiss::IndexHNSWFlat> index_;
};

}  // namespace

std::unique_ptr<AnnBaseline> make_faiss_baseline() { return std::make_unique<Faiss>(); }

// Sets no efSearch, so the loaded index's own value applies.
std::vector<std::uint64_t> faiss_load_and_answer(const std::string& path, const float* query, std::size_t k) {
  omp_set_num_threads(1);
  std::unique_ptr<faiss::Index> index(faiss::read_index(path.c_str()));
  std::vector<float> distances(k);
  std::vector<Label> labels(k);
  index->search(1, query, static_cast<Label>(k), distances.data(), labels.data());
  return std::vector<std::uint64_t>(labels.begin(), labels.end());
}

}  // namespace vantrel::bench
