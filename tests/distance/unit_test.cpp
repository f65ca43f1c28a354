/*
 * Checks that a vector is scaled to length one or refused with an exact message, first singly and
 * then in batches. The single-vector results serve as the reference for the batch, which has to
 * give the same floats and the same refusals.
 */
#include "distance/unit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace vantrel::distance {
namespace {

const std::string kNonFinite =
    "A cosine index can't use a vector with NaN or infinite components\n"
    "help: check how it was made; a division by zero gives NaN";
const std::string kZero =
    "A cosine index can't use a zero vector: it has no direction\n"
    "help: leave it out, or use a euclidean index, where it is a point like any other";

// Accepted results are compared exactly, so expected values have to be the correctly rounded
// floats; 0.6 and 0.8 are therefore rounded from double.
TEST(Unit, NormalisesOrRefuses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> input;
    std::vector<float> expected;  // empty with a message: refused
    std::string message;
  };
  // Two cases need the squares summed in 64 bits. The square of 1e-45f is zero as a float, which
  // would make the vector look like a zero vector, and the square of 3.0e38f, about 9e76, is
  // beyond the float range.
  const Case cases[] = {
      {"3-4-5", {3, 4}, {static_cast<float>(0.6), static_cast<float>(0.8)}, ""},
      {"already unit", {0, -1, 0}, {0, -1, 0}, ""},
      {"smallest subnormal has a direction", {1e-45f, 0}, {1, 0}, ""},
      {"no overflow in 64 bits", {3.0e38f, 3.0e38f}, {0.70710677f, 0.70710677f}, ""},
      {"zero", {0, 0, 0}, {}, kZero},
      {"negative zero", {-0.0f, 0}, {}, kZero},
      {"no components", {}, {}, kZero},
      {"NaN", {nan, 0}, {}, kNonFinite},
      {"infinity", {0, inf}, {}, kNonFinite},
      {"infinity with zeros is not a zero vector", {0, 0, -inf}, {}, kNonFinite},
  };
  for (const Case& c : cases) {
    const auto result = unit(c.input);
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
      EXPECT_EQ(*result, c.expected) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument) << c.name;
      EXPECT_EQ(result.error().text(), c.message) << c.name;
    }
  }
}

TEST(Unit, NormalisingTwiceMovesAComponentByAtMostOneUlp) {
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  for (int trial = 0; trial < 200; ++trial) {
    // Lengths run from 1 to 1394 in steps of 7, so most are no multiple of a SIMD width.
    std::vector<float> v(1 + trial * 7);
    for (float& x : v) x = normal(random);
    const auto once = unit(v);
    ASSERT_TRUE(once.has_value());
    const auto twice = unit(*once);
    ASSERT_TRUE(twice.has_value());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float a = (*once)[i];
      const float b = (*twice)[i];
      // nextafter gives the float next to a in the direction of b, so this holds for a neighbour
      // on either side.
      EXPECT_TRUE(a == b || std::nextafter(a, b) == b) << a << " vs " << b;
    }
  }
}

TEST(Unit, BatchStopsAtTheFirstVectorThatFails) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> good = {3, 4, 0, 5, 1, 1};
  const auto result = unit_batch(good, 2);
  ASSERT_TRUE(result.has_value());
  std::vector<float> expected;
  for (std::size_t i = 0; i < good.size(); i += 2) {
    // The reference is built pair by pair with unit; the batch result has to equal the joined
    // pairs exactly.
    const auto one = unit(std::span(good).subspan(i, 2));
    expected.insert(expected.end(), one->begin(), one->end());
  }
  EXPECT_EQ(*result, expected);

  // The pairs are (3, 4), (1, 0), (0, 0) and (NaN, 1). The zero pair comes before the NaN one, so
  // its message is the one reported.
  const auto third_zero = unit_batch(std::vector<float>{3, 4, 1, 0, 0, 0, nan, 1}, 2);
  ASSERT_FALSE(third_zero.has_value());
  EXPECT_EQ(third_zero.error().text(), kZero);

  // Here the order is reversed: the NaN pair precedes the zero pair and decides the message.
  const auto second_nan = unit_batch(std::vector<float>{3, 4, nan, 0, 0, 0}, 2);
  ASSERT_FALSE(second_nan.has_value());
  EXPECT_EQ(second_nan.error().text(), kNonFinite);
}

}  // namespace
}  // namespace vantrel::distance
