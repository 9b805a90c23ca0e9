// Template planning on one tile: checks that the instances are alike, turns
// corresponding steps into template steps whose varying values become record
// columns, and derives the patches and provisional record and patch
// addresses. Template data placement later moves those addresses.

#include <fmt/format.h>

#include <algorithm>

#include "step_phases.hpp"
#include "tile_passes.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_parallel/scratch.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"
#include "vrk_runtime/static_codegen/tile_steps.hpp"

namespace vrk_runtime::static_codegen {

namespace {

using vrk_compiler::LoweredComputeCommand;
using vrk_compiler::LoweredTileProgram;
using vrk_compiler::LoweredTileStep;
using detail::StepPhases;

// What the exchange stage knows of each exchange step, by the step's running
// number among the exchange steps; an entry past the end of its list is
// missing.
class StepTables {
 public:
  // Holds only references and spans, so the program and the three lists must outlive the tables;
  // each lookup goes through the program's running number of exchange step `s`.
  StepTables(const TileSteps& program, std::span<const std::uint32_t> plan_addresses,
             std::span<const std::span<const std::uint32_t>> plan_rows,
             std::span<const std::optional<StaticPlanPatch>> plan_patches)
      : program_(program), addresses_(plan_addresses), rows_(plan_rows), patches_(plan_patches) {}

  // Fails when a list has more entries than the program has exchange steps.
  Result<void> check() const {
    // Lists may be shorter than the exchange count, and a lookup past the end then reads as
    // missing, but never longer: three exchange steps with four plan addresses fails here, before
    // any region is planned.
    const std::size_t exchanges = program_.exchange_count();
    if (addresses_.size() > exchanges) return vrk_base::failure("unused exchange plan while planning static templates");
    if (rows_.size() > exchanges) return vrk_base::failure("unused exchange plan row while planning static templates");
    if (patches_.size() > exchanges)
      return vrk_base::failure("unused exchange plan patch while planning static templates");
    return {};
  }

  // Of exchange step `s`.
  const std::uint32_t* address(std::size_t s) const noexcept {
    // Null when the address list stops before this exchange; plan_exchange_phase turns a missing
    // address into a failure rather than a zero.
    const std::size_t j = program_.exchange_index(s);
    return j < addresses_.size() ? &addresses_[j] : nullptr;
  }
  // Null when the row list stops before this exchange; a missing row also fails in
  // plan_exchange_phase.
  const std::span<const std::uint32_t>* row(std::size_t s) const noexcept {
    const std::size_t j = program_.exchange_index(s);
    return j < rows_.size() ? &rows_[j] : nullptr;
  }
  const StaticPlanPatch* patch(std::size_t s) const noexcept {
    const std::size_t j = program_.exchange_index(s);
    // Also null when the entry exists but holds no patch, so a step with no sender patch and a
    // step past the list read the same.
    return j < patches_.size() && patches_[j] ? &*patches_[j] : nullptr;
  }

 private:
  const TileSteps& program_;
  std::span<const std::uint32_t> addresses_;
  std::span<const std::span<const std::uint32_t>> rows_;
  std::span<const std::optional<StaticPlanPatch>> patches_;
};

// What template planning reads of one instance's command.
struct TemplateCommand {
  std::string_view operation;
  std::span<const std::uint32_t> operands;  // output address, input addresses, argument words
  // Counts that split `operands`: as plan_template_compute_step builds them, two inputs and one
  // argument give four words, the output address first.
  std::size_t inputs = 0;
  std::size_t arguments = 0;
};

// Per-instance work lists of one region, reused from step to step.
struct InstanceScratch {
  // Runs the same reset a later region uses, so a fresh scratch and a reused one start alike.
  explicit InstanceScratch(std::size_t instances) { reset(instances); }

