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

// One engine of an interleaved sweep: its name, the exact neighbours its
// recall is judged against, and how it answers queries first .. last - 1 at
// a beam width on a number of threads (row q's ids into out[q * k ...]).
struct Engine {
  std::string name;
  const std::vector<std::uint32_t>* truth;
  std::function<void(std::size_t first, std::size_t last, std::size_t ef, std::size_t threads, std::uint64_t* out)>
      answer;
};

// The curves of an interleaved sweep, one per engine in the order given, and
// what the measurement says of itself.
struct Interleaved {
  std::vector<std::vector<SweepPoint>> curves;
  int rounds = 0;        // the rounds every ef had
  int extra_rounds = 0;  // rounds added to the efs whose rates crossed
  // "<engine>: ... from ef A to ef B" for each rise of a rate, or fall of a
  // recall, with ef that the extra rounds did not settle.
  std::vector<std::string> unsettled;
};

// Every engine over the whole query set (`count` queries) for each ef, the
// engines taking turns every 100 x threads queries (the first to go
// rotating), on `threads` threads, after an untimed pass of each; the best of
// `rounds` rounds per engine and ef. A rate that rises with ef (noise: the
// work only grows) has its two efs measured again, up to 2 x `rounds` more
// rounds, until none does. `report` is told of each ef as it is measured.
Interleaved interleaved(std::span<const Engine> engines, std::size_t count, std::size_t k,
                        std::span<const std::size_t> efs, std::size_t threads, int rounds,
                        const std::function<void(std::size_t ef, const std::vector<SweepPoint>&)>& report);

// One ef measured side by side.
struct SidePoint {
  std::size_t ef;
  double h_recall, h_qps, v_recall, v_qps;
};

// Vantrel and the peer interleaved (above), the peer first in each pair.
std::vector<SidePoint> side_by_side(const VectorIndex& index, AnnBaseline& peer, std::span<const float> queries,
                                    std::size_t dim, std::size_t k, const std::vector<std::uint32_t>& truth,
                                    std::span<const std::size_t> efs, std::size_t threads, int rounds,
                                    const std::function<void(const SidePoint&)>& report);

}  // namespace vantrel::bench
