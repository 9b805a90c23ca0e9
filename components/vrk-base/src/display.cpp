/*
 * Formats floats as plain decimal text and as debug text, escapes strings for debug output, and
 * builds struct-style and tuple-style debug renderings. Both float paths take the shortest
 * round-trip digits from std::to_chars in scientific form and split them into a sign, a digit
 * string and a decimal-point position. Display output always lays these out positionally. Debug
 * output switches to exponent form for very small or very large magnitudes, and otherwise always
 * shows a fraction. DebugStruct and DebugTuple append each field to a running string, and finish
 * adds the closing bracket only when at least one field was added.
 */
#include "vrk_base/display.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace vrk_base {
namespace {

// Shortest round-trip digits and decimal exponent: value = 0.DIGITS * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Takes the scientific text apart. For 1.25e+02 the digits become "125" and point becomes 3, which
// reads as 0.125 * 10^3. Zero comes out as digits "0" with point 1.
template <class T>
Decimal shortest(T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  // Scientific form has one digit before its point and Decimal has none, so the point moves one
  // place right.
  d.point = exponent + 1;
  return d;
}

// Places the point by its position. With point <= 0 it pads zeros after "0.", so digits "5" with
// point -2 give 0.005. With point >= the digit count it pads zeros on the right, so "12" with
// point 4 gives 1200, or 1200.0 when forced. Otherwise it splits the digits, so "125" with point 1
// gives 1.25.
std::string plain(const Decimal& d, bool force_fraction) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // The sign is already written, so negative zero renders as "-0" or "-0.0".
  if (d.digits == "0") {
    out += force_fraction ? "0.0" : "0";
    return out;
  }
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

template <class T>
std::string non_finite(T value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class T>
std::string display_float(T value) {
  if (!std::isfinite(value)) return non_finite(value);
  return plain(shortest(value), false);
}

template <class T>
std::string debug_float(T value) {
  if (!std::isfinite(value)) return non_finite(value);
  const T magnitude = std::fabs(value);
  const Decimal d = shortest(value);
  // Exponent form is used below 1e-4 or at 1e16 and above; zero is excluded, so it prints "0.0".
  // For 1.5e-5, digits "15" with point -4 give "1" "." "5" and exponent -5, which renders as
  // 1.5e-5.
  if (magnitude != 0 && (magnitude < T(1e-4) || magnitude >= T(1e16))) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += fmt::format("e{}", d.point - 1);
    return out;
  }
  return plain(d, true);
}

}  // namespace

std::string display_f32(float value) { return display_float(value); }
std::string display_f64(double value) { return display_float(value); }
std::string debug_f32(float value) { return debug_float(value); }
std::string debug_f64(double value) { return debug_float(value); }

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string>& rendered) {
  return rendered ? "Some(" + *rendered + ")" : "None";
}

// The first field opens with " { " and later ones are separated by ", ". Each field appends name,
// ": " and the already-rendered value to the text built so far.
DebugStruct& DebugStruct::field(std::string_view name, std::string_view rendered) {
  out_ += has_fields_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += rendered;
  has_fields_ = true;
  return *this;
}

// With no fields the closing " }" is left off and the text stays as it was.
std::string DebugStruct::finish() const { return has_fields_ ? out_ + " }" : out_; }

// Same scheme as DebugStruct::field: "(" before the first value, ", " between the others.
DebugTuple& DebugTuple::field(std::string_view rendered) {
  out_ += has_fields_ ? ", " : "(";
  out_ += rendered;
  has_fields_ = true;
  return *this;
}

std::string DebugTuple::finish() const { return has_fields_ ? out_ + ")" : out_; }

}  // namespace vrk_base
