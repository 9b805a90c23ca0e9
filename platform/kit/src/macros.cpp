// Token-wise macro replacement for the stand-in preprocessor: a line is cut
// into tokens, object-like defines become their (final) values, and calls of
// function-like macros become their bodies with the expanded arguments put in
// and pasted, scanned once more with the called macro hidden.

#include "macros.hpp"

#include <algorithm>

#include "text.hpp"
#include "vrk_base/try.hpp"

namespace vrk_kit {
namespace {

// Spaces and comments are kept as tokens, so joining the token texts gives back the line's
// original spacing.
enum class Kind { Identifier, Number, String, Comment, Space, Punct };

struct Token {
  Kind kind = Kind::Punct;
  std::string text{};
  // Already replaced: a define's value or an expanded argument. Never looked
  // at again, which is what keeps -Dx=x_suffix from growing.
  bool final = false;
};

bool ident_start(char c) { return is_alpha(c) || c == '_' || c == '$'; }
bool ident_char(char c) { return ident_start(c) || is_digit(c); }

// Splits a line into tokens. A string token runs to its closing quote, skipping backslash escapes.
// With no closing quote it runs to the end of the line. A "//" makes the rest of the line one
// Comment token.
std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto take = [&](Kind kind, std::size_t end) {
    tokens.push_back({kind, std::string(line.substr(i, end - i)), false});
    i = end;
  };
  while (i < line.size()) {
    const char c = line[i];
    std::size_t j = i + 1;
    if (c == '"') {
      while (j < line.size() && line[j] != '"') j += (line[j] == '\\' && j + 1 < line.size()) ? 2 : 1;
      take(Kind::String, std::min(j + 1, line.size()));
    } else if (c == '/' && j < line.size() && line[j] == '/') {
      take(Kind::Comment, line.size());
    } else if (is_digit(c)) {
      // A number (0x1F, 16, 16_): never a macro name, nor are its letters.
      while (j < line.size() && (ident_char(line[j]) || line[j] == '.')) ++j;
      take(Kind::Number, j);
    } else if (ident_start(c)) {
      while (j < line.size() && ident_char(line[j])) ++j;
      take(Kind::Identifier, j);
    } else if (c == ' ' || c == '\t' || c == '\r') {
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t' || line[j] == '\r')) ++j;
      take(Kind::Space, j);
    } else if (c == '#' && j < line.size() && line[j] == '#') {
      // "##" is one Punct token. Any other character outside the cases above, a lone '#' included,
      // is a one-character Punct.
      take(Kind::Punct, j + 1);
    } else {
      take(Kind::Punct, j);
    }
  }
  return tokens;
}

bool is_punct(const Token& t, std::string_view text) { return t.kind == Kind::Punct && t.text == text; }

// Drops leading and trailing Space tokens only. Inner spaces stay.
std::vector<Token> trimmed(std::vector<Token> tokens) {
  while (!tokens.empty() && tokens.back().kind == Kind::Space) tokens.pop_back();
  const auto first = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind != Kind::Space; });
  tokens.erase(tokens.begin(), first);
  return tokens;
}

// Nested macros can double a line at every level; a budget of emitted
// tokens bounds the work of any one line.
constexpr std::size_t kTokenBudget = std::size_t{1} << 16;

// Holds the state of one line's expansion. `hidden` lists the function-like macros whose results
// are being rescanned, innermost last. `emitted` counts every token that expand has looked at,
// across all nesting levels.
struct Expander {
  const std::map<std::string, std::string, std::less<>>& objects;
  const std::map<std::string, FunctionMacro, std::less<>>& functions;
  std::vector<std::string_view> hidden{};
  std::size_t emitted = 0;

  std::expected<void, std::string> spend(std::size_t tokens) {
    emitted += tokens;
    if (emitted > kTokenBudget)
      return std::unexpected(fmt_str("macro expansion of the line exceeds ", kTokenBudget, " tokens"));
    return {};
  }

  bool is_hidden(std::string_view name) const { return std::find(hidden.begin(), hidden.end(), name) != hidden.end(); }

