// Placement of a tile's template records, shared words and patch storage in
// free tile memory, their segments, and the template size reports.

#include "vrk_runtime/packaging/template_data.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "support.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_runtime/static_codegen/patch_storage.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"

namespace vrk_runtime {

namespace {

// Every object size is a whole number of 4-byte words, so a 4-byte alignment puts each placed
// object on a word boundary.
constexpr std::uint32_t kTemplateDataAlignment = 4;

// Only the first record is laid out in tile memory. A plan without records yields an empty span,
// so both of its record objects get zero words.
std::span<const StaticTemplateRecordWord> stored_record(const StaticTemplatePlan& plan) {
  if (plan.records.empty()) return {};
  return plan.records.front();
}

// Splits the stored record's length at `record_split` into `kTemplatePatchParts` index ranges. The
// same ranges decide both the storage sizes and the stored bytes of each patch part.
std::array<IndexRange, kTemplatePatchParts> patch_parts(const StaticTemplatePlan& plan) {
  return static_codegen::template_patch_ranges(stored_record(plan).size(), plan.record_split);
}

// Bytes go out low byte first: the word 0x11223344 becomes 44 33 22 11.
void append_words(std::vector<std::uint8_t>& bytes, std::span<const std::uint32_t> words) {
  // Sized once and stored by index, not a push (and a capacity check) per byte.
  const std::size_t start = bytes.size();
  bytes.resize(start + words.size_bytes());
  std::uint8_t* out = bytes.data() + start;
  for (const std::uint32_t word : words)
    for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(word >> shift);
}

// Resolves every word through `symbols`. The first word that fails to resolve returns its error,
// so no partial list is ever returned.
Result<std::vector<std::uint32_t>> resolve_words(std::span<const StaticTemplateRecordWord> words,
                                                 const static_codegen::SymbolMap& symbols) {
  std::vector<std::uint32_t> resolved;
  resolved.reserve(words.size());
  for (const StaticTemplateRecordWord& word : words) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t value, static_codegen::resolve_template_word(word, symbols));
    resolved.push_back(value);
  }
  return resolved;
}

// Both record kinds fill every entry of their address list, so all instances of a template point
// at the one stored record.
void set_address(StaticTemplatePlan& plan, const TemplateDataObject& object, std::uint32_t address) {
  switch (object.kind) {
    case TemplateDataObject::Kind::RecordPrimary:
      std::ranges::fill(plan.record_addresses, address);
      break;
    case TemplateDataObject::Kind::RecordSecondary:
      std::ranges::fill(plan.record_secondary_addresses, address);
      break;
    case TemplateDataObject::Kind::Shared:
      plan.shared_address = address;
      break;
    case TemplateDataObject::Kind::Patch:
      plan.patch_addresses.at(object.patch).at(object.part) = address;
      break;
  }
}

}  // namespace

// For each template, lists a primary record part of `split` words and a secondary part with the
// rest, then the shared words. It then adds one object per part of each patch from index 1 on. For
// example, a 10-word record with split 4 gives 4 and 6 words, while split 12 is clamped to 10 and
// gives 10 and 0. Zero-word objects stay in the list.
std::vector<TemplateDataObject> template_data_objects(std::span<const StaticTemplatePlan> templates) {
  using Kind = TemplateDataObject::Kind;
  std::vector<TemplateDataObject> objects;
  for (std::size_t t = 0; t < templates.size(); ++t) {
    const StaticTemplatePlan& plan = templates[t];
    const std::size_t record_words = stored_record(plan).size();
    const std::size_t split = std::min<std::size_t>(plan.record_split, record_words);
    objects.push_back({.kind = Kind::RecordPrimary, .template_index = t, .words = split});
    objects.push_back({.kind = Kind::RecordSecondary, .template_index = t, .words = record_words - split});
    objects.push_back({.kind = Kind::Shared, .template_index = t, .words = plan.shared.size()});
    const auto parts = patch_parts(plan);
    for (std::size_t patch = 1; patch < plan.patches.size(); ++patch)
      for (std::size_t part = 0; part < kTemplatePatchParts; ++part)
        objects.push_back({.kind = Kind::Patch,
                           .template_index = t,
                           .patch = patch,
                           .part = part,
                           .words = static_codegen::template_patch_storage_words_range(parts[part],
                                                                                        plan.patches[patch])});
  }
  return objects;
}

