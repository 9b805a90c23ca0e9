#pragma once

// Reading the process environment: a variable is either absent, present
// with a value that is valid UTF-8 text, or present with raw bytes that are
// not text. Switches only ask for presence; settings that hold text or
// numbers treat non-text values per their own rule. Every name goes through
// the settings table (vrk_base/settings.hpp).

#include <optional>
#include <string_view>

#include "vrk_base/settings.hpp"
#include "vrk_base/utf8.hpp"

namespace vrk_runtime::detail {

// The raw value of a variable, or nothing when it is absent.
inline std::optional<std::string_view> environment_value(const char* name) {
  return vrk_base::settings::raw_value(name);
}

// The value of a variable as text: nothing when it is absent or not valid UTF-8.
inline std::optional<std::string_view> environment_text(const char* name) {
  auto value = environment_value(name);
  if (value && !vrk_base::valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace vrk_runtime::detail
