/*
 * Checks the full- and half-precision kernels for squared distances and inner products, mostly bit
 * for bit, against references written in plain scalar arithmetic. Vectors draws a seeded query and
 * eight stored vectors; check_form compares each single result with the reference for that form's
 * order of additions, then uses the single results as the expected values for the group kernels.
 * Other tests cover the metric adaptors, the length check and the choice of a form from processor
 * features. Vector kernels are called only after has_vector_form accepts the form, since a
 * processor without those instructions would fault on them.
 */
#include "distance/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <stdexcept>
#include <vector>

namespace vantrel::distance {
namespace {

// Comparing bit patterns is stricter than comparing floats: +0 and -0 count as different, and a
// difference in the last bit shows.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// This overload pair lets the templates below read a stored component as a float whichever element
// type they are given.
float value(float x) { return x; }
float value(Half h) { return half::widen(h); }

// The squares' kernels (Dot false) and the inner products' (Dot true) share
// their orders; only the term differs: (q_i - v_i)^2 or q_i v_i.

// The portable order written out plainly: one running sum, each term
// rounded before it is added (this file is compiled without contraction).
// Adds the terms of [from, n) to `s` one by one.
template <bool Dot, class E>
float add_in_order(float s, const float* q, const E* v, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    float t;
    if constexpr (Dot) {
      t = q[i] * value(v[i]);
    } else {
      const float d = q[i] - value(v[i]);
      t = d * d;
    }
    s = s + t;
  }
  return s;
}

template <bool Dot, class E>
float in_order_reference(const float* q, const E* v, std::size_t n) {
  return add_in_order<Dot>(0.0f, q, v, 0, n);
}

// One lane's fused multiply-add of the vector order.
template <bool Dot>
float fused(float q, float v, float a) {
  // The product is not rounded before the addition, unlike in add_in_order, so the two orders can
  // differ in the last bits. For squares the difference is still rounded first, and only the
  // multiply and add are fused.
  if constexpr (Dot) {
    return std::fma(q, v, a);
  } else {
    const float d = q - v;
    return std::fma(d, d, a);
  }
}

// The vector order written out lane by lane with scalar fused multiply-adds.
template <bool Dot, class E>
float lane_reference(const float* q, const E* v, std::size_t n) {
  // Four accumulators of eight lanes. With n = 45, the first loop takes components 0 to 31, the
  // second takes 32 to 39 into a[0], and the last five are added one by one.
  float a[4][8] = {};
  std::size_t p = 0;
  for (; p + 32 <= n; p += 32) {
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l < 8; ++l) a[k][l] = fused<Dot>(q[p + 8 * k + l], value(v[p + 8 * k + l]), a[k][l]);
    }
  }
  // This fold comes before the blocks of eight, which add to a[0] only. Float addition is not
  // associative, so moving it or regrouping the sums below would change the expected bits.
  for (int l = 0; l < 8; ++l) a[2][l] = a[2][l] + a[3][l];
  for (; p + 8 <= n; p += 8) {
    for (int l = 0; l < 8; ++l) a[0][l] = fused<Dot>(q[p + l], value(v[p + l]), a[0][l]);
  }
  float t[8];
  for (int l = 0; l < 8; ++l) t[l] = a[2][l] + (a[1][l] + a[0][l]);
  float h[4];
  for (int i = 0; i < 4; ++i) h[i] = t[i] + t[i + 4];
  // The lanes end up paired as ((t0 + t4) + (t2 + t6)) + ((t1 + t5) + (t3 + t7)), and that total
  // is the starting value for the remaining components. For n below 8 it is zero, which leaves a
  // plain in-order sum.
  return add_in_order<Dot>((h[0] + h[2]) + (h[1] + h[3]), q, v, p, n);
}

// The exact sum, for a check that does not depend on any order, and the sum
// of the terms' magnitudes, which bounds its rounding.
template <bool Dot, class E>
std::pair<double, double> exact(const float* q, const E* v, std::size_t n) {
  double s = 0.0;
  double magnitudes = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double t;
    if constexpr (Dot) {
      // Widening before multiplying makes each product exact: two 24-bit significands need at most
      // 48 bits, and a double holds 53.
      t = static_cast<double>(q[i]) * value(v[i]);
    } else {
      const double d = static_cast<double>(q[i]) - value(v[i]);
      t = d * d;
    }
    s += t;
    magnitudes += std::abs(t);
  }
  return {s, magnitudes};
}

// Eight stored vectors and one query of n components, with magnitudes that
// vary over several decades so that the order of additions shows in the bits.
template <class E>
struct Vectors {
  std::vector<float> query;
  std::vector<std::vector<E>> stored;

