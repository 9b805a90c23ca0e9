/*
 * Checks parse_integer and parse_f32 against tables of texts, each row named so that SCOPED_TRACE
 * reports which case failed. Integer rows give one expected result per width, so a single text
 * shows where overflow starts for u64, u32 and u16. Signed and hexadecimal cases follow, then the
 * float texts that are accepted and those that are refused. Errors are compared as exact message
 * strings, so the parser's wording is part of what is tested.
 */
#include "vrk_base/parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vrk_base {
namespace {

// The three messages are compared verbatim with the parser's error text; any change in wording has
// to be made both here and in the parser.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";

// One text with its expected result at each of three widths: a number literal converts to the
// value, and std::unexpected to the error.
struct IntegerRow {
  const char* name;
  std::string text;
  std::expected<std::uint64_t, std::string_view> u64;
  std::expected<std::uint32_t, std::string_view> u32;
  std::expected<std::uint16_t, std::string_view> u16;
};

// Each width's limit and limit + 1 are both present, for example 65536 passes at u32 and u64 but
// is too large for u16's 65535; the sign, blank and prefix rows fail the same way at every width.
TEST(ParseIntegerTest, UnsignedTexts) {
  const IntegerRow rows[] = {
      {"zero", "0", 0, 0, 0},
      {"plus sign", "+1000", 1000, 1000, 1000},
      {"leading zeros", "00065535", 65535, 65535, 65535},
      {"u16 limit + 1", "65536", 65536, 65536, std::unexpected(kLarge)},
      {"u32 limit", "4294967295", 4294967295u, 4294967295u, std::unexpected(kLarge)},
      {"u32 limit + 1", "4294967296", 4294967296u, std::unexpected(kLarge), std::unexpected(kLarge)},
      {"u64 limit", "18446744073709551615", 18446744073709551615u, std::unexpected(kLarge), std::unexpected(kLarge)},
      {"u64 limit + 1", "18446744073709551616", std::unexpected(kLarge), std::unexpected(kLarge),
       std::unexpected(kLarge)},
      {"empty", "", std::unexpected(kEmpty), std::unexpected(kEmpty), std::unexpected(kEmpty)},
      {"lone plus", "+", std::unexpected(kDigit), std::unexpected(kDigit), std::unexpected(kDigit)},
      {"minus", "-1", std::unexpected(kDigit), std::unexpected(kDigit), std::unexpected(kDigit)},
      {"hex", "0x40", std::unexpected(kDigit), std::unexpected(kDigit), std::unexpected(kDigit)},
      {"blank", " 1", std::unexpected(kDigit), std::unexpected(kDigit), std::unexpected(kDigit)},
      {"trailing blank", "1 ", std::unexpected(kDigit), std::unexpected(kDigit), std::unexpected(kDigit)},
      {"two signs", "++1", std::unexpected(kDigit), std::unexpected(kDigit), std::unexpected(kDigit)},
      // Digits are taken in order: the overflow comes before the bad character.
      {"overflow before a letter", "99999999999x", std::unexpected(kDigit), std::unexpected(kLarge),
       std::unexpected(kLarge)},
  };
  // The same text goes through all three widths, so one row shows where each width starts refusing
  // it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_integer<std::uint64_t>(row.text), row.u64);
    EXPECT_EQ(parse_integer<std::uint32_t>(row.text), row.u32);
    EXPECT_EQ(parse_integer<std::uint16_t>(row.text), row.u16);
  }
}

// A second argument sets the base, for example "3e8" is 3·256 + 14·16 + 8 = 1000; digits may be in
// either case. Sixteen f's is the u64 limit, while "1" followed by sixteen zeros is 2^64 and
// overflows.
TEST(ParseIntegerTest, Hexadecimal) {
  EXPECT_EQ(parse_integer<std::uint64_t>("3e8", 16), 1000u);
  EXPECT_EQ(parse_integer<std::uint64_t>("+FfFf", 16), 65535u);
  EXPECT_EQ(parse_integer<std::uint64_t>("ffffffffffffffff", 16), 18446744073709551615u);
  EXPECT_EQ(parse_integer<std::uint64_t>("10000000000000000", 16), std::unexpected(kLarge));
  EXPECT_EQ(parse_integer<std::uint64_t>("3g", 16), std::unexpected(kDigit));
  EXPECT_EQ(parse_integer<std::uint64_t>("", 16), std::unexpected(kEmpty));
  // A letter counts as a digit only in a base that reaches it: "a" is ten, which is not a base-10
  // digit.
  EXPECT_EQ(parse_integer<std::uint64_t>("a", 10), std::unexpected(kDigit));
}

