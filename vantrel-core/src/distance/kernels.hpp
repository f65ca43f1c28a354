// Squared and rooted Euclidean distances and inner products between a query
// of 32-bit floats and stored vectors of 32-bit floats or halves, in three
// forms:
//   Portable  scalar code, any x86-64 processor, both element types;
//   Avx2      256-bit vectors with fused multiply-add, 32-bit floats only;
//   F16c      the same with hardware half-to-single conversion, halves only.
// Each form adds its terms in one fixed order, so a form gives the same bits
// on every processor that runs it, and a group result always equals the
// single result of the same form. Which form runs is chosen once per process
// (chosen_form, Element<E>::kernel); the hot loops are templates on the form,
// so nothing is dispatched per distance. A walk takes a form through the
// adaptor of its index's metric (Euclidean or InnerProduct): what it ranks
// by and what it reports.
//
// All functions are pure: no state, no allocation, no locks; any thread may
// call them. Vectors need no alignment.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>
#include <utility>

#include "distance/cpu_features.hpp"
#include "distance/half.hpp"
#include "error.hpp"

namespace vantrel::distance {

using half::Half;

// The raw kernels: `n` components of the query against `n` elements of each
// stored vector; nothing is checked. Group results are in the order of the
// stored pointers. The named forms are the ones graph code refers to.
float squared_scalar(const float* query, const float* stored, std::size_t n) noexcept;
float squared_half_scalar(const float* query, const Half* stored, std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> squared_group_scalar(const float* query, const std::array<const float*, N>& stored,
                                          std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> squared_half_group_scalar(const float* query, const std::array<const Half*, N>& stored,
                                               std::size_t n) noexcept;

// These require AVX2 and FMA (and F16C for halves); see chosen_form.
float squared_avx2(const float* query, const float* stored, std::size_t n) noexcept;
float squared_half_avx2(const float* query, const Half* stored, std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> squared_group_avx2(const float* query, const std::array<const float*, N>& stored,
                                        std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> squared_half_group_avx2(const float* query, const std::array<const Half*, N>& stored,
                                             std::size_t n) noexcept;

// Inner products <q, v>, term q_i v_i, in the same orders as the squares.
float inner_scalar(const float* query, const float* stored, std::size_t n) noexcept;
float inner_half_scalar(const float* query, const Half* stored, std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> inner_group_scalar(const float* query, const std::array<const float*, N>& stored,
                                        std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> inner_half_group_scalar(const float* query, const std::array<const Half*, N>& stored,
                                             std::size_t n) noexcept;
float inner_avx2(const float* query, const float* stored, std::size_t n) noexcept;
float inner_half_avx2(const float* query, const Half* stored, std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> inner_group_avx2(const float* query, const std::array<const float*, N>& stored,
                                      std::size_t n) noexcept;
template <std::size_t N>
std::array<float, N> inner_half_group_avx2(const float* query, const std::array<const Half*, N>& stored,
                                           std::size_t n) noexcept;

extern template std::array<float, 4> inner_group_scalar<4>(const float*, const std::array<const float*, 4>&,
                                                           std::size_t) noexcept;
extern template std::array<float, 8> inner_group_scalar<8>(const float*, const std::array<const float*, 8>&,
                                                           std::size_t) noexcept;
extern template std::array<float, 4> inner_half_group_scalar<4>(const float*, const std::array<const Half*, 4>&,
                                                                std::size_t) noexcept;
extern template std::array<float, 8> inner_half_group_scalar<8>(const float*, const std::array<const Half*, 8>&,
                                                                std::size_t) noexcept;
template <>
std::array<float, 4> inner_group_avx2<4>(const float*, const std::array<const float*, 4>&, std::size_t) noexcept;
template <>
std::array<float, 8> inner_group_avx2<8>(const float*, const std::array<const float*, 8>&, std::size_t) noexcept;
template <>
std::array<float, 4> inner_half_group_avx2<4>(const float*, const std::array<const Half*, 4>&, std::size_t) noexcept;
template <>
std::array<float, 8> inner_half_group_avx2<8>(const float*, const std::array<const Half*, 8>&, std::size_t) noexcept;

extern template std::array<float, 4> squared_group_scalar<4>(const float*, const std::array<const float*, 4>&,
                                                             std::size_t) noexcept;
extern template std::array<float, 8> squared_group_scalar<8>(const float*, const std::array<const float*, 8>&,
                                                             std::size_t) noexcept;
extern template std::array<float, 4> squared_half_group_scalar<4>(const float*, const std::array<const Half*, 4>&,
                                                                  std::size_t) noexcept;
extern template std::array<float, 8> squared_half_group_scalar<8>(const float*, const std::array<const Half*, 8>&,
                                                                  std::size_t) noexcept;
template <>
std::array<float, 4> squared_group_avx2<4>(const float*, const std::array<const float*, 4>&, std::size_t) noexcept;
template <>
std::array<float, 8> squared_group_avx2<8>(const float*, const std::array<const float*, 8>&, std::size_t) noexcept;
template <>
std::array<float, 4> squared_half_group_avx2<4>(const float*, const std::array<const Half*, 4>&, std::size_t) noexcept;
template <>
std::array<float, 8> squared_half_group_avx2<8>(const float*, const std::array<const Half*, 8>&, std::size_t) noexcept;

// The forms as marker types, so that hot loops can be templates on them.
// Portable: terms added one after another, s = s + t_i from s = +0.0, each
// square rounded before its addition.
struct Portable {
  static float squared(const float* query, const float* stored, std::size_t n) noexcept {
    return squared_scalar(query, stored, n);
  }
  static float squared(const float* query, const Half* stored, std::size_t n) noexcept {
    return squared_half_scalar(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> squared_group(const float* query, const std::array<const float*, N>& stored,
                                            std::size_t n) noexcept {
    return squared_group_scalar<N>(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> squared_group(const float* query, const std::array<const Half*, N>& stored,
                                            std::size_t n) noexcept {
    return squared_half_group_scalar<N>(query, stored, n);
  }
  static float dot(const float* query, const float* stored, std::size_t n) noexcept {
    return inner_scalar(query, stored, n);
  }
  static float dot(const float* query, const Half* stored, std::size_t n) noexcept {
    return inner_half_scalar(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> dot_group(const float* query, const std::array<const float*, N>& stored,
                                        std::size_t n) noexcept {
    return inner_group_scalar<N>(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> dot_group(const float* query, const std::array<const Half*, N>& stored,
                                        std::size_t n) noexcept {
    return inner_half_group_scalar<N>(query, stored, n);
  }
};

// Avx2 and F16c: four accumulators of eight lanes over blocks of 32, then
// blocks of 8 into the first, a fixed lane reduction, and the last 0 to 7
// terms added one by one as in Portable.
struct Avx2 {
  static float squared(const float* query, const float* stored, std::size_t n) noexcept {
    return squared_avx2(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> squared_group(const float* query, const std::array<const float*, N>& stored,
                                            std::size_t n) noexcept {
    return squared_group_avx2<N>(query, stored, n);
  }
  static float dot(const float* query, const float* stored, std::size_t n) noexcept {
    return inner_avx2(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> dot_group(const float* query, const std::array<const float*, N>& stored,
                                        std::size_t n) noexcept {
    return inner_group_avx2<N>(query, stored, n);
  }
};

struct F16c {
  static float squared(const float* query, const Half* stored, std::size_t n) noexcept {
    return squared_half_avx2(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> squared_group(const float* query, const std::array<const Half*, N>& stored,
                                            std::size_t n) noexcept {
    return squared_half_group_avx2<N>(query, stored, n);
  }
  static float dot(const float* query, const Half* stored, std::size_t n) noexcept {
    return inner_half_avx2(query, stored, n);
  }
  template <std::size_t N>
  static std::array<float, N> dot_group(const float* query, const std::array<const Half*, N>& stored,
                                        std::size_t n) noexcept {
    return inner_half_group_avx2<N>(query, stored, n);
  }
};

// A kernel form K that serves stored elements of type E.
template <class K, class E>
concept Kernel = requires(const float* query, const E* stored, std::array<const E*, 4> four,
                          std::array<const E*, 8> eight, std::size_t n) {
  { K::squared(query, stored, n) } -> std::same_as<float>;
  { K::template squared_group<4>(query, four, n) } -> std::same_as<std::array<float, 4>>;
  { K::template squared_group<8>(query, eight, n) } -> std::same_as<std::array<float, 8>>;
};

// Checked entry points. `n` is the query's length; a stored vector shorter
// than the query is a caller's bug and ends the operation as an internal
// fault. Hot loops that have checked their vectors once call the raw members.
template <class K, class E>
requires Kernel<K, E>
float squared(std::span<const float> query, std::span<const E> stored) {
  if (stored.size() < query.size()) panic("a stored vector is shorter than the query it is compared with");
  return K::squared(query.data(), stored.data(), query.size());
}

template <class K, class E, std::size_t N>
requires Kernel<K, E> std::array<float, N> squared_group(std::span<const float> query,
                                                         const std::array<std::span<const E>, N>& stored) {
  std::array<const E*, N> pointers;
  for (std::size_t j = 0; j < N; ++j) {
    if (stored[j].size() < query.size()) panic("a stored vector is shorter than the query it is compared with");
    pointers[j] = stored[j].data();
  }
  return K::template squared_group<N>(query.data(), pointers, query.size());
}

// The Euclidean distance itself: the IEEE square root of `squared`.
template <class K, class E>
requires Kernel<K, E>
float rooted(std::span<const float> query, std::span<const E> stored) {
  return std::sqrt(squared<K, E>(query, stored));
}

inline float euclidean_distance_scalar(std::span<const float> query, std::span<const float> stored) {
  return rooted<Portable, float>(query, stored);
}
inline float euclidean_distance_avx2(std::span<const float> query, std::span<const float> stored) {
  return rooted<Avx2, float>(query, stored);
}

// What a walk ranks by and what it reports, per metric, over a form K (one
// of the forms above, or of the codes' forms). `ranked` orders the
// candidates; `reported` turns a ranked value into the distance a result
// carries. Euclidean (and cosine, over unit vectors): the squared distance,
// reported as its square root. InnerProduct: 1 - <q, v>, reported as it is;
// it may be negative (vectors are not normalised), and the walks order it
// like any float.
template <class K>
struct Euclidean {
  template <class Q, class E>
  static float ranked(Q query, const E* stored, std::size_t n) noexcept {
    return K::squared(query, stored, n);
  }
  template <std::size_t N, class Q, class E>
  static std::array<float, N> ranked_group(Q query, const std::array<const E*, N>& stored, std::size_t n) noexcept {
    return K::template squared_group<N>(query, stored, n);
  }
  static float reported(float ranked) noexcept { return std::sqrt(ranked); }
};

template <class K>
struct InnerProduct {
  template <class Q, class E>
  static float ranked(Q query, const E* stored, std::size_t n) noexcept {
    return 1.0f - K::dot(query, stored, n);
  }
  template <std::size_t N, class Q, class E>
  static std::array<float, N> ranked_group(Q query, const std::array<const E*, N>& stored, std::size_t n) noexcept {
    std::array<float, N> out = K::template dot_group<N>(query, stored, n);
    for (float& d : out) d = 1.0f - d;
    return out;
  }
  static float reported(float ranked) noexcept { return ranked; }
};

// Which form a process uses, per element type: Avx2 for 32-bit floats when the
// processor has AVX2 and FMA; F16c for halves when it also has F16C; Portable
// otherwise. The 8-bit codes of a quantized index have forms of their own
// (codes.hpp): Portable, Avx2, and Vnni (AVX-512 with VNNI).
enum class Form : std::uint8_t { Portable, Avx2, F16c, Vnni };

template <class E>
constexpr Form form_for(const CpuFeatures& features) noexcept {
  static_assert(std::same_as<E, float> || std::same_as<E, Half>);
  if (!features.avx2 || !features.fma) return Form::Portable;
  if constexpr (std::same_as<E, float>) {
    return Form::Avx2;
  } else {
    return features.f16c ? Form::F16c : Form::Portable;
  }
}

// The form of this process (a read of the cached features).
template <class E>
Form chosen_form() noexcept {
  return form_for<E>(cpu_features());
}

// Runs body(K{}) with the marker type of `form`, so that a hot loop written as
// a template on K is entered once per call with its form fixed.
template <class E, class Body>
decltype(auto) with_kernel(Form form, Body&& body) {
  if constexpr (std::same_as<E, float>) {
    if (form == Form::Avx2) return std::forward<Body>(body)(Avx2{});
  } else {
    if (form == Form::F16c) return std::forward<Body>(body)(F16c{});
  }
  return std::forward<Body>(body)(Portable{});
}

// The rooted distance between two vectors of element type E, in the form of
// this process (or of `features`). Graph construction calls it for every
// distance it computes between stored vectors.
template <class E>
struct Element {
  using Rooted = float (*)(std::span<const float>, std::span<const E>);

  static Rooted kernel(const CpuFeatures& features) noexcept {
    return with_kernel<E>(form_for<E>(features), []<class K>(K) -> Rooted { return &rooted<K, E>; });
  }
  static Rooted kernel() noexcept { return kernel(cpu_features()); }
};

}  // namespace vantrel::distance
