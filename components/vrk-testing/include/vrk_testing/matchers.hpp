#pragma once

// GoogleMock matchers over the results of fallible calls: any
// std::expected<T, E> whose error has a display text (`message()`).
//
//   EXPECT_THAT(parse(text), IsOk());
//   EXPECT_THAT(parse(text), ErrorIs("unexpected end of input"));
//   EXPECT_THAT(parse(text), ErrorIs(HasSubstr("tile 3")));
//   EXPECT_THAT(parse(text), IsOkAndHolds(42));

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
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

template <class M>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(M value) : value_(std::move(value)) {}

  // The value's matcher is made once the result's type is known.
  template <class R>
  operator ::testing::Matcher<R>() const {
    return ::testing::Matcher<R>(new Impl<const std::remove_cvref_t<R>&>(value_));
  }

 private:
  template <class R>
  class Impl : public ::testing::MatcherInterface<R> {
    using Value = typename std::remove_cvref_t<R>::value_type;

   public:
    explicit Impl(const M& value) : value_(::testing::SafeMatcherCast<const Value&>(value)) {}

    bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
      if (!result.has_value()) {
        *listener << "which failed with " << ::testing::PrintToString(message_of(result.error()));
        return false;
      }
      ::testing::StringMatchResultListener inner;
      const bool matched = value_.MatchAndExplain(*result, &inner);
      *listener << "which holds " << ::testing::PrintToString(*result);
      if (!inner.str().empty()) *listener << ", " << inner.str();
      return matched;
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "succeeds with a value that ";
      value_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "fails, or succeeds with a value that ";
      value_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const Value&> value_;
  };

  M value_;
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

// Matches a result that holds a value matching `value` (a matcher of the
// value's type, or a value it must equal); on a failure prints the error's
// text.
template <class M>
detail::IsOkAndHoldsMatcher<std::decay_t<M>> IsOkAndHolds(M&& value) {
  return detail::IsOkAndHoldsMatcher<std::decay_t<M>>(std::forward<M>(value));
}

}  // namespace vrk_testing