  // Copies tokens to `out`, replacing each identifier that is not final and not hidden.
  // Object-like names are checked before function-like ones. One call to spend per input token,
  // including tokens produced by rescans, makes runaway nesting fail instead of growing without
  // bound.
  std::expected<void, std::string> expand(const std::vector<Token>& in, std::vector<Token>& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      VRK_TRY(spend(1));
      const Token& token = in[i];
      if (token.kind != Kind::Identifier || token.final || is_hidden(token.text)) {
        out.push_back(token);
        continue;
      }
      if (auto it = objects.find(token.text); it != objects.end()) {
        // The value is tokenized and every token is marked final. With -Dx=x_suffix, x becomes
        // x_suffix, and that x_suffix is never looked up again.
        for (Token value : tokenize(it->second)) {
          value.final = true;
          out.push_back(std::move(value));
        }
        continue;
      }
      auto macro = functions.find(token.text);
      std::size_t open = i + 1;
      while (open < in.size() && in[open].kind == Kind::Space) ++open;
      // A function-like name not followed by '' (spaces allowed in between) is kept as plain text.
      if (macro == functions.end() || open == in.size() || !is_punct(in[open], "(")) {
        out.push_back(token);
        continue;
      }
      VRK_ASSIGN_OR_RETURN(auto call, expand_call(macro->first, macro->second, in, open, out));
      // `call` is the index of the ')'. The loop's ++i then resumes just after the call.
      i = call;
    }
    return {};
  }

  // Expands the call whose '(' is at `open`; returns the index of its ')'.
  std::expected<std::size_t, std::string> expand_call(std::string_view name, const FunctionMacro& macro,
                                                      const std::vector<Token>& in, std::size_t open,
                                                      std::vector<Token>& out) {
    // Starts with one empty argument, so "F(a)" yields one argument and each comma at depth 1
    // opens another.
    std::vector<std::vector<Token>> arguments(1);
    std::size_t depth = 1;
    std::size_t close = open + 1;
    // A Comment token ends the scan, so a call cannot continue into or past a "//" comment.
    for (; close < in.size() && in[close].kind != Kind::Comment; ++close) {
      const Token& t = in[close];
      if (is_punct(t, "(")) ++depth;
      // The matching ')' is not added to the arguments. Nested parentheses and commas inside them
      // stay within the current argument.
      if (is_punct(t, ")") && --depth == 0) break;
      if (is_punct(t, ",") && depth == 1) arguments.emplace_back();
      else arguments.back().push_back(t);
    }
    if (close >= in.size() || in[close].kind == Kind::Comment)
      return std::unexpected(fmt_str("unterminated call of macro ", name));
    // A macro without parameters called as "F()" or "F( )" gets zero arguments. With one
    // parameter, "F()" passes a single empty argument.
    if (macro.parameters.empty() && arguments.size() == 1 && trimmed(arguments[0]).empty()) arguments.clear();
    if (arguments.size() != macro.parameters.size())
      return std::unexpected(fmt_str("macro ", name, " takes ", macro.parameters.size(), " arguments, not ",
                                     arguments.size()));

    std::vector<std::vector<Token>> expanded;
    for (const auto& argument : arguments) {
      std::vector<Token> tokens;
      // Each argument is fully expanded before substitution, even next to "##". Its tokens are
      // then marked final, so the rescan does not expand them again.
      VRK_TRY(expand(argument, tokens));
      for (Token& t : tokens) t.final = true;
      expanded.push_back(trimmed(std::move(tokens)));
    }

    // Spaces around "##" are not part of either operand.
    std::vector<Token> body;
    // Removes Space tokens on both sides of "##". In "a ## b", the space after "##" is skipped and
    // the space before it is popped.
    for (Token& b : tokenize(macro.body)) {
      if (b.kind == Kind::Space && !body.empty() && is_punct(body.back(), "##")) continue;
      if (is_punct(b, "##") && !body.empty() && body.back().kind == Kind::Space) body.pop_back();
      body.push_back(std::move(b));
    }

    std::vector<Token> result;
    bool paste = false;
    bool last_piece_empty = false;  // an empty argument pastes as nothing
    for (const Token& b : body) {
      if (is_punct(b, "##")) {
        paste = true;
        continue;
      }
      std::vector<Token> piece{b};
      if (b.kind == Kind::Identifier) {
        const auto p = std::find(macro.parameters.begin(), macro.parameters.end(), b.text);
        // A parameter name becomes a copy of its expanded argument, which may hold no tokens at
        // all.
        if (p != macro.parameters.end()) piece = expanded[static_cast<std::size_t>(p - macro.parameters.begin())];
      }
      // Pastes the last token so far onto the first token of this piece. Example: with a=foo and
      // b=bar, "a##b" gives "foobar". Pasting is skipped when either side is empty, and the piece
      // is simply appended.
      if (paste && !piece.empty() && !last_piece_empty && !result.empty()) {
        const std::string joined = result.back().text + piece.front().text;
        auto tokens = tokenize(joined);
        // The joined text must lex as exactly one token. "+" pasted with "1" gives two tokens and
        // fails.
        if (tokens.size() != 1)
          return std::unexpected(fmt_str("pasting \"", result.back().text, "\" and \"", piece.front().text,
                                         "\" in macro ", name, " does not give a valid token"));
        // The pasted token is not final, so the rescan can expand it as a macro name.
        result.back() = std::move(tokens.front());  // a new token: scanned again
        result.insert(result.end(), piece.begin() + 1, piece.end());
      } else {
        result.insert(result.end(), piece.begin(), piece.end());
      }
      last_piece_empty = piece.empty();
      paste = false;
    }

    // Hides the macro while its result is rescanned, so a body that names its own macro leaves
    // that name as text. The name is popped before returning, on success and on failure alike.
    hidden.push_back(name);
    auto rescanned = expand(result, out);
    hidden.pop_back();
    if (!rescanned) return std::unexpected(rescanned.error());
    return close;
  }
};

}  // namespace

