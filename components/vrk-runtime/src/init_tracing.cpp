/*
 * Sets up process logging from environment variables. VRK_LOG gives the filter when it is valid
 * UTF-8, and the filter is Info otherwise. VRK_LOG_FORMAT equal to json selects JSON output, and
 * any other value or none selects text. The result of install is dropped.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vrk_base/log.hpp"
#include "vrk_runtime/tracing.hpp"

namespace vrk_runtime {
namespace {

// Reads the length from each lead byte, then rejects truncated sequences, bad continuation bytes,
// overlong forms (code below min), values past 0x10FFFF and surrogates. For example, C0 80 decodes
// to 0, which is below 0x80, so it fails.
bool valid_utf8(std::string_view text) {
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
    // The last continuation byte must lie inside the text: a two-byte lead at the final index
    // gives i + 1 == size and fails.
    if (i + extra >= text.size()) return false;
    // 0x3F >> extra keeps the lead byte's payload bits: 5 for two-byte, 4 for three-byte and 3 for
    // four-byte sequences.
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

}  // namespace

void init_tracing() noexcept {
  using namespace vrk_base::log;
  const char* spec = std::getenv("VRK_LOG");
  Filter filter = (spec && valid_utf8(spec)) ? Filter::parse_or_info(spec) : Filter(Level::Info);
  const char* format = std::getenv("VRK_LOG_FORMAT");
  const char* no_color = std::getenv("NO_COLOR");
  Config config;
  config.filter = std::move(filter);
  config.format = (format && std::string_view(format) == "json") ? Format::Json : Format::Text;
  // Colour stays on when NO_COLOR is unset or set to an empty string.
  config.color = !(no_color && *no_color);
  // A second installation is ignored on purpose.
  (void)install(std::move(config));
}

}  // namespace vrk_runtime
