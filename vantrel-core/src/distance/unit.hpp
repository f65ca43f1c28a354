// Unit-length normalisation for the cosine metric: a cosine index stores every
// vector at unit length and normalises every query the same way, then ranks by
// Euclidean distance. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"

namespace vantrel::distance {

// The unit vector of `components` (a new array of the same length; the input
// is only read). The length is accumulated in 64-bit floats, so exactly the
// all-zero vectors are refused, together with any vector holding a NaN or an
// infinity (checked first, before any arithmetic). Both errors are
// InvalidArgument.
Result<std::vector<float>> unit(std::span<const float> components);

// Cuts `components` into consecutive vectors of `dimensions` floats and
// normalises each in order; returns them back to back. The first vector that
// fails stops the batch with its error and nothing of the batch is returned.
Result<std::vector<float>> unit_batch(std::span<const float> components, std::size_t dimensions);

}  // namespace vantrel::distance
