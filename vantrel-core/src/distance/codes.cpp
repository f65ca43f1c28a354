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
    // A constant vector has step 0, so its levels stay 0 and it decodes to `low`. With low -1 and
    // high 1.55 the step is about 0.01, and component 0 gets level 100.
    if (step > 0.0f) level = std::lround((double{vector[i]} - double{low}) / double{step});
    // Rounding the step down to float, among subnormals above all, can push the quotient past 255.
    const auto c = static_cast<std::uint8_t>(std::clamp(level, 0L, 255L));
    components[i] = c;
    code_sum += c;
    // The norm is that of the decoded vector, not the input, because distances are measured to
    // what the code stands for.
    const double value = double{low} + double{step} * static_cast<double>(c);
    norm += value * value;
  }
  // Zero padding makes equal vectors give equal bytes and adds nothing to kernels that read whole
  // blocks. For n = 20 the code takes 48 bytes, the last 12 zero.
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
  double offset = 0.0;            // sum(q - q^)
  double absolute_offsets = 0.0;  // sum |q - q^|
  double absolute_sum = 0.0;
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double level = std::clamp(std::nearbyint((double{query[i]} - middle_) * inverse), -127.0, 127.0);
    levels_[i] = static_cast<std::int8_t>(level);
    level_sum += level;
    level_squares += level * level;
    const double off = double{query[i]} - (middle_ + scale_ * level);
    error += off * off;
    offset += off;
    absolute_offsets += std::abs(off);
    absolute_sum += std::abs(double{query[i]});
    squares += double{query[i]} * double{query[i]};
  }
  std::fill(levels_.begin() + static_cast<std::ptrdiff_t>(n), levels_.end(), std::int8_t{0});
  level_sum_ = level_sum;
  level_squares_ = level_squares;
  dimensions_f_ = static_cast<double>(n);
  scaled_level_sum_ = scale_ * level_sum;
  scaled_level_squares_ = scale_ * scale_ * level_squares;
  // Rounded up past the rounding of its own terms, and of each difference
  // (q^_i is formed in double, to within 2^-52 of |middle| + 127 scale).
  const double dimensions = static_cast<double>(n);
  const double off_rounding = (std::abs(middle_) + 127.0 * scale_) * 0x1p-50;
  error_ = std::sqrt(error) * (1.0 + 1e-9) + std::sqrt(dimensions) * off_rounding + 1e-300;
  // The sums in double: each term rounded once, each addition once more.
  const double accumulated = (dimensions + 2.0) * 0x1p-52;
  absolute_sum_ = absolute_sum * (1.0 + accumulated);
  norm_ = std::sqrt(squares * (1.0 + accumulated)) * (1.0 + 0x1p-50);
  coding_offset_ = std::abs(offset) + accumulated * absolute_offsets + dimensions * off_rounding;
  half_level_ = 0.5 * scale_ * (1.0 + 1e-6) + off_rounding;
  sum_slack_ = accumulated * absolute_sum;
  inverse_dimensions_ = n > 0 ? 1.0 / dimensions : 0.0;
  root_dimensions_ = std::sqrt(dimensions) * (1.0 + 0x1p-50);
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

