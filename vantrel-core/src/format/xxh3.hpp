// XXH3-64 with the standard secret, from the system's xxHash library: the
// file format depends on its exact bits (header checksums, undo records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::format {

std::uint64_t xxh3_64(std::span<const std::byte> bytes, std::uint64_t seed = 0) noexcept;

}  // namespace vantrel::format
