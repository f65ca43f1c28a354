// Vectors made from a 64-bit seed alone, so a process that knows the seed
// (another process, a later check) knows the vector bit for bit. Components
// are multiples of 2^-23 in [-1, 1).
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel::testing {

inline std::vector<float> seeded_vector(std::uint64_t seed, std::uint32_t dimensions) {
  std::vector<float> v(dimensions);
  std::uint64_t state = seed;
  for (float& f : v) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    f = static_cast<float>(static_cast<std::int64_t>(z >> 40) - (std::int64_t{1} << 23)) * 0x1p-23f;
  }
  return v;
}

}  // namespace vantrel::testing
