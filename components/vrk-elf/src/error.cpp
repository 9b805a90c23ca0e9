/*
 * Renders the three error types as text for callers. `message` puts a short kind prefix before the
 * held text, `debug` gives a structured form with quoted strings, and `source_chain` lists the
 * causes below the top message. For `Io`, all three read the held `std::error_code`. The other
 * kinds use only the stored text.
 */
#include "vrk_elf/error.hpp"

#include <fmt/format.h>

#include "vrk_base/display.hpp"

namespace vrk_elf {

std::string ObjectError::debug() const { return fmt::format("ObjectError({})", vrk_base::debug_str(text)); }

std::string JsonError::debug() const { return fmt::format("JsonError({})", vrk_base::debug_str(text)); }

std::string ElfError::message() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + io_.message();
    case Kind::Object: return "object error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::Tool: return "tool failed: " + text_;
    case Kind::Link: return "link error: " + text_;
  }
  // Reached only for a `Kind` value outside the enumerators, so the switch still returns a string.
  return {};
}

std::string ElfError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.value(), vrk_base::debug_str(io_.message()));
    case Kind::Object: return fmt::format("Object({})", ObjectError{text_}.debug());
    case Kind::Json: return fmt::format("Json({})", JsonError{text_}.debug());
    case Kind::Tool: return fmt::format("Tool({})", vrk_base::debug_str(text_));
    case Kind::Link: return fmt::format("Link({})", vrk_base::debug_str(text_));
  }
  return {};
}

std::vector<std::string> ElfError::source_chain() const {
  switch (kind_) {
    case Kind::Io:
      // Without a context the chain is just the system text, with no "(os error N)" suffix. With a
      // context, the number is appended to the second entry.
      if (text_.empty()) return {io_.message()};
      return {text_, fmt::format("{} (os error {})", io_.message(), io_.value())};
    case Kind::Object:
    case Kind::Json: return {text_};
    // Tool and link errors have no underlying cause; their text already appears in `message`.
    case Kind::Tool:
    case Kind::Link: return {};
  }
  return {};
}

}  // namespace vrk_elf
