#pragma once

// Strict number parsers for settings: a text parses only when all of it is
// the number - no blanks, no prefix, no hexadecimal floats. On failure the
// error is the parser's reason, which callers quote:
//   integers: "cannot parse integer from empty string", "invalid digit found
//             in string", "number too large to fit in target type",
//             "number too small to fit in target type" (signed types only);
//   floats:   "cannot parse float from empty string", "invalid float literal".

#include <cstdint>
#include <expected>
#include <string_view>

namespace vrk_base {

// An optional "+" (or, for signed types, "-") and at least one digit of
// `radix` (2 to 36; letters in either case above 9). Digits are taken from
// the left and each is checked before the value it extends, so the first
// fault in reading order names the failure. Instantiated for u16, u32, u64
// and i8.
template <class T>
std::expected<T, std::string_view> parse_integer(std::string_view text, unsigned radix = 10);

// An optional sign, then "inf", "infinity" or "nan" in any case, or decimal
// digits with an optional fraction (at least one digit in all) and an
// optional exponent; rounded to the nearest f32, too large a value giving
// an infinity.
std::expected<float, std::string_view> parse_f32(std::string_view text);

}  // namespace vrk_base
