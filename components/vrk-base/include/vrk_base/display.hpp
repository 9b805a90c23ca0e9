#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrk_base {

// Shortest text that reads back to the same value, in plain decimal without
// an exponent: "0.2", "0.00001", "100", "inf", "-inf", "NaN".
std::string display_f32(float value);
std::string display_f64(double value);

// Debug form of floats: like the display form but always with a fraction
// ("1.0") and in exponent form outside 1e-5 <= |x| < 1e16 ("1e-7", "1e16").
std::string debug_f32(float value);
std::string debug_f64(double value);

// Debug form of a text: in double quotes, with `"` and `\` escaped and
// control characters as \n, \r, \t, \0 or \u{..}.
std::string debug_str(std::string_view text);

// `Some(x)` / `None` around an already rendered value.
std::string debug_option(const std::optional<std::string>& rendered);

// `[a, b]` from rendered items; `fn(item)` renders one item.
template <class Range, class Fn>
std::string debug_list(const Range& items, Fn fn) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += fn(item);
  }
  out += "]";
  return out;
}

// Record form `Name { a: 1, b: 2 }` (just `Name` without fields).
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view rendered);
  std::string finish() const;

 private:
  std::string out_;
  bool has_fields_ = false;
};

// Tuple form `Name(a, b)` (just `Name` without fields).
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name) : out_(name) {}
  DebugTuple& field(std::string_view rendered);
  std::string finish() const;

 private:
  std::string out_;
  bool has_fields_ = false;
};

}  // namespace vrk_base
