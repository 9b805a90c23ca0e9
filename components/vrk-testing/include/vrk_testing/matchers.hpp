#pragma once

// GoogleMock matchers over the results of fallible calls: any
// std::expected<T, E> whose error has a display text (`message()`).
//
//   EXPECT_THAT(parse(text), IsOk());
//   EXPECT_THAT(parse(text), ErrorIs("unexpected end of input"));
//   EXPECT_THAT(parse(text), ErrorIs(HasSubstr("tile 3")));

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace vrk_testing {

namespace detail {

template <class E>
std::string message_of(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return ::testing::PrintToString(error);
  }
}

class IsOkMatcher {
 public:
  using is_gtest_matcher = void;

  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result, std::ostream* os) const {
    if (result.has_value()) return true;
    if (os != nullptr) *os << "which failed with " << ::testing::PrintToString(message_of(result.error()));
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class ErrorIsMatcher {
 public:
  using is_gtest_matcher = void;

  explicit ErrorIsMatcher(::testing::Matcher<const std::string&> message) : message_(std::move(message)) {}

  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result, std::ostream* os) const {
    if (result.has_value()) {
      if (os != nullptr) *os << "which succeeded";
      return false;
    }
    const std::string message = message_of(result.error());
    ::testing::StringMatchResultListener inner;
    const bool matched = message_.MatchAndExplain(message, &inner);
    if (os != nullptr) {
      *os << "which failed with " << ::testing::PrintToString(message);
      if (!inner.str().empty()) *os << ", " << inner.str();
    }
    return matched;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with a message that ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds, or fails with a message that ";
    message_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> message_;
};

}  // namespace detail

// Matches a result that holds a value; on a mismatch prints the error's text.
inline detail::IsOkMatcher IsOk() { return {}; }

// Matches a failed result whose error's `message()` matches `message` (a
// matcher of std::string, or a text it must equal).
template <class M>
detail::ErrorIsMatcher ErrorIs(M&& message) {
  return detail::ErrorIsMatcher(::testing::SafeMatcherCast<const std::string&>(std::forward<M>(message)));
}

}  // namespace vrk_testing