  explicit Vectors(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> decade(-3, 3);
    // Magnitudes stay at or below 1,000, well inside the half-precision range, so narrowing a draw
    // cannot overflow to infinity.
    auto draw = [&] { return mantissa(random) * std::pow(10.0f, static_cast<float>(decade(random))); };
    for (std::size_t i = 0; i < n; ++i) query.push_back(draw());
    stored.resize(8);
    for (auto& vector : stored) {
      for (std::size_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<E, Half>) {
          vector.push_back(half::narrow(draw()));
        } else {
          vector.push_back(draw());
        }
      }
    }
  }
  template <std::size_t N>
  std::array<const E*, N> group(std::size_t first) const {
    // Indices wrap around the eight stored vectors: first = 3 with N = 8 gives 3, 4, 5, 6, 7, 0,
    // 1, 2. The pointers borrow from this object and are valid only while it lives.
    std::array<const E*, N> pointers;
    for (std::size_t j = 0; j < N; ++j) pointers[j] = stored[(first + j) % stored.size()].data();
    return pointers;
  }
};

std::vector<std::size_t> dimensions_to_test() {
  std::vector<std::size_t> dims;
  // Lengths 1 to 80 reach every mix of up to two blocks of 32, up to three blocks of 8 and a tail
  // of 0 to 7 components.
  for (std::size_t n = 1; n <= 80; ++n) dims.push_back(n);
  for (std::size_t n : {128, 255, 256, 384, 768, 784, 1536, 4096}) dims.push_back(n);
  return dims;
}

bool has_vector_form(Form form) {
  const CpuFeatures& f = cpu_features();
  // Both vector forms need AVX2 and FMA; F16c also needs the instructions that widen halves.
  return form == Form::Portable || (f.avx2 && f.fma && (form == Form::Avx2 || f.f16c));
}

// For one element type, one form and one sum (squares or products): single
// results match the reference of that form's order, group results match the
// single ones, and every result is close to the exact sum.
template <class E, class K, bool Dot = false>
void check_form(Form form) {
  // The skip returns from this function only, so a test that calls it several times goes on to its
  // next call. The function must return void for this and for the ASSERT macros.
  if (!has_vector_form(form)) GTEST_SKIP() << "this processor lacks the features of this form";
  auto one = [](const float* q, const E* v, std::size_t n) { return Dot ? K::dot(q, v, n) : K::squared(q, v, n); };
  auto group = [](const float* q, const auto& stored, std::size_t n) {
    // The group size is read from the array's type, so one lambda serves groups of four and of
    // eight.
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(stored)>>;
    if constexpr (Dot) {
      return K::template dot_group<N>(q, stored, n);
    } else {
      return K::template squared_group<N>(q, stored, n);
    }
  };
  for (const std::size_t n : dimensions_to_test()) {
    const Vectors<E> data(n, static_cast<unsigned>(n));
    const float* q = data.query.data();
    std::array<float, 8> single;
    for (std::size_t j = 0; j < 8; ++j) {
      const E* v = data.stored[j].data();
      single[j] = one(q, v, n);
      const float reference =
          std::is_same_v<K, Portable> ? in_order_reference<Dot>(q, v, n) : lane_reference<Dot>(q, v, n);
      ASSERT_EQ(bits(single[j]), bits(reference)) << "n " << n << " vector " << j;
      // Below eight components no vector block is filled, so both orders must give the same bits.
      if (n < 8) {
        ASSERT_EQ(bits(single[j]), bits(in_order_reference<Dot>(q, v, n))) << "n " << n;
      }
      const auto [sum, magnitudes] = exact<Dot>(q, v, n);
      // The tolerance scales with the terms' magnitudes, not with the sum, because products of
      // mixed sign can cancel to nearly zero while their rounding errors remain.
      ASSERT_NEAR(single[j], sum, 1e-4 * magnitudes) << "n " << n;
    }
    for (std::size_t first = 0; first < 8; first += 4) {
      const auto four = group(q, data.template group<4>(first), n);
      for (std::size_t j = 0; j < 4; ++j) ASSERT_EQ(bits(four[j]), bits(single[first + j])) << "n " << n;
    }
    // Starting at 3 makes each slot differ from its vector's index (slot 5 holds vector 0), so
    // results returned in the wrong slots would show.
    const auto eight = group(q, data.template group<8>(3), n);
    for (std::size_t j = 0; j < 8; ++j) ASSERT_EQ(bits(eight[j]), bits(single[(3 + j) % 8])) << "n " << n;
  }
}

