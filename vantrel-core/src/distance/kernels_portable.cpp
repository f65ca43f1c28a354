// The portable form: every term is rounded to f32 and added to the running sum
// in component order, with a separate multiply and add (this file is compiled
// without floating-point contraction).
#include "distance/kernels.hpp"

namespace vantrel::distance {
namespace {

inline float component(const float* stored, std::size_t i) noexcept { return stored[i]; }
// Widening is exact, so a stored half contributes the same term as a float of equal value. These
// two overloads let one template serve both element types.
inline float component(const Half* stored, std::size_t i) noexcept { return half::widen(stored[i]); }

// Reference order for a single vector: query (1, 2) against stored (4, 6) adds 9, then 16, and
// returns 25. With n of zero the result is +0.0.
template <class E>
float squared_in_order(const float* query, const E* stored, std::size_t n) noexcept {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float difference = query[i] - component(stored, i);
    // The square is rounded on its own before the addition. The group loop must keep the same
    // steps, or its results would stop matching the single ones bit for bit.
    const float term = difference * difference;
    sum = sum + term;
  }
  return sum;
}

// The N sums are independent chains, interleaved for throughput; each still
// adds its own terms in component order.
template <class E, std::size_t N>
std::array<float, N> squared_group_in_order(const float* query, const std::array<const E*, N>& stored,
                                            std::size_t n) noexcept {
  // The braces zero every sum; each is read before it is first written, and they are what is
  // returned when n is zero.
  std::array<float, N> sums{};
  for (std::size_t i = 0; i < n; ++i) {
    const float q = query[i];
    // Component i is finished for all N vectors before i advances, so one load of the query
    // component serves them all and no chain's own order changes.
    for (std::size_t j = 0; j < N; ++j) {
      const float difference = q - component(stored[j], i);
      const float term = difference * difference;
      sums[j] = sums[j] + term;
    }
  }
  return sums;
}

}  // namespace

float squared_scalar(const float* query, const float* stored, std::size_t n) noexcept {
  return squared_in_order(query, stored, n);
}

float squared_half_scalar(const float* query, const Half* stored, std::size_t n) noexcept {
  return squared_in_order(query, stored, n);
}

template <std::size_t N>
std::array<float, N> squared_group_scalar(const float* query, const std::array<const float*, N>& stored,
                                          std::size_t n) noexcept {
  return squared_group_in_order<float, N>(query, stored, n);
}

template <std::size_t N>
std::array<float, N> squared_half_group_scalar(const float* query, const std::array<const Half*, N>& stored,
                                               std::size_t n) noexcept {
  return squared_group_in_order<Half, N>(query, stored, n);
}

// The template bodies are visible only in this source file, and the header declares these widths
// extern, so callers link against the instantiations below. A further group width needs its own
// instantiation here as well as an extern declaration there.
template std::array<float, 4> squared_group_scalar<4>(const float*, const std::array<const float*, 4>&,
                                                      std::size_t) noexcept;
template std::array<float, 8> squared_group_scalar<8>(const float*, const std::array<const float*, 8>&,
                                                      std::size_t) noexcept;
template std::array<float, 4> squared_half_group_scalar<4>(const float*, const std::array<const Half*, 4>&,
                                                           std::size_t) noexcept;
template std::array<float, 8> squared_half_group_scalar<8>(const float*, const std::array<const Half*, 8>&,
                                                           std::size_t) noexcept;

}  // namespace vantrel::distance
