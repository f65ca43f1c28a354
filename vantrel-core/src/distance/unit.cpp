/*
 * Scales vectors to length one for the cosine index, refusing those that have no direction or
 * aren't finite. Both public functions allocate the whole result first and let one helper check
 * and fill it in place; a failure returns the helper's error and drops the partly filled array.
 */
#include "distance/unit.hpp"

#include <cmath>

namespace vantrel::distance {
namespace {

constexpr const char* kNonFinite =
    "A cosine index can't use a vector with NaN or infinite components\n"
    "help: check how it was made; a division by zero gives NaN";
constexpr const char* kZero =
    "A cosine index can't use a zero vector: it has no direction\n"
    "help: leave it out, or use a euclidean index, where it is a point like any other";

// Writes the unit vector of `components` to `out` (same length).
Status normalise_into(std::span<const float> components, float* out) {
  for (const float x : components) {
    if (!std::isfinite(x)) return fail(ErrorKind::InvalidArgument, kNonFinite);
  }
  // Squares of 32-bit floats neither underflow nor overflow in 64 bits, so the
  // sum is zero exactly for the all-zero vectors.
  double sum = -0.0;
  for (const float x : components) {
    const double wide = x;
    const double square = wide * wide;
    sum = sum + square;
  }
  // An empty span also ends here: the sum keeps its starting -0.0, which compares equal to 0.0.
  if (sum == 0.0) return fail(ErrorKind::InvalidArgument, kZero);
  const double length = std::sqrt(sum);
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Divides in 64 bits and rounds once to float: (3, 4) has sum 25 and length 5, giving (0.6,
    // 0.8).
    out[i] = static_cast<float>(static_cast<double>(components[i]) / length);
  }
  return {};
}

}  // namespace

Result<std::vector<float>> unit(std::span<const float> components) {
  std::vector<float> result(components.size());
  if (auto status = normalise_into(components, result.data()); !status) return fail(std::move(status.error()));
  return result;
}

Result<std::vector<float>> unit_batch(std::span<const float> components, std::size_t dimensions) {
  // The zero test must come first, since a remainder by zero is undefined. An empty run passes and
  // gives an empty result.
  if (dimensions == 0 || components.size() % dimensions != 0) {
    panic("unit_batch was given a run of floats that is not a whole number of vectors");
  }
  std::vector<float> result(components.size());
  for (std::size_t start = 0; start < components.size(); start += dimensions) {
    if (auto status = normalise_into(components.subspan(start, dimensions), result.data() + start); !status) {
      return fail(std::move(status.error()));
    }
  }
  return result;
}

}  // namespace vantrel::distance