TEST(Kernel, PortableFullPrecision) { check_form<float, Portable>(Form::Portable); }
TEST(Kernel, PortableHalfPrecision) { check_form<Half, Portable>(Form::Portable); }
TEST(Kernel, Avx2FullPrecision) { check_form<float, Avx2>(Form::Avx2); }
TEST(Kernel, F16cHalfPrecision) { check_form<Half, F16c>(Form::F16c); }
TEST(Kernel, InnerProductsInEveryForm) {
  check_form<float, Portable, true>(Form::Portable);
  check_form<Half, Portable, true>(Form::Portable);
  check_form<float, Avx2, true>(Form::Avx2);
  check_form<Half, F16c, true>(Form::F16c);
}

// The walks' adaptors: Euclidean ranks by the square and reports its root;
// InnerProduct ranks by 1 - <q, v>, which goes below zero for long vectors,
// and reports it as it is.
TEST(Kernel, MetricAdaptorsRankAndReport) {
  // The squares are 1 + 4 + 4 = 9, with root 3. The inner product is 2 + 0 + 3 = 5, which ranks as
  // 1 - 5 = -4; q with itself gives 14, hence -13 in the group below. These small integers are
  // exact in a float.
  const float q[3] = {1.0f, 2.0f, 3.0f};
  const float v[3] = {2.0f, 0.0f, 1.0f};
  EXPECT_EQ(Euclidean<Portable>::ranked(q, v, 3), 9.0f);
  EXPECT_EQ(Euclidean<Portable>::reported(9.0f), 3.0f);
  EXPECT_EQ(InnerProduct<Portable>::ranked(q, v, 3), -4.0f);
  EXPECT_EQ(InnerProduct<Portable>::reported(-4.0f), -4.0f);
  const std::array<const float*, 4> four = {v, q, v, q};
  const auto grouped = InnerProduct<Portable>::ranked_group<4>(q, four, 3);
  EXPECT_EQ(grouped, (std::array<float, 4>{-4.0f, -13.0f, -4.0f, -13.0f}));
}

template <class E, class K>
void check_identical_and_swapped(Form form) {
  // A plain return, not a skip, so the portable checks in the same test still count as a pass.
  if (!has_vector_form(form)) return;
  for (const std::size_t n : {1, 7, 8, 39, 100, 1536}) {
    const Vectors<E> data(n, 99);
    std::vector<float> same(n);
    // The query is the stored vector widened, so each difference is exactly +0 even for halves.
    for (std::size_t i = 0; i < n; ++i) same[i] = value(data.stored[0][i]);
    EXPECT_EQ(bits(K::squared(same.data(), data.stored[0].data(), n)), 0u) << "n " << n;
    EXPECT_EQ(bits(rooted<K, E>(same, data.stored[0])), 0u) << "n " << n;
    // Only full precision can be swapped, since the query is always made of floats. Swapping flips
    // the sign of each rounded difference, which squaring removes.
    if constexpr (std::is_same_v<E, float>) {
      EXPECT_EQ(bits(K::squared(data.query.data(), data.stored[1].data(), n)),
                bits(K::squared(data.stored[1].data(), data.query.data(), n)))
          << "n " << n;
    }
  }
}

TEST(Kernel, IdenticalVectorsAreAtZeroAndFullPrecisionIsSymmetric) {
  check_identical_and_swapped<float, Portable>(Form::Portable);
  check_identical_and_swapped<Half, Portable>(Form::Portable);
  check_identical_and_swapped<float, Avx2>(Form::Avx2);
  check_identical_and_swapped<Half, F16c>(Form::F16c);
}

TEST(Kernel, NegativeZeroHalfGivesTheSameTermAsPositiveZero) {
  // Forty components fill one block of 32 and one of 8, so the vector form handles negative zeros
  // without reaching its scalar tail.
  const std::vector<float> query(40, 0.75f);
  const std::vector<Half> positive(40, half::narrow(0.0f));
  const std::vector<Half> negative(40, half::narrow(-0.0f));
  EXPECT_EQ(bits(rooted<Portable, Half>(query, negative)), bits(rooted<Portable, Half>(query, positive)));
  if (has_vector_form(Form::F16c)) {
    EXPECT_EQ(bits(rooted<F16c, Half>(query, negative)), bits(rooted<F16c, Half>(query, positive)));
  }
}

