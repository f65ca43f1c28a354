// Half precision (IEEE 754 binary16): the range check that a half-precision
// index applies before it stores a vector, and the exact conversions between
// 32-bit floats and halves. All arithmetic stays in 32-bit float; halves only
// exist in the file. Every function is pure and may be called from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance/cpu_features.hpp"
#include "error.hpp"

namespace vantrel::half {

// A binary16 bit pattern: bit 15 sign, bits 10..14 exponent (bias 15), bits
// 0..9 fraction.
using Half = std::uint16_t;

// Largest finite half, and the smallest magnitude that rounds to infinity
// under round-to-nearest-even (halfway between 65504 and 65536).
inline constexpr float kLargest = 65504.0f;
inline constexpr float kRefusedFrom = 65520.0f;

// Refuses the first finite component whose magnitude would round to infinity.
// `components` is one vector (size == dimensions) or a batch of vectors laid
// back to back (size a multiple of dimensions). NaN and infinities pass: the
// index refuses them on its own before this check.
Status check(std::span<const float> components, std::size_t dimensions);

// Exact round-to-nearest-even conversion from binary32 to binary16. NaNs stay
// NaN (quieted, top payload bits kept); magnitudes from 65520 up become
// infinity, which check() keeps out of the file.
constexpr Half narrow(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  const std::uint32_t fraction = bits & 0x7FFFFFu;

  if (exponent == 0xFF) {
    std::uint32_t kept = fraction >> 13;
    if (fraction != 0) kept |= 0x200u;
    return static_cast<Half>(sign | 0x7C00u | kept);
  }
  if (exponent > 142) return static_cast<Half>(sign | 0x7C00u);
  if (exponent >= 113) {
    // Normal half. A carry out of the fraction correctly raises the exponent.
    std::uint32_t result = ((exponent - 112) << 10) | (fraction >> 13);
    const std::uint32_t dropped = fraction & 0x1FFFu;
    if (dropped > 0x1000u || (dropped == 0x1000u && (result & 1u) != 0)) ++result;
    return static_cast<Half>(sign | result);
  }
  if (exponent >= 102) {
    // Subnormal half. A carry into bit 10 gives the smallest normal half.
    const std::uint32_t significand = fraction | 0x800000u;
    const std::uint32_t shift = 126 - exponent;
    std::uint32_t result = significand >> shift;
    const std::uint32_t dropped = significand & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (dropped > halfway || (dropped == halfway && (result & 1u) != 0)) ++result;
    return static_cast<Half>(sign | result);
  }
  return sign;
}

// Exact conversion from binary16 to binary32 (NaNs come out quiet, as the
// processor's own conversion makes them).
constexpr float widen(Half half) noexcept {
  const std::uint32_t sign = std::uint32_t{half & 0x8000u} << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t fraction = half & 0x3FFu;

  std::uint32_t bits = sign;
  if (exponent == 0) {
    if (fraction != 0) {
      // Subnormal: shift until the implicit bit (bit 10) is set.
      std::uint32_t shift = 0;
      while ((fraction & 0x400u) == 0) {
        fraction <<= 1;
        ++shift;
      }
      bits |= ((113 - shift) << 23) | ((fraction & 0x3FFu) << 13);
    }
  } else if (exponent == 31) {
    bits |= 0x7F800000u | (fraction << 13);
    if (fraction != 0) bits |= 0x400000u;
  } else {
    bits |= ((exponent + 112) << 23) | (fraction << 13);
  }
  return std::bit_cast<float>(bits);
}

// Replaces the contents of `out` by the widened halves, in order, keeping its
// capacity (so a scratch buffer reused across calls stops allocating). Uses
// the processor's conversion for all but the last 0 to 7 halves when the
// F16C kernels are in use; the result is the same bit for bit either way.
void widen(std::span<const Half> halves, std::vector<float>& out);

// The same, with the hardware conversion only when `features` allow it (tests
// pass features to force the portable path).
void widen(std::span<const Half> halves, std::vector<float>& out, const distance::CpuFeatures& features);

// Converts the largest multiple of 8 halves not above `count` with the
// processor's half-to-single instruction and returns how many it converted;
// the caller converts the rest. Requires AVX2, FMA and F16C
// (distance::cpu_features()). No alignment is required.
std::size_t widen_f16c(const Half* halves, std::size_t count, float* destination) noexcept;

}  // namespace vantrel::half
