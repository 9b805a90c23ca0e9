/*
 * Checks the three result matchers against std::expected values that carry vrk_base::Error,
 * covering plain values and nested matchers, void results, negation, and the exact text printed on
 * a mismatch and in descriptions.
 */
#include "vrk_testing/matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "vrk_base/error.hpp"

namespace {

using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vrk_testing::ErrorIs;
using vrk_testing::IsOk;
using vrk_testing::IsOkAndHolds;

using Result = std::expected<int, vrk_base::Error>;
using VoidResult = std::expected<void, vrk_base::Error>;

// Converts the matcher to one over const T& and returns only what it wrote to the listener,
// whatever the match outcome.
template <class M, class T>
std::string explain(const M& matcher, const T& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::Matcher<const T&>(matcher).MatchAndExplain(value, &listener);
  return listener.str();
}

// T cannot be deduced from the argument, so callers name both template arguments explicitly.
template <class M, class T>
std::string describe(const M& matcher) {
  return ::testing::DescribeMatcher<const T&>(matcher);
}

TEST(IsOk, MatchesValuesOnly) {
  EXPECT_THAT(Result(3), IsOk());
  EXPECT_THAT(VoidResult(), IsOk());
  EXPECT_THAT(Result(std::unexpected(vrk_base::Error("bad"))), Not(IsOk()));
  EXPECT_EQ(explain(IsOk(), Result(std::unexpected(vrk_base::Error("bad tile 3")))), "which failed with \"bad tile 3\"");
  EXPECT_EQ((describe<vrk_testing::detail::IsOkMatcher, Result>(IsOk())), "succeeds");
}

TEST(ErrorIs, MatchesTheMessage) {
  const VoidResult failed = std::unexpected(vrk_base::Error("tile 3 begins at 0x4c000"));
  EXPECT_THAT(failed, ErrorIs("tile 3 begins at 0x4c000"));
  EXPECT_THAT(failed, ErrorIs(HasSubstr("tile 3")));
  // ErrorIs with a plain text means equality, so a mere prefix of the message does not match.
  EXPECT_THAT(failed, Not(ErrorIs("tile 3")));
  EXPECT_THAT(failed, ErrorIs(StartsWith("tile")));
  // A success fails ErrorIs even when the message matcher would accept any text at all.
  EXPECT_THAT(VoidResult(), Not(ErrorIs(HasSubstr(""))));
  EXPECT_EQ(explain(ErrorIs("x"), VoidResult()), "which succeeded");
  EXPECT_EQ(explain(ErrorIs("x"), failed), "which failed with \"tile 3 begins at 0x4c000\"");
  EXPECT_EQ((describe<vrk_testing::detail::ErrorIsMatcher, VoidResult>(ErrorIs(HasSubstr("tile")))),
            "fails with a message that has substring \"tile\"");
}

TEST(IsOkAndHolds, MatchesTheValue) {
  EXPECT_THAT(Result(3), IsOkAndHolds(3));
  EXPECT_THAT(Result(3), IsOkAndHolds(Gt(2)));
  EXPECT_THAT(Result(3), Not(IsOkAndHolds(4)));
  EXPECT_THAT(Result(std::unexpected(vrk_base::Error("bad"))), Not(IsOkAndHolds(Gt(0))));
  // The equality matcher adds no explanation of its own here, so nothing follows the held value.
  EXPECT_EQ(explain(IsOkAndHolds(4), Result(3)), "which holds 3");
  EXPECT_EQ(explain(IsOkAndHolds(Gt(0)), Result(std::unexpected(vrk_base::Error("bad tile 3")))),
            "which failed with \"bad tile 3\"");
  EXPECT_EQ(::testing::DescribeMatcher<const Result&>(IsOkAndHolds(Gt(2))), "succeeds with a value that is > 2");
  // The true argument asks DescribeMatcher for the negated form, which goes through
  // DescribeNegationTo.
  EXPECT_EQ(::testing::DescribeMatcher<const Result&>(IsOkAndHolds(4), true),
            "fails, or succeeds with a value that isn't equal to 4");
}

}  // namespace