TEST(Kernel, RootedIsTheSquareRootOfSquared) {
  const Vectors<float> data(300, 5);
  const float s = squared<Portable, float>(data.query, data.stored[0]);
  EXPECT_EQ(bits(euclidean_distance_scalar(data.query, data.stored[0])), bits(std::sqrt(s)));
  if (has_vector_form(Form::Avx2)) {
    const float v = squared<Avx2, float>(data.query, data.stored[0]);
    EXPECT_EQ(bits(euclidean_distance_avx2(data.query, data.stored[0])), bits(std::sqrt(v)));
  }
}

TEST(Kernel, StoredVectorShorterThanTheQueryIsAnInternalFault) {
  const std::vector<float> query(16, 1.0f);
  const std::vector<float> shorter(15, 1.0f);
  const std::vector<float> longer(17, 1.0f);
  // The extra parentheses keep the macro from splitting its argument at the template's comma.
  EXPECT_THROW((squared<Portable, float>(query, shorter)), std::logic_error);
  EXPECT_EQ((squared<Portable, float>(query, longer)), 0.0f);  // only the query's length counts
  // One short member among valid ones must be enough to reject the whole group.
  const std::array<std::span<const float>, 4> group = {longer, longer, shorter, longer};
  EXPECT_THROW((squared_group<Portable, float, 4>(query, group)), std::logic_error);
}

TEST(Dispatch, FormFollowsTheFeatures) {
  struct Case {
    CpuFeatures features;
    Form full;
    Form half;
  };
  const Case cases[] = {
      {{}, Form::Portable, Form::Portable},
      {{.avx2 = true, .fma = false, .f16c = true}, Form::Portable, Form::Portable},
      {{.avx2 = false, .fma = true, .f16c = true}, Form::Portable, Form::Portable},
      {{.avx2 = true, .fma = true, .f16c = false}, Form::Avx2, Form::Portable},
      {{.avx2 = true, .fma = true, .f16c = true}, Form::Avx2, Form::F16c},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_for<float>(c.features), c.full);
    EXPECT_EQ(form_for<Half>(c.features), c.half);
  }
}

TEST(Dispatch, DetectionAgreesWithTheCompiler) {
  const CpuFeatures detected = detect_cpu_features();
  // The whole feature set must match the one cpu_features() gives; the checks below compare only
  // two flags with the compiler's answer.
  EXPECT_EQ(detected, cpu_features());
  // GCC's own detection also checks that the OS saves the AVX state.
  EXPECT_EQ(detected.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(detected.fma, __builtin_cpu_supports("fma") != 0);
}

TEST(Dispatch, ElementKernelWithoutFeaturesIsPortable) {
  const Vectors<float> full(1536, 11);
  const Vectors<Half> halves(1536, 12);
  // An empty feature set selects the portable kernel on any processor, so these results can be
  // compared with the in-order reference everywhere.
  const auto forced_full = Element<float>::kernel(CpuFeatures{});
  const auto forced_half = Element<Half>::kernel(CpuFeatures{});
  EXPECT_EQ(forced_full, (&rooted<Portable, float>));
  EXPECT_EQ(forced_half, (&rooted<Portable, Half>));
  EXPECT_EQ(bits(forced_full(full.query, full.stored[0])),
            bits(std::sqrt(in_order_reference<false>(full.query.data(), full.stored[0].data(), 1536))));
  EXPECT_EQ(bits(forced_half(halves.query, halves.stored[0])),
            bits(std::sqrt(in_order_reference<false>(halves.query.data(), halves.stored[0].data(), 1536))));

  // These kernels are compared by address and never called, so the test also runs on processors
  // without the features.
  const CpuFeatures all{.avx2 = true, .fma = true, .f16c = true};
  EXPECT_EQ(Element<float>::kernel(all), (&rooted<Avx2, float>));
  EXPECT_EQ(Element<Half>::kernel(all), (&rooted<F16c, Half>));
  EXPECT_EQ(Element<float>::kernel(), Element<float>::kernel(cpu_features()));
}

TEST(Dispatch, WithKernelEntersTheChosenForm) {
  // The lambda reports the type it receives and calls no kernel, so these checks need no feature
  // guard.
  auto name = []<class K>(K) {
    if constexpr (std::is_same_v<K, Portable>) return 'P';
    if constexpr (std::is_same_v<K, Avx2>) return 'A';
    if constexpr (std::is_same_v<K, F16c>) return 'F';
  };
  EXPECT_EQ(with_kernel<float>(Form::Portable, name), 'P');
  EXPECT_EQ(with_kernel<float>(Form::Avx2, name), 'A');
  EXPECT_EQ(with_kernel<Half>(Form::Portable, name), 'P');
  EXPECT_EQ(with_kernel<Half>(Form::F16c, name), 'F');
}

}  // namespace
}  // namespace vantrel::distance
