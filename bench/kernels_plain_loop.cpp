/*
 * Sums squared differences element by element, taking no square root; zero length gives 0.
 */
#include <cstring>

#include "kernels_baselines.hpp"

namespace vantrel::bench {

float plain_loop_squared(const float* query, const float* stored, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = query[i] - stored[i];
    sum += d * d;
  }
  return sum;
}

float plain_loop_squared_half(const float* query, const std::uint16_t* stored, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    _Float16 h;
    // Copying reinterprets the bits, where a cast would convert the integer: 0x3C00 reads as 1.0,
    // not 15360.
    std::memcpy(&h, stored + i, sizeof h);
    const float d = query[i] - static_cast<float>(h);
    sum += d * d;
  }
  return sum;
}

}  // namespace vantrel::bench
