/*
 * Tests how the jitter settings for host writes are read from two environment variables. It covers
 * a strict unsigned 64-bit parser whose errors quote the raw value, and
 * HostRunOptions::from_environment, which builds a write-jitter record only when the maximum
 * variable is set. The maximum is given in microseconds and stored as a 128-bit nanosecond
 * duration. A missing seed is drawn at random, and errors from either variable are passed on as
 * they are. Each case sets or unsets the variables through its own ScopedEnv.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "vrk_runtime/run/options.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {

// gtest cannot print 128-bit counts.
void PrintTo(const HostWriteJitter& jitter, std::ostream* os) {
  // The count is widened to 128 bits and divided by 1000. For durations built by micros, this
  // gives back the original 64-bit microsecond count, so the narrowing cast loses nothing.
  const unsigned __int128 ns = jitter.max_delay.count();
  *os << "{seed " << jitter.seed << ", max_delay " << static_cast<std::uint64_t>(ns / 1000u) << " us}";
}

namespace {

using run_testing::ScopedEnv;
using vrk_testing::ErrorIs;

constexpr const char* kMax = "VRK_HOST_WRITE_JITTER_MAX_US";
constexpr const char* kSeed = "VRK_HOST_WRITE_JITTER_SEED";

// Folds the three outcomes into one string, so a table row can expect a number, "unset" or the
// error text. For example, "0x3e8" gives "1000".
std::string parse_outcome(const Result<std::optional<std::uint64_t>>& result) {
  if (!result) return result.error().message();
  return *result ? std::to_string(**result) : std::string("unset");
}

// The multiply is done in 128 bits because (2^64 - 1) microseconds times 1000 would overflow a
// 64-bit count.
vrk_driver::WriteJitterDuration micros(std::uint64_t count) {
  return vrk_driver::WriteJitterDuration(static_cast<unsigned __int128>(count) * 1000u);
}

TEST(OptionalEnvironmentNumber, ParsesStrictlyAndQuotesTheValueInItsErrors) {
  struct Row {
    const char* name;
    std::string value;
    std::string expected;
  };
  // Accepted forms are decimal, a lower-case 0x prefix and an optional plus sign, even after the
  // prefix. An upper-case 0X, a minus sign, a leading blank and hexadecimal digits without the
  // prefix are all rejected. A quote or backslash in the value is escaped in the quoted copy.
  const std::vector<Row> rows = {
      {"lower-case hexadecimal", "0x3e8", "1000"},
      {"upper-case hexadecimal digits", "0x3E8", "1000"},
      {"decimal", "1000", "1000"},
      {"plus sign", "+1000", "1000"},
      {"plus sign after the prefix", "0x+3e8", "1000"},
      {"largest", "18446744073709551615", "18446744073709551615"},
      {"largest in hexadecimal", "0xffffffffffffffff", "18446744073709551615"},
      {"zero", "0", "0"},
      {"upper-case prefix", "0X3e8",
       "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"0X3e8\": invalid digit found in string"},
      {"minus sign", "-1", "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"-1\": invalid digit found in string"},
      {"empty", "", "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"\": cannot parse integer from empty string"},
      {"bare prefix", "0x", "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"0x\": cannot parse integer from empty string"},
      {"bare plus", "+", "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"+\": invalid digit found in string"},
      {"one above the largest", "18446744073709551616",
       "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"18446744073709551616\": number too large to fit in target type"},
      {"seventeen hexadecimal digits", "0x10000000000000000",
       "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"0x10000000000000000\": number too large to fit in target type"},
      // Read from the left: the bad digit comes before the value overflows.
      {"bad digit before overflow", "1x0000000000000000000",
       "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"1x0000000000000000000\": invalid digit found in string"},
      {"overflow before a bad digit", "100000000000000000000x",
       "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"100000000000000000000x\": number too large to fit in target type"},
      {"blank", " 1", "invalid VRK_HOST_WRITE_JITTER_MAX_US value \" 1\": invalid digit found in string"},
      {"quotes and backslashes escaped", "1\"\\",
       "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"1\\\"\\\\\": invalid digit found in string"},
      {"hexadecimal digit in decimal", "3e8",
       "invalid VRK_HOST_WRITE_JITTER_MAX_US value \"3e8\": invalid digit found in string"},
  };
  // The two overflow rows show that digits are scanned from the left and the first fault found
  // decides the message. In "1x0…" the x is reached before the value grows too large, while the 21
  // decimal digits of "100…0x" overflow before the x.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh ScopedEnv for each row keeps one row's value from reaching the next.
    ScopedEnv env;
    env.set(kMax, row.value);
    EXPECT_EQ(parse_outcome(optional_environment_number(kMax)), row.expected);
  }
}

TEST(OptionalEnvironmentNumber, AbsentIsNothingAndRawBytesAreNotText) {
  ScopedEnv env;
  env.unset(kMax);
  EXPECT_EQ(parse_outcome(optional_environment_number(kMax)), "unset");
  // The byte 0xff never occurs in UTF-8, so this value fails before any digit is parsed. The
  // message names the variable but does not quote the value.
  env.set(kMax, "1\xff");
  EXPECT_EQ(parse_outcome(optional_environment_number(kMax)), "VRK_HOST_WRITE_JITTER_MAX_US is not valid UTF-8");
}

TEST(HostRunOptions, DefaultHasNoJitter) { EXPECT_FALSE(HostRunOptions{}.write_jitter); }

TEST(HostRunOptions, WithoutAMaximumTheSeedIsNeverRead) {
  // Seeds that are valid, malformed or not UTF-8 all leave the default options. This shows the
  // seed is read only once a maximum is present.
  for (const char* seed : {"7", "12x", "\xff"}) {
    SCOPED_TRACE(seed);
    ScopedEnv env;
    env.unset(kMax).set(kSeed, seed);
    const auto options = HostRunOptions::from_environment();
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(*options, HostRunOptions{});
  }
}

TEST(HostRunOptions, BothSetGiveThatJitter) {
  ScopedEnv env;
  env.set(kMax, "0x3e8").set(kSeed, "+42");
  const auto options = HostRunOptions::from_environment();
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->write_jitter, (HostWriteJitter{42, micros(1000)}));
}

TEST(HostRunOptions, TheLargestMaximumReachesTheSessionUnnarrowed) {
  ScopedEnv env;
  env.set(kMax, "18446744073709551615").set(kSeed, "1");
  const auto options = HostRunOptions::from_environment();
  ASSERT_TRUE(options && options->write_jitter);
  // (2^64 - 1) us = 18446744073709551615000 ns, past 64 bits.
  EXPECT_TRUE(options->write_jitter->max_delay.count() ==
              static_cast<unsigned __int128>(18446744073709551615u) * 1000u);
}

// A zero maximum still yields a record, so a zero delay is kept apart from having no jitter at
// all.
TEST(HostRunOptions, AZeroMaximumStillGivesAJitterRecord) {
  ScopedEnv env;
  env.set(kMax, "0").set(kSeed, "5");
  const auto options = HostRunOptions::from_environment();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->write_jitter, (HostWriteJitter{5, micros(0)}));
}

TEST(HostRunOptions, AnUnsetSeedIsDrawnAtRandom) {
  ScopedEnv env;
  env.set(kMax, "10").unset(kSeed);
  std::vector<std::uint64_t> seeds;
  // Four calls in the same environment each draw a new seed, while the maximum stays at 10
  // microseconds.
  for (int i = 0; i < 4; ++i) {
    const auto options = HostRunOptions::from_environment();
    ASSERT_TRUE(options && options->write_jitter);
    EXPECT_TRUE(options->write_jitter->max_delay == micros(10));
    seeds.push_back(options->write_jitter->seed);
  }
  // Four equal 64-bit draws would mean the seed is not random.
  EXPECT_FALSE(seeds[0] == seeds[1] && seeds[1] == seeds[2] && seeds[2] == seeds[3]);
}

TEST(HostRunOptions, ErrorsOfEitherVariablePassUnchanged) {
  {
    ScopedEnv env;
    env.set(kMax, "12").set(kSeed, "12x");
    EXPECT_THAT(HostRunOptions::from_environment(),
                ErrorIs("invalid VRK_HOST_WRITE_JITTER_SEED value \"12x\": invalid digit found in string"));
  }
  {
    ScopedEnv env;
    // With a valid seed and a maximum that is not UTF-8, the error names the maximum variable.
    env.set(kMax, "\xfe").set(kSeed, "1");
    EXPECT_THAT(HostRunOptions::from_environment(), ErrorIs("VRK_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"));
  }
}

}  // namespace
}  // namespace vrk_runtime
