// Strict number parsers: the whole text is the number or it is refused.
#include "vrk_base/parse.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_base {
namespace {

// Error results are views of these literals, which have static storage, so the views stay valid.
constexpr const char* kEmptyInteger = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kInvalidFloat = "invalid float literal";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a digit in any radix up to 36; 36 for anything else.
unsigned digit_of(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 36;
}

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
std::expected<T, std::string_view> parse_integer(std::string_view text, unsigned radix) {
  VRK_ASSERT(radix >= 2 && radix <= 36);
  if (text.empty()) return std::unexpected(kEmptyInteger);
  bool negative = false;
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return std::unexpected(kInvalidDigit);
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  T value = 0;
  for (char c : text) {
    const unsigned digit_value = digit_of(c);
    if (digit_value >= radix) return std::unexpected(kInvalidDigit);
    const T digit = static_cast<T>(digit_value);
    auto scaled = vrk_base::checked_mul(value, static_cast<T>(radix));
    auto next = scaled ? (negative ? vrk_base::checked_sub(*scaled, digit) : vrk_base::checked_add(*scaled, digit))
                       : std::nullopt;
    // The error follows the sign: negative input can only overflow downwards.
    if (!next) return std::unexpected(negative ? kTooSmall : kTooLarge);
    value = *next;
  }
  return value;
}

// Only these four types are instantiated here for other files to use.
template std::expected<std::uint16_t, std::string_view> parse_integer<std::uint16_t>(std::string_view, unsigned);
template std::expected<std::uint32_t, std::string_view> parse_integer<std::uint32_t>(std::string_view, unsigned);
template std::expected<std::uint64_t, std::string_view> parse_integer<std::uint64_t>(std::string_view, unsigned);
template std::expected<std::int8_t, std::string_view> parse_integer<std::int8_t>(std::string_view, unsigned);

// After an optional sign, accepts "inf", "infinity" or "nan" in any case, or a plain decimal
// literal; hexadecimal and other forms are refused. The sign is applied last, so "-inf" gives
// negative infinity. "1e999" becomes infinity and "1e-999" becomes zero through strtof.
std::expected<float, std::string_view> parse_f32(std::string_view text) {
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
      // Once decimal_float_literal has passed, from_chars must consume the whole text; anything
      // short of that is refused.
      return std::unexpected(kInvalidFloat);
    }
  } else {
    return std::unexpected(kInvalidFloat);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace vrk_base
