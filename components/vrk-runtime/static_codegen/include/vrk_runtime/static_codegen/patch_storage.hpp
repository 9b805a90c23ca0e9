#pragma once

// The stored form of one part of a template patch, as the static runtime's
// patch routine reads it, and the resolution of record words to numbers.

#include <cstdint>
#include <vector>

#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/tile_code.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::static_codegen {

// The number of a record word; a symbol takes its address in `symbols`
// ("static template references missing {}").
Result<std::uint32_t> resolve_template_word(const StaticTemplateRecordWord& word, const SymbolMap& symbols);

// The storage words of the patch's changes inside `slots` (one part of
// `template_patch_ranges`): a header (first covered slot within its record
// part, group count << 16), one changed-mask word per 32-slot group, the
// narrow flags (1 for a delta), the deltas two per word, then the whole
// words with symbols resolved. A part without changes has no stored form
// ("nonempty static template patch has no group span").
Result<std::vector<std::uint32_t>> template_patch_storage(IndexRange slots, std::uint16_t record_split,
                                                          const StaticTemplatePatch& patch,
                                                          const SymbolMap& symbols);

}  // namespace vrk_runtime::static_codegen
