/*
 * Checks the conversion between 32-bit floats and 16-bit halves in both directions, and the check
 * that refuses components a half cannot hold. Widening is tried on all 65,536 patterns, narrowing
 * on chosen ties and on a sweep of floats. Where the processor has F16C, the software results must
 * equal the hardware's bit for bit, so that either path can be taken without changing a result.
 * Expected values come from tables, from the processor or from plain arithmetic on the fields.
 */
#include "distance/half.hpp"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace vantrel::half {
namespace {

// AVX2 and FMA are required along with F16C, so a processor that has F16C alone skips the hardware
// comparisons.
bool has_f16c() {
  const auto& f = distance::cpu_features();
  return f.avx2 && f.fma && f.f16c;
}

// The attribute allows the F16C instruction in this function whatever the flags of the rest of the
// file, so callers must ask has_f16c first. The rounding mode is fixed in the call and does not
// depend on the thread's floating-point settings.
__attribute__((target("f16c"))) Half hardware_narrow(float x) {
  return static_cast<Half>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// All exponent bits set with a fraction of zero is infinity, so 0x7C00 is not a NaN but 0x7C01 is.
bool is_nan(Half h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

// The value of a finite half from its fields, computed without bit tricks.
double value_of(Half h) {
  const int exponent = (h >> 10) & 0x1F;
  const int fraction = h & 0x3FF;
  // Exponent 0 has no implied leading bit, so 0x0001 is 2^-24. Otherwise 1024 is added for that
  // bit: 0x3C00 has exponent 15 and fraction 0, giving 1024 x 2^-10 = 1. An exponent of 31 must
  // not come here, as it would yield an ordinary number.
  const double magnitude = exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
  return (h & 0x8000u) != 0 ? -magnitude : magnitude;
}

TEST(HalfConversion, EveryPatternWidensExactlyAndNarrowsBack) {
  std::vector<Half> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Half>(i);
  std::vector<float> hardware;
  widen(all, hardware);  // the F16C path on processors that have it
  ASSERT_EQ(hardware.size(), all.size());

  for (std::size_t i = 0; i < all.size(); ++i) {
    const Half h = all[i];
    const float wide = widen(h);
    // Bits are compared because a NaN is unequal to itself and -0.0 equals 0.0 as floats.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(wide), std::bit_cast<std::uint32_t>(hardware[i])) << "pattern " << h;
    if (is_nan(h)) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(wide);
      ASSERT_TRUE(std::isnan(wide)) << "pattern " << h;
      ASSERT_NE(bits & 0x400000u, 0u) << "NaN " << h << " comes out quiet";
      ASSERT_EQ(bits & 0x80000000u, (h & 0x8000u) << 16) << "NaN " << h << " keeps its sign";
      // Only NaN-ness is asked of the way back: a signaling pattern such as 0x7C01 gains the quiet
      // bit when widened and cannot return unchanged.
      ASSERT_TRUE(is_nan(narrow(wide))) << "pattern " << h;
      continue;
    }
    if ((h & 0x7C00u) == 0x7C00u) {
      ASSERT_TRUE(std::isinf(wide));
    } else {
      ASSERT_EQ(static_cast<double>(wide), value_of(h)) << "pattern " << h;
    }
    ASSERT_EQ(narrow(wide), h) << "pattern " << h;
  }
}

TEST(HalfConversion, NarrowingRoundsToNearestEven) {
  struct Case {
    const char* name;
    float value;
    Half expected;
  };
  const float two_to_minus_25 = std::ldexp(1.0f, -25);
  // Halves just above 1 lie 2^-10 apart, so 1 + 2^-11 is halfway between 0x3C00 and 0x3C01 and
  // goes to the even pattern. Near the top they lie 32 apart: 65520 is halfway between 65504 and
  // 65536, and the even neighbour there is infinity. For the NaN, fraction 0x2000 shifted down by
  // 13 bits leaves 1, and the quiet bit 0x200 makes it 0x7E01.
  const Case cases[] = {
      {"largest finite", 65504.0f, 0x7BFF},
      {"just below the refusal threshold", 65519.99f, 0x7BFF},
      {"refusal threshold rounds to infinity", 65520.0f, 0x7C00},
      {"above every half", 1.0e6f, 0x7C00},
      {"2^-25 is a tie with zero, rounds to even zero", two_to_minus_25, 0x0000},
      {"slightly above 2^-25", std::nextafter(two_to_minus_25, 1.0f), 0x0001},
      {"2^-24 x 1.5 is a tie, rounds to even 2^-23", std::ldexp(1.5f, -24), 0x0002},
      {"2^-24 x 2.5 is a tie, rounds to even 2^-23", std::ldexp(2.5f, -24), 0x0002},
      {"largest subnormal rounding up into the smallest normal", std::ldexp(1.0f, -14) * (1.0f - 0x1p-12f), 0x0400},
      {"1 + 2^-11 is a tie, rounds to even 1", 1.0f + 0x1p-11f, 0x3C00},
      {"1 + 3 x 2^-11 is a tie, rounds to even 1 + 2^-9", 1.0f + 0x3p-11f, 0x3C02},
      {"negative zero", -0.0f, 0x8000},
      {"negative tiny value becomes negative zero", -1.0e-30f, 0x8000},
      {"minus one", -1.0f, 0xBC00},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
      {"negative infinity", -std::numeric_limits<float>::infinity(), 0xFC00},
      {"NaN keeps its top payload bits and is quieted", std::bit_cast<float>(0x7F802000u), 0x7E01},
  };
  for (const Case& c : cases) EXPECT_EQ(narrow(c.value), c.expected) << c.name;
}

TEST(HalfConversion, NarrowingAgreesWithTheProcessor) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  // Every exponent, both signs, fractions around every rounding boundary of
  // the 13 dropped bits, and a sweep over the whole 32-bit space.
  const std::uint32_t fractions[] = {0x0,    0x1,    0xFFF,  0x1000,   0x1001,   0x1FFF,  0x2000,
                                     0x2FFF, 0x3000, 0x3001, 0x7FE000, 0x7FF000, 0x7FFFFF};
  std::mt19937 random(7);
  for (std::uint32_t sign = 0; sign < 2; ++sign) {
    // Stopping at 254 leaves out infinities and NaNs, whose exponent is 255.
    for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
      for (int k = 0; k < 64; ++k) {
        // The first 13 rounds take the table, the other 51 a random fraction.
        const std::uint32_t fraction = k < 13 ? fractions[k] : random() & 0x7FFFFFu;
        const float x = std::bit_cast<float>((sign << 31) | (exponent << 23) | fraction);
        ASSERT_EQ(narrow(x), hardware_narrow(x)) << "bits " << std::bit_cast<std::uint32_t>(x);
      }
    }
  }
  // The counter has 64 bits because a 32-bit one would wrap and never pass the limit. The step is
  // odd, so the 13 dropped bits run through all their values in about a million floats.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (std::isnan(x)) continue;  // NaN payloads: checked by the pattern test
    ASSERT_EQ(narrow(x), hardware_narrow(x)) << "bits " << bits;
  }
}