  // Sized for a region of `instances` instances, as if made afresh, but
  // keeping the capacity that earlier regions grew. The kernel words are
  // forgotten: their names view the tile program planned before.
  void reset(std::size_t instances) {
    // The per-instance column handed to records.values; every user indexes it by instance, so it
    // must hold one entry per instance of the current region.
    values.assign(instances, 0);
    active.assign(instances, 0);
    at.assign(instances, 0);
    // Rows are views into the plan row lists, so clearing them drops no data.
    rows.assign(instances, {});
    plan_words.clear();
    // Sized here so plan_compute_step can refill it with nullptr and write by index without
    // growing it.
    by_instance.assign(instances, nullptr);
    // Resizing and then clearing each inner list keeps the capacity earlier regions grew, which a
    // plain assign would free.
    commands.resize(instances);
    for (std::vector<TemplateCommand>& instance : commands) instance.clear();
    kernels.clear();
    kernel_words.clear();
  }

  // One value per instance, reused for each record column in turn.
  std::vector<std::uint32_t> values;
  // One flag per instance, 1 when the instance's exchange step is active.
  std::vector<std::uint32_t> active;
  // The step index each instance has reached for the current exchange epoch.
  std::vector<std::size_t> at;
  // Each instance's normalized plan row for the current epoch.
  std::vector<std::span<const std::uint32_t>> rows;
  // Gathered plan words of one exchange step before they are copied into the step.
  std::vector<std::pair<std::uint16_t, TemplateValue>> plan_words;
  // Each instance's command at the current position, or nullptr when it has fewer commands.
  std::vector<const TemplateCommand*> by_instance;
  // Each instance's commands of the current compute phase, in step order.
  std::vector<std::vector<TemplateCommand>> commands;
  // The kernel words of a step whose kernel varies, and each operation's
  // symbol word once made: copied into a word that already holds a symbol,
  // a name needs no allocation.
  std::vector<StaticTemplateRecordWord> kernels;
  std::vector<std::pair<std::string_view, StaticTemplateRecordWord>> kernel_words;

