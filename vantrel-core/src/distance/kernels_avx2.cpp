// The AVX2 and F16C forms. Every function here carries a target attribute
// instead of the whole library being compiled for AVX2, so the library still
// loads and runs on processors without it; callers reach these functions only
// when chosen_form says so. Compiled without floating-point contraction: the
// fused multiply-adds are exactly the ones written below.
//
// Order of additions, per stored vector (single and group alike):
//   four accumulators A0..A3 of eight lanes; each block of 32 components adds
//   its k-th eight differences squared into Ak with one fused multiply-add;
//   then A2 += A3; blocks of 8 go into A0 the same way; the lanes of
//   T = A2 + (A1 + A0) are reduced as (T0+T4 + T2+T6) + (T1+T5 + T3+T7);
//   the last 0 to 7 components are added one by one, multiply then add.
// The inner products follow the same order with q_i v_i as the term: the
// accumulators take fmadd(q, v, A) where the squares take fmadd(d, d, A).
#include <immintrin.h>

#include "distance/kernels.hpp"

#define VANTREL_AVX2 __attribute__((target("avx2,fma,f16c")))
#define VANTREL_AVX2_INLINE __attribute__((target("avx2,fma,f16c"), always_inline)) inline

namespace vantrel::distance {
namespace {

VANTREL_AVX2_INLINE __m256 load8(const float* p) noexcept { return _mm256_loadu_ps(p); }
VANTREL_AVX2_INLINE __m256 load8(const Half* p) noexcept {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline float component(const float* stored, std::size_t i) noexcept { return stored[i]; }
inline float component(const Half* stored, std::size_t i) noexcept { return half::widen(stored[i]); }

// h_i = T_i + T_{i+4}; g_0 = h_0 + h_2, g_1 = h_1 + h_3; s = g_0 + g_1.
VANTREL_AVX2_INLINE float reduce(__m256 t) noexcept {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  const __m128 g = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(g, _mm_shuffle_ps(g, g, 0x1)));
}

// One query against N stored vectors. The query's blocks are loaded once per
// position and shared by all N vectors; each vector keeps its own four
// accumulators, so result j is exactly what N = 1 gives for vector j.
template <bool Dot>
VANTREL_AVX2_INLINE __m256 accumulate(__m256 q, __m256 v, __m256 acc) noexcept {
  if constexpr (Dot) {
    return _mm256_fmadd_ps(q, v, acc);
  } else {
    const __m256 d = _mm256_sub_ps(q, v);
    return _mm256_fmadd_ps(d, d, acc);
  }
}

template <bool Dot>
inline float tail_term(float q, float v) noexcept {
  if constexpr (Dot) {
    return q * v;
  } else {
    const float difference = q - v;
    return difference * difference;
  }
}

template <bool Dot, class E, std::size_t N>
VANTREL_AVX2_INLINE std::array<float, N> vector_form(const float* query, const E* const* stored,
                                                     std::size_t n) noexcept {
  __m256 acc[N][4];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) acc[j][k] = _mm256_setzero_ps();
  }

  std::size_t p = 0;
  for (; p + 32 <= n; p += 32) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m256 q = _mm256_loadu_ps(query + p + 8 * k);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < N; ++j) acc[j][k] = accumulate<Dot>(q, load8(stored[j] + p + 8 * k), acc[j][k]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) acc[j][2] = _mm256_add_ps(acc[j][2], acc[j][3]);

  for (; p + 8 <= n; p += 8) {
    const __m256 q = _mm256_loadu_ps(query + p);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) acc[j][0] = accumulate<Dot>(q, load8(stored[j] + p), acc[j][0]);
  }

  std::array<float, N> sums;
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) {
    float sum = reduce(_mm256_add_ps(acc[j][2], _mm256_add_ps(acc[j][1], acc[j][0])));
    for (std::size_t i = p; i < n; ++i) sum = sum + tail_term<Dot>(query[i], component(stored[j], i));
    sums[j] = sum;
  }
  return sums;
}

}  // namespace

VANTREL_AVX2 float squared_avx2(const float* query, const float* stored, std::size_t n) noexcept {
  return vector_form<false, float, 1>(query, &stored, n)[0];
}

VANTREL_AVX2 float squared_half_avx2(const float* query, const Half* stored, std::size_t n) noexcept {
  return vector_form<false, Half, 1>(query, &stored, n)[0];
}

template <>
VANTREL_AVX2 std::array<float, 4> squared_group_avx2<4>(const float* query, const std::array<const float*, 4>& stored,
                                                        std::size_t n) noexcept {
  return vector_form<false, float, 4>(query, stored.data(), n);
}

template <>
VANTREL_AVX2 std::array<float, 8> squared_group_avx2<8>(const float* query, const std::array<const float*, 8>& stored,
                                                        std::size_t n) noexcept {
  return vector_form<false, float, 8>(query, stored.data(), n);
}

template <>
VANTREL_AVX2 std::array<float, 4> squared_half_group_avx2<4>(const float* query,
                                                             const std::array<const Half*, 4>& stored,
                                                             std::size_t n) noexcept {
  return vector_form<false, Half, 4>(query, stored.data(), n);
}

template <>
VANTREL_AVX2 std::array<float, 8> squared_half_group_avx2<8>(const float* query,
                                                             const std::array<const Half*, 8>& stored,
                                                             std::size_t n) noexcept {
  return vector_form<false, Half, 8>(query, stored.data(), n);
}

VANTREL_AVX2 float inner_avx2(const float* query, const float* stored, std::size_t n) noexcept {
  return vector_form<true, float, 1>(query, &stored, n)[0];
}

VANTREL_AVX2 float inner_half_avx2(const float* query, const Half* stored, std::size_t n) noexcept {
  return vector_form<true, Half, 1>(query, &stored, n)[0];
}

template <>
VANTREL_AVX2 std::array<float, 4> inner_group_avx2<4>(const float* query, const std::array<const float*, 4>& stored,
                                                      std::size_t n) noexcept {
  return vector_form<true, float, 4>(query, stored.data(), n);
}

template <>
VANTREL_AVX2 std::array<float, 8> inner_group_avx2<8>(const float* query, const std::array<const float*, 8>& stored,
                                                      std::size_t n) noexcept {
  return vector_form<true, float, 8>(query, stored.data(), n);
}

template <>
VANTREL_AVX2 std::array<float, 4> inner_half_group_avx2<4>(const float* query,
                                                           const std::array<const Half*, 4>& stored,
                                                           std::size_t n) noexcept {
  return vector_form<true, Half, 4>(query, stored.data(), n);
}

template <>
VANTREL_AVX2 std::array<float, 8> inner_half_group_avx2<8>(const float* query,
                                                           const std::array<const Half*, 8>& stored,
                                                           std::size_t n) noexcept {
  return vector_form<true, Half, 8>(query, stored.data(), n);
}

}  // namespace vantrel::distance
