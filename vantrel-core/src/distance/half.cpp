/*
 * Refuses vectors with a component too large for half precision, and widens runs of halves back to
 * floats. The check stops at the first offending component and has its value spelled out in plain
 * digits for the error message. Bulk widening lets the hardware routine take whole groups of eight
 * when the processor features allow it, then resumes at the index that routine returns with the
 * scalar conversion from the header.
 */
#include "distance/half.hpp"

#include <immintrin.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace vantrel::half {
namespace {

// The float's shortest round-trip digits laid out without exponent: 70000,
// -100000, 65520.5, and 3e38 as 3 followed by 38 zeros. (Fixed-format
// to_chars would print the float's exact value, 300000000549775575777...,
// when that is as long.)
std::string plain_decimal(float value) {
  char scientific[32];
  const auto written = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  const std::string_view text(scientific, written.ptr);
  const std::size_t e = text.find('e');
  std::string digits;
  std::string result;
  for (const char c : text.substr(0, e)) {
    if (c == '-') {
      result += c;
    } else if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the '+' of an exponent such as e+04 has to
  // be stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // Only magnitudes of 65520 and up are written here, so exponent >= 4.
  const auto count = static_cast<int>(digits.size());
  // With every digit left of the decimal point, zeros fill the rest: 7e+04 has one digit and
  // exponent 4, so four zeros follow and give 70000. Otherwise the point goes after exponent + 1
  // digits: 6.55205e+04 has six digits, which split into 65520 and 5.
  if (exponent >= count - 1) {
    result += digits;
    result.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else {
    result += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    result += '.';
    result += digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return result;
}

}  // namespace

Status check(std::span<const float> components, std::size_t dimensions) {
  // Zero dimensions are accepted only with no components; the loop then never runs, so the
  // divisions by dimensions below are not reached.
  if (dimensions == 0 ? !components.empty() : components.size() % dimensions != 0) {
    panic("half::check was given a run of floats that is not a whole number of vectors");
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const float x = components[i];
    // The finiteness test is needed because an infinity would fail the magnitude comparison and be
    // reported here.
    if (!std::isfinite(x) || std::fabs(x) < kRefusedFrom) continue;

    // Positions count from zero: with 3 dimensions, index 7 is component 1 of vector 2. A batch
    // holding a single vector gets the wording for one vector.
    std::string message = components.size() == dimensions
                              ? std::string("The vector")
                              : "Vector " + std::to_string(i / dimensions) + " of the batch";
    message += " has " + plain_decimal(x);
    message += " at component " + std::to_string(i % dimensions);
    message +=
        ", too large for half precision, which holds up to 65,504\n"
        "help: scale the vectors down, or keep them in an index in full precision";
    return fail(ErrorKind::InvalidArgument, std::move(message));
  }
  return {};
}

__attribute__((target("avx2,fma,f16c"))) std::size_t widen_f16c(const Half* halves, std::size_t count,
                                                                float* destination) noexcept {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i)));
    const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i + 8)));
    const __m256 c = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i + 16)));
    const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i + 24)));
    _mm256_storeu_ps(destination + i, a);
    _mm256_storeu_ps(destination + i + 8, b);
    _mm256_storeu_ps(destination + i + 16, c);
    _mm256_storeu_ps(destination + i + 24, d);
  }
  // Stopping while fewer than 8 halves remain keeps loads and stores inside both arrays. For a
  // count of 45, one block of 32 and one of 8 are converted and 40 is returned.
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i))));
  }
  return i;
}

void widen(std::span<const Half> halves, std::vector<float>& out, const distance::CpuFeatures& features) {
  out.clear();
  out.resize(halves.size());
  std::size_t done = 0;
  // All three features are tested because the target attribute lets the compiler use any of them
  // inside widen_f16c.
  if (features.avx2 && features.fma && features.f16c) done = widen_f16c(halves.data(), halves.size(), out.data());
  for (std::size_t i = done; i < halves.size(); ++i) out[i] = widen(halves[i]);
}

void widen(std::span<const Half> halves, std::vector<float>& out) { widen(halves, out, distance::cpu_features()); }

}  // namespace vantrel::half
