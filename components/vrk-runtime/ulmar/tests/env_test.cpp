/*
 * Tests the environment readers and the helpers that end a run on failure. ScopedEnv sets each
 * variable for its block, and nullopt in a row means unset. Readers that end the run exit with
 * status 101 and print a report, and each try_ reader returns that same report as an error
 * instead. env_switch and env_path read raw bytes, while env_text and the number readers treat
 * bytes that are not UTF-8 as unset.
 */
#include "ulmar/env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.hpp"
#include "ulmar/fatal.hpp"
#include "vrk_testing/matchers.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using ::testing::ExitedWithCode;
using testing::ScopedEnv;
using vrk_testing::ErrorIs;
using vrk_testing::IsOkAndHolds;

// Most rows read this variable, and its name appears in the expected reports, so renaming it means
// rewriting every report string below.
constexpr const char* kName = "VRK_SIGLIP_INVOCATIONS";
// Bytes that are not UTF-8.
const std::string kNotUtf8 = "\xFF";

// Only absence turns the switch off: an empty value, "0" and bytes that are not UTF-8 all count as
// on, because presence alone decides.
TEST(EnvSwitchTest, PresenceIsOn) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool on;
  } rows[] = {
      {"unset", std::nullopt, false},
      {"empty", "", true},
      {"zero", "0", true},
      {"not UTF-8", kNotUtf8, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{kName, row.value}};
    EXPECT_EQ(env_switch(kName), row.on);
  }
}

// env_path hands back the bytes unchanged as a path, so empty and non-UTF-8 values are kept, and
// only an unset variable gives nullopt.
TEST(EnvPathTest, RawBytes) {
  {
    ScopedEnv env{{kName, std::nullopt}};
    EXPECT_EQ(env_path(kName), std::nullopt);
  }
  for (const std::string& value : {std::string(""), std::string("a/b"), "dir/" + kNotUtf8}) {
    ScopedEnv env{{kName, value}};
    EXPECT_EQ(env_path(kName), std::filesystem::path(value));
  }
}

// Unlike env_path, env_text turns bytes that are not UTF-8 into nullopt, and it keeps surrounding
// blanks: " f16 " comes back untrimmed.
TEST(EnvTextTest, NotUtf8IsUnset) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> text;
  } rows[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", ""},
      {"text", " f16 ", " f16 "},
      {"UTF-8", "\xC3\xA9", "\xC3\xA9"},
      {"not UTF-8", kNotUtf8, std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{kName, row.value}};
    EXPECT_EQ(env_text(kName), row.text);
  }
}

// An empty value is still a value and is returned. An unset variable and one that is not UTF-8 end
// the run with the same "must be set" report.
TEST(RequiredEnvTest, ValueOrMustBeSet) {
  {
    ScopedEnv env{{"BRISEL_SDK_ENABLED", "/opt/kit"}};
    EXPECT_EQ(required_env("BRISEL_SDK_ENABLED"), "/opt/kit");
  }
  {
    ScopedEnv env{{"BRISEL_SDK_ENABLED", ""}};
    EXPECT_EQ(required_env("BRISEL_SDK_ENABLED"), "");
  }
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>(kNotUtf8)}) {
    ScopedEnv env{{"VRK_CONFIG", value}};
    EXPECT_EXIT(required_env("VRK_CONFIG"), ExitedWithCode(101), error_report("VRK_CONFIG must be set"));
  }
}

// The default 7 applies only when the variable reads as unset. A leading plus is accepted, and
// 4294967295, the largest uint32, still fits.
TEST(EnvNumberTest, U32Values) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::uint32_t expected;
  } rows[] = {
      {"unset", std::nullopt, 7},
      {"not UTF-8 takes the default", kNotUtf8, 7},
      {"zero", "0", 0},
      {"plus", "+12", 12},
      {"largest", "4294967295", 4294967295u},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{kName, row.value}};
    EXPECT_EQ(env_u32(kName, 7), row.expected);
  }
}

TEST(EnvNumberTest, ParseFailuresEndTheRun) {
  const struct {
    const char* name;
    std::string value;
    std::string report;
  } rows[] = {
      {"empty", "", R"(invalid VRK_SIGLIP_INVOCATIONS value "": cannot parse integer from empty string)"},
      {"hex", "0x40", R"(invalid VRK_SIGLIP_INVOCATIONS value "0x40": invalid digit found in string)"},
      {"too large", "4294967296",
       R"(invalid VRK_SIGLIP_INVOCATIONS value "4294967296": number too large to fit in target type)"},
      {"quotes escaped", "1\"\\", R"(invalid VRK_SIGLIP_INVOCATIONS value "1\"\\": invalid digit found in string)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{kName, row.value}};
    EXPECT_EXIT(env_u32(kName, 1), ExitedWithCode(101), error_report(row.report));
  }
}

