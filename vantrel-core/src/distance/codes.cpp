#include "distance/codes.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::distance::codes {
namespace {

// The levels' length for `n` components: room for whole 64-byte blocks.
constexpr std::size_t padded(std::size_t n) noexcept { return (n + 63) & ~std::size_t{63}; }

}  // namespace

void encode(std::span<const float> vector, std::byte* code) noexcept {
  const std::size_t n = vector.size();
  float low = vector.empty() ? 0.0f : vector[0];
  float high = low;
  for (float x : vector) {
    low = std::min(low, x);
    high = std::max(high, x);
  }
  // The range is taken in double: it may exceed the largest float (components
  // of opposite signs near it), a 255th of it never does.
  const auto step = static_cast<float>((double{high} - double{low}) / 255.0);
  auto* components = reinterpret_cast<std::uint8_t*>(code + kParameterBytes);
  std::uint32_t code_sum = 0;
  double norm = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    long level = 0;
    if (step > 0.0f) level = std::lround((double{vector[i]} - double{low}) / double{step});
    const auto c = static_cast<std::uint8_t>(std::clamp(level, 0L, 255L));
    components[i] = c;
    code_sum += c;
    const double value = double{low} + double{step} * static_cast<double>(c);
    norm += value * value;
  }
  std::fill(code + kParameterBytes + n, code + code_bytes(n), std::byte{0});
  const auto norm_f = static_cast<float>(norm);
  std::memcpy(code, &low, 4);
  std::memcpy(code + 4, &step, 4);
  std::memcpy(code + 8, &norm_f, 4);
  std::memcpy(code + 12, &code_sum, 4);
}

void decode(const std::byte* code, std::span<float> out) noexcept {
  const Parameters p = parameters(code);
  const auto* components = reinterpret_cast<const std::uint8_t*>(code + kParameterBytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(double{p.low} + double{p.step} * static_cast<double>(components[i]));
  }
}

void CodeQuery::prepare(std::span<const float> query) {
  const std::size_t n = query.size();
  if (coded_.size() == n && std::memcmp(coded_.data(), query.data(), query.size_bytes()) == 0) return;
  coded_.clear();  // until the levels are whole
  if (levels_.size() < padded(n)) levels_.resize(padded(n));
  double low = n == 0 ? 0.0 : query[0];
  double high = low;
  double norm = 0.0;
  double sum = 0.0;
  for (float x : query) {
    low = std::min(low, double{x});
    high = std::max(high, double{x});
    norm += double{x} * double{x};
    sum += x;
  }
  middle_ = (low + high) / 2.0;
  scale_ = (high - low) / 254.0;
  const double inverse = scale_ > 0.0 ? 1.0 / scale_ : 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double level = std::nearbyint((double{query[i]} - middle_) * inverse);
    levels_[i] = static_cast<std::int8_t>(std::clamp(level, -127.0, 127.0));
  }
  std::fill(levels_.begin() + static_cast<std::ptrdiff_t>(n), levels_.end(), std::int8_t{0});
  norm_ = norm;
  sum_ = sum;
  coded_.assign(query.begin(), query.end());
}

std::int32_t dot_scalar(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept {
  std::int32_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += std::int32_t{levels[i]} * std::int32_t{components[i]};
  return total;
}

namespace {

std::int32_t products_of(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept {
  const auto* components = reinterpret_cast<const std::uint8_t*>(code + kParameterBytes);
  if (form == Form::Vnni) return dot_vnni(query.levels(), components, n);
  if (form == Form::Avx2) return dot_avx2(query.levels(), components, n);
  return dot_scalar(query.levels(), components, n);
}

}  // namespace

float squared(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept {
  return squared_from(query, code, products_of(query, code, n, form));
}

float inner(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept {
  return inner_from(query, code, products_of(query, code, n, form));
}

}  // namespace vantrel::distance::codes
