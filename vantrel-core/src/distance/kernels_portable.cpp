// The portable form: every term is rounded to f32 and added to the running sum
// in component order, with a separate multiply and add (this file is compiled
// without floating-point contraction). A squared distance's term is
// (q_i - v_i)^2, an inner product's q_i v_i.
#include "distance/kernels.hpp"

namespace vantrel::distance {
namespace {

// The overload chosen by the stored element type lets one template serve both precisions: an f32
// is returned as it is, a Half is widened to float first, so the arithmetic below is in f32 either
// way.
inline float component(const float* stored, std::size_t i) noexcept { return stored[i]; }
inline float component(const Half* stored, std::size_t i) noexcept { return half::widen(stored[i]); }

// Dot is fixed at compile time, so each instantiation contains one of the two formulas. For q = 3
// and v = 1 the term is 3 with Dot and (3 - 1)^2 = 4 without.
template <bool Dot>
inline float term(float q, float v) noexcept {
  if constexpr (Dot) {
    return q * v;
  } else {
    const float difference = q - v;
    return difference * difference;
  }
}

// Starts from zero and adds strictly left to right; n = 0 gives 0. With query {1, 2} and stored
// {3, 4} the squared form gives 4 + 4 = 8 and the Dot form 3 + 8 = 11. Float addition isn't
// associative, so reordering the loop can change the last bits of the result.
template <bool Dot, class E>
float sum_in_order(const float* query, const E* stored, std::size_t n) noexcept {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum = sum + term<Dot>(query[i], component(stored, i));
  return sum;
}

// The N sums are independent chains, interleaved for throughput; each still
// adds its own terms in component order.
template <bool Dot, class E, std::size_t N>
std::array<float, N> group_in_order(const float* query, const std::array<const E*, N>& stored,
                                    std::size_t n) noexcept {
  // The braces zero every sum; the loop reads sums[j] before it first writes it, and n = 0 returns
  // these zeros.
  std::array<float, N> sums{};
  // Components run in the outer loop, so query[i] is read once and used for all N vectors. Each
  // sums[j] goes through the same additions as sum_in_order for vector j alone. Every stored
  // pointer must reach n readable components.
  for (std::size_t i = 0; i < n; ++i) {
    const float q = query[i];
    for (std::size_t j = 0; j < N; ++j) sums[j] = sums[j] + term<Dot>(q, component(stored[j], i));
  }
  return sums;
}

}  // namespace

// No square root is taken; the squared value ranks vectors in the same order as the distance
// itself.
float squared_scalar(const float* query, const float* stored, std::size_t n) noexcept {
  return sum_in_order<false>(query, stored, n);
}

float squared_half_scalar(const float* query, const Half* stored, std::size_t n) noexcept {
  return sum_in_order<false>(query, stored, n);
}

template <std::size_t N>
std::array<float, N> squared_group_scalar(const float* query, const std::array<const float*, N>& stored,
                                          std::size_t n) noexcept {
  return group_in_order<false, float, N>(query, stored, n);
}

template <std::size_t N>
std::array<float, N> squared_half_group_scalar(const float* query, const std::array<const Half*, N>& stored,
                                               std::size_t n) noexcept {
  return group_in_order<false, Half, N>(query, stored, n);
}

// The plain sum of products, neither negated nor scaled: unlike with the squared forms, a larger
// value means a closer match.
float inner_scalar(const float* query, const float* stored, std::size_t n) noexcept {
  return sum_in_order<true>(query, stored, n);
}

float inner_half_scalar(const float* query, const Half* stored, std::size_t n) noexcept {
  return sum_in_order<true>(query, stored, n);
}

template <std::size_t N>
std::array<float, N> inner_group_scalar(const float* query, const std::array<const float*, N>& stored,
                                        std::size_t n) noexcept {
  return group_in_order<true, float, N>(query, stored, n);
}

template <std::size_t N>
std::array<float, N> inner_half_group_scalar(const float* query, const std::array<const Half*, N>& stored,
                                             std::size_t n) noexcept {
  return group_in_order<true, Half, N>(query, stored, n);
}

// The group templates are defined in this source file, so other translation units can link only to
// the widths instantiated here. Widths 4 and 8 are the ones above 1 that group_width in
// prefetch.hpp returns; another width needs its own four instantiations.
template std::array<float, 4> squared_group_scalar<4>(const float*, const std::array<const float*, 4>&,
                                                      std::size_t) noexcept;
template std::array<float, 8> squared_group_scalar<8>(const float*, const std::array<const float*, 8>&,
                                                      std::size_t) noexcept;
template std::array<float, 4> squared_half_group_scalar<4>(const float*, const std::array<const Half*, 4>&,
                                                           std::size_t) noexcept;
template std::array<float, 8> squared_half_group_scalar<8>(const float*, const std::array<const Half*, 8>&,
                                                           std::size_t) noexcept;
template std::array<float, 4> inner_group_scalar<4>(const float*, const std::array<const float*, 4>&,
                                                    std::size_t) noexcept;
template std::array<float, 8> inner_group_scalar<8>(const float*, const std::array<const float*, 8>&,
                                                    std::size_t) noexcept;
template std::array<float, 4> inner_half_group_scalar<4>(const float*, const std::array<const Half*, 4>&,
                                                         std::size_t) noexcept;
template std::array<float, 8> inner_half_group_scalar<8>(const float*, const std::array<const Half*, 8>&,
                                                         std::size_t) noexcept;

}  // namespace vantrel::distance
