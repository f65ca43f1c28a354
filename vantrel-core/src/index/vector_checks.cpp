/*
 * Finds components that are not finite and words the errors for unusable vectors and ids.
 * `check_finite` builds on the search for the first bad component and on the naming of its value;
 * the two error makers are for callers that have already decided to refuse.
 */
#include "index/vector_checks.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "index/id_table.hpp"

namespace vantrel {

Error reserved_id(std::uint64_t id) {
  return raised(ErrorKind::InvalidArgument,
                "Id " + std::to_string(id) + " is reserved\nhelp: ids go from 0 to " + std::to_string(kLargestId));
}

// Masking keeps the eight exponent bits: 1.0 is 0x3F800000 and passes, while infinity (0x7F800000)
// and the usual NaN (0x7FC00000) both match.
std::optional<std::size_t> first_non_finite(std::span<const float> components) noexcept {
  for (std::size_t i = 0; i < components.size(); ++i) {
    // All exponent bits set: an infinity or a NaN.
    if ((std::bit_cast<std::uint32_t>(components[i]) & 0x7F800000u) == 0x7F800000u) return i;
  }
  return std::nullopt;
}

// Expects a value already known not to be finite; a finite one would be called an infinity too.
std::string non_finite_text(float value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

Status check_finite(std::span<const float> components, const std::string& what) {
  const std::optional<std::size_t> at = first_non_finite(components);
  if (!at) return {};
  return fail(ErrorKind::InvalidArgument,
              what + " has " + non_finite_text(components[*at]) + " at component " + std::to_string(*at) +
                  ", but every component has to be a finite number\nhelp: check how it was made; a division by "
                  "zero, as in normalizing a zero vector, gives NaN");
}

Error wrong_length(std::string_view noun, std::size_t length, std::uint64_t dimensions) {
  const std::string name(noun);
  return raised(ErrorKind::DimensionMismatch, "The " + name + " has " + std::to_string(length) +
                                                  " components, but this index holds vectors of " +
                                                  std::to_string(dimensions) + "\nhelp: make the " + name +
                                                  " with the same model as the index's vectors");
}

}  // namespace vantrel