Result<std::vector<AddressRange>> place_template_data(std::vector<StaticTemplatePlan>& templates,
                                                      const TemplatePlacementContext& context) {
  std::vector<TemplateDataObject> objects = template_data_objects(templates);
  // Largest objects go first, and equal sizes keep their listing order, so the same templates
  // always place the same way.
  std::ranges::stable_sort(objects, std::ranges::greater{}, &TemplateDataObject::words);

  // Reserved: host runtime ranges, template ranges so far, then the program
  // and support reservations. All but the template ranges are merged with
  // the allocations once per tile, at its first object; the few placed so
  // far join the walk of each search, kept in address order.
  std::optional<std::vector<packaging_detail::WideRange>> reserved;
  // `placed` keeps placement order for the caller. `placed_by_address` stays sorted, because
  // `data_region_base_in` walks it in ascending order alongside `reserved`.
  std::vector<AddressRange> placed;
  std::vector<AddressRange> placed_by_address;
  for (const TemplateDataObject& object : objects) {
    const auto words = vrk_base::narrow<std::uint32_t>(object.words);
    // The word count is narrowed to 32 bits before multiplying by 4. For example, 0x40000000 words
    // fits in 32 bits, but its byte size does not.
    const auto size = words ? vrk_base::checked_mul<std::uint32_t>(*words, 4) : std::nullopt;
    if (!size) return std::unexpected(vrk_base::Error("static template record size overflow"));
    StaticTemplatePlan& plan = templates[object.template_index];
    // An empty object takes no tile memory; it only receives the marker address.
    if (*size == 0) {
      set_address(plan, object, kEmptyTemplateDataAddress);
      continue;
    }
    // The reserved list is built lazily, at the first non-empty object. A tile whose objects are
    // all empty never builds it.
    if (!reserved) {
      std::vector<AddressRange> fixed(context.host_runtime_ranges.begin(), context.host_runtime_ranges.end());
      fixed.push_back(context.program_reservation);
      fixed.push_back(reservation_granules(context.support_reservation));
      reserved = packaging_detail::data_region_reserved(context.allocation_ranges, context.runtime_end, fixed);
    }
    // First fit at 4-byte alignment skips both the fixed reservations and every object placed so
    // far on this tile.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t address,
                         packaging_detail::data_region_base_in(*reserved, placed_by_address, context.tile, *size,
                                                               kTemplateDataAlignment));
    const auto end = vrk_base::checked_add(address, *size);
    if (!end) return std::unexpected(vrk_base::Error("static template record address overflow"));
    set_address(plan, object, address);
    placed.emplace_back(address, *end);
    const AddressRange range{address, *end};
    // Inserting at the upper bound keeps the list ascending, and a range equal to an existing one
    // goes after it.
    placed_by_address.insert(std::ranges::upper_bound(placed_by_address, range), range);
  }
  // The ranges come back in placement order, which is largest object first, not address order.
  return placed;
}

// For each plan, emits the shared words, the primary record part and then the secondary record
// part, each resolved and encoded. Patch storage follows as its own segments.
Result<std::vector<AddressedBytes>> template_data_segments(std::span<const StaticTemplatePlan> templates,
                                                           const static_codegen::SymbolMap& symbols) {
  std::vector<AddressedBytes> segments;
  for (const StaticTemplatePlan& plan : templates) {
    const std::span<const StaticTemplateRecordWord> record = stored_record(plan);
    const std::size_t split = std::min<std::size_t>(plan.record_split, record.size());
    // Only the front address is read, because `set_address` gives every entry the same value.
    const std::optional<std::uint32_t> primary =
        plan.record_addresses.empty() ? std::nullopt : std::optional(plan.record_addresses.front());
    const std::optional<std::uint32_t> secondary = plan.record_secondary_addresses.empty()
                                                       ? std::nullopt
                                                       : std::optional(plan.record_secondary_addresses.front());
    struct Piece {
      std::optional<std::uint32_t> address;
      std::span<const StaticTemplateRecordWord> words;
    };
    const Piece pieces[] = {{plan.shared_address, plan.shared},
                            {primary, record.first(split)},
                            {secondary, record.subspan(split)}};
    for (const Piece& piece : pieces) {
      if (piece.words.empty()) continue;
      VRK_ASSIGN_OR_RETURN(const auto words, resolve_words(piece.words, symbols));
      // A piece with words but no address is emitted at the empty-data marker address.
      const std::uint32_t address = piece.address.value_or(kEmptyTemplateDataAddress);
      // A piece that starts where the last run ends joins it.
      if (!segments.empty()) {
        auto& [last_address, last_bytes] = segments.back();
        // The sum is taken in 64 bits so that a run ending at the top of the address space cannot
        // wrap. For example, a run at 0x100 holding 16 bytes absorbs a piece at 0x110.
        if (std::uint64_t{last_address} + last_bytes.size() == address) {
          append_words(last_bytes, words);
          continue;
        }
      }
      std::vector<std::uint8_t> bytes;
      append_words(bytes, words);
      segments.emplace_back(address, std::move(bytes));
    }

    const auto parts = patch_parts(plan);
    for (std::size_t patch = 1; patch < plan.patches.size(); ++patch) {
      // Empty patches and parts with no changes produce no bytes. Patch segments are never joined
      // to a neighbouring segment.
      if (plan.patches[patch].empty()) continue;
      for (std::size_t part = 0; part < kTemplatePatchParts; ++part) {
        if (!static_codegen::template_patch_changes(parts[part], plan.patches[patch])) continue;
        VRK_ASSIGN_OR_RETURN(const auto storage, static_codegen::template_patch_storage(
                                                     parts[part], plan.record_split, plan.patches[patch], symbols));
        std::vector<std::uint8_t> bytes;
        append_words(bytes, storage);
        segments.emplace_back(plan.patch_addresses.at(patch).at(part), std::move(bytes));
      }
    }
  }
  return segments;
}