  // A linear search, enough for the few operations one region uses; the reference returned lasts
  // only until a new name is added, so callers copy it at once.
  const StaticTemplateRecordWord& kernel_word(std::string_view operation) {
    for (const auto& [known, word] : kernel_words)
      if (known == operation) return word;
    return kernel_words.emplace_back(operation, StaticTemplateRecordWord::symbol(kernel_symbol(operation))).second;
  }
};

// Declared ahead because its definition follows phase_range_to_step_range further down.
Result<StaticTemplateStep> plan_compute_step(std::span<const std::vector<TemplateCommand>> commands,
                                             std::size_t command_index, TemplateRecords& records,
                                             std::string_view template_name, std::size_t relative_phase,
                                             InstanceScratch& scratch);

enum class PhaseKind { Exchange, Compute, Mixed };

// Counts exchange steps in the range; an empty range has none and so counts as Compute, and a
// range mixing both kinds is Mixed.
PhaseKind phase_kind(const TileSteps& steps, IndexRange range) {
  std::size_t exchanges = 0;
  for (std::size_t s = range.start; s < range.end; ++s) exchanges += steps.exchange(s) ? 1 : 0;
  if (exchanges == 0) return PhaseKind::Compute;
  if (exchanges == range.size()) return PhaseKind::Exchange;
  return PhaseKind::Mixed;
}

// One template step per epoch of an exchange phase.
Result<void> plan_exchange_phase(const TileSteps& program, const StepTables& tables,
                                 std::span<const IndexRange> ranges, TemplateRecords& records,
                                 std::vector<StaticTemplateStep>& steps, InstanceScratch& scratch) {
  const std::size_t instances = ranges.size();
  std::vector<std::uint32_t>& values = scratch.values;
  std::vector<std::uint32_t>& active = scratch.active;
  std::vector<std::size_t>& at = scratch.at;
  // The epoch count comes from the first instance; plan_region has already failed when any
  // instance's range size differs.
  for (std::size_t e = 0; e < ranges.front().size(); ++e) {
    // Epoch `e` of instance `i` is its phase start plus `e`: phases starting at steps 10 and 30
    // give steps 12 and 32 for epoch 2.
    for (std::size_t i = 0; i < instances; ++i) at[i] = ranges[i].start + e;
    StaticTemplateExchangeStep step;

    for (std::size_t i = 0; i < instances; ++i)
      active[i] = program.active(at[i]) ? 1 : 0;

    // The first instance that has a sender patch supplies the shared word offset; later instances
    // only flag whether theirs differs.
    const StaticPlanPatch* first_patch = nullptr;
    bool offsets_differ = false;
    for (std::size_t i = 0; i < instances; ++i) {
      const StaticPlanPatch* patch = tables.patch(at[i]);
      if (!patch) continue;
      if (!first_patch) first_patch = patch;
      offsets_differ = offsets_differ || patch->word_offset != first_patch->word_offset;
    }
    if (first_patch) step.sender_word_offset = first_patch->word_offset;
    // With differing offsets each instance's whole word address becomes a record column, which
    // emit_exchange_step stores to at offset 0; instances without a patch get address 0.
    if (offsets_differ) {
      for (std::size_t i = 0; i < instances; ++i)
        values[i] = tables.patch(at[i]) ? tables.patch(at[i])->word_address : 0;
      VRK_ASSIGN_OR_RETURN(step.sender_address, records.values(values));
    }
    // Set only when some instance has a patch; instances without one get instruction 0, which the
    // emitted brz takes as storing nothing.
    if (step.sender_word_offset) {
      for (std::size_t i = 0; i < instances; ++i)
        values[i] = tables.patch(at[i]) ? tables.patch(at[i])->instruction : 0;
      VRK_ASSIGN_OR_RETURN(step.sender_instruction, records.values(values));
    }

    // The instances' rows, side by side: the words that differ are gathered
    // across them word by word.
    std::vector<std::span<const std::uint32_t>>& rows = scratch.rows;
    std::size_t longest = 0;
    bool rows_differ = false;
    for (std::size_t i = 0; i < instances; ++i) {
      const std::span<const std::uint32_t>* row = tables.row(at[i]);
      // Every instance must have a row, since its words may become record columns.
      if (!row) return vrk_base::failure("template exchange has no normalized row");
      rows[i] = *row;
      longest = std::max(longest, rows[i].size());
      rows_differ = rows_differ || !std::ranges::equal(rows[i], rows[0]);
    }
    // When all rows are equal nothing varies, and the shared row at the plan address stays as it
    // is with no plan words.
    if (rows_differ) {
      // Collected apart first: the step's list is allocated once, at its size.
      std::vector<std::pair<std::uint16_t, TemplateValue>>& plan_words = scratch.plan_words;
      plan_words.clear();
      // A shorter row reads as 0 past its end: rows of lengths 3 and 5 compare words 3 and 4
      // against 0.
      for (std::size_t w = 0; w < longest; ++w) {
        std::uint32_t differ = 0;
        for (std::size_t i = 0; i < instances; ++i) {
          values[i] = w < rows[i].size() ? rows[i][w] : 0;
          // XOR with instance 0 is nonzero only for a differing value, so `differ` stays 0 just
          // when the column is uniform: 5, 5, 7 give 0, 0 and 2.
          differ |= values[i] ^ values[0];
        }
        if (differ == 0) continue;
        // A word index must fit in 16 bits, the width of a plan word's place in the step.
        VRK_ASSIGN_OR_RETURN(const std::uint16_t index, vrk_base::narrow_or_error<std::uint16_t>(w));
        VRK_ASSIGN_OR_RETURN(auto word, records.values(values));
        plan_words.emplace_back(index, std::move(word));
      }
      step.plan_words.assign(plan_words.begin(), plan_words.end());
    }

    // Every instance needs its own plan address; a missing one fails rather than loading 0.
    for (std::size_t i = 0; i < instances; ++i) {
      const std::uint32_t* address = tables.address(at[i]);
      if (!address) return vrk_base::failure("template exchange has no plan address");
      values[i] = *address;
    }
    VRK_ASSIGN_OR_RETURN(step.plan_address, records.values(values));
    // The active flags become a column too, loaded into $m0 before the shared exchange routine is
    // called.
    VRK_ASSIGN_OR_RETURN(step.active, records.values(active));
    steps.emplace_back(std::move(step));
  }
  return {};
}

// An idle step, or one template step per command position.
Result<void> plan_compute_phase(const TileSteps& program, std::span<const IndexRange> ranges,
                                TemplateRecords& records, std::string_view name, std::size_t relative_phase,
                                std::vector<StaticTemplateStep>& steps, InstanceScratch& scratch) {
  std::vector<std::vector<TemplateCommand>>& commands = scratch.commands;
  // The largest command count of any instance sets how many template steps the phase yields.
  std::size_t most = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    commands[i].clear();
    for (std::size_t s = ranges[i].start; s < ranges[i].end; ++s)
      if (program.command(s))
        commands[i].push_back({program.operation(s), program.operands(s), program.input_count(s),
                               program.argument_count(s)});
    most = std::max(most, commands[i].size());
  }
  // A phase with no command in any instance still yields one step, an idle one.
  if (most == 0) {
    steps.emplace_back(StaticTemplateIdleStep{});
    return {};
  }
  // Positions past an instance's own commands are handled in plan_compute_step by a per-instance
  // condition.
  for (std::size_t c = 0; c < most; ++c) {
    VRK_ASSIGN_OR_RETURN(StaticTemplateStep step,
                         plan_compute_step(commands, c, records, name, relative_phase, scratch));
    steps.push_back(std::move(step));
  }
  return {};
}

// The instances' step ranges, checked to follow each other from `lower_bound`.
Result<std::vector<IndexRange>> instance_step_ranges(const StepPhases& step_phases,
                                                     const StaticTemplateRegion& region, std::size_t lower_bound) {
  std::vector<IndexRange> ranges;
  ranges.reserve(region.phase_instances.size());
  for (const IndexRange& phases : region.phase_instances) {
    VRK_ASSIGN_OR_RETURN(const IndexRange steps, step_phases.step_range(phases));
    ranges.push_back(steps);
  }
  // The first instance may not start before the previous region ended, and each next instance must
  // begin where the last ended: [10, 20) then [20, 30) passes, [10, 20) then [21, 30) fails.
  bool ordered = ranges.front().start >= lower_bound;
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) ordered = ordered && ranges[i].end == ranges[i + 1].start;
  if (!ordered)
    return vrk_base::failure(
        fmt::format("template {} instances must be ordered, contiguous, and non-overlapping", region.name));
  // Every instance must have as many phases as the first, since plan_region reads phase `r` of
  // each one.
  const std::size_t phase_count = region.phase_instances.front().size();
  for (const IndexRange& phases : region.phase_instances)
    if (phases.size() != phase_count)
      return vrk_base::failure(fmt::format("template {} instances have different phase counts", region.name));
  return ranges;
}

