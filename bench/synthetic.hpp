// Generated data sets for the benchmarks, the same on every run and machine:
// points around cluster centres, with the variance of dimension d falling as
// 1 / (1 + d) both between the centres and within a cluster (a few strong
// directions and a long tail, as learned embeddings have), optionally scaled
// to unit length. Every row comes from its own stream of a counter-based
// generator, so rows can be made on several threads and a query set can be
// made without its base set. Exact neighbours of any dimension are computed
// by brute force on two threads and cached in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::bench {

struct ClusteredSpec {
  std::size_t dim = 768;
  std::size_t clusters = 1000;
  // The spread within a cluster, against the spread of the centres.
  float noise = 0.6f;
  bool unit_length = true;
  std::uint64_t seed = 2024;
};

// `count` rows of spec.dim floats. Base sets and query sets use different
// `stream`s over the same centres.
std::vector<float> clustered_rows(const ClusteredSpec& spec, std::uint64_t stream, std::size_t count);

// The `k` nearest base rows of every query by Euclidean distance (on unit
// rows, the cosine order), nearest first; read from `cache` when it holds
// them, else computed on two threads and written there.
std::vector<std::uint32_t> exact_neighbours_any(const std::vector<float>& base, std::size_t base_count,
                                               const std::vector<float>& queries, std::size_t query_count,
                                               std::size_t dim, std::size_t k, const std::string& cache);

}  // namespace vantrel::bench
