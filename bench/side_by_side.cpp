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

void keep_processors(std::size_t count) {
  cpu_set_t all, kept;
  CPU_ZERO(&all);
  CPU_ZERO(&kept);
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

double load_average() {
  double load[3] = {NAN, NAN, NAN};
  return ::getloadavg(load, 3) >= 1 ? load[0] : NAN;
}

void drop_cached_pages(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) die("cannot open " + path);
  ::fdatasync(descriptor);
  const int dropped = ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  ::close(descriptor);
  if (dropped != 0) die("cannot drop the cached pages of " + path);
}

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
      for (std::size_t q = next++; q < last; q = next++) one(q);
    });
  }
  for (auto& worker : workers) worker.join();
}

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

std::vector<SidePoint> side_by_side(const VectorIndex& index, AnnBaseline& peer, std::span<const float> queries,
                                    std::size_t dim, std::size_t k, const std::vector<std::uint32_t>& truth,
                                    std::span<const std::size_t> efs, std::size_t threads, int rounds,
                                    const std::function<void(const SidePoint&)>& report) {
  const std::size_t count = queries.size() / dim;
  const std::size_t block = 100 * std::max<std::size_t>(threads, 1);
  std::vector<std::uint64_t> found_h(count * k), found_v(count * k);
  // Warm-up: both engines over every query once, untimed.
  peer.search_into(queries.data(), count, k, 64, threads, found_h.data());
  search_rows(index, queries, dim, 0, count, k, 64, threads, found_v.data());
  std::vector<SidePoint> points;
  for (const std::size_t ef : efs) {
    double best_h = 1e30, best_v = 1e30;
    SidePoint p{ef, 0, 0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
      std::fill(found_h.begin(), found_h.end(), ~std::uint64_t{0});
      std::fill(found_v.begin(), found_v.end(), ~std::uint64_t{0});
      double seconds_h = 0, seconds_v = 0;
      for (std::size_t first = 0, turn = 0; first < count; first += block, ++turn) {
        const std::size_t last = std::min(first + block, count);
        auto run_h = [&] {
          const auto start = std::chrono::steady_clock::now();
          peer.search_into(queries.data() + first * dim, last - first, k, ef, threads, found_h.data() + first * k);
          seconds_h += seconds_since(start);
        };
        auto run_v = [&] {
          const auto start = std::chrono::steady_clock::now();
          search_rows(index, queries, dim, first, last, k, ef, threads, found_v.data());
          seconds_v += seconds_since(start);
        };
        if (turn % 2 == 0) {
          run_h();
          run_v();
        } else {
          run_v();
          run_h();
        }
      }
      best_h = std::min(best_h, seconds_h);
      best_v = std::min(best_v, seconds_v);
      p.h_recall = recall_at(found_h, truth, count, k);
      p.v_recall = recall_at(found_v, truth, count, k);
    }
    p.h_qps = double(count) / best_h;
    p.v_qps = double(count) / best_v;
    report(p);
    points.push_back(p);
  }
  return points;
}

}  // namespace vantrel::bench