// Provisional places from `cursor`: the primary record part, the secondary
// part, then every part of every patch, each rounded up to a word.
Result<void> lay_out_provisionally(StaticTemplatePlan& plan, std::uint32_t& cursor) {
  // The record length is taken from the first record; every record is expected to have this
  // length.
  const std::size_t length = plan.records.front().size();
  // Turns a word count into the end address, failing on overflow of the byte count or the sum.
  const auto record_end = [](std::uint32_t start, std::size_t words) -> Result<std::uint32_t> {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, vrk_base::narrow_or_error<std::uint32_t>(words * 4));
    const auto end = vrk_base::checked_add(start, bytes);
    if (!end) return vrk_base::failure("static template record address overflow");
    return *end;
  };
  VRK_ASSIGN_OR_RETURN(const std::uint32_t primary,
                       vrk_base::align_up_or_error(cursor, 4, "static template record address overflow"));
  VRK_ASSIGN_OR_RETURN(cursor, record_end(primary, plan.record_split));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t secondary,
                       vrk_base::align_up_or_error(cursor, 4, "static template record address overflow"));
  VRK_ASSIGN_OR_RETURN(cursor, record_end(secondary, length - plan.record_split));
  // Every record gets the same two provisional places; template data placement later moves them.
  plan.record_addresses.assign(plan.records.size(), primary);
  plan.record_secondary_addresses.assign(plan.records.size(), secondary);

  const auto parts = template_patch_ranges(length, plan.record_split);
  plan.patch_addresses.reserve(plan.patches.size());
  for (const StaticTemplatePatch& patch : plan.patches) {
    std::array<std::uint32_t, kTemplatePatchParts> addresses{};
    // Each part is word aligned and sized by its stored form; a part with no change takes zero
    // words, so its address is also where the next part begins.
    for (std::size_t q = 0; q < kTemplatePatchParts; ++q) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t words, vrk_base::narrow_or_error<std::uint32_t>(
                                                          template_patch_storage_words_range(parts[q], patch)));
      const auto bytes = vrk_base::checked_mul<std::uint32_t>(words, 4);
      if (!bytes) return vrk_base::failure("static template patch size overflow");
      VRK_ASSIGN_OR_RETURN(addresses[q],
                           vrk_base::align_up_or_error(cursor, 4, "static template patch address overflow"));
      const auto end = vrk_base::checked_add(addresses[q], *bytes);
      if (!end) return vrk_base::failure("static template patch address overflow");
      cursor = *end;
    }
    plan.patch_addresses.push_back(addresses);
  }
  return {};
}

