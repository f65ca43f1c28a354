// hnswlib as the baseline of the graph search benchmark: it builds the HNSW
// graph over the base vectors (or loads it from a cache file), answers the
// same queries, and hands out its lists so that the very same graph can be
// copied into a Vantrel file. Built in its own source file with -O3
// -march=native, as hnswlib is meant to be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::bench {

class HnswlibGraph {
 public:
  // Builds over `count` vectors of `dim` floats (labels 0 .. count-1) on
  // `threads` threads, or loads `cache` when it exists; saves to it after a build.
  HnswlibGraph(const float* data, std::size_t count, std::size_t dim, std::size_t max_connections,
               std::size_t ef_construction, std::size_t threads, const std::string& cache);
  ~HnswlibGraph();

  void set_ef(std::size_t ef);
  // The k nearest labels, nearest first, through hnswlib's own searchKnn.
  void search(const float* query, std::size_t k, std::uint64_t* labels) const;
  // The k nearest labels of each of `count` queries (rows of the graph's
  // dimensions), k per query, at beam width `ef`.
  std::vector<std::uint64_t> search_all(const float* queries, std::size_t count, std::size_t k, std::size_t ef);

  std::size_t count() const;
  std::uint64_t label(std::uint32_t internal) const;
  int level(std::uint32_t internal) const;
  std::vector<std::uint32_t> list(std::uint32_t internal, int layer) const;
  std::uint32_t entry_point() const;
  int max_level() const;
  // hnswlib's own count: the lengths of the lists it scanned.
  long distance_computations() const;
  void reset_counters();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::bench
