#include "distance/codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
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

bool has_form(Form form) {
  const CpuFeatures& f = cpu_features();
  if (form == Form::Vnni) return f.avx512 && f.avx512_vnni;
  if (form == Form::Avx2) return f.avx2;
  return true;
}

Sums sums_of_portable(const CodeQuery& query, const std::byte* code, std::size_t n) {
  return dot_scalar(query.levels(), reinterpret_cast<const std::uint8_t*>(code) + kParameterBytes, n);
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

// The inner product's bounds hold for every pair of a table of vectors and
// queries, ordinary and ill-conditioned (a common offset, one component far
// wider than the others, a constant one far from the rest, magnitudes near
// the ends of the float range, with queries at the same or the reciprocal
// scale, 8-bit pixels, unit vectors): the true <q, x> lies within
// inner_error_bound of the estimate, and inner_lower_bound of the estimate
// the walks report never exceeds the exact distance, as either float kernel
// computes it.
TEST(Codes, TheInnerProductBoundsHoldOnOrdinaryAndIllConditionedData) {
  struct Pair {
    std::string name;
    std::size_t dims;
    std::function<float(std::mt19937_64&, std::size_t)> vector;  // component i of a vector
    std::function<float(std::mt19937_64&, std::size_t)> query;   // and of a query
  };
  auto normal = [](double scale, double offset = 0.0) {
    return [=](std::mt19937_64& r, std::size_t) {
      return static_cast<float>(offset + scale * std::normal_distribution<double>(0.0, 1.0)(r));
    };
  };
  auto wide_first = [](std::mt19937_64& r, std::size_t i) {
    const auto x = static_cast<float>(std::normal_distribution<double>(0.0, 1.0)(r));
    return i == 0 ? 1000.0f * x : x;
  };
  auto constant_seventh = [](std::mt19937_64& r, std::size_t i) {
    const auto x = static_cast<float>(std::normal_distribution<double>(0.0, 1.0)(r));
    return i == 7 ? 1000.0f : x;
  };
  auto pixel = [](std::mt19937_64& r, std::size_t) { return static_cast<float>(r() % 256); };
  // A constant vector is coded exactly (a step of 0), and so is a query of
  // whole levels spanning [-127, 127]: all the bound has left to cover is the
  // rounding of the float kernels.
  auto constant = [value = 0.0f](std::mt19937_64& r, std::size_t i) mutable {
    if (i == 0) value = std::uniform_real_distribution<float>(-1.0f, 1.0f)(r);
    return value;
  };
  auto whole_levels = [](std::mt19937_64& r, std::size_t i) {
    if (i < 2) return i == 0 ? -127.0f : 127.0f;
    return static_cast<float>(static_cast<int>(r() % 255) - 127);
  };
  const std::vector<Pair> pairs = {
      {"normal", 128, normal(1.0), normal(1.0)},
      {"unit-sized, 768 components", 768, normal(0.036), normal(0.036)},
      {"a common offset of 1e4", 128, normal(1.0, 1e4), normal(1.0, 1e4)},
      {"one component 1,000 times the others", 64, wide_first, wide_first},
      {"one component of 1,000", 64, constant_seventh, constant_seventh},
      {"near 1e19, queries near 1e-19", 32, normal(5e17, 1e19), normal(1e-19)},
      {"near 1e19, queries too", 32, normal(5e17, 1e19), normal(5e17, 1e19)},
      {"near 1e19 of both signs, queries near 1e-19", 32, normal(1e19), normal(1e-19)},
      {"near 1e-30, queries near 1e30", 32, normal(1e-30), normal(1e30)},
      {"near 1e-30, queries too", 32, normal(1e-30), normal(1e-30)},
      {"8-bit pixels", 196, pixel, pixel},
      {"one component", 1, normal(1.0), normal(1.0)},
      {"coded exactly", 768, constant, whole_levels},
  };
  std::vector<Form> forms = {Form::Portable};
  if (has_form(Form::Avx2)) forms.push_back(Form::Avx2);
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    std::mt19937_64 random(pair.dims);
    std::size_t said = 0;  // pairs whose lower bound said something
    for (int v = 0; v < 30; ++v) {
      std::vector<float> vector(pair.dims);
      for (std::size_t i = 0; i < pair.dims; ++i) vector[i] = pair.vector(random, i);
      std::vector<std::byte> code(code_bytes(pair.dims));
      encode(vector, code.data());
      for (int q = 0; q < 10; ++q) {
        std::vector<float> query(pair.dims);
        for (std::size_t i = 0; i < pair.dims; ++i) query[i] = pair.query(random, i);
        // The walks prepare each query once; the bounds are prepared for it too.
        CodeQuery coded;
        coded.prepare(query);
        long double dot = 0.0L;
        for (std::size_t i = 0; i < pair.dims; ++i) dot += static_cast<long double>(query[i]) * vector[i];
        const std::int32_t products = sums_of_portable(coded, code.data(), pair.dims).products;
        const double estimate = dot_from(coded, parameters(code.data()), products);
        EXPECT_LE(std::abs(static_cast<double>(dot) - estimate), inner_error_bound(coded, code.data()))
            << "vector " << v << ", query " << q;
        const float reported = inner(coded, code.data(), pair.dims, Form::Portable);
        const std::optional<float> bound = inner_lower_bound(coded, code.data(), reported);
        if (!bound) continue;
        ++said;
        for (Form form : forms) {
          const float exact = 1.0f - (form == Form::Avx2 ? inner_avx2(query.data(), vector.data(), pair.dims)
                                                         : inner_scalar(query.data(), vector.data(), pair.dims));
          EXPECT_LE(*bound, exact) << "vector " << v << ", query " << q << ", form " << static_cast<int>(form);
        }
      }
    }
    // Only where the float sums could overflow does the bound say nothing.
    if (pair.name != "near 1e19, queries too") {
      EXPECT_EQ(said, 300u);
    }
  }
}

TEST(Codes, AQueryLevelsBeyondItsDimensionsAreZero) {
  CodeQuery coded;
  coded.prepare(uniform(100, -1.0f, 1.0f, 1));
  coded.prepare(uniform(3, -1.0f, 1.0f, 2));  // reuses the longer buffer
  for (std::size_t i = 3; i < 64; ++i) EXPECT_EQ(coded.levels()[i], 0) << i;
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
