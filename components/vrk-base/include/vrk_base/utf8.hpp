#pragma once

#include <string_view>

namespace vrk_base {

// True when `text` is well-formed UTF-8: shortest encodings only, no
// surrogate code points, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace vrk_base
