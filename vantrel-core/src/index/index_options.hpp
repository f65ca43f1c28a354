// IndexOptions: what a writer or a reader is opened with. The metric,
// precision and max_connections must match the file (they are used to create
// it); ef_search and ef_construction apply to this open only; the two flags
// ask for huge pages and background warming, and are set again by the
// index's `use_huge_pages()` and `warm()` so that a reopen or a compaction can
// repeat them. `compact_above` is the writer's bound on replaced and deleted
// vectors: a flush that leaves more than that fraction of the index's slots
// deleted compacts the index after its commit (1 or more: never).
// `lock_wait` is how long a writer's open waits for a lock held by another
// writer before it fails as locked; a reader takes no lock and ignores it. A
// plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "format/file_header.hpp"

namespace vantrel {

inline constexpr std::uint8_t kMetricEuclidean = 0;
inline constexpr std::uint8_t kMetricCosine = 1;
// Ranked and reported as 1 - <q, v>, the vectors stored as given.
inline constexpr std::uint8_t kMetricInner = format::kMetricInner;
inline constexpr std::uint8_t kPrecisionFull = 0;
inline constexpr std::uint8_t kPrecisionHalf = 1;
inline constexpr std::uint8_t kPrecisionQuantized = 2;

// "euclidean", "cosine" or "inner"; "metric {n}" for a value no index holds.
inline std::string metric_name(std::uint8_t metric) {
  if (metric == kMetricEuclidean) return "euclidean";
  if (metric == kMetricCosine) return "cosine";
  if (metric == kMetricInner) return "inner";
  return "metric " + std::to_string(metric);
}

// "full", "half" or "quantized"; "precision {n}" for a value no index holds.
inline std::string precision_name(std::uint8_t precision) {
  if (precision == kPrecisionFull) return "full";
  if (precision == kPrecisionHalf) return "half";
  if (precision == kPrecisionQuantized) return "quantized";
  return "precision " + std::to_string(precision);
}

// Every index this system opens lets nodes span at most 16 layers.
inline constexpr std::uint8_t kLayerLimit = 16;

// Half of the slots deleted: the file and a search's cost at most about
// twice what the live vectors need, whatever stream of replacements and
// deletions comes.
inline constexpr double kCompactAboveByDefault = 0.5;

struct IndexOptions {
  std::uint64_t ef_construction = 200;
  std::uint64_t ef_search = 50;
  std::uint16_t max_connections = 16;
  std::uint8_t metric = kMetricEuclidean;
  std::uint8_t precision = kPrecisionFull;
  bool use_huge_pages = false;
  bool warm = false;
  double compact_above = kCompactAboveByDefault;
  std::chrono::milliseconds lock_wait{0};
};

}  // namespace vantrel