namespace {

// What the inner-product bounds take from a code's head.
struct HeadTerms {
  double n;
  double low;
  double step;
  double code_sum;
  double mean_step;  // t = step sum(c) / n: the code's mean less its low
  double inverse_n;
};

HeadTerms head_terms(const CodeQuery& query, const std::byte* code) noexcept {
  const Parameters p = parameters(code);
  const double code_sum = static_cast<double>(p.code_sum);
  const double step = p.step;
  return {query.dimensions_f(), double{p.low}, step, code_sum, step * code_sum * query.inverse_dimensions(),
          query.inverse_dimensions()};
}

// An upper limit of |x^|^2: the head's float where it is finite (rounded to
// within 2^-24 of the double it was computed in, or 2^-150 below the normal
// floats), and n low^2 + 2 low step sum(c) + step^2 sum(c^2) with
// sum(c^2) <= 255 sum(c), in double.
double squared_norm_limit(const HeadTerms& h, float head_norm) noexcept {
  const double low_part = h.n * h.low * h.low;
  const double cross = 2.0 * h.low * h.step * h.code_sum;
  const double spread = 255.0 * h.step * h.step * h.code_sum;
  const double from_sums = low_part + cross + spread + (low_part + std::abs(cross) + spread) * 0x1p-48;
  if (!std::isfinite(head_norm)) return from_sums;
  return std::min(from_sums, double{head_norm} * (1.0 + 0x1p-22) + 0x1p-149);
}

// An upper limit of |x^ - m|^2 for m = low + t: from |x^|^2 - n (low + t)^2
// (exact for m the code's mean; t is that to within 2^-52), or
// step^2 (sum(c^2) - sum(c)^2 / n) with sum(c^2) <= 255 sum(c).
double squared_spread_limit(const HeadTerms& h, double squared_norm) noexcept {
  if (h.n == 0.0) return 0.0;
  // The mean, as computed, is within 2^-51 of |low| + t of the true one.
  const double mean = std::max(std::abs(h.low + h.mean_step) - 0x1p-51 * (std::abs(h.low) + h.mean_step), 0.0);
  const double drift = h.n * (0x1p-50 * h.mean_step) * (0x1p-50 * h.mean_step);
  const double from_norm = squared_norm - h.n * mean * mean * (1.0 - 0x1p-48);
  const double from_sums =
      h.step * h.step * (255.0 * h.code_sum - h.code_sum * h.code_sum * h.inverse_n) * (1.0 + 0x1p-48);
  return std::max(std::min(from_norm, from_sums), 0.0) + drift;
}

double inner_error_of(const CodeQuery& query, const HeadTerms& h, double squared_spread) noexcept {
  // x against the vector it codes: at most half a step per component (with a
  // sliver for steps rounded down below the normal floats, whose largest
  // component may then be clamped).
  const double coding = query.absolute_sum() * (0.5 * h.step * (1.0 + 1e-6) + 0x1p-142);
  // The coded query against step c = x^ - low: about the code's mean, or
  // half a level per component.
  const double about_mean = query.error() * std::sqrt(squared_spread) + h.mean_step * query.coding_offset();
  const double per_level = query.half_level() * h.step * h.code_sum;
  const double query_coding = std::min(about_mean, per_level);
  // The estimate takes sum(q) as computed in double.
  const double sum_error = std::abs(h.low) * query.sum_slack();
  return (coding + query_coding + sum_error) * (1.0 + 0x1p-40);
}

}  // namespace

double inner_error_bound(const CodeQuery& query, const std::byte* code) noexcept {
  const HeadTerms h = head_terms(query, code);
  return inner_error_of(query, h, squared_spread_limit(h, squared_norm_limit(h, parameters(code).norm)));
}

double inner_typical_error(const CodeQuery& query, const std::byte* code) noexcept {
  const HeadTerms h = head_terms(query, code);
  const double squared_spread = squared_spread_limit(h, squared_norm_limit(h, parameters(code).norm));
  const double of_code = query.norm() * h.step;
  const double of_query = std::sqrt(squared_spread) * query.scale();
  return std::sqrt((of_code * of_code + of_query * of_query) / 12.0);
}

std::optional<float> inner_lower_bound(const CodeQuery& query, const std::byte* code, float estimate) noexcept {
  if (!std::isfinite(estimate)) return std::nullopt;
  const HeadTerms h = head_terms(query, code);
  const double squared_norm = squared_norm_limit(h, parameters(code).norm);
  // The float kernel adds sum |q_i x_i| <= |q| |x| at most (n + 8) roundings
  // deep; beyond half the float range a partial sum may overflow.
  const double magnitudes = query.norm() * (std::sqrt(squared_norm) * (1.0 + 0x1p-50) +
                                            query.root_dimensions() * (0.5 * h.step * (1.0 + 1e-6) + 0x1p-142));
  if (!(magnitudes < 0x1p126)) return std::nullopt;
  // The estimate e from its report w = fl(1 - fl(e)), each a float rounding:
  // fl(e) <= 1 - w + 2^-23 |w| + 2^-149, and e <= fl(e) + 2^-22 |fl(e)| + 2^-149.
  const double w = estimate;
  const double reported = (1.0 - w) + 0x1p-23 * std::abs(w) + 0x1p-149;
  const double estimated = reported + 0x1p-22 * std::abs(reported) + 0x1p-149;
  // dot_from's own rounding in double (|sum(r c)| <= 127 sum(c)), the codes'
  // error, the float kernel's.
  const double terms =
      std::abs(h.low) * std::abs(query.sum()) + h.step * h.code_sum * (std::abs(query.middle()) + 127.0 * query.scale());
  const double errors = terms * 0x1p-50 + inner_error_of(query, h, squared_spread_limit(h, squared_norm)) +
                        (h.n + 8.0) * 0x1p-23 * magnitudes + h.n * 0x1p-149;
  // The additions here, in double, err by less than 2^-46 of their magnitudes.
  const double distance = (1.0 - (estimated + errors)) - 0x1p-46 * (2.0 + std::abs(w) + errors);
  return static_cast<float>(distance);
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
