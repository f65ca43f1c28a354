#include "distance/codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vantrel::distance::codes {
namespace {

std::vector<float> uniform(std::size_t n, float low, float high, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> component(low, high);
  std::vector<float> v(n);
  for (float& x : v) x = component(random);
  return v;
}

struct CodeCase {
  std::string name;
  std::vector<float> vector;
};

std::vector<CodeCase> code_cases() {
  std::vector<float> pixels(784);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 37) % 256);
  pixels[3] = 0.0f;
  pixels[5] = 255.0f;
  std::vector<float> extremes = uniform(64, -1.0f, 1.0f, 3);
  extremes[0] = -std::numeric_limits<float>::max();
  extremes[1] = std::numeric_limits<float>::max();
  return {
      {"zeros", std::vector<float>(8, 0.0f)},
      {"constant", std::vector<float>(16, 3.5f)},
      {"one dimension", {-2.25f}},
      {"extremes", extremes},
      {"tiny", uniform(33, -1e-30f, 1e-30f, 4)},
      {"pixels", pixels},
      {"4096 dimensions", uniform(4096, -3.0f, 5.0f, 5)},
  };
}

// A code stands for each component within half a step, its parameters say
// what its components are, its padding is zero, and the estimate from a
// coded query differs from the exact distance to the decoded vector by no
// more than the query's coding allows (half a query level per component).
TEST(Codes, RoundTripAndDistanceStayWithinTheirBounds) {
  for (const CodeCase& c : code_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.vector.size();
    std::vector<std::byte> code(code_bytes(n), std::byte{0xAB});
    encode(c.vector, code.data());
    const Parameters p = parameters(code.data());
    const auto [low, high] = std::minmax_element(c.vector.begin(), c.vector.end());
    EXPECT_EQ(p.low, *low);
    std::vector<float> decoded(n);
    decode(code.data(), decoded);
    std::uint64_t sum = 0;
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto component = std::to_integer<unsigned>(code[kParameterBytes + i]);
      sum += component;
      norm += double{decoded[i]} * decoded[i];
      const double stands_for = double{p.low} + double{p.step} * component;
      EXPECT_LE(std::abs(stands_for - c.vector[i]), double{p.step} * 0.5000001 + 1e-45) << "component " << i;
    }
    EXPECT_EQ(p.code_sum, sum);
    // |x^|^2 as a float: infinite where the squares leave the float range, as
    // the distances of such vectors do at any precision.
    const auto float_norm = static_cast<float>(norm);
    if (std::isinf(float_norm)) {
      EXPECT_EQ(p.norm, float_norm);
    } else {
      EXPECT_NEAR(p.norm, float_norm, float_norm * 1e-6);
    }
    for (std::size_t i = kParameterBytes + n; i < code.size(); ++i) EXPECT_EQ(code[i], std::byte{0}) << i;
    if (c.name == "pixels") {
      EXPECT_EQ(decoded, c.vector);  // 8-bit values are coded exactly
    }

    if (c.name == "extremes") continue;  // squared distances beyond the float range
    // A query far from the vector, one beside it (there the code's own error
    // is most of the distance), and one at the ends of the vector's range,
    // on the far side of each component from the value its code stands for
    // (a query coded without error, whose distance to the code falls short
    // of its distance to the vector by as much as the code's error allows).
    std::vector<float> beyond(n);
    for (std::size_t i = 0; i < n; ++i) beyond[i] = decoded[i] >= c.vector[i] ? *high + 1.0f : *low - 1.0f;
    std::vector<float> beside = c.vector;
    const std::vector<float> nudges = uniform(n, -1.0f, 1.0f, 12);
    for (std::size_t i = 0; i < n; ++i) beside[i] += nudges[i] * p.step * 0.01f;
    for (const std::vector<float>& query : {uniform(n, *low - 1.0f, *high + 1.0f, 11), beside, beyond}) {
      CodeQuery coded;
      coded.prepare(query);
      double to_code = 0.0;    // |q - x^|^2
      double to_vector = 0.0;  // |q - x|^2
      for (std::size_t i = 0; i < n; ++i) {
        const double stands_for = double{p.low} + double{p.step} * std::to_integer<unsigned>(code[kParameterBytes + i]);
        to_code += (double{query[i]} - stands_for) * (double{query[i]} - stands_for);
        to_vector += (double{query[i]} - c.vector[i]) * (double{query[i]} - c.vector[i]);
        EXPECT_LE(std::abs(coded.middle() + coded.scale() * coded.levels()[i] - query[i]), coded.scale() * 0.5000001);
      }
      const float estimate = squared(coded, code.data(), n, Form::Portable);
      EXPECT_GE(estimate, 0.0f);
      // The estimate is |q^ - x^|^2 (rounded to a float): within the query's
      // coding error of |q - x^|, and within the error bound of |q - x|; the
      // lower bound is below the exact squared distance.
      const double rounding = 1e-6 * std::sqrt(to_code) + 4e-23;  // a float estimate, even below the normal floats
      EXPECT_LE(std::abs(std::sqrt(double{estimate}) - std::sqrt(to_code)), coded.error() + rounding);
      EXPECT_LE(std::abs(std::sqrt(double{estimate}) - std::sqrt(to_vector)),
                error_bound(coded, code.data()) + rounding);
      EXPECT_LE(double{lower_bound(coded, code.data(), std::sqrt(estimate))}, to_vector);

      // 1 - <q, x^> from the same sum: off by at most half a query level per
      // component times |x^_i|, and never clamped.
      double dot = 0.0;
      double spread = 0.0;
      double magnitudes = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        dot += double{query[i]} * decoded[i];
        spread += std::abs(double{decoded[i]});
        magnitudes += std::abs(double{query[i]} * decoded[i]);
      }
      const float inner_estimate = inner(coded, code.data(), n, Form::Portable);
      EXPECT_NEAR(inner_estimate, 1.0 - dot, coded.scale() * 0.5000001 * spread + 1e-6 * (magnitudes + 1.0));
      const auto* as_code = reinterpret_cast<const Code8*>(code.data());
      EXPECT_EQ(std::bit_cast<std::uint32_t>(InnerProduct<CodesPortable>::ranked(&coded, as_code, n)),
                std::bit_cast<std::uint32_t>(inner_estimate));
    }
  }
}