// env_number<T> has no default and returns an optional. The range check depends on T: 65535 fits
// uint16 and 65536 does not. env_usize reading 18446744073709551615 relies on a 64-bit size_t.
TEST(EnvNumberTest, OtherWidths) {
  {
    ScopedEnv env{{kName, "65535"}};
    EXPECT_EQ(env_number<std::uint16_t>(kName), 65535);
  }
  {
    ScopedEnv env{{kName, std::nullopt}};
    EXPECT_EQ(env_number<std::uint16_t>(kName), std::nullopt);
    EXPECT_EQ(env_u64(kName, 1500000000), 1500000000u);
    EXPECT_EQ(env_usize(kName, 1), 1u);
  }
  {
    ScopedEnv env{{kName, "18446744073709551615"}};
    EXPECT_EQ(env_u64(kName, 0), 18446744073709551615u);
    EXPECT_EQ(env_usize(kName, 0), 18446744073709551615u);
  }
  ScopedEnv env{{kName, "65536"}};
  EXPECT_EXIT(env_number<std::uint16_t>(kName), ExitedWithCode(101),
              error_report(R"(invalid VRK_SIGLIP_INVOCATIONS value "65536": number too large to fit in target type)"));
}

// "inf" and "NAN" both parse. NaN is checked with isnan after the table because it never compares
// equal, so it cannot be a row.
TEST(EnvNumberTest, F32Values) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::optional<std::string> value;
    float expected;
  } rows[] = {
      {"unset", std::nullopt, 0.2f},
      {"not UTF-8", kNotUtf8, 0.2f},
      {"inf", "inf", inf},
      {"negative exponent", "-1e-5", -1e-5f},
      {"one", "1", 1.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{kName, row.value}};
    EXPECT_EQ(env_f32(kName, 0.2f), row.expected);
  }
  ScopedEnv env{{kName, "NAN"}};
  EXPECT_TRUE(std::isnan(env_f32(kName, 0.2f)));
}

// Hex floats, a leading blank and the empty string are all refused, so " 1" fails here even though
// the integer reader takes "+12".
TEST(EnvNumberTest, F32ParseFailures) {
  const struct {
    const char* name;
    std::string value;
    std::string report;
  } rows[] = {
      {"empty", "", R"(invalid VRK_F16_MAX_ERROR value "": cannot parse float from empty string)"},
      {"hex float", "0x1p3", R"(invalid VRK_F16_MAX_ERROR value "0x1p3": invalid float literal)"},
      {"blank", " 1", R"(invalid VRK_F16_MAX_ERROR value " 1": invalid float literal)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{"VRK_F16_MAX_ERROR", row.value}};
    EXPECT_EXIT(env_f32("VRK_F16_MAX_ERROR", 0.2f), ExitedWithCode(101), error_report(row.report));
  }
}

// The returning readers give the failure that the ending ones report, and
// the value where there is no failure.
TEST(EnvNumberTest, ReturningReadersGiveTheError) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> error;  // nullopt: the value reads
  } rows[] = {
      {"unset", std::nullopt, std::nullopt},
      {"largest u16", "65535", std::nullopt},
      {"empty", "", R"(invalid VRK_SIGLIP_INVOCATIONS value "": cannot parse integer from empty string)"},
      {"hex", "0x40", R"(invalid VRK_SIGLIP_INVOCATIONS value "0x40": invalid digit found in string)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{kName, row.value}};
    if (!row.error) {
      // Only the "largest u16" row is set without an error, so it reads 65535, and the unset row
      // takes the default 7.
      const std::uint32_t expected = row.value ? 65535 : 7;
      EXPECT_THAT(try_env_u32(kName, 7), IsOkAndHolds(expected));
      EXPECT_THAT(try_env_u64(kName, 7), IsOkAndHolds(expected));
      EXPECT_THAT(try_env_usize(kName, 7), IsOkAndHolds(expected));
      // The float reader parses "65535" too, and 65535.0f is exact, so a cast comparison holds.
      EXPECT_THAT(try_env_f32(kName, 7.0f), IsOkAndHolds(static_cast<float>(expected)));
      continue;
    }
    EXPECT_THAT(try_env_u32(kName, 7), ErrorIs(*row.error));
    EXPECT_THAT(try_env_u64(kName, 7), ErrorIs(*row.error));
    EXPECT_THAT(try_env_usize(kName, 7), ErrorIs(*row.error));
    // try_env_number has no default, so it is checked only in the rows that fail.
    EXPECT_THAT(try_env_number<std::uint16_t>(kName), ErrorIs(*row.error));
  }
  ScopedEnv env{{kName, "65536"}};
  EXPECT_THAT(try_env_number<std::uint16_t>(kName),
              ErrorIs(R"(invalid VRK_SIGLIP_INVOCATIONS value "65536": number too large to fit in target type)"));
  // The same "65536" fails for uint16 but reads for uint32, showing that the bound comes from the
  // target type and not the text.
  EXPECT_THAT(try_env_number<std::uint32_t>(kName), IsOkAndHolds(std::optional<std::uint32_t>(65536)));
  ScopedEnv f32{{"VRK_F16_MAX_ERROR", " 1"}};
  EXPECT_THAT(try_env_f32("VRK_F16_MAX_ERROR", 0.2f),
              ErrorIs(R"(invalid VRK_F16_MAX_ERROR value " 1": invalid float literal)"));
}