// `cursor` advances past this region's records and patches, so the next region is laid out after
// them.
Result<StaticTemplatePlan> plan_region(const TileSteps& program, const StepPhases& step_phases,
                                       const StepTables& tables, const StaticTemplateRegion& region,
                                       std::size_t lower_bound, std::uint32_t& cursor, bool cyclic) {
  // A single instance gives no columns to compare, so it is refused before any lease is taken.
  if (region.phase_instances.size() < 2)
    return vrk_base::failure(fmt::format("template {} requires at least two instances", region.name));
  VRK_ASSIGN_OR_RETURN(std::vector<IndexRange> instance_steps, instance_step_ranges(step_phases, region, lower_bound));

  const std::size_t instances = instance_steps.size();
  const vrk_parallel::Scratch<std::vector<std::vector<IndexRange>>> phase_ranges_lease;
  std::vector<std::vector<IndexRange>>& phase_ranges = *phase_ranges_lease;
  // The leased list only grows, so inner lists kept from earlier regions keep their capacity.
  if (phase_ranges.size() < instances) phase_ranges.resize(instances);
  for (std::size_t i = 0; i < instances; ++i)
    VRK_TRY(step_phases.phase_ranges(instance_steps[i], region.phase_instances[i], phase_ranges[i]));

  const vrk_parallel::Scratch<TemplateRecords> records_lease(0);
  TemplateRecords& records = *records_lease;
  records.reset(instances);
  // Kept by each thread, like the records: a region's commands would
  // otherwise grow their lists anew in every region of every tile.
  const vrk_parallel::Scratch<InstanceScratch> scratch_lease(0);
  InstanceScratch& scratch = *scratch_lease;
  scratch.reset(instances);
  std::vector<StaticTemplateStep> steps;
  // A body has a step per exchange and per command position of its phases:
  // the first instance's step count, unless another instance has more commands.
  steps.reserve(instance_steps.front().size());
  std::vector<IndexRange> ranges(instances);
  std::vector<PhaseKind> kinds(instances);
  // Relative phase `r` is planned across all instances at once: they must agree on its kind, and
  // exchange phases also on their epoch count.
  for (std::size_t r = 0; r < region.phase_instances.front().size(); ++r) {
    for (std::size_t i = 0; i < instances; ++i) ranges[i] = phase_ranges[i][r];
    for (std::size_t i = 0; i < instances; ++i) kinds[i] = phase_kind(program, ranges[i]);
    if (std::ranges::all_of(kinds, [](PhaseKind k) { return k == PhaseKind::Exchange; })) {
      if (std::ranges::any_of(ranges, [&ranges](const IndexRange& range) { return range.size() != ranges[0].size(); }))
        return vrk_base::failure(fmt::format("template {} changes exchange epoch count in phase {}", region.name, r));
      VRK_TRY(plan_exchange_phase(program, tables, ranges, records, steps, scratch));
    } else if (std::ranges::all_of(kinds, [](PhaseKind k) { return k == PhaseKind::Compute; })) {
      VRK_TRY(plan_compute_phase(program, ranges, records, region.name, r, steps, scratch));
    } else {
      // Reached when instances disagree on a phase's kind, or when any phase mixes exchange and
      // compute steps.
      return vrk_base::failure(fmt::format("template {} changes phase kind in phase {}", region.name, r));
    }
  }

  StaticTemplatePlan plan;
  plan.name = region.name;
  plan.instance_steps = std::move(instance_steps);
  plan.shared = records.shared_words();
  plan.records = records.rows();
  const std::size_t length = plan.records.front().size();
  // The primary part takes the larger half: a seven-word record splits as four primary words and
  // three secondary.
  VRK_ASSIGN_OR_RETURN(plan.record_split, vrk_base::narrow_or_error<std::uint16_t>((length + 1) / 2));

  // Patches come from the records; `cyclic` is passed through to records.patches.
  VRK_ASSIGN_OR_RETURN(plan.patches, records.patches(cyclic));

  VRK_TRY(lay_out_provisionally(plan, cursor));
  // Left at zero here; emit_template_value loads shared words from whatever address the plan then
  // holds.
  plan.shared_address = 0;
  plan.steps = std::move(steps);
  return plan;
}

}  // namespace

