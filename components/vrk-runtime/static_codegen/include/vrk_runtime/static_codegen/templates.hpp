#pragma once

// Static templates on one tile: the instances' steps turned into one body
// whose varying values come from a per-instance record, the records and the
// patches between them, and the generated body and shared exchange routine.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/tile_code.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::static_codegen {

namespace detail {

struct RecordWordHash {
  std::size_t operator()(const StaticTemplateRecordWord& word) const noexcept;
};

// Slots (places in the caller's storage) found by a hash of what they hold,
// which the caller compares: open addressing over a flat array, so a lookup
// allocates nothing. Entries are only added or pointed at another slot,
// never removed.
class SlotTable {
 public:
  struct Entry {
    std::size_t hash = 0;
    std::uint32_t slot = kEmpty;
  };

  // The entry of `hash` for which `same(slot)` holds, or none.
  template <class Same>
  Entry* find(std::size_t hash, Same same) {
    if (entries_.empty()) return nullptr;
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry& entry = entries_[i];
      if (entry.slot == kEmpty) return nullptr;
      if (entry.hash == hash && same(entry.slot)) return &entry;
    }
  }
  void insert(std::size_t hash, std::uint32_t slot);
  // Forgets every entry and keeps the table's room.
  void clear();

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  std::vector<Entry> entries_;
  std::size_t count_ = 0;
};

}  // namespace detail

// Builds one template's records: one record per instance, a column (slot)
// per value that varies between instances, and the shared words. The tables
// only find earlier columns and words; slots are handed out in call order.
// Columns are kept column by column, numbers apart from symbols, and turned
// into per-instance records only when asked.
class TemplateRecords {
 public:
  explicit TemplateRecords(std::size_t instances);

  // Starts over with no columns and no shared words for `instances`
  // instances, keeping the tables' room.
  void reset(std::size_t instances);

  // Appends one word per instance as a new column and gives its slot.
  Result<std::uint16_t> push_column(std::span<const StaticTemplateRecordWord> words);
  // One u32 per instance: a constant, a shared word, an existing column, an
  // existing column plus an offset, or a new column.
  Result<TemplateValue> values(std::span<const std::uint32_t> values);
  // One word per instance: a shared word, an existing column or a new column.
  Result<TemplateValue> words(std::span<const StaticTemplateRecordWord> words);
  // The slot of a shared word, appended when new.
  Result<TemplateValue> shared(const StaticTemplateRecordWord& word);

  // The records, one per instance, each with one word per slot.
  std::vector<std::vector<StaticTemplateRecordWord>> rows() const;
  // The patches between the records, as `template_record_patch` makes them
  // from `rows()`: an empty patch 0, patch i from record i - 1 to record i,
  // and with `cyclic` a last one from the last record back to the first.
  Result<std::vector<StaticTemplatePatch>> patches(bool cyclic) const;
  const std::vector<StaticTemplateRecordWord>& shared_words() const noexcept { return shared_; }
  std::size_t instances() const noexcept { return instances_; }

  // Hands the records and shared words over; the builder is left empty.
  std::vector<std::vector<StaticTemplateRecordWord>> take_rows() &&;
  std::vector<StaticTemplateRecordWord> take_shared() && { return std::move(shared_); }

 private:
  // The next slot, failing once slots no longer fit 16 bits.
  Result<std::uint16_t> next_slot() const;
  void push_numbers(std::span<const std::uint32_t> values);
  std::span<const std::uint32_t> numbers(std::uint32_t slot) const;

  std::size_t instances_ = 0;
  std::size_t columns_ = 0;
  // Per slot, `instances_` cells: the column's numbers (0 for a symbol
  // column), and for a symbol column its words (1 + its place, 0 otherwise).
  std::vector<std::uint32_t> numbers_;
  std::vector<std::uint32_t> word_column_;
  std::vector<StaticTemplateRecordWord> words_;
  detail::SlotTable columns_by_content_;
  // Columns by the offsets of each instance from instance 0: the last
  // column made by `values` with those offsets.
  detail::SlotTable columns_by_offsets_;
  std::vector<StaticTemplateRecordWord> shared_;
  std::unordered_map<StaticTemplateRecordWord, std::uint16_t, detail::RecordWordHash> shared_values_;
};

// One template plan per region, in region order. The plan inputs hold one
// entry per exchange step of the program: its plan address, its normalised
// cut row and its sender patch. Record and patch addresses are provisional,
// laid out from `cursor`; `cyclic` adds the reset patch.
Result<std::vector<StaticTemplatePlan>> plan_static_templates(
    const vrk_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::span<const std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches, std::span<const StaticTemplateRegion> regions,
    std::uint32_t cursor, bool cyclic);

// The steps of the phases of `phases`, which must be one contiguous run.
Result<IndexRange> phase_range_to_step_range(std::span<const vrk_compiler::LoweredTileStep> steps,
                                             IndexRange phases);

// The template step of command `command_index` of a compute phase, given
// each instance's commands in that phase.
Result<StaticTemplateStep> plan_template_compute_step(
    std::span<const std::vector<const vrk_compiler::LoweredComputeCommand*>> commands, std::size_t command_index,
    TemplateRecords& records, std::string_view template_name, std::size_t relative_phase);

// The changes that turn `previous` into `next`, in slot order.
Result<StaticTemplatePatch> template_record_patch(std::span<const StaticTemplateRecordWord> previous,
                                                  std::span<const StaticTemplateRecordWord> next);

// The four patch parts of a record of `record_words` words split after
// `split`: two pieces of 0..split, two of split..record_words.
std::array<IndexRange, kTemplatePatchParts> template_patch_ranges(std::size_t record_words, std::uint16_t split);

// The 32-slot-aligned span, relative to `slots.start`, that covers the
// patch's changes inside `slots`; none without changes there.
std::optional<IndexRange> template_patch_group_span(IndexRange slots, const StaticTemplatePatch& patch);

// Words of the stored form of the patch's changes inside `slots`; 0 when the
// part is neither stored nor applied.
std::size_t template_patch_storage_words_range(IndexRange slots, const StaticTemplatePatch& patch);

// Whether the patch changes a slot inside `slots`, that is, whether that
// part is stored and applied: one search, where sizing it takes several.
bool template_patch_changes(IndexRange slots, const StaticTemplatePatch& patch);

// Add-immediate instructions needed to add `offset`.
std::size_t add_immediate_steps(std::int32_t offset);

// Loads a template value into `reg`; record words come through $m1 from the
// body frame at $m11.
Result<void> emit_template_value(TileCode& code, const TemplateValue& value, std::uint8_t reg,
                                 std::uint32_t shared_address, std::uint16_t record_split);

// The tile's shared template exchange routine: entered with the plan in $m8,
// the active flag in $m0 and the return address in $m9.
Result<void> emit_static_template_exchange(TileCode& code, std::uint32_t worker_barrier,
                                           std::uint32_t generated_base);

// One template body; `profile_after_step` holds the after-step sample flags
// over the first instance's steps when the package is profiled.
Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan, const SymbolMap& symbols,
                                       std::uint32_t template_exchange, std::uint32_t generated_base,
                                       bool record_addresses_in_parent_frame,
                                       const std::optional<std::vector<bool>>& profile_after_step);

}  // namespace vrk_runtime::static_codegen