TEST(Codes, AQueryLevelsBeyondItsDimensionsAreZero) {
  CodeQuery coded;
  coded.prepare(uniform(100, -1.0f, 1.0f, 1));
  coded.prepare(uniform(3, -1.0f, 1.0f, 2));  // reuses the longer buffer
  for (std::size_t i = 3; i < 64; ++i) EXPECT_EQ(coded.levels()[i], 0) << i;
}

bool has_form(Form form) {
  const CpuFeatures& f = cpu_features();
  if (form == Form::Vnni) return f.avx512 && f.avx512_vnni;
  if (form == Form::Avx2) return f.avx2;
  return true;
}

// The sums of products are exact integers, so each vector form gives the
// portable result exactly, at every length (blocks, tails, a code's padding).
void check_code_form(Form form, Sums (*dot)(const std::int8_t*, const std::uint8_t*, std::size_t) noexcept) {
  if (!has_form(form)) GTEST_SKIP() << "this processor lacks the features of this form";
  std::mt19937_64 random(7);
  for (std::size_t n : {1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 784u, 4096u}) {
    SCOPED_TRACE(n);
    const std::vector<float> vector = uniform(n, -1.0f, 1.0f, n);
    std::vector<std::byte> code(code_bytes(n));
    encode(vector, code.data());
    CodeQuery coded;
    coded.prepare(uniform(n, -2.0f, 0.5f, n + 1));
    const auto* components = reinterpret_cast<const std::uint8_t*>(code.data() + kParameterBytes);
    EXPECT_EQ(dot(coded.levels(), components, n), dot_scalar(coded.levels(), components, n));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(squared(coded, code.data(), n, form)),
              std::bit_cast<std::uint32_t>(squared(coded, code.data(), n, Form::Portable)));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(inner(coded, code.data(), n, form)),
              std::bit_cast<std::uint32_t>(inner(coded, code.data(), n, Form::Portable)));
    // Extremes of both factors: no lane overflows or saturates.
    std::vector<std::int8_t> levels((n + 63) & ~std::size_t{63}, 0);
    std::vector<std::uint8_t> full(code_bytes(n), 0);
    for (std::size_t i = 0; i < n; ++i) {
      levels[i] = (random() & 1) != 0 ? 127 : -127;
      full[i] = 255;
    }
    EXPECT_EQ(dot(levels.data(), full.data(), n), dot_scalar(levels.data(), full.data(), n));
  }
}

TEST(CodeKernel, Avx2GivesThePortableSums) { check_code_form(Form::Avx2, &dot_avx2); }
TEST(CodeKernel, VnniGivesThePortableSums) { check_code_form(Form::Vnni, &dot_vnni); }

TEST(CodeKernel, FormFollowsTheFeatures) {
  EXPECT_EQ(code_form_for(CpuFeatures{}), Form::Portable);
  EXPECT_EQ(code_form_for(CpuFeatures{.avx2 = true}), Form::Avx2);
  EXPECT_EQ(code_form_for(CpuFeatures{.avx2 = true, .avx512 = true}), Form::Avx2);
  EXPECT_EQ(code_form_for(CpuFeatures{.avx2 = true, .avx512 = true, .avx512_vnni = true}), Form::Vnni);
}

}  // namespace
}  // namespace vantrel::distance::codes