// For int8 the range is -128 to 127. Going below it gives its own "too small" message rather than
// kLarge, and a lone "-" is a digit error, not an empty one.
TEST(ParseIntegerTest, SignedByte) {
  const struct {
    const char* name;
    std::string text;
    std::expected<std::int8_t, std::string_view> expected;
  } rows[] = {
      {"lowest", "-128", std::int8_t{-128}},
      {"highest", "127", std::int8_t{127}},
      {"plus", "+5", std::int8_t{5}},
      {"negative", "-3", std::int8_t{-3}},
      {"above", "128", std::unexpected(kLarge)},
      {"below", "-129", std::unexpected("number too small to fit in target type")},
      {"letter", "x", std::unexpected(kDigit)},
      {"lone minus", "-", std::unexpected(kDigit)},
      {"empty", "", std::unexpected(kEmpty)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_integer<std::int8_t>(row.text), row.expected);
  }
}

// Out-of-range values are not errors: 1e39 is above float's largest value (about 3.4e38) and gives
// inf, and 1e-50 is below the smallest subnormal and gives 0. The comparisons are exact, so each
// literal's rounding must match the parser's.
TEST(ParseFloatTest, AcceptedTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::string text;
    float expected;
  } rows[] = {
      {"integer", "2", 2.0f},
      {"fraction", "0.2", 0.2f},
      {"plus sign", "+0.5", 0.5f},
      {"negative exponent", "-1e-5", -1e-5f},
      {"capital exponent", "1E3", 1000.0f},
      {"exponent sign", "1e+2", 100.0f},
      {"no integer part", ".5", 0.5f},
      {"no fraction digits", "5.", 5.0f},
      {"inf", "inf", inf},
      {"infinity any case", "InFiNiTy", inf},
      {"negative inf", "-inf", -inf},
      {"too large", "1e39", inf},
      {"huge exponent", "-1e99999999999", -inf},
      {"too small", "1e-50", 0.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto value = parse_f32(row.text);
    // ASSERT ends the row before `*value` would read an empty result, and it shows the parser's
    // reason.
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, row.expected);
  }
  // NaN never compares equal to itself, so it is checked with isnan outside the table; any case
  // and a sign are accepted.
  for (const char* text : {"nan", "NAN", "-NaN"}) {
    SCOPED_TRACE(text);
    const auto value = parse_f32(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
  }
}

// Every refusal other than the empty text has the same message. Blanks are not trimmed, and hex
// floats, NaN payloads, a partial "infinity" and a comma as the decimal point are all refused.
TEST(ParseFloatTest, RefusedTexts) {
  const struct {
    const char* name;
    std::string text;
    std::string_view reason;
  } rows[] = {
      {"empty", "", "cannot parse float from empty string"},
      {"lone sign", "+", "invalid float literal"},
      {"hex float", "0x1p3", "invalid float literal"},
      {"leading blank", " 1", "invalid float literal"},
      {"trailing blank", "1 ", "invalid float literal"},
      {"lone point", ".", "invalid float literal"},
      {"bare exponent", "e5", "invalid float literal"},
      {"exponent without digits", "1e", "invalid float literal"},
      {"nan payload", "nan(1)", "invalid float literal"},
      {"infinite prefix", "infin", "invalid float literal"},
      {"two signs", "--1", "invalid float literal"},
      {"comma", "0,5", "invalid float literal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto value = parse_f32(row.text);
    // error() may only be read on a failed result, so the ASSERT stops the row first.
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), row.reason);
  }
}

}  // namespace
}  // namespace vrk_base
