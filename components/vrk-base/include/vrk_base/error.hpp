#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrk_base {

// A component error: anything with a display text. Errors that wrap a lower
// layer's error also expose `source_chain()`: the display texts of the
// wrapped errors, nearest first.
template <class E>
concept ComponentError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class E>
concept ChainedError = ComponentError<E> && requires(const E& e) {
  { e.source_chain() } -> std::convertible_to<std::vector<std::string>>;
};

// The general error of the runtime, the model builders and the executable:
// owned, movable and safe to hand to another thread. Its display is the
// wrapped error's display, or the text it was made from.
class Error {
 public:
  Error(std::string message, std::vector<std::string> sources = {})
      : message_(std::move(message)), sources_(std::move(sources)) {}
  Error(const char* message) : message_(message) {}
  Error(std::string_view message) : message_(message) {}

  template <ComponentError E>
    requires(!std::same_as<std::remove_cvref_t<E>, Error>)
  Error(const E& error) : message_(error.message()) {
    if constexpr (ChainedError<E>) sources_ = error.source_chain();
  }

  const std::string& message() const noexcept { return message_; }
  // Display texts of the wrapped error's sources, nearest first.
  const std::vector<std::string>& sources() const noexcept { return sources_; }
  std::vector<std::string> source_chain() const { return sources_; }

  // The same error with more causes: `causes` before its own sources (a
  // context nearer the failure's reader), or `cause` after them.
  Error with_causes_before(std::vector<std::string> causes) const {
    causes.insert(causes.end(), sources_.begin(), sources_.end());
    return Error(message_, std::move(causes));
  }
  Error with_cause_after(std::string cause) const {
    std::vector<std::string> sources = sources_;
    sources.push_back(std::move(cause));
    return Error(message_, std::move(sources));
  }

  // The failure report: "Error: {message}" then "Caused by: {source}" per
  // source, one per line, with a trailing newline.
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> sources_;
};

// The failure of a fallible call, made from its text:
// `return vrk_base::failure("...");`.
inline std::unexpected<Error> failure(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace vrk_base
