// Micro-benchmarks of the distance kernels: one query against stored vectors
// that either stay in the first-level cache (a few vectors, read again and
// again) or stream from a 1 GiB buffer, far beyond the caches. Every
// benchmark computes 8 distances per iteration and reports ns per distance
// and GB/s of stored vector read. Baselines: a plain loop and hnswlib's L2
// kernel, both built with -O3 -march=native.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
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

// Deterministic, cheap filler (values in [-1, 1)).
template <class E>
void fill(std::vector<E>& v, std::uint64_t seed) {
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
const std::vector<E>& buffer(bool cold) {
  static std::vector<E> hot_buffer;
  static std::vector<E> cold_buffer;
  std::vector<E>& b = cold ? cold_buffer : hot_buffer;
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
void run(benchmark::State& state, Variant variant, std::size_t dims, bool cold) {
  const std::vector<E>& stored = buffer<E>(cold);
  // At least the 8 vectors of one iteration, even when they overflow 32 KiB.
  std::size_t count = stored.size() / dims;
  if (count < kPerIteration) count = kPerIteration;
  std::vector<E> small;
  const E* base = stored.data();
  if (count * dims > stored.size()) {
    small.resize(count * dims);
    fill(small, 3);
    base = small.data();
  }
  count -= count % kPerIteration;
  std::vector<float> query(dims);
  fill(query, 4);
  const float* q = query.data();
  const HnswlibL2 hnswlib = hnswlib_l2(dims);

  std::size_t next = 0;
  for (auto _ : state) {
    const E* first = base + next * dims;
    std::array<float, kPerIteration> out;
    switch (variant) {
      case Variant::Single:
        for (std::size_t j = 0; j < kPerIteration; ++j) out[j] = K::squared(q, first + j * dims, dims);
        break;
      case Variant::Group4:
        for (std::size_t j = 0; j < kPerIteration; j += 4) {
          const auto r = K::template squared_group<4>(
              q, {first + j * dims, first + (j + 1) * dims, first + (j + 2) * dims, first + (j + 3) * dims}, dims);
          for (std::size_t k = 0; k < 4; ++k) out[j + k] = r[k];
        }
        break;
      case Variant::Group8: {
        std::array<const E*, 8> pointers;
        for (std::size_t j = 0; j < 8; ++j) pointers[j] = first + j * dims;
        out = K::template squared_group<8>(q, pointers, dims);
        break;
      }
      case Variant::PortableSingle:
        for (std::size_t j = 0; j < kPerIteration; ++j) {
          out[j] = distance::Portable::squared(q, first + j * dims, dims);
        }
        break;
      case Variant::PlainLoop:
        for (std::size_t j = 0; j < kPerIteration; ++j) {
          if constexpr (std::is_same_v<E, Half>) {
            out[j] = plain_loop_squared_half(q, first + j * dims, dims);
          } else {
            out[j] = plain_loop_squared(q, first + j * dims, dims);
          }
        }
        break;
      case Variant::Hnswlib:
        if constexpr (std::is_same_v<E, float>) {
          for (std::size_t j = 0; j < kPerIteration; ++j) out[j] = hnswlib(q, first + j * dims);
        }
        break;
    }
    benchmark::DoNotOptimize(out);
    next += kPerIteration;
    if (next >= count) next = 0;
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
  for (const bool cold : {false, true}) {
    for (const std::size_t dims : {128, 384, 768, 784, 1536}) {
      for (const Variant variant : {Variant::Single, Variant::Group4, Variant::Group8, Variant::PortableSingle,
                                    Variant::PlainLoop, Variant::Hnswlib}) {
        if (variant == Variant::Hnswlib && !std::is_same_v<E, float>) continue;
        const std::string name = std::string(precision) + "/" + std::to_string(dims) + "/" +
                                 (cold ? "stream_1GiB" : "cache") + "/" + name_of(variant);
        if (vector_form) {
          benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { run<E, Vector>(s, variant, dims, cold); });
        } else {
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State& s) { run<E, distance::Portable>(s, variant, dims, cold); });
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
