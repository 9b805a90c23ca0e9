// The stored form of one template patch part: the words the static runtime's
// patch routine decodes to rewrite the changed slots of one record part.

#include "vrk_runtime/static_codegen/patch_storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"

namespace vrk_runtime::static_codegen {

Result<std::uint32_t> resolve_template_word(const StaticTemplateRecordWord& word, const SymbolMap& symbols) {
  if (const std::uint32_t* value = word.as_value()) return *value;
  const std::string& name = *word.as_symbol();
  const auto found = symbols.find(name);
  if (found == symbols.end()) return vrk_base::failure(fmt::format("static template references missing {}", name));
  return found->second;
}

Result<std::vector<std::uint32_t>> template_patch_storage(IndexRange slots, std::uint16_t record_split,
                                                          const StaticTemplatePatch& patch,
                                                          const SymbolMap& symbols) {
  const std::optional<IndexRange> span = template_patch_group_span(slots, patch);
  if (!span) return vrk_base::failure("nonempty static template patch has no group span");

  // Slots are counted from the start of the record part that holds them.
  const std::size_t part_base = slots.start < record_split ? 0 : record_split;
  const std::size_t covered_start = slots.start + span->start;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t first_slot,
                       vrk_base::narrow_or_error<std::uint32_t>(covered_start - part_base));
  const std::size_t group_count = (span->size() + kGroupSlots - 1) / kGroupSlots;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t groups, vrk_base::narrow_or_error<std::uint32_t>(group_count));

  // Entries are in ascending slot order, so the part's changes are one run.
  // The storage is sized from their counts and filled in place: this runs
  // for every changed part of every patch of every tile.
  const auto first = std::ranges::lower_bound(patch, slots.start, {}, &StaticTemplatePatchEntry::slot);
  const auto last = std::ranges::lower_bound(first, patch.end(), slots.end, {}, &StaticTemplatePatchEntry::slot);
  const std::span<const StaticTemplatePatchEntry> changes(first, last);
  const std::size_t delta_count = static_cast<std::size_t>(std::ranges::count_if(
      changes, [](const StaticTemplatePatchEntry& entry) { return entry.value.as_delta() != nullptr; }));
  const std::size_t masks = 1;
  const std::size_t narrow_flags = masks + group_count;
  const std::size_t deltas = narrow_flags + (changes.size() + 31) / 32;
  const std::size_t words = deltas + (delta_count + 1) / 2;
  std::vector<std::uint32_t> storage(words + (changes.size() - delta_count), 0);
  storage[0] = first_slot | (groups << 16);
  std::size_t delta_index = 0;
  std::size_t word_index = 0;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const StaticTemplatePatchEntry& change = changes[k];
    const std::size_t relative = change.slot - covered_start;
    storage[masks + relative / kGroupSlots] |= 1u << (relative % kGroupSlots);
    if (const StaticTemplatePatchValue::Delta* delta = change.value.as_delta()) {
      storage[narrow_flags + k / 32] |= 1u << (k % 32);
      const std::uint32_t half = static_cast<std::uint16_t>(delta->delta);
      storage[deltas + delta_index / 2] |= delta_index % 2 == 0 ? half : half << 16;
      ++delta_index;
    } else {
      VRK_ASSIGN_OR_RETURN(storage[words + word_index], resolve_template_word(*change.value.as_word(), symbols));
      ++word_index;
    }
  }
  return storage;
}

}  // namespace vrk_runtime::static_codegen
