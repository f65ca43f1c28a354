/*
 * Makes reproducible clustered test rows and finds their exact nearest neighbours by exhaustive
 * search. Each centre and row draws from a Stream seeded by its own position, so its values don't
 * depend on which thread makes it. Both public functions split the work into even and odd indices
 * on two threads, which write separate parts of one result and are joined before it is returned.
 */
#include "synthetic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#include <utility>

#include "distance/kernels.hpp"

namespace vantrel::bench {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A splitmix64 stream with normal deviates by Box-Muller, written out here so
// that the numbers do not depend on a standard library's distributions.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : state_(mix(seed)) {}
  std::uint64_t next() { return mix(state_ += 0x9e3779b97f4a7c15ULL); }
  // Uniform in (0, 1].
  double uniform() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
  // Two uniform draws give two deviates: the cosine one is returned and the sine one waits in
  // spare_ for the next call. The draws stand in separate statements to fix their order, and
  // uniform() never gives 0, which keeps the logarithm finite.
  double normal() {
    if (spare_ready_) {
      spare_ready_ = false;
      return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double angle = 2.0 * std::numbers::pi * uniform();
    spare_ = r * std::sin(angle);
    spare_ready_ = true;
    return r * std::cos(angle);
  }

 private:
  std::uint64_t state_;
  double spare_ = 0;
  bool spare_ready_ = false;
};

// The row is XORed in last, so distinct rows of one seed and stream get distinct seeds; Stream's
// constructor then mixes the result, so neighbouring rows don't start from similar states.
std::uint64_t row_seed(std::uint64_t seed, std::uint64_t stream, std::uint64_t row) {
  return mix(mix(seed) ^ mix(stream + 0x5851f42d4c957f2dULL)) ^ row;
}

// Calls body(i) concurrently for odd and even i, so body may write only to what belongs to its own
// i.
template <class Body>
void on_two_threads(std::size_t count, Body body) {
  std::thread other([&] {
    for (std::size_t i = 1; i < count; i += 2) body(i);
  });
  for (std::size_t i = 0; i < count; i += 2) body(i);
  other.join();
}

}  // namespace

std::vector<float> clustered_rows(const ClusteredSpec& spec, std::uint64_t stream, std::size_t count) {
  const std::size_t dim = spec.dim;
  std::vector<double> scale(dim);
  // A standard deviation, the root of the variance 1 / (1 + d): dimension 3 gets 0.5.
  for (std::size_t d = 0; d < dim; ++d) scale[d] = 1.0 / std::sqrt(1.0 + static_cast<double>(d));
  // The centres are stream 0 of the seed; rows of other streams pick one each.
  std::vector<double> centres(spec.clusters * dim);
  for (std::size_t c = 0; c < spec.clusters; ++c) {
    Stream s(row_seed(spec.seed, 0, c));
    for (std::size_t d = 0; d < dim; ++d) centres[c * dim + d] = s.normal() * scale[d];
  }
  std::vector<float> rows(count * dim);
  on_two_threads(count, [&](std::size_t i) {
    // The + 1 keeps a caller's stream 0 apart from the centres' stream 0.
    Stream s(row_seed(spec.seed, stream + 1, i));
    // This draw comes before the row's deviates; moving it would change the generated data. The
    // modulo needs at least one cluster.
    const double* centre = centres.data() + (s.next() % spec.clusters) * dim;
    float* row = rows.data() + i * dim;
    double norm = 0;
    for (std::size_t d = 0; d < dim; ++d) {
      const double x = centre[d] + spec.noise * s.normal() * scale[d];
      row[d] = static_cast<float>(x);
      norm += x * x;
    }
    if (spec.unit_length) {
      const double inverse = 1.0 / std::sqrt(norm);
      for (std::size_t d = 0; d < dim; ++d) row[d] = static_cast<float>(row[d] * inverse);
    }
  });
  return rows;
}

std::vector<std::uint32_t> exact_neighbours_any(const std::vector<float>& base, std::size_t base_count,
                                               const std::vector<float>& queries, std::size_t query_count,
                                               std::size_t dim, std::size_t k, const std::string& cache) {
  std::vector<std::uint32_t> truth(query_count * k);
  if (FILE* f = std::fopen(cache.c_str(), "rb")) {
    // The cache is taken only at exactly the expected size: 100 queries with k = 10 need 4,000
    // bytes. After a short read the search below fills truth instead.
    const bool whole = std::fread(truth.data(), 4, truth.size(), f) == truth.size() && std::fgetc(f) == EOF;
    std::fclose(f);
    if (whole) return truth;
  }
  std::fprintf(stderr, "computing exact neighbours of %zu queries among %zu vectors...\n", query_count, base_count);
  const bool avx2 = distance::chosen_form<float>() == distance::Form::Avx2;
  // Each thread takes every other query and walks the base set in blocks
  // that stay in the cache while all its queries pass over them; a max-heap
  // of k per query keeps the nearest so far.
  constexpr std::size_t kBlockBytes = 512 * 1024;
  // At 768 dimensions a row takes 3,072 bytes, so a block holds 170 rows; the minimum of 1 keeps
  // the loop advancing for very wide rows.
  const std::size_t block = std::max<std::size_t>(kBlockBytes / (dim * 4), 1);
  auto worker = [&](std::size_t first) {
    std::vector<std::size_t> mine;
    for (std::size_t q = first; q < query_count; q += 2) mine.push_back(q);
    std::vector<std::vector<std::pair<float, std::uint32_t>>> heaps(mine.size());
    for (std::size_t start = 0; start < base_count; start += block) {
      const std::size_t end = std::min(start + block, base_count);
      for (std::size_t j = 0; j < mine.size(); ++j) {
        const float* x = queries.data() + mine[j] * dim;
        auto& heap = heaps[j];
        for (std::size_t i = start; i < end; ++i) {
          const float* v = base.data() + i * dim;
          const float d = avx2 ? distance::Avx2::squared(x, v, dim) : distance::Portable::squared(x, v, dim);
          // The front of the heap is the farthest row kept. Rows come in ascending order and an
          // equal distance doesn't replace it, so ties go to the lower row number.
          if (heap.size() < k) {
            heap.emplace_back(d, static_cast<std::uint32_t>(i));
            std::push_heap(heap.begin(), heap.end());
          } else if (d < heap.front().first) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = {d, static_cast<std::uint32_t>(i)};
            std::push_heap(heap.begin(), heap.end());
          }
        }
      }
    }
    for (std::size_t j = 0; j < mine.size(); ++j) {
      // Sorting turns the heap into ascending distance, the nearest-first order that callers get.
      std::sort_heap(heaps[j].begin(), heaps[j].end());
      for (std::size_t r = 0; r < k && r < heaps[j].size(); ++r) truth[mine[j] * k + r] = heaps[j][r].second;
    }
  };
  std::thread other(worker, 1);
  worker(0);
  other.join();
  if (FILE* f = std::fopen(cache.c_str(), "wb")) {
    std::fwrite(truth.data(), 4, truth.size(), f);
    std::fclose(f);
  }
  return truth;
}

}  // namespace vantrel::bench
