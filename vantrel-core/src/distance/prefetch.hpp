// The per-processor prefetch policy and group width of the graph walks, both
// derived once per process from the processor's identification (CPUID) and
// fixed afterwards. Any thread may call these functions; the first callers
// wait for the one computation, later calls read the cached value.
#pragma once

#include <cstddef>

#include "distance/cpu_features.hpp"

namespace vantrel::distance {

// How much of one vector a walk prefetches: the first `t0_lines` 64-byte lines
// into all cache levels (T0), the following lines up to `max_lines` into the
// second level (T1); lines beyond `max_lines` are left to the kernel.
struct Prefetch {
  std::size_t t0_lines = 0;
  std::size_t max_lines = 8;

  // AMD family 26 and later: (8, 8). AMD family 25 with extended model 1 or 6
  // to 10: (0, 32). Every other processor: (0, 8).
  static Prefetch for_processor(const CpuIdentity& identity) noexcept;
  static Prefetch for_this_cpu() noexcept;
  // The process-wide policy (computed on the first call).
  static Prefetch detect() noexcept;
  // The row for the 8-bit codes of a quantized index: the processor's T0
  // lines, and up to 16 lines (1 KiB), so that a code of up to a thousand
  // components (a vector of 4 KiB) is fetched whole.
  static Prefetch for_codes(const CpuIdentity& identity) noexcept;
  static Prefetch for_codes() noexcept;

  friend bool operator==(const Prefetch&, const Prefetch&) = default;
};

// Which lines of one vector of `vector_bytes` a policy prefetches: lines
// [0, t0) with the all-levels hint, lines [t0, lines) with the second-level
// hint.
struct PrefetchPlan {
  std::size_t t0 = 0;
  std::size_t lines = 0;

  friend bool operator==(const PrefetchPlan&, const PrefetchPlan&) = default;
};

constexpr PrefetchPlan plan_prefetch(const Prefetch& policy, std::size_t vector_bytes) noexcept {
  const std::size_t whole = (vector_bytes + 63) / 64;
  const std::size_t lines = whole < policy.max_lines ? whole : policy.max_lines;
  return {.t0 = policy.t0_lines < lines ? policy.t0_lines : lines, .lines = lines};
}

// Issues the prefetches of `plan_prefetch(policy, vector_bytes)` for the vector
// starting at `vector`. Prefetching never faults, whatever the address.
inline void prefetch_vector(const void* vector, std::size_t vector_bytes, const Prefetch& policy) noexcept {
  const PrefetchPlan plan = plan_prefetch(policy, vector_bytes);
  const char* line = static_cast<const char*>(vector);
  std::size_t i = 0;
  for (; i < plan.t0; ++i) __builtin_prefetch(line + 64 * i, 0, 3);
  for (; i < plan.lines; ++i) __builtin_prefetch(line + 64 * i, 0, 2);
}

// One line into all cache levels (a graph record the walk is about to read).
inline void prefetch_line(const void* address) noexcept { __builtin_prefetch(address, 0, 3); }

// AMD family 26 or later.
constexpr bool zen_5_or_later(const CpuIdentity& identity) noexcept { return identity.amd && identity.family() >= 26; }

// The process-wide answer, computed when first converted to bool:
// `if (ZEN_5_OR_LATER) ...`.
struct Zen5OrLater {
  explicit operator bool() const noexcept;
};
inline constexpr Zen5OrLater ZEN_5_OR_LATER{};

// How many distances a walk computes at once for vectors of `vector_bytes`
// (dimensions times 4 for full precision, times 2 for half): 1 below 1024
// bytes, otherwise 8 on Zen 5 or later and 4 elsewhere.
constexpr std::size_t group_width(std::size_t vector_bytes, bool zen5) noexcept {
  if (vector_bytes < 1024) return 1;
  return zen5 ? 8 : 4;
}

inline std::size_t group_width(std::size_t vector_bytes) noexcept {
  if (vector_bytes < 1024) return 1;
  return group_width(vector_bytes, static_cast<bool>(ZEN_5_OR_LATER));
}

}  // namespace vantrel::distance