// Builds a fresh StepPhases from the steps on each call, so nothing is shared with planning.
Result<IndexRange> phase_range_to_step_range(std::span<const LoweredTileStep> steps, IndexRange phases) {
  return StepPhases(steps).step_range(phases);
}

namespace {

Result<StaticTemplateStep> plan_compute_step(std::span<const std::vector<TemplateCommand>> commands,
                                             std::size_t command_index, TemplateRecords& records,
                                             std::string_view template_name, std::size_t relative_phase,
                                             InstanceScratch& scratch) {
  const std::size_t instances = commands.size();
  std::vector<const TemplateCommand*>& by_instance = scratch.by_instance;
  // Cleared for each position, since the scratch keeps the previous position's pointers.
  std::ranges::fill(by_instance, nullptr);
  const TemplateCommand* reference = nullptr;
  std::size_t present = 0;
  for (std::size_t i = 0; i < instances; ++i) {
    if (command_index >= commands[i].size()) continue;
    by_instance[i] = &commands[i][command_index];
    if (!reference) reference = by_instance[i];
    ++present;
  }
  // Callers only ask for positions below the largest command count, so at least one instance has
  // this command.
  VRK_ASSERT_MSG(reference != nullptr, "some instance has the command");

  // Every present command must take as many inputs and arguments as the reference, since one body
  // loads one register layout.
  for (const TemplateCommand* command : by_instance)
    if (command && (command->inputs != reference->inputs || command->arguments != reference->arguments))
      return vrk_base::failure(fmt::format("template {} changes compute ABI in phase {} call {}", template_name,
                                           relative_phase, command_index));
  const std::size_t registers = reference->inputs + reference->arguments;
  // At least one input is needed, and at most seven input and argument words are accepted.
  if (reference->inputs == 0 || registers > 7)
    return vrk_base::failure(fmt::format("template {} has unsupported compute ABI in phase {} call {}", template_name,
                                         relative_phase, command_index));

  // Operand j of a command: its output address, its input addresses, then
  // its argument words.
  const auto operand = [](const TemplateCommand& command, std::size_t j) { return command.operands[j]; };

  StaticTemplateComputeStep step;
  std::vector<std::uint32_t>& values = scratch.values;
  // The condition column exists only when some instance lacks the command: 1 for present and 0 for
  // absent, and the emitted brz skips the call on 0.
  if (present < instances) {
    for (std::size_t i = 0; i < instances; ++i) values[i] = by_instance[i] ? 1 : 0;
    VRK_ASSIGN_OR_RETURN(step.condition, records.values(values));
  }
  const std::string_view operation = reference->operation;
  // Constant names are one text: comparing the views' places settles most.
  const auto other_kernel = [operation](const TemplateCommand* command) {
    if (!command) return false;
    const std::string_view name = command->operation;
    return !(name.data() == operation.data() && name.size() == operation.size()) && name != operation;
  };
  // Differing operations turn the kernel into a column of symbol words, with 0 for instances
  // without the command, and the body branches through $m12.
  if (std::ranges::any_of(by_instance, other_kernel)) {
    std::vector<StaticTemplateRecordWord>& kernels = scratch.kernels;
    kernels.resize(instances);
    for (std::size_t i = 0; i < instances; ++i) {
      if (by_instance[i]) {
        kernels[i] = scratch.kernel_word(by_instance[i]->operation);
      } else {
        kernels[i] = StaticTemplateRecordWord::value(0);
      }
    }
    VRK_ASSIGN_OR_RETURN(step.kernel, records.words(kernels));
  }

  // One more than the register count, for the output address that comes first.
  const std::size_t operand_count = 1 + registers;
  step.operands.reserve(operand_count);
  for (std::size_t j = 0; j < operand_count; ++j) {
    // An instance without the command loads the reference's operands.
    for (std::size_t i = 0; i < instances; ++i) values[i] = operand(by_instance[i] ? *by_instance[i] : *reference, j);
    VRK_ASSIGN_OR_RETURN(auto operand_values, records.values(values));
    step.operands.push_back(std::move(operand_values));
  }
  // Kept for a uniform kernel, whose address the body looks up by this name.
  step.operation = std::string(operation);
  return StaticTemplateStep{std::move(step)};
}

}  // namespace

