// 8-bit codes of vectors, which the walks of a quantized index read instead
// of the vectors themselves (a quarter of the bytes), and the distances
// between a query and a code.
//
// A code needs no training: each vector is coded on its own, against its own
// range. Component x_i becomes c_i = round((x_i - low) / step) in [0, 255],
// with low and step = (high - low) / 255 from the vector's smallest and
// largest component; the code stands for the vector x^_i = low + step c_i.
// Its bytes (little-endian): f32 low, f32 step, f32 |x^|^2, u32 the sum of
// the c_i, then one byte per component, zero-padded to a multiple of 16.
// Coding is scalar and exact in its steps, so a code can be computed again
// and compared byte for byte (the integrity check does).
//
// A query is coded once per walk (`CodeQuery`): q_i ~ q^_i = middle + scale r_i
// with r_i in [-127, 127] over the query's own range. The estimate is the
// squared distance between the coded query and the code, |q^ - x^|^2, taken
// about the code's low (d = middle - low) so that a common offset of the
// components cancels before anything is squared:
//   n d^2 + 2 d (scale sum(r) - step sum(c)) + |scale r - step c|^2,
// the last from scale^2 sum(r^2) - 2 scale step sum(r c) + step^2 sum(c^2).
// Per code only sum(r c) and sum(c^2) are computed (the latter as
// sum(c (c - 128)) + 128 sum(c), the sum kept in the code's head): exact integers, whatever
// the kernel form, so every form gives the same bits; the rest is in double,
// so no term overflows or cancels in float (|x^|^2 kept in a code's head is
// not used: it is a float and overflows for components near 1e19). Since
// |q - q^| and |x - x^| are known (the query's coding error, at most half a
// step per component of the code), |q - x| lies within their sum of the
// estimate's square root (`lower_bound`): the answers of a search are ranked
// again with the exact vectors wherever that bound leaves any doubt. An
// inner-product index's walks estimate <q, x^> from the same sum of
// products (`dot_from`), with bounds of their own (`inner_error_bound`,
// `inner_lower_bound`).
//
// Pure functions and plain values: any thread may call them; a CodeQuery is
// used by one thread at a time. Codes need no alignment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "distance/cpu_features.hpp"
#include "distance/kernels.hpp"

namespace vantrel::distance::codes {

// The bytes of a code's parameters, before its components.
inline constexpr std::size_t kParameterBytes = 16;

// The bytes a code of `dims` components takes in the file.
constexpr std::uint64_t code_bytes(std::uint64_t dims) noexcept { return (kParameterBytes + dims + 15) & ~std::uint64_t{15}; }

// The element type of the walks over codes (a code's bytes, read through the
// kernels below).
struct Code8 {
  std::byte first;
};

// Writes the code of `vector` (finite components) into code_bytes(size) bytes.
void encode(std::span<const float> vector, std::byte* code) noexcept;

// The vector a code stands for, into `out` (of the code's dimensions).
void decode(const std::byte* code, std::span<float> out) noexcept;

struct Parameters {
  float low = 0.0f;
  float step = 0.0f;
  float norm = 0.0f;  // |x^|^2 as a float (kept for the integrity check)
  std::uint32_t code_sum = 0;
};
inline Parameters parameters(const std::byte* code) noexcept {
  Parameters p;
  std::memcpy(&p.low, code, 4);
  std::memcpy(&p.step, code + 4, 4);
  std::memcpy(&p.norm, code + 8, 4);
  std::memcpy(&p.code_sum, code + 12, 4);
  return p;
}

// A query coded for the walks. `prepare` reuses its storage, so a warm thread
// allocates nothing, and keeps the query it coded: the walks of one search
// (or one insertion) all take the same query, which is coded once.
class CodeQuery {
 public:
  void prepare(std::span<const float> query);

  // r_i, zero beyond the dimensions up to a multiple of 64.
  const std::int8_t* levels() const noexcept { return levels_.data(); }
  double middle() const noexcept { return middle_; }
  double scale() const noexcept { return scale_; }
  double sum() const noexcept { return sum_; }  // sum(q)
  double level_sum() const noexcept { return level_sum_; }        // sum(r)
  double level_squares() const noexcept { return level_squares_; }  // sum(r^2)
  double error() const noexcept { return error_; }                  // |q - q^|, rounded up
  std::size_t dimensions() const noexcept { return coded_.size(); }
  // Factors of the estimate: n, scale sum(r), scale^2 sum(r^2), 2 scale.
  double dimensions_f() const noexcept { return dimensions_f_; }
  double scaled_level_sum() const noexcept { return scaled_level_sum_; }
  double scaled_level_squares() const noexcept { return scaled_level_squares_; }
  double twice_scale() const noexcept { return 2.0 * scale_; }
  // Half a step's error per component, over the dimensions: sqrt(n) / 2, rounded up.
  double half_root_dimensions() const noexcept { return half_root_dimensions_; }
  // For the bounds of inner products, each rounded up: |q|_1, |q|_2, the
  // magnitude of sum(q - q^), half a level (scale / 2), and how far sum()
  // may be from the true sum of the components.
  double absolute_sum() const noexcept { return absolute_sum_; }
  double norm() const noexcept { return norm_; }
  double coding_offset() const noexcept { return coding_offset_; }
  double half_level() const noexcept { return half_level_; }
  double sum_slack() const noexcept { return sum_slack_; }
  double inverse_dimensions() const noexcept { return inverse_dimensions_; }  // 1 / n, or 0 without components
  double root_dimensions() const noexcept { return root_dimensions_; }        // sqrt(n), rounded up