TEST(HalfWiden, ThirteenHalvesAreEightInHardwareAndFiveInSoftware) {
  std::vector<Half> halves;
  for (int i = 0; i < 13; ++i) halves.push_back(narrow(static_cast<float>(i) * -1.25f + 0.1f));
  if (has_f16c()) {
    float destination[13] = {};
    // The hardware path converts whole blocks of eight and returns how many it did: 13 leaves five
    // over, and 7 fills no block at all.
    EXPECT_EQ(widen_f16c(halves.data(), halves.size(), destination), 8u);
    EXPECT_EQ(widen_f16c(halves.data(), 7, destination), 0u);
  }
  std::vector<float> detected;
  std::vector<float> portable;
  widen(halves, detected);
  // Empty features force the software path even where F16C is present.
  widen(halves, portable, distance::CpuFeatures{});
  ASSERT_EQ(detected.size(), 13u);
  ASSERT_EQ(portable.size(), 13u);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(detected[i]), std::bit_cast<std::uint32_t>(widen(halves[i])));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(portable[i]), std::bit_cast<std::uint32_t>(widen(halves[i])));
  }
}

TEST(HalfWiden, ReusesTheCallersBuffer) {
  std::vector<float> out(100, 7.0f);
  const float* storage = out.data();
  const std::vector<Half> halves(40, narrow(2.0f));
  // Going from 100 elements to 40 must keep the allocation, which the pointer taken beforehand
  // proves.
  widen(halves, out);
  EXPECT_EQ(out.size(), 40u);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.back(), 2.0f);
  widen(std::span<const Half>{}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.capacity(), 100u);
}

TEST(HalfCheck, RefusesTheFirstValueThatRoundsToInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> components;
    std::size_t dimensions;
    std::string expected;  // empty: accepted
  };
  const std::string tail =
      ", too large for half precision, which holds up to 65,504\n"
      "help: scale the vectors down, or keep them in an index in full precision";
  // A position splits into vector and component by the dimensions: 9 / 4 is 2, remainder 1. Input
  // of exactly one vector is reported without a number. Values are printed with the fewest digits
  // that read back as the same float, so 123456789, stored as 123456792, appears as 123456790.
  const Case cases[] = {
      {"largest half", {65504.0f, -65504.0f}, 2, ""},
      {"rounds down to the largest half", {65519.99f, -65519.99f}, 2, ""},
      {"NaN and infinities are left to the index", {nan, inf, -inf}, 3, ""},
      {"empty batch", {}, 3, ""},
      {"threshold", {1.0f, 65520.0f}, 2, "The vector has 65520 at component 1" + tail},
      {"negative threshold", {-65520.0f}, 1, "The vector has -65520 at component 0" + tail},
      {"whole number without exponent", {-1.0e5f, 0.0f}, 2, "The vector has -100000 at component 0" + tail},
      {"shortest decimal", {65520.5f}, 1, "The vector has 65520.5 at component 0" + tail},
      {"huge value in plain digits",
       {3.0e38f},
       1,
       "The vector has 300000000000000000000000000000000000000 at component 0" + tail},
      {"large value with its shortest digits",
       {1.0f, 123456789.0f},
       2,
       "The vector has 123456790 at component 1" + tail},
      {"batch of three: position 9 is vector 2, component 1",
       {0, 0, 0, 0, 1, 2, 3, 4, 5, 70000.0f, 0, 0},
       4,
       "Vector 2 of the batch has 70000 at component 1" + tail},
      {"only the first of two is reported",
       {0, 80000.0f, 0, 70000.0f},
       2,
       "Vector 0 of the batch has 80000 at component 1" + tail},
  };
  for (const Case& c : cases) {
    const Status status = check(c.components, c.dimensions);
    if (c.expected.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().text();
    } else {
      // An assertion that ends the test is needed, since the next lines read an error that must
      // exist.
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument) << c.name;
      EXPECT_EQ(status.error().text(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::half
