/*
 * Turns the processor's identity into prefetch limits, keeping each process-wide answer in a
 * function-local static that is initialised once, even when threads race to the first call.
 */
#include "distance/prefetch.hpp"

namespace vantrel::distance {

Prefetch Prefetch::for_processor(const CpuIdentity& identity) noexcept {
  if (!identity.amd) return {.t0_lines = 0, .max_lines = 8};
  const unsigned family = identity.family();
  if (family >= 26) return {.t0_lines = 8, .max_lines = 8};
  if (family == 25) {
    // Extended models not listed leave the switch and get the general row at the end.
    switch (identity.extended_model()) {
      case 1:
      case 6:
      case 7:
      case 8:
      case 9:
      case 10: return {.t0_lines = 0, .max_lines = 32};
      default: break;
    }
  }
  return {.t0_lines = 0, .max_lines = 8};
}

Prefetch Prefetch::for_this_cpu() noexcept { return for_processor(read_cpu_identity()); }

Prefetch Prefetch::detect() noexcept {
  static const Prefetch policy = for_this_cpu();
  return policy;
}

// The 16-line limit replaces the processor's own in both directions: 8 rises to 16, and 32 drops
// to 16.
Prefetch Prefetch::for_codes(const CpuIdentity& identity) noexcept {
  return {.t0_lines = for_processor(identity).t0_lines, .max_lines = 16};
}

Prefetch Prefetch::for_codes() noexcept {
  static const Prefetch policy = for_codes(read_cpu_identity());
  return policy;
}

Zen5OrLater::operator bool() const noexcept {
  static const bool value = zen_5_or_later(read_cpu_identity());
  return value;
}

}  // namespace vantrel::distance