Result<StaticTemplateStep> plan_template_compute_step(
    std::span<const std::vector<const LoweredComputeCommand*>> commands, std::size_t command_index,
    TemplateRecords& records, std::string_view template_name, std::size_t relative_phase) {
  // Each command's operands copied side by side, as a program's step lists hold them.
  std::vector<std::vector<std::uint32_t>> operands(commands.size());
  // Filled only after each instance's operand list is complete, since subspans taken while the
  // list still grew could be left dangling by a reallocation.
  std::vector<std::vector<TemplateCommand>> views(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    for (const LoweredComputeCommand* command : commands[i]) {
      operands[i].push_back(command->output_address);
      operands[i].insert(operands[i].end(), command->input_addresses.begin(), command->input_addresses.end());
      operands[i].insert(operands[i].end(), command->arguments.begin(), command->arguments.end());
    }
    // The running start of each command's operands in the instance's flat list.
    std::size_t at = 0;
    for (const LoweredComputeCommand* command : commands[i]) {
      const std::size_t count = 1 + command->input_addresses.size() + command->arguments.size();
      views[i].push_back({command->specialization->operation.view(),
                          std::span<const std::uint32_t>(operands[i]).subspan(at, count),
                          command->input_addresses.size(), command->arguments.size()});
      at += count;
    }
  }
  // A fresh scratch sized for these instances, since this entry point keeps nothing between calls.
  InstanceScratch scratch(commands.size());
  return plan_compute_step(views, command_index, records, template_name, relative_phase, scratch);
}

Result<std::vector<StaticTemplatePlan>> plan_static_templates(
    const vrk_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::span<const std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches, std::span<const StaticTemplateRegion> regions,
    std::uint32_t cursor, bool cyclic) {
  // Wraps the lowered program in TileSteps and forwards everything else unchanged.
  return detail::plan_static_templates(TileSteps(program), plan_addresses, plan_rows, plan_patches, regions, cursor,
                                       cyclic);
}

namespace detail {

Result<std::vector<StaticTemplatePlan>> plan_static_templates(
    const TileSteps& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::span<const std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches, std::span<const StaticTemplateRegion> regions,
    std::uint32_t cursor, bool cyclic) {
  const StepTables tables(program, plan_addresses, plan_rows, plan_patches);
  // Fails before any region is planned when a list outruns the program's exchange steps.
  VRK_TRY(tables.check());
  std::vector<StaticTemplatePlan> plans;
  // With no regions, returns before building the step phases.
  if (regions.empty()) return plans;
  plans.reserve(regions.size());
  // A per-thread lease; assign rebuilds it from this program's phases.
  const vrk_parallel::Scratch<StepPhases> step_phases;
  step_phases->assign(program.phases());
  std::size_t lower_bound = 0;
  for (const StaticTemplateRegion& region : regions) {
    VRK_ASSIGN_OR_RETURN(StaticTemplatePlan plan,
                         plan_region(program, *step_phases, tables, region, lower_bound, cursor, cyclic));
    plans.push_back(std::move(plan));
    // The next region must start at or after the end of this region's last instance, so regions
    // must come in step order without overlap.
    lower_bound = plans.back().instance_steps.back().end;
  }
  return plans;
}

}  // namespace detail

}  // namespace vrk_runtime::static_codegen
