// Little-endian reads and writes of file fields at byte offsets. All integers
// in Vantrel's files go through these; structs are never cast onto file bytes.
// Callers check bounds first: each function touches exactly sizeof(T) bytes
// at `offset`.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantrel::format {

template <std::unsigned_integral T>
inline T load_le(const std::byte* bytes, std::size_t offset) noexcept {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

template <std::unsigned_integral T>
inline void store_le(std::byte* bytes, std::size_t offset, T value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(bytes + offset, &value, sizeof(T));
}

}  // namespace vantrel::format