 private:
  std::vector<std::int8_t> levels_;
  std::vector<float> coded_;  // the query these levels code
  double sum_ = 0.0;
  double middle_ = 0.0;
  double scale_ = 0.0;
  double level_sum_ = 0.0;
  double level_squares_ = 0.0;
  double error_ = 0.0;
  double half_root_dimensions_ = 0.0;
  double dimensions_f_ = 0.0;
  double scaled_level_sum_ = 0.0;
  double scaled_level_squares_ = 0.0;
  double absolute_sum_ = 0.0;
  double norm_ = 0.0;
  double coding_offset_ = 0.0;
  double half_level_ = 0.0;
  double sum_slack_ = 0.0;
  double inverse_dimensions_ = 0.0;
  double root_dimensions_ = 0.0;
};

// What the kernels compute per code: sum(r_i c_i) and sum(c_i (c_i - 128))
// (the form the vector instructions take, signed on one side; with the
// code's sum(c_i) it gives sum(c_i^2)). At most 4096 components: both fit
// 32 bits.
struct Sums {
  std::int32_t products = 0;
  std::int32_t squares = 0;
  bool operator==(const Sums&) const = default;
};

// The sums over n components: `levels` readable up to n rounded up to 64,
// `components` up to n rounded up to 16 (a code's padding).
Sums dot_scalar(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept;
// These require AVX2, and AVX-512 (F, BW) with VNNI; see code_form.
Sums dot_avx2(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept;
Sums dot_vnni(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept;

// The estimate |q^ - x^|^2 in double, from the kernel's sums:
//   d (n d + 2 (scale sum(r) - step sum(c))) + scale^2 sum(r^2)
//     - step (2 scale sum(r c) - step sum(c^2)),
// the per-query factors taken from the CodeQuery.
inline double estimate_from(const CodeQuery& query, const Parameters& p, Sums sums) noexcept {
  const double step = p.step;
  const double d = query.middle() - double{p.low};
  const double code_sum = static_cast<double>(p.code_sum);
  const double code_squares = static_cast<double>(sums.squares) + 128.0 * code_sum;
  const double offset = d * (query.dimensions_f() * d + 2.0 * (query.scaled_level_sum() - step * code_sum));
  const double spread =
      query.scaled_level_squares() - step * (query.twice_scale() * static_cast<double>(sums.products) - step * code_squares);
  const double squared = offset + spread;
  return squared > 0.0 ? squared : 0.0;
}

// The estimate as the walks rank it (a float; beyond the float range it is
// infinite, as the exact distances of such vectors are).
inline float squared_from(const CodeQuery& query, const std::byte* code, Sums sums) noexcept {
  return static_cast<float>(estimate_from(query, parameters(code), sums));
}

// The estimate of <q, x^> from the sum of products (an inner-product index's
// walks; |q^ - x^|^2 above serves the Euclidean ones).
inline double dot_from(const CodeQuery& query, const Parameters& p, std::int32_t products) noexcept {
  return double{p.low} * query.sum() + double{p.step} * (query.middle() * static_cast<double>(p.code_sum) +
                                                         query.scale() * static_cast<double>(products));
}

// The estimate of 1 - <q, x^>, not clamped: it may be negative. Rounded as
// the walks' InnerProduct adaptor rounds it: the estimate to float, then 1 - it.
inline float inner_from(const CodeQuery& query, const std::byte* code, std::int32_t products) noexcept {
  return 1.0f - static_cast<float>(dot_from(query, parameters(code), products));
}

// A value no exact squared distance of the query to the code's vector, as
// the float kernels compute it over n components, can fall below, given the
// estimate's square root as a walk reports it (`estimate`, a float).
// Zero when nothing can be said.
float lower_bound(const CodeQuery& query, const std::byte* code, float estimate) noexcept;

// The most the distance of the query to the code's vector can differ from
// the estimate's square root: the query's coding error plus half a step per
// component.
double error_bound(const CodeQuery& query, const std::byte* code) noexcept;

// The most the true <q, x> can differ from dot_from's estimate for the code
// (the rounding of the estimate itself aside):
//   <q, x> - est = <q, x - x^> + <q - q^, x^ - low> + low (sum(q) - sum()),
// the first at most |q|_1 times half a step; the second, about any m,
// <q - q^, x^ - m> + (m - low) sum(q - q^), taken about the code's mean
// (|q - q^| |x^ - m|, with |x^ - m| the lesser of what the head's |x^|^2,
// where finite, and sum(c^2) <= 255 sum(c) allow), or at most half a level
// per component times step sum(c), whichever is less. No term is formed in float:
// it holds for components near 1e19 (where the head's |x^|^2 overflows) and
// near 1e-30 (where it underflows).
double inner_error_bound(const CodeQuery& query, const std::byte* code) noexcept;

// The error the estimate of <q, x> typically has: its root mean square if
// the rounding errors of the code and of the coded query were independent
// and uniform over a step and a level, sqrt(|q|^2 step^2 + |x^ - m|^2 scale^2) / sqrt(12)
// (m the code's mean). The bound above adds the errors as if all were at
// their worst and aligned, so over n components it is about sqrt(n) times
// this on ordinary data; this is what says whether the codes can order
// candidates at all (search.hpp, kCoarseSpreadShare).
double inner_typical_error(const CodeQuery& query, const std::byte* code) noexcept;

// A value the exact inner-product distance 1 - <q, x>, as a walk over the
// vectors computes it (a float kernel over n components, then 1 - it in
// float), cannot fall below, given the estimate as a walk over codes reports
// it (`estimate`: 1 - the estimate rounded to float, then rounded again).
// The true product is at most the estimate plus the error bound above, the
// float kernel's sum exceeds it by at most (n + 8) units of 2^-23 of
// sum |q_i x_i| (bounded by |q| |x|) and 2^-149 per component, and rounding
// is monotone, so 1 - that upper limit, rounded, is no more than the float
// result. nullopt when nothing can be said: the estimate is not finite, or
// the float kernel's sum could overflow (the exact distance may then be an
// infinity or a NaN, which orders below every number).
std::optional<float> inner_lower_bound(const CodeQuery& query, const std::byte* code, float estimate) noexcept;

// The forms as marker types for the walks' templates (see kernels.hpp): the
// query is a CodeQuery, the stored elements are codes.
template <Sums (*Dot)(const std::int8_t*, const std::uint8_t*, std::size_t) noexcept>
struct CodeForm {
  static float squared(const CodeQuery* query, const Code8* code, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const std::byte*>(code);
    return squared_from(*query, bytes, Dot(query->levels(), reinterpret_cast<const std::uint8_t*>(bytes) + kParameterBytes, n));
  }
  template <std::size_t N>
  static std::array<float, N> squared_group(const CodeQuery* query, const std::array<const Code8*, N>& codes,
                                            std::size_t n) noexcept {
    std::array<float, N> out;
    for (std::size_t j = 0; j < N; ++j) out[j] = squared(query, codes[j], n);
    return out;
  }
  // The estimate of <q, x^>.
  static float dot(const CodeQuery* query, const Code8* code, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const std::byte*>(code);
    const std::int32_t products =
        Dot(query->levels(), reinterpret_cast<const std::uint8_t*>(bytes) + kParameterBytes, n).products;
    return static_cast<float>(dot_from(*query, parameters(bytes), products));
  }
  template <std::size_t N>
  static std::array<float, N> dot_group(const CodeQuery* query, const std::array<const Code8*, N>& codes,
                                        std::size_t n) noexcept {
    std::array<float, N> out;
    for (std::size_t j = 0; j < N; ++j) out[j] = dot(query, codes[j], n);
    return out;
  }
};
using CodesPortable = CodeForm<&dot_scalar>;
using CodesAvx2 = CodeForm<&dot_avx2>;
using CodesVnni = CodeForm<&dot_vnni>;

// The squared-distance estimate in the form `form` (Portable, Avx2 or Vnni).
float squared(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept;
// The estimate of 1 - <q, x^> in the form `form`.
float inner(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept;

}  // namespace vantrel::distance::codes

namespace vantrel::distance {

// Which form the codes of a process use: Vnni with AVX-512 F, BW and VNNI;
// Avx2 with AVX2; Portable otherwise.
constexpr Form code_form_for(const CpuFeatures& features) noexcept {
  if (features.avx512 && features.avx512_vnni) return Form::Vnni;
  if (features.avx2) return Form::Avx2;
  return Form::Portable;
}
inline Form code_form() noexcept { return code_form_for(cpu_features()); }

}  // namespace vantrel::distance
