#pragma once

// Small text helpers shared by the kit's preprocessor, assembler and tools.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vrk_kit {

using Wide = __int128;  // holds every u64 and i64 value of an expression

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ident_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// A C identifier, the form of macro names.
inline bool is_identifier(std::string_view s) {
  if (s.empty() || is_digit(s.front())) return false;
  for (char c : s)
    if (!is_ident_char(c)) return false;
  return true;
}

// An assembler symbol name: letters, digits, '_', '.', '$', not starting
// with a digit.
inline bool is_symbol_char(char c) { return is_ident_char(c) || c == '.' || c == '$'; }
inline bool is_symbol_name(std::string_view s) {
  if (s.empty() || is_digit(s.front())) return false;
  for (char c : s)
    if (!is_symbol_char(c)) return false;
  return true;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lines without their terminators; a final line without '\n' counts.
inline std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    auto line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// The first position from `from` on, outside string literals, at which
// `stops(s, i)` holds; npos when there is none. Escapes inside literals are
// skipped, so a quoted `\"` does not end the literal.
template <class Stops>
std::size_t find_unquoted(std::string_view s, std::size_t from, Stops stops) {
  bool in_string = false;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (in_string) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') in_string = false;
    } else if (s[i] == '"') {
      in_string = true;
    } else if (stops(s, i)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text before a "//" comment that is not inside a string literal.
inline std::string_view strip_comment(std::string_view s) {
  const std::size_t at = find_unquoted(s, 0, [](std::string_view t, std::size_t i) {
    return t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/';
  });
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// Decimal, 0x hexadecimal or 0b binary, with an optional sign; the
// magnitude must fit 64 bits.
inline std::optional<Wide> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  Wide value = 0;
  for (char c : s) {
    unsigned digit;
    if (is_digit(c)) digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > static_cast<Wide>(UINT64_MAX)) return std::nullopt;
  }
  return negative ? -value : value;
}

inline void append_piece(std::string& out, std::string_view s) { out.append(s); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
template <class T>
  requires std::is_integral_v<T>
void append_piece(std::string& out, T v) {
  out.append(std::to_string(v));
}

// The whole content of a file. Read errors (a directory, an I/O error) give
// nullopt and the system's reason, never a short or empty "success".
inline std::optional<std::string> read_whole_file(const std::string& path, std::string& reason) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  const int error = errno;
  std::fclose(f);
  if (failed) {
    reason = std::strerror(error);
    return std::nullopt;
  }
  return data;
}

template <class... Parts>
std::string fmt_str(const Parts&... parts) {
  std::string out;
  (append_piece(out, parts), ...);
  return out;
}

}  // namespace vrk_kit
