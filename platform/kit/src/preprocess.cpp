/*
 * Runs a line-based preprocessor over assembly source. The -D defines seed the macro table as
 * object-like values. #ifdef, #ifndef, #if, #else and #endif keep a stack of conditional groups.
 * #define adds function-like macros. Other lines in an active group go through macro expansion.
 * Every input line yields exactly one output line, and directives and skipped lines become empty,
 * so line numbers in later errors still match the source.
 */
#include "macros.hpp"
#include "text.hpp"
#include "vrk_kit/assembler.hpp"

namespace vrk_kit {
namespace {

struct Conditional {
  bool enclosing_active;  // was the surrounding group being assembled
  bool taken;             // is the current branch taken
  bool seen_else;
  // The line of the opening directive, reported when the group is never closed.
  std::size_t line;
};

}  // namespace

// "NAME" gives a define with no value. "NAME=VALUE" splits at the first '='. "NAME=" gives an
// empty value, not "1".
std::optional<Define> parse_define(std::string_view text) {
  const auto eq = text.find('=');
  const auto name = text.substr(0, eq);
  if (!is_identifier(name)) return std::nullopt;
  Define d{std::string(name), std::nullopt};
  if (eq != std::string_view::npos) d.value = std::string(text.substr(eq + 1));
  return d;
}

std::expected<std::string, AssembleError> preprocess(std::string_view source,
                                                     const std::vector<Define>& defines) {
  MacroTable macros;
  for (const auto& d : defines) macros.define_object(d.name, d.value.value_or("1"));

  std::vector<Conditional> stack;
  // A group is active only if its branch is taken and the group around it was active. Example: an
  // #ifdef that is taken, nested inside a skipped group, stays inactive.
  auto active = [&] { return stack.empty() || (stack.back().enclosing_active && stack.back().taken); };

  std::string out;
  out.reserve(source.size());
  std::size_t line_no = 0;
  for (auto raw : split_lines(source)) {
    ++line_no;
    const auto line = trim(raw);
    if (line.empty() || line.front() != '#') {
      if (active()) {
        // Expands the untrimmed line, so indentation survives.
        auto expanded = macros.expand_line(raw);
        if (!expanded) return std::unexpected(AssembleError{line_no, std::move(expanded.error())});
        out.append(*expanded);
      }
      out.push_back('\n');
      continue;
    }
    auto rest = trim(line.substr(1));
    std::size_t n = 0;
    while (n < rest.size() && is_ident_char(rest[n])) ++n;
    const auto directive = rest.substr(0, n);
    const auto argument = trim(strip_comment(rest.substr(n)));
    auto fail = [&](std::string message) {
      return std::unexpected(AssembleError{line_no, std::move(message)});
    };

    if (directive == "ifdef" || directive == "ifndef") {
      if (!is_identifier(argument)) return fail(fmt_str("#", directive, " needs one macro name"));
      const bool defined = macros.defines(argument);
      // The outer state is captured on entry. A later #else can flip `taken`, but it cannot make a
      // group inside a skipped one active.
      stack.push_back({active(), directive == "ifdef" ? defined : !defined, false, line_no});
    } else if (directive == "if") {
      bool value = false;
      // Inside a skipped group the argument is not evaluated, so a bad #if there does not fail.
      if (active()) {
        std::string_view text = argument;
        // A name with no object-like value counts as 0, and that includes a function-like macro
        // name. A defined name must have an integer value.
        if (is_identifier(argument)) {
          const std::string* value = macros.object_value(argument);
          text = value == nullptr ? std::string_view("0") : std::string_view(*value);
        }
        auto number = parse_integer(trim(text));
        if (!number) {
          if (is_identifier(argument))
            return fail(fmt_str("#if ", argument, ": macro value '", text, "' is not an integer"));
          return fail(fmt_str("#if takes a macro name or an integer, not '", argument, "'"));
        }
        value = *number != 0;
      }
      stack.push_back({active(), value, false, line_no});
    } else if (directive == "else") {
      if (stack.empty()) return fail("#else without #if");
      if (stack.back().seen_else) return fail("second #else for one #if");
      stack.back().seen_else = true;
      // Only `taken` flips. `enclosing_active` keeps the value captured at the #if.
      stack.back().taken = !stack.back().taken;
    } else if (directive == "endif") {
      if (stack.empty()) return fail("#endif without #if");
      stack.pop_back();
    } else if (!active()) {
      // Other directives in a skipped group are not looked at.
    } else if (directive == "error") {
      return fail(fmt_str("#error ", argument));
    } else if (directive == "define") {
      // The argument was cut at "//" already; a body has no comment.
      if (auto defined = macros.define_function(argument); !defined) return fail(std::move(defined.error()));
    } else if (directive == "include") {
      return fail(
          "#include is not supported: a device source must be self-contained, because the kernel "
          "cache keys only the source's own bytes");
    } else if (directive.empty() && argument.empty()) {
      // A lone '#' is an empty directive.
    } else {
      return fail(fmt_str("unknown preprocessor directive #", directive));
    }
    out.push_back('\n');
  }
  // Only the innermost unclosed group is reported.
  if (!stack.empty())
    return std::unexpected(AssembleError{stack.back().line, "#if without #endif"});
  return out;
}

}  // namespace vrk_kit
