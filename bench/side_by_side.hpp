// What the ANN and scale benchmarks share when they put Vantrel beside a
// peer: the processors the process keeps, the load average, dropping a
// file's cached pages, Vantrel's search of a block of queries on several
// threads, the side-by-side sweep (engines taking turns every block of
// queries) and the rate at a target recall. Called from the benchmark's
// main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ann/baselines.hpp"
#include "index/vector_index.hpp"

namespace vantrel::bench {

// The ef sweep of every side-by-side comparison.
inline constexpr std::size_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384};

// Keeps this process on its first `count` processors (the index links and
// searches on as many threads as the process may use; the peer gets the same).
void keep_processors(std::size_t count);

// The 1-minute load average, or NaN.
double load_average();

// Syncs the file and drops its pages from the page cache, as after a restart.
void drop_cached_pages(const std::string& path);

// Queries first .. last - 1 of `queries` (rows of `dim` floats) through
// VectorIndex::search at `ef`, on `threads` threads taking rows from a
// counter (one thread answers in place); row q's ids go to out[q * k ...].
void search_rows(const VectorIndex& index, std::span<const float> queries, std::size_t dim, std::size_t first,
                 std::size_t last, std::size_t k, std::size_t ef, std::size_t threads, std::uint64_t* out);

// One ef of a sweep: its recall@k and queries per second.
struct SweepPoint {
  std::size_t ef;
  double recall, qps;
};

// Queries per second at `target` recall, interpolated (in log rate) between
// the sweep's neighbouring points; nullopt when the sweep never reaches it.
// A target below the smallest ef's recall gets that ef's rate.
std::optional<double> qps_at(const std::vector<SweepPoint>& curve, double target);

// One ef measured side by side.
struct SidePoint {
  std::size_t ef;
  double h_recall, h_qps, v_recall, v_qps;
};

// Vantrel and the peer over the whole query set for each ef, taking turns
// every 100 × threads queries (the first to go alternating), on `threads`
// threads, after an untimed pass of both; the best of `rounds` rounds per
// engine. `report` is told of each ef as it is measured.
std::vector<SidePoint> side_by_side(const VectorIndex& index, AnnBaseline& peer, std::span<const float> queries,
                                    std::size_t dim, std::size_t k, const std::vector<std::uint32_t>& truth,
                                    std::span<const std::size_t> efs, std::size_t threads, int rounds,
                                    const std::function<void(const SidePoint&)>& report);

}  // namespace vantrel::bench
