#pragma once

// The strict number parsers of the executable's settings. A text parses
// only when all of it is the number: no blanks, no "0x", no hexadecimal
// floats. On failure the error is the parser's reason, which the settings
// readers quote:
//   integers: "cannot parse integer from empty string", "invalid digit found
//             in string", "number too large to fit in target type",
//             "number too small to fit in target type" (signed types only);
//   floats:   "cannot parse float from empty string", "invalid float literal".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ulmar {

// Integers: an optional "+" (or, for signed types, "-") and at least one
// decimal digit. Instantiated for u16, u32, u64 (the machine word) and i8.
template <class T>
std::expected<T, std::string> parse_integer(std::string_view text);

// An optional sign, then "inf", "infinity" or "nan" in any case, or decimal
// digits with an optional fraction (at least one digit in all) and an
// optional exponent; rounded to the nearest f32, too large a value giving
// an infinity.
std::expected<float, std::string> parse_f32(std::string_view text);

}  // namespace ulmar