// Picks the template with the most words, counting shared words plus all of its records. Because
// the test is `>=`, a tie goes to the last template scanned. The tile is reported through
// `programs` when the index falls in range, and as the raw index otherwise.
std::optional<TemplateRecordSet> largest_template_record_set(std::span<const TileExchangePlans> plans,
                                                             std::span<const vrk_compiler::LoweredTileProgram> programs) {
  // The set is chosen by its words alone; only its own records are compared.
  const StaticTemplatePlan* chosen = nullptr;
  std::size_t chosen_tile = 0;
  std::size_t most = 0;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    for (const StaticTemplatePlan& plan : plans[i].templates) {
      std::size_t words = plan.shared.size();
      for (const auto& record : plan.records) words += record.size();
      if (!chosen || words >= most) {
        chosen = &plan;
        chosen_tile = i;
        most = words;
      }
    }
  }
  if (!chosen) return std::nullopt;
  const StaticTemplatePlan& plan = *chosen;
  TemplateRecordSet set{
      .logical_tile = chosen_tile < programs.size() ? programs[chosen_tile].tile : static_cast<std::uint16_t>(chosen_tile),
      .name = plan.name,
      .instances = plan.records.size()};
  // This total counts the shared words and every instance, not just the stored record.
  set.record_words = most;
  // Compares neighbouring records word by word over their common length. Every differing word
  // counts as changed. It also counts as a narrow delta when both words are plain values whose
  // difference fits in `int16_t`. For example, 1000 to 1200 is a narrow delta, but 0 to 70000 is
  // not.
  for (std::size_t r = 1; r < plan.records.size(); ++r) {
    const auto& earlier = plan.records[r - 1];
    const auto& later = plan.records[r];
    for (std::size_t w = 0; w < std::min(earlier.size(), later.size()); ++w) {
      if (earlier[w] == later[w]) continue;
      ++set.adjacent_changed_words;
      const std::uint32_t* before = earlier[w].as_value();
      const std::uint32_t* after = later[w].as_value();
      // A word with no plain value counts as changed but never as a narrow delta.
      if (!before || !after) continue;
      const std::int64_t delta = static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*before);
      if (delta >= std::numeric_limits<std::int16_t>::min() && delta <= std::numeric_limits<std::int16_t>::max())
        ++set.narrow_delta_words;
    }
  }
  return set;
}

std::size_t template_instances(std::span<const StaticTemplatePlan> templates) {
  std::size_t instances = 0;
  for (const StaticTemplatePlan& plan : templates) instances += plan.records.size();
  return instances;
}

// Counts the first record, the shared words and the storage of each non-empty patch, then converts
// the word total to bytes.
std::size_t template_record_bytes(std::span<const StaticTemplatePlan> templates) {
  std::size_t words = 0;
  for (const StaticTemplatePlan& plan : templates) {
    words += stored_record(plan).size() + plan.shared.size();
    const auto parts = patch_parts(plan);
    for (const StaticTemplatePatch& patch : plan.patches) {
      if (patch.empty()) continue;
      for (const IndexRange& part : parts) words += static_codegen::template_patch_storage_words_range(part, patch);
    }
  }
  return 4 * words;
}

}  // namespace vrk_runtime