// try_required_env returns the "must be set" error instead of exiting, and returns the value
// otherwise.
TEST(RequiredEnvTest, ReturningReaderGivesMustBeSet) {
  ScopedEnv env{{"VRK_CONFIG", std::nullopt}, {"BRISEL_SDK_ENABLED", "/opt/kit"}};
  EXPECT_THAT(try_required_env("VRK_CONFIG"), ErrorIs("VRK_CONFIG must be set"));
  EXPECT_THAT(try_required_env("BRISEL_SDK_ENABLED"), IsOkAndHolds(std::string("/opt/kit")));
}

// check with a false condition prefixes the text with "assertion failed: ". fail prints the
// message after "Error: " and each cause on its own "Caused by:" line.
TEST(FatalTest, ReportsAreExact) {
  EXPECT_EXIT(check(1 + 1 == 3, "patch_grid > 0"), ExitedWithCode(101),
              error_report("assertion failed: patch_grid > 0"));
  EXPECT_EXIT(fail(vrk_base::Error("outer", {"inner"})), ExitedWithCode(101),
              testing::exact_stderr("Error: outer\nCaused by: inner\n"));
  std::expected<int, vrk_base::Error> failed = std::unexpected(vrk_base::Error("boom"));
  EXPECT_EXIT(value_or_exit(std::move(failed)), ExitedWithCode(101), error_report("boom"));
  EXPECT_EQ(value_or_exit(std::expected<int, vrk_base::Error>(4)), 4);
  // A true check returns silently; if it printed or exited, the test itself would end.
  check(true, "never printed");
}

TEST(FatalTest, OverflowAndNarrowing) {
  // or_overflow unwraps the result of checked_add. 0xFFFFFFFF + 1 overflows uint32, giving an
  // empty result, and the report names the quantity passed in.
  EXPECT_EQ(or_overflow(vrk_base::checked_add<std::uint32_t>(1, 2), "sum"), 3u);
  EXPECT_EXIT(or_overflow(vrk_base::checked_add<std::uint32_t>(0xFFFFFFFF, 1), "bias tensor identifier"),
              ExitedWithCode(101), error_report("arithmetic overflow: bias tensor identifier"));
  EXPECT_EQ(narrow_or_exit<std::uint16_t>(std::size_t{65535}), 65535);
  EXPECT_EXIT(narrow_or_exit<std::uint16_t>(std::size_t{65536}), ExitedWithCode(101),
              error_report("out of range integral type conversion attempted"));
}

// The returning counterparts make the errors the ending forms report.
TEST(FatalTest, ReturningCounterpartsMakeTheSameErrors) {
  EXPECT_THAT(check_or_error(false, "patch_grid > 0"), ErrorIs("assertion failed: patch_grid > 0"));
  EXPECT_TRUE(check_or_error(true, "never made").has_value());
  EXPECT_THAT(overflow_or_error(vrk_base::checked_add<std::uint32_t>(0xFFFFFFFF, 1), "bias tensor identifier"),
              ErrorIs("arithmetic overflow: bias tensor identifier"));
  EXPECT_THAT(overflow_or_error(vrk_base::checked_add<std::uint32_t>(1, 2), "sum"), IsOkAndHolds(3u));
  const float values[] = {1.0f, 2.0f};
  // Index 2 in a two-element array is one past the end, and the error gives both the length and
  // the index.
  EXPECT_THAT(checked_at_or_error<float>(values, 2), ErrorIs("index out of bounds: the len is 2 but the index is 2"));
  EXPECT_THAT(checked_at_or_error<float>(values, 1), IsOkAndHolds(2.0f));
  // with_cause appends the new cause after the existing ones, and a nullopt cause leaves the error
  // unchanged.
  const vrk_base::Error caused = with_cause(vrk_base::Error("outer", {"inner"}), "VRK_X=1: accepts 2");
  EXPECT_EQ(caused, vrk_base::Error("outer", {"inner", "VRK_X=1: accepts 2"}));
  EXPECT_EQ(with_cause(vrk_base::Error("outer"), std::nullopt), vrk_base::Error("outer"));
}

}  // namespace
}  // namespace ulmar
