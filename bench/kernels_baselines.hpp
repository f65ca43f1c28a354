// Baselines for the distance benchmarks, each in its own source file built
// with -O3 -march=native (set only on those files): a plain loop, and
// hnswlib's L2 kernel as hnswlib itself selects it for this processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::bench {

// for (i) { d = q[i] - v[i]; s += d * d; } and the same over binary16.
float plain_loop_squared(const float* query, const float* stored, std::size_t n);
float plain_loop_squared_half(const float* query, const std::uint16_t* stored, std::size_t n);

// hnswlib::L2Space(dim)'s distance function, called as hnswlib calls it.
struct HnswlibL2 {
  float (*function)(const void*, const void*, const void*);
  std::size_t dim;

  float operator()(const float* query, const float* stored) const { return function(query, stored, &dim); }
};
HnswlibL2 hnswlib_l2(std::size_t dim);

}  // namespace vantrel::bench
