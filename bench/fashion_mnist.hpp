// Fashion-MNIST for the benchmarks (Debian's dataset-fashion-mnist): the
// 60,000 training images as base vectors and the 10,000 test images as
// queries, 784 floats each scaled to [0, 1], with their exact nearest
// neighbours (computed once on two threads, then cached in a file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::bench {

inline constexpr std::size_t kFashionDim = 784;

// An IDX image file of the dataset, read through gzip; dies with a message
// when the package is missing.
std::vector<float> read_fashion_images(const std::string& name, std::size_t& count);

// The `k` nearest base vectors of every query, nearest first, computed once
// and kept in `cache`.
std::vector<std::uint32_t> exact_neighbours(const std::vector<float>& base, std::size_t base_count,
                                           const std::vector<float>& queries, std::size_t query_count, std::size_t k,
                                           const std::string& cache);

// Recall@k: the share of the true k nearest found among the first k found.
double recall_at(const std::vector<std::uint64_t>& found, const std::vector<std::uint32_t>& truth, std::size_t queries,
                 std::size_t k);

[[noreturn]] void die(const std::string& what);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vantrel::bench
