// The peers of the ANN benchmark, each behind the same small interface:
// hnswlib (Debian's libhnswlib-dev, built here with -O3 -march=native as it
// is meant to be used) and FAISS's IndexHNSWFlat (Debian's libfaiss-dev; absent
// when the build found no FAISS). One thread uses an object at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::bench {

class AnnBaseline {
 public:
  virtual ~AnnBaseline() = default;
  // Builds over `count` rows of `dim` floats (labels 0 .. count-1) with M
  // and ef_construction on `threads` threads.
  virtual void build(const float* base, std::size_t count, std::size_t dim, std::size_t max_connections,
                     std::size_t ef_construction, std::size_t threads) = 0;
  virtual void save(const std::string& path) = 0;
  // The k nearest labels of each query, k per query, on one thread.
  virtual std::vector<std::uint64_t> search_all(const float* queries, std::size_t count, std::size_t k,
                                                std::size_t ef) = 0;
  // Gives the rows of `labels` (all present) the new vectors in place, on
  // `threads` threads; false when the baseline cannot.
  virtual bool replace(const float* /*rows*/, const std::uint64_t* /*labels*/, std::size_t /*count*/,
                       std::size_t /*threads*/) {
    return false;
  }
  // Loads an index this baseline saved; false when it cannot.
  virtual bool load(const std::string& /*path*/, std::size_t /*dim*/) { return false; }
  // The k nearest labels of each query into `out`, on `threads` threads that
  // take queries one at a time from a counter (hnswlib's knn_query). The
  // beam width is set before the threads start. By default one thread.
  virtual void search_into(const float* queries, std::size_t count, std::size_t k, std::size_t ef,
                           std::size_t /*threads*/, std::uint64_t* out) {
    const std::vector<std::uint64_t> found = search_all(queries, count, k, ef);
    std::copy(found.begin(), found.end(), out);
  }
};

// hnswlib's Euclidean space, or with `cosine` its inner-product space over
// unit vectors (queries scaled to unit length first), as its "cosine" space does.
std::unique_ptr<AnnBaseline> make_hnswlib_baseline(bool cosine = false);
// hnswlib's inner-product space ("ip") over the vectors and queries as given.
std::unique_ptr<AnnBaseline> make_hnswlib_inner_product_baseline();
// nullptr when FAISS was not found at build time.
std::unique_ptr<AnnBaseline> make_faiss_baseline();

// In a fresh process: loads a saved index and answers `query`; returns the labels.
std::vector<std::uint64_t> hnswlib_load_and_answer(const std::string& path, std::size_t dim, const float* query,
                                                   std::size_t k, bool cosine = false);
std::vector<std::uint64_t> faiss_load_and_answer(const std::string& path, const float* query, std::size_t k);

}  // namespace vantrel::bench
