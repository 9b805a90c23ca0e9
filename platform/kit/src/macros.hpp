#pragma once

// Macro replacement of the stand-in preprocessor: the -D defines (object-like,
// their values never scanned again) and the source's function-like macros
// (`#define NAME(a, b) body` with `##` pasting), one source line at a time.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vrk_kit {

struct FunctionMacro {
  std::vector<std::string> parameters{};
  std::string body{};
};

class MacroTable {
 public:
  // The -D defines; a define without value stands for "1".
  void define_object(std::string name, std::string value);

  // Parses the text after "#define"; fails with the reason when the text is
  // not a function-like macro or the name is taken.
  std::expected<void, std::string> define_function(std::string_view text);

  bool defines(std::string_view name) const;
  // The value of an object-like define, or null.
  const std::string* object_value(std::string_view name) const;

  // Replaces the macros of one line. Strings and `//` comments stay as they
  // are; a function-like macro's arguments are replaced first (even those
  // next to `##`), then put in for its parameters and pasted, and the result
  // is scanned again for the tokens that came from the body or from pasting,
  // never for the macro itself. A call must close on its own line.
  std::expected<std::string, std::string> expand_line(std::string_view line) const;

 private:
  std::map<std::string, std::string, std::less<>> objects_;
  std::map<std::string, FunctionMacro, std::less<>> functions_;
};

}  // namespace vrk_kit