// Replaces any earlier value of the same name, so the last -D of a name wins.
void MacroTable::define_object(std::string name, std::string value) { objects_[std::move(name)] = std::move(value); }

std::expected<void, std::string> MacroTable::define_function(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_ident_char(text[n])) ++n;
  const auto name = text.substr(0, n);
  if (!is_identifier(name)) return std::unexpected(std::string("#define needs a macro name"));
  // The '(' must come right after the name. "#define X 1" and "#define X (1)" are both rejected,
  // because object-like names come only from -D.
  if (n == text.size() || text[n] != '(')
    return std::unexpected(
        fmt_str("#define ", name, " needs a parameter list: object-like macros come only from -D options"));
  if (defines(name)) return std::unexpected(fmt_str("#define ", name, ": ", name, " is already defined"));
  // Takes the first ')' after the name as the end of the list, so parameters cannot contain ')'.
  const auto close = text.find(')', n);
  if (close == std::string_view::npos) return std::unexpected(fmt_str("#define ", name, ": unclosed parameter list"));

  FunctionMacro macro;
  const auto list = trim(text.substr(n + 1, close - n - 1));
  std::size_t start = 0;
  // An empty list gives zero parameters. Otherwise each comma-separated piece must be a distinct
  // identifier.
  while (!list.empty() && start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const auto parameter = trim(list.substr(start, comma - start));
    if (!is_identifier(parameter) ||
        std::find(macro.parameters.begin(), macro.parameters.end(), parameter) != macro.parameters.end())
      return std::unexpected(fmt_str("#define ", name, ": malformed parameter list"));
    macro.parameters.emplace_back(parameter);
    start = comma + 1;
  }
  macro.body = std::string(trim(text.substr(close + 1)));
  const auto body = trimmed(tokenize(macro.body));
  // Checked on the trimmed token list, so spaces at the ends of the body do not hide a leading or
  // trailing "##".
  if (!body.empty() && (is_punct(body.front(), "##") || is_punct(body.back(), "##")))
    return std::unexpected(fmt_str("#define ", name, ": '##' cannot begin or end a macro body"));
  functions_.emplace(std::string(name), std::move(macro));
  return {};
}

bool MacroTable::defines(std::string_view name) const {
  return objects_.contains(name) || functions_.contains(name);
}

const std::string* MacroTable::object_value(std::string_view name) const {
  auto it = objects_.find(name);
  return it == objects_.end() ? nullptr : &it->second;
}

// Uses a fresh Expander for each line, so the token budget and the hidden list start empty every
// time. The output is the tokens' texts concatenated, so spacing and comments come through
// unchanged.
std::expected<std::string, std::string> MacroTable::expand_line(std::string_view line) const {
  Expander expander{objects_, functions_};
  std::vector<Token> out;
  VRK_TRY(expander.expand(tokenize(line), out));
  std::string text;
  text.reserve(line.size());
  for (const Token& t : out) text += t.text;
  return text;
}

}  // namespace vrk_kit
