#include "distance/cpu_features.hpp"

#include <cpuid.h>

#include <cstring>

namespace vantrel::distance {
namespace {

// XCR0 bits 1 and 2: the operating system saves the SSE and AVX (YMM) state.
constexpr std::uint64_t kXcr0SseAndAvxState = 0x6;
// XCR0 bits 5 to 7 on top: the opmask and both halves of the ZMM state.
constexpr std::uint64_t kXcr0Avx512State = 0xE6;

std::uint64_t read_xcr0() noexcept {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  // XGETBV with ECX = 0, as inline assembly so that this file needs no
  // target attribute (the intrinsic would require XSAVE at compile time).
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t{high} << 32) | low;
}

}  // namespace

CpuFeatures detect_cpu_features() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return {};
  const bool fma = (ecx & bit_FMA) != 0;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  const bool f16c = (ecx & bit_F16C) != 0;
  // Without OSXSAVE, XGETBV itself faults; without the YMM state saved by the
  // operating system, every VEX-encoded 256-bit instruction does.
  if (!osxsave || !avx || (read_xcr0() & kXcr0SseAndAvxState) != kXcr0SseAndAvxState) return {};

  bool avx2 = false;
  bool avx512 = false;
  bool vnni = false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    avx2 = (ebx & bit_AVX2) != 0;
    avx512 = (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 &&
             (read_xcr0() & kXcr0Avx512State) == kXcr0Avx512State;
    vnni = avx512 && (ecx & bit_AVX512VNNI) != 0;
  }
  return CpuFeatures{.avx2 = avx2, .fma = fma, .f16c = f16c, .avx512 = avx512, .avx512_vnni = vnni};
}

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures features = detect_cpu_features();
  return features;
}

CpuIdentity read_cpu_identity() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  CpuIdentity identity;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return identity;
  char vendor[12];
  std::memcpy(vendor + 0, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  identity.amd = std::memcmp(vendor, "AuthenticAMD", 12) == 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) identity.signature = eax;
  return identity;
}

}  // namespace vantrel::distance
