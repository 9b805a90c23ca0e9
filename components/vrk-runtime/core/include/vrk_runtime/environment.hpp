#pragma once

// Reading the process environment: a variable is either absent, present
// with a value that is valid UTF-8 text, or present with raw bytes that are
// not text. Switches only ask for presence; settings that hold text or
// numbers treat non-text values per their own rule.

#include <cstdlib>
#include <optional>
#include <string_view>

#include "vrk_base/utf8.hpp"

namespace vrk_runtime::detail {

// The raw value of a variable, or nothing when it is absent.
inline std::optional<std::string_view> environment_value(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The value of a variable as text: nothing when it is absent or not valid UTF-8.
inline std::optional<std::string_view> environment_text(const char* name) noexcept {
  auto value = environment_value(name);
  if (value && !vrk_base::valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace vrk_runtime::detail
