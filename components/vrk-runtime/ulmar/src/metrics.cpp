// The two comparisons of device FP16 output with reference values.
#include <cmath>
#include <limits>

#include "ulmar/fatal.hpp"
#include "ulmar/verification.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {
namespace {

// Each FP16 value takes two bytes, so `actual` must hold at least twice as many bytes as there are
// expected values. The division rounds down, so an odd last byte never counts, and any extra bytes
// are ignored.
std::expected<void, vrk_base::Error> check_length(std::span<const std::uint8_t> actual,
                                                  std::span<const float> expected) {
  return check_or_error(actual.size() / 2 >= expected.size(), "actual.len() >= expected.len() * 2");
}

float f16_at(std::span<const std::uint8_t> actual, std::size_t index) {
  // Little-endian: the byte at 2 * index is the low half, so the bytes 0x00, 0x3C give the bits
  // 0x3C00.
  const auto bits = static_cast<std::uint16_t>(actual[2 * index] | (actual[2 * index + 1] << 8));
  return vrk_base::f16_bits_to_f32(bits);
}

}  // namespace

// The largest absolute difference over the first expected.size() values, with the worst element
// and the observed range logged. Empty input returns 0 and logs the infinite starting minimum and
// maximum.
std::expected<float, vrk_base::Error> try_verify_linear_f16(std::span<const std::uint8_t> actual,
                                                            std::span<const float> expected) {
  VRK_TRY(check_length(actual, expected));
  float max_error = 0.0F;
  std::size_t worst_index = 0;
  float worst_observed = 0.0F;
  float worst_expected = 0.0F;
  float observed_min = std::numeric_limits<float>::infinity();
  float observed_max = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const float observed = f16_at(actual, k);
    // A non-finite device value fails the whole comparison instead of being measured, so the
    // returned error is always finite.
    VRK_TRY(check_or_error(std::isfinite(observed), "observed.is_finite()"));
    observed_min = std::fmin(observed_min, observed);
    observed_max = std::fmax(observed_max, observed);
    const float error = std::fabs(observed - expected[k]);
    // A NaN error compares false, so it never replaces the worst.
    if (error > max_error) {
      max_error = error;
      worst_index = k;
      worst_observed = observed;
      worst_expected = expected[k];
    }
  }
  VRK_INFO("ulmar", "FP16 comparison diagnostics", {"worst_index", worst_index}, {"worst_observed", worst_observed},
           {"worst_expected", worst_expected}, {"observed_min", observed_min}, {"observed_max", observed_max});
  return max_error;
}

float verify_linear_f16(std::span<const std::uint8_t> actual, std::span<const float> expected) {
  return value_or_exit(try_verify_linear_f16(actual, expected));
}

// The cosine of the angle between the device output and the reference, accumulated in double as
// dot / sqrt(|a|^2 * |e|^2). Example: a = (1, 0) and e = (1, 1) give 1 / sqrt(1 * 2), about 0.707.
std::expected<double, vrk_base::Error> try_cosine_similarity_f16(std::span<const std::uint8_t> actual,
                                                                 std::span<const float> expected) {
  VRK_TRY(check_length(actual, expected));
  double dot = 0.0;
  double actual_norm = 0.0;
  double expected_norm = 0.0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const float observed = f16_at(actual, k);
    VRK_TRY(check_or_error(std::isfinite(observed), "actual.is_finite()"));
    const double a = observed;
    const double e = expected[k];
    // Each product is rounded to f64 before it is added (no fused
    // multiply-add: the build keeps -ffp-contract=off).
    dot += a * e;
    actual_norm += a * a;
    expected_norm += e * e;
  }
  // A zero vector on either side has no direction. This also refuses empty input, where both norms
  // stay 0.
  VRK_TRY(check_or_error(actual_norm > 0.0 && expected_norm > 0.0, "actual_norm > 0.0 && expected_norm > 0.0"));
  return dot / std::sqrt(actual_norm * expected_norm);
}

double cosine_similarity_f16(std::span<const std::uint8_t> actual, std::span<const float> expected) {
  return value_or_exit(try_cosine_similarity_f16(actual, expected));
}

}  // namespace ulmar
