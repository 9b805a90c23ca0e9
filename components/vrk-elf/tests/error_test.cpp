/*
 * Checks the three renderings of each ElfError kind and its conversions. message() prefixes a
 * label for the kind, source_chain() lists the wrapped cause only for I/O, object and JSON errors,
 * and debug() gives a nested, quoted form. A std::error_code converts implicitly into an ElfError,
 * and an ElfError converts into vrk_base::Error with its message and sources kept.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vrk_base/error.hpp"
#include "vrk_elf/error.hpp"

namespace {

using vrk_elf::ElfError;

TEST(ElfError, DisplayTextsSourcesAndDebugForms) {
  const std::error_code not_found(ENOENT, std::system_category());
  struct Case {
    ElfError error;
    std::string message;
    std::vector<std::string> sources;
    std::string debug;
  };
  // Tool and link errors carry a bare string, so their source chains are empty. The link case
  // shows that debug() escapes embedded quotes while message() leaves them as written.
  const Case cases[] = {
      {ElfError(not_found), "I/O error: No such file or directory", {"No such file or directory"},
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {ElfError(vrk_elf::ObjectError{"bad header"}), "object error: bad header", {"bad header"},
       "Object(ObjectError(\"bad header\"))"},
      {ElfError::json(vrk_elf::JsonError{"expected value"}), "JSON error: expected value", {"expected value"},
       "Json(JsonError(\"expected value\"))"},
      {ElfError::tool("qelc exited with exit status: 2"), "tool failed: qelc exited with exit status: 2", {},
       "Tool(\"qelc exited with exit status: 2\")"},
      {ElfError::link("say \"hi\""), "link error: say \"hi\"", {}, "Link(\"say \\\"hi\\\"\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.source_chain(), c.sources) << c.message;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ElfError, OperatingSystemErrorsConvertImplicitlyAndReachTheGeneralError) {
  // The lambda returns a std::error_code where an ElfError is expected, so it compiles only
  // through the implicit converting constructor.
  const auto fails = []() -> ElfError { return std::error_code(ENOENT, std::system_category()); };
  const ElfError error = fails();
  EXPECT_EQ(error.kind(), ElfError::Kind::Io);
  const vrk_base::Error general = error;
  EXPECT_EQ(general.message(), "I/O error: No such file or directory");
  EXPECT_EQ(general.sources(), std::vector<std::string>{"No such file or directory"});
}

}  // namespace
