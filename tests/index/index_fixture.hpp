// Writer indexes for the index tests: a fresh directory per test, options
// with small graphs, and vectors made from a seed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "../support/opened.hpp"
#include "../support/temp_dir.hpp"
#include "index/vector_index.hpp"

namespace vantrel::testing {

inline IndexOptions small_options(std::uint8_t metric = kMetricEuclidean, std::uint8_t precision = kPrecisionFull) {
  return IndexOptions{
      .ef_construction = 64, .ef_search = 32, .max_connections = 8, .metric = metric, .precision = precision};
}

// `count` vectors of `dimensions` components uniform in [-1, 1), back to back.
inline std::vector<float> random_vectors(std::size_t count, std::uint32_t dimensions, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> floats(count * dimensions);
  for (float& f : floats) f = component(random);
  return floats;
}

inline std::span<const float> row(const std::vector<float>& floats, std::size_t i, std::uint32_t dimensions) {
  return std::span(floats).subspan(i * dimensions, dimensions);
}

class IndexTest : public ::testing::Test {
 protected:
  VectorIndex open_index(const IndexOptions& options = small_options(), std::uint32_t dimensions = 4) {
    return opened_or_stop(VectorIndex::open(path, dimensions, options), "opening the writer");
  }

  TempDir dir;
  std::string path = dir.file("index.vantrel");
};

}  // namespace vantrel::testing
