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
// A query is coded once per walk (`CodeQuery`): q_i ~ middle + scale r_i with
// r_i in [-127, 127] over the query's own range. The distance of a query to a
// code is then
//   |q|^2 - 2 (low sum(q) + step (middle sum(c) + scale sum(r c))) + |x^|^2,
// where only sum(r c) is computed per code: an exact integer, whatever the
// kernel form, so every form gives the same bits. The estimate is clamped at
// zero; the answers of a search are ranked again with the exact vectors. An
// inner-product index takes the middle term alone, the estimate of <q, x^>
// from the same integer sum.
//
// Pure functions and plain values: any thread may call them; a CodeQuery is
// used by one thread at a time. Codes need no alignment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  float norm = 0.0f;  // |x^|^2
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
  double norm() const noexcept { return norm_; }  // |q|^2
  double sum() const noexcept { return sum_; }
  double middle() const noexcept { return middle_; }
  double scale() const noexcept { return scale_; }

 private:
  std::vector<std::int8_t> levels_;
  std::vector<float> coded_;  // the query these levels code
  double norm_ = 0.0;
  double sum_ = 0.0;
  double middle_ = 0.0;
  double scale_ = 0.0;
};

// sum(r_i c_i) over n components: `levels` readable up to n rounded up to
// 64, `components` up to n rounded up to 16 (a code's padding).
std::int32_t dot_scalar(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept;
// These require AVX2, and AVX-512 (F, BW) with VNNI; see code_form.
std::int32_t dot_avx2(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept;
std::int32_t dot_vnni(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept;

// The estimate of <q, x^> from the sum of products.
inline double dot_from(const CodeQuery& query, const Parameters& p, std::int32_t products) noexcept {
  return double{p.low} * query.sum() + double{p.step} * (query.middle() * static_cast<double>(p.code_sum) +
                                                         query.scale() * static_cast<double>(products));
}

// The estimate of the squared distance from the sum of products.
inline float squared_from(const CodeQuery& query, const std::byte* code, std::int32_t products) noexcept {
  const Parameters p = parameters(code);
  const double squared = query.norm() - 2.0 * dot_from(query, p, products) + double{p.norm};
  return squared > 0.0 ? static_cast<float>(squared) : 0.0f;
}

// The estimate of 1 - <q, x^>, not clamped: it may be negative. Rounded as
// the walks' InnerProduct adaptor rounds it: the estimate to float, then 1 - it.
inline float inner_from(const CodeQuery& query, const std::byte* code, std::int32_t products) noexcept {
  return 1.0f - static_cast<float>(dot_from(query, parameters(code), products));
}

// The forms as marker types for the walks' templates (see kernels.hpp): the
// query is a CodeQuery, the stored elements are codes.
template <std::int32_t (*Dot)(const std::int8_t*, const std::uint8_t*, std::size_t) noexcept>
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
        Dot(query->levels(), reinterpret_cast<const std::uint8_t*>(bytes) + kParameterBytes, n);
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
