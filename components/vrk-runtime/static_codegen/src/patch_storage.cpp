// The stored form of one template patch part: the words the static runtime's
// patch routine decodes to rewrite the changed slots of one record part.

#include "vrk_runtime/static_codegen/patch_storage.hpp"

#include <fmt/format.h>

#include <algorithm>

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

  std::vector<const StaticTemplatePatchEntry*> changes;
  for (const StaticTemplatePatchEntry& entry : patch)
    if (entry.slot >= slots.start && entry.slot < slots.end) changes.push_back(&entry);

  std::vector<std::uint32_t> masks(group_count, 0);
  std::vector<std::uint32_t> narrow_flags((changes.size() + 31) / 32, 0);
  std::vector<std::uint32_t> deltas;
  std::vector<std::uint32_t> words;
  std::size_t delta_count = 0;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const StaticTemplatePatchEntry& change = *changes[k];
    const std::size_t relative = change.slot - covered_start;
    masks[relative / kGroupSlots] |= 1u << (relative % kGroupSlots);
    if (const StaticTemplatePatchValue::Delta* delta = change.value.as_delta()) {
      narrow_flags[k / 32] |= 1u << (k % 32);
      const std::uint32_t half = static_cast<std::uint16_t>(delta->delta);
      if (delta_count % 2 == 0) {
        deltas.push_back(half);
      } else {
        deltas.back() |= half << 16;
      }
      ++delta_count;
    } else {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t word, resolve_template_word(*change.value.as_word(), symbols));
      words.push_back(word);
    }
  }

  std::vector<std::uint32_t> storage;
  storage.reserve(1 + masks.size() + narrow_flags.size() + deltas.size() + words.size());
  storage.push_back(first_slot | (groups << 16));
  storage.insert(storage.end(), masks.begin(), masks.end());
  storage.insert(storage.end(), narrow_flags.begin(), narrow_flags.end());
  storage.insert(storage.end(), deltas.begin(), deltas.end());
  storage.insert(storage.end(), words.begin(), words.end());
  return storage;
}

}  // namespace vrk_runtime::static_codegen
