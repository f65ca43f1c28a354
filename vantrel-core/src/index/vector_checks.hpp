// The checks every vector and query passes before the index uses it. Pure
// functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vantrel {

// The index of the first component that is NaN or infinite, if any.
std::optional<std::size_t> first_non_finite(std::span<const float> components) noexcept;

// Refuses the first NaN or infinite component, naming `what` ("The vector",
// "The query", "Vector 2 of the batch"), the value and its index.
Status check_finite(std::span<const float> components, const std::string& what);

// "NaN", "inf" or "-inf".
std::string non_finite_text(float value);

// The InvalidArgument error of an id that is never stored (all ones).
Error reserved_id(std::uint64_t id);

// The DimensionMismatch error of a `noun` ("vector", "query") that has `length`
// components where the index holds vectors of `dimensions`.
Error wrong_length(std::string_view noun, std::size_t length, std::uint64_t dimensions);

}  // namespace vantrel
