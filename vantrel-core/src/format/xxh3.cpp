/*
 * Passes the span to xxHash's one-shot seeded XXH3; seed 0 gives the unseeded hash.
 */
#include "xxh3.hpp"

#include <xxhash.h>

namespace vantrel::format {

std::uint64_t xxh3_64(std::span<const std::byte> bytes, std::uint64_t seed) noexcept {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

}  // namespace vantrel::format
