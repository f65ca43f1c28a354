// The vector forms of the codes' sums of products. Each function carries its
// target attribute, so the library runs on processors without them; callers
// reach them only when chosen_code_kernel says so. Integer sums are exact, so
// the order of additions does not matter: every form gives the same result.
#include <immintrin.h>

#include "distance/codes.hpp"

namespace vantrel::distance::codes {

// 16 components at a time, widened to 16 bits and multiplied in pairs into
// 32-bit lanes (|r c| <= 127 * 255 and |c (c - 128)| <= 255 * 128, so a
// pair's sum fits).
__attribute__((target("avx2"))) Sums dot_avx2(const std::int8_t* levels, const std::uint8_t* components,
                                               std::size_t n) noexcept {
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  __m256i squares0 = _mm256_setzero_si256();
  __m256i squares1 = _mm256_setzero_si256();
  const __m256i middle = _mm256_set1_epi16(128);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i c0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(components + i)));
    const __m256i r0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + i)));
    const __m256i c1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(components + i + 16)));
    const __m256i r1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + i + 16)));
    sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(c0, r0));
    sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(c1, r1));
    squares0 = _mm256_add_epi32(squares0, _mm256_madd_epi16(c0, _mm256_sub_epi16(c0, middle)));
    squares1 = _mm256_add_epi32(squares1, _mm256_madd_epi16(c1, _mm256_sub_epi16(c1, middle)));
  }
  // The last 1 to 31 components in blocks of 16: a code is padded to a
  // multiple of 16 bytes with zeros, and the levels beyond n are zero.
  for (; i < n; i += 16) {
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(components + i)));
    const __m256i r = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + i)));
    sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(c, r));
    squares0 = _mm256_add_epi32(squares0, _mm256_madd_epi16(c, _mm256_sub_epi16(c, middle)));
  }
  auto total = [](__m256i sum) __attribute__((target("avx2"))) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
  };
  return Sums{.products = total(_mm256_add_epi32(sum0, sum1)), .squares = total(_mm256_add_epi32(squares0, squares1))};
}

// 64 components at a time with VPDPBUSD (unsigned codes times signed bytes,
// four products into each 32-bit lane), in two chains of each sum; the tail
// is read through a mask, so nothing beyond n is loaded. c - 128 is the code
// with its top bit flipped, read as signed.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) Sums dot_vnni(const std::int8_t* levels,
                                                                    const std::uint8_t* components,
                                                                    std::size_t n) noexcept {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i sum0 = _mm512_setzero_si512();
  __m512i sum1 = _mm512_setzero_si512();
  __m512i squares0 = _mm512_setzero_si512();
  __m512i squares1 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i c0 = _mm512_loadu_si512(components + i);
    const __m512i c1 = _mm512_loadu_si512(components + i + 64);
    sum0 = _mm512_dpbusd_epi32(sum0, c0, _mm512_loadu_si512(levels + i));
    sum1 = _mm512_dpbusd_epi32(sum1, c1, _mm512_loadu_si512(levels + i + 64));
    squares0 = _mm512_dpbusd_epi32(squares0, c0, _mm512_xor_si512(c0, flip));
    squares1 = _mm512_dpbusd_epi32(squares1, c1, _mm512_xor_si512(c1, flip));
  }
  for (; i + 64 <= n; i += 64) {
    const __m512i c = _mm512_loadu_si512(components + i);
    sum0 = _mm512_dpbusd_epi32(sum0, c, _mm512_loadu_si512(levels + i));
    squares0 = _mm512_dpbusd_epi32(squares0, c, _mm512_xor_si512(c, flip));
  }
  if (i < n) {
    // Codes beyond n read as zero, whose products with anything are zero.
    const __mmask64 mask = (std::uint64_t{1} << (n - i)) - 1;
    const __m512i c = _mm512_maskz_loadu_epi8(mask, components + i);
    sum1 = _mm512_dpbusd_epi32(sum1, c, _mm512_loadu_si512(levels + i));
    squares1 = _mm512_dpbusd_epi32(squares1, c, _mm512_xor_si512(c, flip));
  }
  // Both sums are reduced together, in one register: the products' partial
  // sums in lanes 0-7, the squares' in 8-15, then halved three times. The
  // shuffles are the masked forms, whose source is given: the plain ones
  // (and the extractions) start from an undefined register, which -Werror
  // refuses.
  const __m512i products = _mm512_add_epi32(sum0, sum1);
  const __m512i squares = _mm512_add_epi32(squares0, squares1);
  const __m512i p8 = _mm512_add_epi32(products, _mm512_mask_shuffle_i64x2(products, 0xFF, products, products, 0x4E));
  const __m512i s8 = _mm512_add_epi32(squares, _mm512_mask_shuffle_i64x2(squares, 0xFF, squares, squares, 0x4E));
  __m512i both = _mm512_mask_blend_epi32(0xFF00, p8, s8);
  both = _mm512_add_epi32(both, _mm512_mask_shuffle_i64x2(both, 0xFF, both, both, 0xB1));
  both = _mm512_add_epi32(both, _mm512_mask_shuffle_epi32(both, 0xFFFF, both, static_cast<_MM_PERM_ENUM>(0x4E)));
  both = _mm512_add_epi32(both, _mm512_mask_shuffle_epi32(both, 0xFFFF, both, static_cast<_MM_PERM_ENUM>(0xB1)));
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, both);
  return Sums{.products = lanes[0], .squares = lanes[8]};
}

}  // namespace vantrel::distance::codes
