// What the running processor offers the distance kernels and the prefetch
// policy. Detected once per process on first use and cached; any thread may
// call these functions at any time (the one-time initialisation is safe under
// concurrent first use, and the cached values never change afterwards).
#pragma once

#include <cstdint>

namespace vantrel::distance {

// Instruction-set features. `avx2`, `fma` and `f16c` are reported only when
// the operating system also saves the AVX register state (OSXSAVE and XCR0),
// so a feature listed here can be used without faulting.
struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  // AVX-512 F and BW with the opmask and ZMM state saved; VNNI on top.
  bool avx512 = false;
  bool avx512_vnni = false;

  friend bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// Reads CPUID and XGETBV now (no caching).
CpuFeatures detect_cpu_features() noexcept;

// The process-wide cached answer of detect_cpu_features.
const CpuFeatures& cpu_features() noexcept;

// The processor's vendor and signature (CPUID leaf 1, EAX), which the prefetch
// policy and the group width are derived from.
struct CpuIdentity {
  bool amd = false;             // vendor string "AuthenticAMD"
  std::uint32_t signature = 0;  // family, model and stepping fields

  // Base family plus extended family, added always.
  constexpr unsigned family() const noexcept { return ((signature >> 8) & 0xFu) + ((signature >> 20) & 0xFFu); }
  // The extended model: the high nibble of the model number.
  constexpr unsigned extended_model() const noexcept { return (signature >> 16) & 0xFu; }
};

// Reads CPUID leaves 0 and 1 now (no caching).
CpuIdentity read_cpu_identity() noexcept;

}  // namespace vantrel::distance
