// Strict decimal parsers: the whole text is the number or it is refused.
#include "ulmar/parse.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "vrk_base/checked.hpp"

namespace ulmar {
namespace {

constexpr const char* kEmptyInteger = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kInvalidFloat = "invalid float literal";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  return true;
}

// Digits followed by an optional fraction and an optional exponent, with at
// least one digit before the exponent.
bool decimal_float_literal(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != 'e' && text[i] != 'E') return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t exponent_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i > exponent_start && i == text.size();
}

}  // namespace

template <class T>
std::expected<T, std::string> parse_integer(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyInteger);
  bool negative = false;
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return std::unexpected(kInvalidDigit);
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Digits are taken in order, so a text that overflows before its first bad
  // character reports the overflow.
  T value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const T digit = static_cast<T>(c - '0');
    auto scaled = vrk_base::checked_mul(value, T(10));
    auto next = scaled ? (negative ? vrk_base::checked_sub(*scaled, digit) : vrk_base::checked_add(*scaled, digit))
                       : std::nullopt;
    if (!next) return std::unexpected(negative ? kTooSmall : kTooLarge);
    value = *next;
  }
  return value;
}

template std::expected<std::uint16_t, std::string> parse_integer<std::uint16_t>(std::string_view);
template std::expected<std::uint32_t, std::string> parse_integer<std::uint32_t>(std::string_view);
template std::expected<std::uint64_t, std::string> parse_integer<std::uint64_t>(std::string_view);
template std::expected<std::int8_t, std::string> parse_integer<std::int8_t>(std::string_view);

std::expected<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyFloat);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  float magnitude = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    magnitude = std::numeric_limits<float>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else if (decimal_float_literal(text)) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone when the result overflows or
      // underflows; strtof rounds those to an infinity or to zero. The text
      // is a plain decimal literal here, so the two agree on its grammar.
      magnitude = std::strtof(std::string(text).c_str(), nullptr);
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(kInvalidFloat);
    }
  } else {
    return std::unexpected(kInvalidFloat);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace ulmar
