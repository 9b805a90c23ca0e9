// Template patches: the changes between consecutive records, the four parts
// a patch is stored in, and the size of each part's stored form (the words
// themselves are written by the patch-storage encoder).

#include <algorithm>
#include <limits>
#include <ranges>

#include "vrk_base/fatal.hpp"
#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"

namespace vrk_runtime::static_codegen {

namespace {

constexpr std::size_t ceil_div(std::size_t value, std::size_t divisor) { return (value + divisor - 1) / divisor; }

// The two pieces of [start, end): the first is the smallest whole number of
// groups not below half the range, or the whole range when that is longer.
std::pair<IndexRange, IndexRange> halve(std::size_t start, std::size_t end) {
  const std::size_t length = end - start;
  const std::size_t first = std::min(kGroupSlots * ceil_div(length / 2, kGroupSlots), length);
  return {{start, start + first}, {start + first, end}};
}

// The entries of the patch whose slots lie in the range, as an index range
// of the patch (entries are in ascending slot order).
std::pair<std::size_t, std::size_t> entries_in(IndexRange slots, const StaticTemplatePatch& patch) {
  const auto lower = std::ranges::lower_bound(patch, slots.start, {}, &StaticTemplatePatchEntry::slot);
  const auto upper = std::ranges::lower_bound(lower, patch.end(), slots.end, {}, &StaticTemplatePatchEntry::slot);
  return {static_cast<std::size_t>(lower - patch.begin()), static_cast<std::size_t>(upper - patch.begin())};
}

}  // namespace

Result<StaticTemplatePatch> template_record_patch(std::span<const StaticTemplateRecordWord> previous,
                                                  std::span<const StaticTemplateRecordWord> next) {
  VRK_ASSERT_MSG(previous.size() == next.size(), "template records have one length");
  StaticTemplatePatch patch;
  patch.reserve(static_cast<std::size_t>(
      std::ranges::count_if(std::views::iota(std::size_t{0}, next.size()),
                            [&](std::size_t slot) { return !(previous[slot] == next[slot]); })));
  for (std::size_t slot = 0; slot < next.size(); ++slot) {
    if (previous[slot] == next[slot]) continue;
    VRK_ASSIGN_OR_RETURN(const std::uint16_t narrow_slot, vrk_base::narrow_or_error<std::uint16_t>(slot));
    const std::uint32_t* before = previous[slot].as_value();
    const std::uint32_t* after = next[slot].as_value();
    StaticTemplatePatchEntry& entry = patch.emplace_back();
    entry.slot = narrow_slot;
    const std::int64_t delta = before && after ? std::int64_t{*after} - std::int64_t{*before} : 0;
    if (before && after && std::in_range<std::int16_t>(delta)) {
      entry.value.value.emplace<StaticTemplatePatchValue::Delta>(static_cast<std::int16_t>(delta));
    } else {
      entry.value.value.emplace<StaticTemplateRecordWord>(next[slot]);
    }
  }
  return patch;
}

std::array<IndexRange, kTemplatePatchParts> template_patch_ranges(std::size_t record_words, std::uint16_t split) {
  VRK_ASSERT_MSG(split <= record_words, "record split lies inside the record");
  const auto [first, second] = halve(0, split);
  const auto [third, fourth] = halve(split, record_words);
  return {first, second, third, fourth};
}

std::optional<IndexRange> template_patch_group_span(IndexRange slots, const StaticTemplatePatch& patch) {
  const auto [begin, end] = entries_in(slots, patch);
  if (begin == end) return std::nullopt;
  const std::size_t first = patch[begin].slot - slots.start;
  const std::size_t last = patch[end - 1].slot - slots.start;
  return IndexRange{first / kGroupSlots * kGroupSlots,
                    std::min(ceil_div(last + 1, kGroupSlots) * kGroupSlots, slots.size())};
}

bool template_patch_changes(IndexRange slots, const StaticTemplatePatch& patch) {
  const auto first = std::ranges::lower_bound(patch, slots.start, {}, &StaticTemplatePatchEntry::slot);
  return first != patch.end() && first->slot < slots.end;
}

std::size_t template_patch_storage_words_range(IndexRange slots, const StaticTemplatePatch& patch) {
  const std::optional<IndexRange> span = template_patch_group_span(slots, patch);
  if (!span) return 0;
  const auto [begin, end] = entries_in(slots, patch);
  const std::size_t changes = end - begin;
  const std::size_t deltas = static_cast<std::size_t>(
      std::count_if(patch.begin() + static_cast<std::ptrdiff_t>(begin),
                    patch.begin() + static_cast<std::ptrdiff_t>(end),
                    [](const StaticTemplatePatchEntry& entry) { return entry.value.as_delta() != nullptr; }));
  const std::size_t words = changes - deltas;
  // Header, changed masks, narrow flags, deltas two per word, whole words.
  return 1 + ceil_div(span->size(), kGroupSlots) + ceil_div(changes, kGroupSlots) + ceil_div(deltas, 2) + words;
}

}  // namespace vrk_runtime::static_codegen
