/*
 * Times several search engines on the same queries and turns the results into recall and rate
 * curves, with helpers that steady the machine before a run. The comparison enters through
 * side_by_side, which wraps two indexes as engines and hands them to interleaved. That warms up,
 * sweeps the ef values through measure_rounds, then repeats the suspicious ones. Both passes write
 * into shared tables of best time and recall, indexed by engine and then by position in the ef
 * list, and the curves are built from those tables at the end.
 */
#include "side_by_side.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "fashion_mnist.hpp"

namespace vantrel::bench {

// Pins the calling thread to the lowest-numbered processors it may use, at most count of them.
// Threads started afterwards inherit the mask, so call this before creating workers.
void keep_processors(std::size_t count) {
  cpu_set_t all, kept;
  CPU_ZERO(&all);
  CPU_ZERO(&kept);
  // Asking for every processor first undoes an earlier, narrower pin. The kernel cuts the request
  // down to what is permitted, and reading the mask back shows which processors are really
  // available.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  (void)::sched_setaffinity(0, sizeof all, &all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  (void)::sched_setaffinity(0, sizeof kept, &kept);
}

// Gives the one-minute average, or NaN when the system supplies no sample, so callers must not
// compare the result blindly.
double load_average() {
  double load[3] = {NAN, NAN, NAN};
  return ::getloadavg(load, 3) >= 1 ? load[0] : NAN;
}

// Makes the next read of the file come from storage. The sync comes first because the kernel does
// not discard dirty pages; offset 0 with length 0 covers the whole file.
void drop_cached_pages(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) die("cannot open " + path);
  ::fdatasync(descriptor);
  const int dropped = ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  ::close(descriptor);
  // posix_fadvise returns its error number directly instead of setting errno, so the result
  // survives the close above.
  if (dropped != 0) die("cannot drop the cached pages of " + path);
}

// Answers queries first up to but excluding last. Query numbers are absolute, so out must point at
// the start of the full result table: with k = 10, query 7 fills slots 70 onwards. A query with
// fewer than k results leaves its remaining slots untouched.
void search_rows(const VectorIndex& index, std::span<const float> queries, std::size_t dim, std::size_t first,
                 std::size_t last, std::size_t k, std::size_t ef, std::size_t threads, std::uint64_t* out) {
  auto one = [&](std::size_t q) {
    auto results = index.search(queries.subspan(q * dim, dim), k, std::nullopt, ef);
    if (!results) die(results.error().text());
    for (std::size_t i = 0; i < results->size(); ++i) out[q * k + i] = (*results)[i].id;
  };
  if (threads <= 1) {
    for (std::size_t q = first; q < last; ++q) one(q);
    return;
  }
  std::atomic<std::size_t> next{first};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // Workers claim queries one at a time, so a slow query does not hold up a fixed share. Each
      // worker stops on its first number at or past last.
      for (std::size_t q = next++; q < last; q = next++) one(q);
    });
  }
  for (auto& worker : workers) worker.join();
}

// Finds the rate at a target recall from the first point that reaches it, interpolating the
// logarithm of the rate from the point before. Between recall 0.90 at 1000 qps and 0.95 at 250
// qps, a target of 0.925 gives t = 0.5 and 500 qps. Returns nothing if the curve never reaches the
// target.
std::optional<double> qps_at(const std::vector<SweepPoint>& curve, double target) {
  for (std::size_t i = 0; i < curve.size(); ++i) {
    if (curve[i].recall < target) continue;
    if (i == 0) return curve[0].qps;
    const SweepPoint& a = curve[i - 1];
    const SweepPoint& b = curve[i];
    if (b.recall <= a.recall) return b.qps;
    const double t = (target - a.recall) / (b.recall - a.recall);
    return std::exp(std::log(a.qps) + t * (std::log(b.qps) - std::log(a.qps)));
  }
  return std::nullopt;
}

namespace {

// Measures `efs` (indexes into the sweep) for `rounds` rounds, keeping the
// best time of each engine and ef in `best` and the recall in `recall`.
void measure_rounds(std::span<const Engine> engines, std::size_t count, std::size_t k,
                    std::span<const std::size_t> efs, std::span<const std::size_t> which, std::size_t threads,
                    int rounds, std::vector<std::vector<double>>& best, std::vector<std::vector<double>>& recall,
                    const std::function<void(std::size_t)>& measured) {
  const std::size_t n = engines.size();
  const std::size_t block = 100 * std::max<std::size_t>(threads, 1);
  std::vector<std::vector<std::uint64_t>> found(n, std::vector<std::uint64_t>(count * k));
  for (const std::size_t e : which) {
    for (int round = 0; round < rounds; ++round) {
      // Clears the ids of the previous round, so a slot an engine leaves unfilled cannot score
      // with an old answer.
      for (auto& rows : found) std::fill(rows.begin(), rows.end(), ~std::uint64_t{0});
      std::vector<double> seconds(n, 0);
      for (std::size_t first = 0, turn = 0; first < count; first += block, ++turn) {
        const std::size_t last = std::min(first + block, count);
        for (std::size_t i = 0; i < n; ++i) {
          // The starting engine rotates with each block, so none always runs first: two engines go
          // 0, 1 and then 1, 0. Slow drift in machine speed is thereby spread over them.
          const std::size_t engine = (turn + i) % n;
          const auto start = std::chrono::steady_clock::now();
          engines[engine].answer(first, last, efs[e], threads, found[engine].data());
          seconds[engine] += seconds_since(start);
        }
      }
      for (std::size_t engine = 0; engine < n; ++engine) {
        // The minimum is taken over whole-round totals, not single blocks, while the recall below
        // is simply that of the latest round.
        best[engine][e] = std::min(best[engine][e], seconds[engine]);
        recall[engine][e] = recall_at(found[engine], *engines[engine].truth, count, k);
      }
    }
    measured(e);
  }
}

}  // namespace

