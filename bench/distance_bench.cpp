// Micro-benchmarks of the distance kernels: one query against stored vectors
// that either stay in cache (32 KiB of vectors, or the 8 of one iteration when
// they are larger, read again and again) or lie in a 1 GiB buffer, far beyond
// the caches, visited in address order ("stream") or in random order, as a
// graph walk visits them ("random"). Every benchmark computes 8 distances per
// iteration and reports ns per distance and GB/s of stored vector read.
// Buffers are 64-byte aligned. Baselines: a plain loop and hnswlib's L2
// kernel, both built with -O3 -march=native.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "distance/kernels.hpp"
#include "kernels_baselines.hpp"

namespace vantrel::bench {
namespace {

using distance::Half;

constexpr std::size_t kPerIteration = 8;
constexpr std::size_t kHotBytes = 32 * 1024;
constexpr std::size_t kColdBytes = std::size_t{1} << 30;

template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};
template <class T>
using Buffer = std::vector<T, CacheLineAllocator<T>>;

enum class Placement { Cache, Stream, Random };

const char* name_of(Placement p) {
  switch (p) {
    case Placement::Cache: return "cache";
    case Placement::Stream: return "stream_1GiB";
    case Placement::Random: return "random_1GiB";
  }
  return "?";
}

// Deterministic, cheap filler (values in [-1, 1)).
template <class Vector>
void fill(Vector& v, std::uint64_t seed) {
  using E = typename Vector::value_type;
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (E& x : v) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const float f = static_cast<float>(static_cast<std::int32_t>(state >> 32)) * 0x1p-31f;
    if constexpr (std::is_same_v<E, Half>) {
      x = half::narrow(f);
    } else {
      x = f;
    }
  }
}

// One stored buffer per element type and placement, built on first use.
template <class E>
const Buffer<E>& buffer(bool cold) {
  static Buffer<E> hot_buffer;
  static Buffer<E> cold_buffer;
  Buffer<E>& b = cold ? cold_buffer : hot_buffer;
  if (b.empty()) {
    b.resize((cold ? kColdBytes : kHotBytes) / sizeof(E));
    fill(b, cold ? 2 : 1);
  }
  return b;
}

enum class Variant { Single, Group4, Group8, PortableSingle, PlainLoop, Hnswlib };

const char* name_of(Variant v) {
  switch (v) {
    case Variant::Single: return "vantrel_single";
    case Variant::Group4: return "vantrel_group4";
    case Variant::Group8: return "vantrel_group8";
    case Variant::PortableSingle: return "vantrel_portable_single";
    case Variant::PlainLoop: return "plain_loop_march_native";
    case Variant::Hnswlib: return "hnswlib_l2";
  }
  return "?";
}

template <class E, class K>
void run(benchmark::State& state, Variant variant, std::size_t dims, Placement placement) {
  const Buffer<E>& stored = buffer<E>(placement != Placement::Cache);
  // At least the 8 vectors of one iteration, even when they overflow 32 KiB.
  std::size_t count = stored.size() / dims;
  if (count < kPerIteration) count = kPerIteration;
  Buffer<E> small;
  const E* base = stored.data();
  if (count * dims > stored.size()) {
    small.resize(count * dims);
    fill(small, 3);
    base = small.data();
  }
  count -= count % kPerIteration;
  // Random order: a shuffled 2^20 of the vectors (spread over the whole
  // buffer); the other placements visit all vectors in address order.
  const std::size_t visited = placement == Placement::Random ? std::min<std::size_t>(count, 1u << 20) : count;
  std::vector<std::uint32_t> order;
  if (placement == Placement::Random) {
    order.resize(visited);
    for (std::size_t i = 0; i < visited; ++i) order[i] = static_cast<std::uint32_t>(i * (count / visited));
    std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  }
  Buffer<float> query(dims);
  fill(query, 4);
  const float* q = query.data();
  const HnswlibL2 hnswlib = hnswlib_l2(dims);

  std::size_t next = 0;
  for (auto _ : state) {
    std::array<const E*, kPerIteration> vectors;
    for (std::size_t j = 0; j < kPerIteration; ++j) {
      vectors[j] = base + (order.empty() ? next + j : std::size_t{order[next + j]}) * dims;
    }
    std::array<float, kPerIteration> out;
    switch (variant) {
      case Variant::Single:
        for (std::size_t j = 0; j < kPerIteration; ++j) out[j] = K::squared(q, vectors[j], dims);
        break;
      case Variant::Group4:
        for (std::size_t j = 0; j < kPerIteration; j += 4) {
          const auto r =
              K::template squared_group<4>(q, {vectors[j], vectors[j + 1], vectors[j + 2], vectors[j + 3]}, dims);
          for (std::size_t k = 0; k < 4; ++k) out[j + k] = r[k];
        }
        break;
      case Variant::Group8: out = K::template squared_group<8>(q, vectors, dims); break;
      case Variant::PortableSingle:
        for (std::size_t j = 0; j < kPerIteration; ++j) {
          out[j] = distance::Portable::squared(q, vectors[j], dims);
        }
        break;
      case Variant::PlainLoop:
        for (std::size_t j = 0; j < kPerIteration; ++j) {
          if constexpr (std::is_same_v<E, Half>) {
            out[j] = plain_loop_squared_half(q, vectors[j], dims);
          } else {
            out[j] = plain_loop_squared(q, vectors[j], dims);
          }
        }
        break;
      case Variant::Hnswlib:
        if constexpr (std::is_same_v<E, float>) {
          for (std::size_t j = 0; j < kPerIteration; ++j) out[j] = hnswlib(q, vectors[j]);
        }
        break;
    }
    benchmark::DoNotOptimize(out);
    next += kPerIteration;
    if (next + kPerIteration > visited) next = 0;
  }
  const auto distances = static_cast<std::int64_t>(state.iterations() * kPerIteration);
  state.SetItemsProcessed(distances);
  state.SetBytesProcessed(distances * static_cast<std::int64_t>(dims * sizeof(E)));
  state.counters["ns_per_distance"] =
      benchmark::Counter(static_cast<double>(distances), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class E>
void register_all(const char* precision) {
  using Vector = std::conditional_t<std::is_same_v<E, float>, distance::Avx2, distance::F16c>;
  const bool vector_form = distance::chosen_form<E>() != distance::Form::Portable;
  for (const Placement placement : {Placement::Cache, Placement::Stream, Placement::Random}) {
    for (const std::size_t dims : {128, 384, 768, 784, 1536}) {
      for (const Variant variant : {Variant::Single, Variant::Group4, Variant::Group8, Variant::PortableSingle,
                                    Variant::PlainLoop, Variant::Hnswlib}) {
        if (variant == Variant::Hnswlib && !std::is_same_v<E, float>) continue;
        const std::string name =
            std::string(precision) + "/" + std::to_string(dims) + "/" + name_of(placement) + "/" + name_of(variant);
        if (vector_form) {
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State& s) { run<E, Vector>(s, variant, dims, placement); });
        } else {
          benchmark::RegisterBenchmark(
              name.c_str(), [=](benchmark::State& s) { run<E, distance::Portable>(s, variant, dims, placement); });
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  vantrel::bench::register_all<float>("f32");
  vantrel::bench::register_all<vantrel::half::Half>("f16");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
