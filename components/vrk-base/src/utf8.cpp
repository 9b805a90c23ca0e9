/*
 * Checks that bytes form well-formed UTF-8. The lead byte sets the count of continuation bytes and
 * the smallest value allowed. Continuation bytes add six bits each. Overlong forms, surrogates and
 * values above U+10FFFF fail.
 */
#include "vrk_base/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace vrk_base {

bool valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
    } else {
      return false;
    }
    // The sequence needs index i+extra inside the text, so a lead byte too near the end fails.
    if (i + extra >= text.size()) return false;
    // 0x3F >> extra keeps 5, 4 or 3 payload bits of a 2-, 3- or 4-byte lead.
    std::uint32_t code = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace vrk_base