Interleaved interleaved(std::span<const Engine> engines, std::size_t count, std::size_t k,
                        std::span<const std::size_t> efs, std::size_t threads, int rounds,
                        const std::function<void(std::size_t ef, const std::vector<SweepPoint>&)>& report) {
  const std::size_t n = engines.size();
  // The huge starting time loses to any real measurement, so the first round replaces it.
  std::vector<std::vector<double>> best(n, std::vector<double>(efs.size(), 1e30));
  std::vector<std::vector<double>> recall(n, std::vector<double>(efs.size(), 0));
  const auto points_at = [&](std::size_t e) {
    std::vector<SweepPoint> points;
    for (std::size_t engine = 0; engine < n; ++engine) {
      points.push_back({efs[e], recall[engine][e], double(count) / best[engine][e]});
    }
    return points;
  };
  // Warm-up: every engine over every query once, untimed.
  {
    std::vector<std::uint64_t> scratch(count * k);
    for (const Engine& engine : engines) engine.answer(0, count, 64, threads, scratch.data());
  }
  std::vector<std::size_t> all(efs.size());
  for (std::size_t e = 0; e < efs.size(); ++e) all[e] = e;
  measure_rounds(engines, count, k, efs, all, threads, rounds, best, recall,
                 [&](std::size_t e) { report(efs[e], points_at(e)); });

  Interleaved result;
  result.rounds = rounds;
  // The efs whose time falls (the rate rises) from the ef before.
  const auto crossing = [&] {
    std::vector<std::size_t> which;
    // Collects both ends of each inversion, since either time may be the disturbed one. Inversions
    // at positions 2 and 3 give 1, 2, 3: the check on the last entry keeps shared neighbours from
    // appearing twice.
    for (std::size_t e = 1; e < efs.size(); ++e) {
      for (std::size_t engine = 0; engine < n; ++engine) {
        if (best[engine][e] < best[engine][e - 1]) {
          if (which.empty() || which.back() != e - 1) which.push_back(e - 1);
          which.push_back(e);
          break;
        }
      }
    }
    return which;
  };
  // Stored times can only shrink, so repeating may settle an inversion or expose a new one; the
  // list is therefore rebuilt each pass. With rounds = 3 at most 6 passes run.
  for (int extra = 0; extra < 2 * rounds; ++extra) {
    const std::vector<std::size_t> which = crossing();
    if (which.empty()) break;
    // The empty callback means repeats are not reported, so the returned curves can differ from
    // the points already passed to report.
    measure_rounds(engines, count, k, efs, which, threads, 1, best, recall, [](std::size_t) {});
    ++result.extra_rounds;
  }
  for (std::size_t engine = 0; engine < n; ++engine) {
    std::vector<SweepPoint> curve;
    for (std::size_t e = 0; e < efs.size(); ++e) {
      curve.push_back({efs[e], recall[engine][e], double(count) / best[engine][e]});
      if (e == 0) continue;
      if (best[engine][e] < best[engine][e - 1]) {
        result.unsettled.push_back(engines[engine].name + ": the rate rises from ef " + std::to_string(efs[e - 1]) +
                                   " to ef " + std::to_string(efs[e]));
      }
      if (recall[engine][e] < recall[engine][e - 1]) {
        result.unsettled.push_back(engines[engine].name + ": the recall falls from ef " +
                                   std::to_string(efs[e - 1]) + " to ef " + std::to_string(efs[e]));
      }
    }
    result.curves.push_back(std::move(curve));
  }
  return result;
}

std::vector<SidePoint> side_by_side(const VectorIndex& index, AnnBaseline& peer, std::span<const float> queries,
                                    std::size_t dim, std::size_t k, const std::vector<std::uint32_t>& truth,
                                    std::span<const std::size_t> efs, std::size_t threads, int rounds,
                                    const std::function<void(const SidePoint&)>& report) {
  const std::size_t count = queries.size() / dim;
  // The order here is fixed: side_point and the final loop read the first engine as index 0 and
  // the second as index 1.
  const Engine engines[] = {
      {"hnswlib", &truth,
       [&](std::size_t first, std::size_t last, std::size_t ef, std::size_t t, std::uint64_t* out) {
         // The peer numbers its queries from zero, so both the query and output pointers are
         // shifted to the block, unlike search_rows, which takes absolute positions.
         peer.search_into(queries.data() + first * dim, last - first, k, ef, t, out + first * k);
       }},
      {"Vantrel", &truth,
       [&](std::size_t first, std::size_t last, std::size_t ef, std::size_t t, std::uint64_t* out) {
         search_rows(index, queries, dim, first, last, k, ef, t, out);
       }},
  };
  const auto side_point = [](const std::vector<SweepPoint>& pair) {
    return SidePoint{pair[0].ef, pair[0].recall, pair[0].qps, pair[1].recall, pair[1].qps};
  };
  const Interleaved measured = interleaved(engines, count, k, efs, threads, rounds,
                                           [&](std::size_t, const std::vector<SweepPoint>& pair) {
                                             report(side_point(pair));
                                           });
  std::vector<SidePoint> points;
  for (std::size_t e = 0; e < efs.size(); ++e) points.push_back(side_point({measured.curves[0][e], measured.curves[1][e]}));
  return points;
}

}  // namespace vantrel::bench
