#include "distance/codes.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::distance::codes {
namespace {

// The levels' length for `n` components: room for whole 64-byte blocks.
constexpr std::size_t padded(std::size_t n) noexcept { return (n + 63) & ~std::size_t{63}; }

// The most the rounding of the estimate's terms in double can have moved it:
// 2^-46 of the largest magnitude its terms can have (|sum(r c)| <= 127
// sum(c), sum(c^2) <= 255 sum(c)).
double rounding_slack(const CodeQuery& query, const std::byte* code) noexcept {
  const Parameters p = parameters(code);
  const double n = static_cast<double>(query.dimensions());
  const double step = p.step;
  const double scale = query.scale();
  const double d = std::abs(query.middle() - double{p.low});
  const double sum = static_cast<double>(p.code_sum);
  const double terms = n * d * d + 2.0 * d * (scale * 127.0 * n + step * sum) + scale * scale * query.level_squares() +
                       2.0 * scale * step * 127.0 * sum + step * step * 255.0 * sum;
  return terms * 0x1p-46;
}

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
  double sum = 0.0;
  for (float x : query) {
    low = std::min(low, double{x});
    high = std::max(high, double{x});
    sum += x;
  }
  sum_ = sum;
  middle_ = (low + high) / 2.0;
  scale_ = (high - low) / 254.0;
  const double inverse = scale_ > 0.0 ? 1.0 / scale_ : 0.0;
  double level_sum = 0.0;
  double level_squares = 0.0;
  double error = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double level = std::clamp(std::nearbyint((double{query[i]} - middle_) * inverse), -127.0, 127.0);
    levels_[i] = static_cast<std::int8_t>(level);
    level_sum += level;
    level_squares += level * level;
    const double off = double{query[i]} - (middle_ + scale_ * level);
    error += off * off;
  }
  std::fill(levels_.begin() + static_cast<std::ptrdiff_t>(n), levels_.end(), std::int8_t{0});
  level_sum_ = level_sum;
  level_squares_ = level_squares;
  dimensions_f_ = static_cast<double>(n);
  scaled_level_sum_ = scale_ * level_sum;
  scaled_level_squares_ = scale_ * scale_ * level_squares;
  // Rounded up past the rounding of its own terms.
  error_ = std::sqrt(error) * (1.0 + 1e-9) + 1e-300;
  // A component is coded to the nearest of its levels, and the division that
  // chose it errs by far less than the margin here.
  half_root_dimensions_ = 0.5 * std::sqrt(static_cast<double>(n)) * (1.0 + 1e-6);
  coded_.assign(query.begin(), query.end());
}

Sums dot_scalar(const std::int8_t* levels, const std::uint8_t* components, std::size_t n) noexcept {
  Sums sums;
  for (std::size_t i = 0; i < n; ++i) {
    sums.products += std::int32_t{levels[i]} * std::int32_t{components[i]};
    sums.squares += std::int32_t{components[i]} * (std::int32_t{components[i]} - 128);
  }
  return sums;
}

namespace {

Sums sums_of(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept {
  const auto* components = reinterpret_cast<const std::uint8_t*>(code + kParameterBytes);
  if (form == Form::Vnni) return dot_vnni(query.levels(), components, n);
  if (form == Form::Avx2) return dot_avx2(query.levels(), components, n);
  return dot_scalar(query.levels(), components, n);
}

}  // namespace

float squared(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept {
  return squared_from(query, code, sums_of(query, code, n, form));
}

float inner(const CodeQuery& query, const std::byte* code, std::size_t n, Form form) noexcept {
  return inner_from(query, code, sums_of(query, code, n, form).products);
}

double error_bound(const CodeQuery& query, const std::byte* code) noexcept {
  return query.error() + double{parameters(code).step} * query.half_root_dimensions();
}

float lower_bound(const CodeQuery& query, const std::byte* code, float estimate) noexcept {
  if (!std::isfinite(estimate)) return 0.0f;  // an estimate beyond the float range says nothing
  const double n = static_cast<double>(query.dimensions());
  const double step = parameters(code).step;
  // The estimate came as the square root of a float, rounded twice more.
  const double squared = double{estimate} * double{estimate} * (1.0 - 0x1p-21) - rounding_slack(query, code);
  if (!(squared > 0.0)) return 0.0f;
  const double distance = std::sqrt(squared) - (query.error() + step * query.half_root_dimensions());
  if (!(distance > 0.0)) return 0.0f;
  // The float kernels round each difference and each sum: their result is no
  // less than the true square by more than (n + 8) units of 2^-23 of it, and
  // squares that fall below the normal floats lose at most 2^-149 each.
  double bound = distance * distance * (1.0 - (n + 8.0) * 0x1p-23) - n * 0x1p-146;
  if (!(bound > 0.0)) return 0.0f;
  auto f = static_cast<float>(bound);
  if (double{f} > bound) f = std::nextafter(f, 0.0f);
  return f;
}

}  // namespace vantrel::distance::codes
