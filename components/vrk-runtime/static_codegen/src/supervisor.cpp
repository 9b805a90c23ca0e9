// A tile's supervisor program, in the order it runs: weight host phases, the
// invocation loop (input host phases, exchange set-up, the steps with their
// template and compact-run call sites, output host phases), the completion
// jump, then the shared template exchange routine and the template bodies.

#include <fmt/format.h>

#include <algorithm>

#include "step_phases.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_parallel/scratch.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"

namespace vrk_runtime::static_codegen {

namespace {

using vrk_compiler::LoweredComputeCommand;
using vrk_compiler::LoweredTileProgram;

// Kernel operands travel in $m3 to $m9.
constexpr std::size_t kKernelRegisters = 7;

// Special registers the exchange set-up clears (167, 164) and sets (166).
constexpr std::uint8_t kExchangeSpecialA = 167, kExchangeSpecialB = 164, kExchangeSpecialEnable = 166;

// Copies the boundary flags of the steps in `range`. The assertion keeps a plan whose instance
// runs past the program's end from reading beyond the flags.
std::vector<bool> slice(const std::vector<bool>& flags, IndexRange range) {
  VRK_ASSERT_MSG(range.end <= flags.size() && range.start <= range.end, "template steps lie inside the program");
  return {flags.begin() + static_cast<std::ptrdiff_t>(range.start),
          flags.begin() + static_cast<std::ptrdiff_t>(range.end)};
}

// True when any boundary in the slice is sampled. An empty slice never samples.
bool template_slice_samples(const std::vector<bool>& flags) { return std::ranges::find(flags, true) != flags.end(); }

// Two instances' boundaries agree when their slices are equal. Instances that
// do different work on the tile have slices of different lengths; those
// agree only when neither samples, for then the body samples nowhere.
bool template_slices_agree(const std::vector<bool>& first, const std::vector<bool>& other) {
  // Example: {false, false} and {false, false, false} agree because neither samples, while {true}
  // and {true, false} differ in length and both sample, so they do not agree.
  return first == other || (!template_slice_samples(first) && !template_slice_samples(other));
}

// Rejects inputs the emitter cannot honour. Zero invocations are rejected whether or not a profile
// is given. With a profile, each template's later instances are compared against its first.
Result<void> check_inputs(const TileSteps& program, std::span<const StaticTemplatePlan> templates,
                          const ProfileCode* profile, std::uint32_t invocations) {
  for (const StaticTemplatePlan& plan : templates)
    VRK_ASSERT_MSG(!plan.instance_steps.empty(), "a template has instances");
  if (invocations == 0) return vrk_base::failure("static graph invocation count must be nonzero");
  // Without a profile there are no boundaries to compare.
  if (!profile) return {};
  // Both flag lists are indexed by step number, so each needs exactly one flag per step.
  if (profile->after_sync.size() != program.size() || profile->after_step.size() != program.size())
    return vrk_base::failure("profile boundary count differs from tile step count");
  for (const StaticTemplatePlan& plan : templates) {
    const IndexRange first = plan.instance_steps.front();
    const std::vector<bool> first_sync = slice(profile->after_sync, first);
    const std::vector<bool> first_step = slice(profile->after_step, first);
    // Together with the agreement check below, this means no instance of a template may sample a
    // sync boundary. A first slice that samples nowhere only agrees with slices that also sample
    // nowhere.
    if (template_slice_samples(first_sync))
      return vrk_base::failure("static templates cannot profile exchange sync boundaries");
    // Starts at 1: every later instance is measured against the first, whose slices the body will
    // use.
    for (std::size_t i = 1; i < plan.instance_steps.size(); ++i)
      if (!template_slices_agree(first_sync, slice(profile->after_sync, plan.instance_steps[i])) ||
          !template_slices_agree(first_step, slice(profile->after_step, plan.instance_steps[i])))
        return vrk_base::failure("static template instances have different profile boundaries");
    // The body samples after its own steps: their boundaries are the first
    // instance's only when both have as many steps.
    if (plan.steps.size() != first.size() && template_slice_samples(first_step))
      return vrk_base::failure("static template instances have different profile boundaries");
  }
  return {};
}

// Kernel addresses by kernel index, each looked up once per program.
class KernelAddresses {
 public:
  // Holds one empty slot per distinct kernel of the step lists. Each slot is filled on first use.
  KernelAddresses(const SymbolMap& symbols, const TileSteps& steps)
      : symbols_(symbols), steps_(steps), found_(steps.kernels().size()) {}

  // Caches by the step's kernel index, so steps sharing a kernel cost one symbol lookup. A failed
  // lookup returns its failure to the caller.
  Result<std::uint32_t> operator()(std::size_t s) {
    std::optional<std::uint32_t>& found = found_[steps_.kernel(s)];
    if (!found) {
      VRK_ASSIGN_OR_RETURN(found, detail::kernel_symbol_address(symbols_, steps_.operation(s)));
    }
    return *found;
  }

 private:
  // Held by reference: the symbol map and step lists must outlive this object.
  const SymbolMap& symbols_;
  const TileSteps& steps_;
  std::vector<std::optional<std::uint32_t>> found_;
};

// Loads a compute step's operands into consecutive registers from $m2 and calls its kernel through
// $m10. It fails before emitting anything if the kernel takes no inputs or needs too many
// registers.
Result<void> emit_kernel_call(TileCode& code, KernelAddresses& kernels, const TileSteps& steps, std::size_t s) {
  VRK_ASSERT_MSG(steps.command(s), "a compute step carries its command");
  const std::size_t inputs = steps.input_count(s);
  VRK_ASSIGN_OR_RETURN(const std::uint8_t narrow_inputs, vrk_base::narrow_or_error<std::uint8_t>(inputs));
  if (narrow_inputs + 3 > 255) return vrk_base::failure("kernel input register overflow");
  const std::size_t registers = inputs + steps.argument_count(s);
  // Example: 2 inputs and 4 arguments need 6 registers and fit; 3 inputs and 5 arguments need 8
  // and fail. A kernel with no inputs is rejected outright.
  if (inputs == 0 || registers > kKernelRegisters)
    return vrk_base::failure(
        fmt::format("kernel {} on tile {} needs {} input/argument registers; at most {} are available",
                    steps.operation(s), steps.tile(), registers, kKernelRegisters));
  // Resolved before any operand is loaded, so a missing kernel symbol fails without leaving
  // partial loads behind.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t kernel, kernels(s));
  // The output in $m2, then the inputs and the arguments from $m3 on.
  const std::span<const std::uint32_t> operands = steps.operands(s);
  for (std::size_t j = 0; j < operands.size(); ++j)
    VRK_TRY(code.setzi(static_cast<std::uint8_t>(kM2 + j), operands[j]));
  VRK_TRY(code.call(kernel, kM10));
  return {};
}

// Replaces a run of exchange/compute pairs with one call to the compact-run routine. A run at step
// 10 with 3 iterations covers steps 10 to 15. Only the first pair's compute step supplies the
// output, the two inputs and the kernel address; the table at `table_address` is passed in $m3.
Result<void> emit_compact_run(TileCode& code, const SymbolMap& symbols, KernelAddresses& kernels,
                              const TileSteps& steps, const ExchangeComputeRun& run) {
  // The compute step is the second of the first pair, so that index must exist.
  VRK_ASSERT_MSG(run.start_step + 1 < steps.size(), "a compact run starts with a pair");
  const std::size_t compute = run.start_step + 1;
  VRK_ASSERT_MSG(steps.command(compute), "a compute step carries its command");
  VRK_ASSERT_MSG(steps.input_count(compute) == 2 && steps.argument_count(compute) == 0,
                 "a compact run's kernel takes two inputs and no arguments");
  const std::span<const std::uint32_t> operands = steps.operands(compute);
  // A count that does not fit in 32 bits fails instead of wrapping.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t iterations, vrk_base::narrow_or_error<std::uint32_t>(run.iterations));
  VRK_TRY(code.setzi(kM2, iterations));
  VRK_TRY(code.setzi(kM3, run.table_address));
  VRK_TRY(code.setzi(kM4, operands[0]));
  VRK_TRY(code.setzi(kM5, operands[1]));
  VRK_TRY(code.setzi(kM6, operands[2]));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t kernel, kernels(compute));
  // The kernel's address travels as a value in $m7 for the run routine to call, rather than being
  // called here.
  VRK_TRY(code.setzi(kM7, kernel));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t run_entry, symbol(symbols, kExchangeComputeRun));
  VRK_TRY(code.call(run_entry, kM9));
  return {};
}

// A placeholder body call: the index of its word in the code and the template whose body it
// targets. The word is rewritten once the body's address is known.
struct PendingBodyCall {
  std::size_t word = 0;
  std::size_t template_index = 0;
};

// Applies the parts of one patch that have stored changes. `patch_entry`:
// the patch routine's address, looked up at the first call of a program.
Result<void> emit_patch_calls(TileCode& code, const SymbolMap& symbols, const StaticTemplatePlan& plan,
                              std::size_t patch, const std::array<IndexRange, kTemplatePatchParts>& parts,
                              std::optional<std::uint32_t>& patch_entry) {
  VRK_ASSERT(patch < plan.patches.size() && patch < plan.patch_addresses.size());
  // Parts without stored changes emit nothing. A patch that changes nothing therefore costs no
  // code.
  for (std::size_t q = 0; q < kTemplatePatchParts; ++q) {
    if (!template_patch_changes(parts[q], plan.patches[patch])) continue;
    // $m7 selects the record part: 0 primary (parts 0, 1), 1 secondary.
    VRK_TRY(code.setzi(kM7, q >= 2 ? 1 : 0));
    VRK_TRY(code.setzi(kM3, plan.patch_addresses[patch][q]));
    // `patch_entry` is shared by every call site of the program. A program whose patches never
    // change a part never needs the patch routine's symbol.
    if (!patch_entry) {
      VRK_ASSIGN_OR_RETURN(patch_entry, symbol(symbols, kTemplatePatch));
    }
    VRK_TRY(code.call(*patch_entry, kM9));
  }
  return {};
}

// The instance frame, then per instance its patch and a body call to be
// resolved once the body is placed, then the reset patch.
Result<void> emit_template_call_site(TileCode& code, const SymbolMap& symbols, const StaticTemplatePlan& plan,
                                     std::size_t template_index, std::vector<PendingBodyCall>& pending,
                                     std::optional<std::uint32_t>& patch_entry) {
  // Only the first record's addresses and size go into the frame. The per-instance differences are
  // applied by the patches.
  VRK_ASSERT(!plan.records.empty() && !plan.record_addresses.empty() && !plan.record_secondary_addresses.empty());
  const std::size_t words = plan.records.front().size();
  // A split past the record's end would make the secondary word count below underflow.
  VRK_ASSERT_MSG(plan.record_split <= words, "record split lies inside the record");
  // Pushes a 16-byte frame holding four 32-bit words: primary address, secondary address, split,
  // and secondary word count. Example: 10-word records split at 6 store 6 and 4 in the last two
  // words.
  VRK_TRY(code.add_immediate(kM11, kM11, -16));
  VRK_TRY(code.setzi(kM4, plan.record_addresses.front()));
  VRK_TRY(code.setzi(kM5, plan.record_secondary_addresses.front()));
  VRK_TRY(code.setzi(kM6, plan.record_split));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t secondary_words,
                       vrk_base::narrow_or_error<std::uint32_t>(words - plan.record_split));
  VRK_TRY(code.setzi(kM7, secondary_words));
  VRK_TRY(code.st32(kM4, kM11, kM15, 0));
  VRK_TRY(code.st32(kM5, kM11, kM15, 1));
  VRK_TRY(code.st32(kM6, kM11, kM15, 2));
  VRK_TRY(code.st32(kM7, kM11, kM15, 3));

  const auto parts = template_patch_ranges(words, plan.record_split);
  for (std::size_t i = 0; i < plan.records.size(); ++i) {
    VRK_TRY(emit_patch_calls(code, symbols, plan, i, parts, patch_entry));
    // Records the word index before emitting the call, so it points at the call itself. The target
    // 0 is overwritten at the end of `emit_steps`.
    pending.push_back({code.size(), template_index});
    VRK_TRY(code.call(0, kM9));
  }
  // Applies the final patch once after all body calls, only when there are more patches than
  // records.
  if (plan.patches.size() > plan.records.size()) {
    VRK_TRY(emit_patch_calls(code, symbols, plan, plan.patches.size() - 1, parts, patch_entry));
  }
  // Pops the frame pushed above, leaving $m11 as it was before the call site.
  VRK_TRY(code.add_immediate(kM11, kM11, 16));
  return {};
}

// True for an empty list, since `all_of` never calls the lambda there.
template <class T>
bool all_equal(const std::vector<T>& values) {
  return std::ranges::all_of(values, [&values](const T& v) { return v == values.front(); });
}

// Declared here so both public `emit` overloads can forward to it.
Result<std::vector<std::uint8_t>> emit_steps(const TileSteps& steps, bool any_active, const SymbolMap& symbols,
                                             std::span<const std::uint32_t> plan_addresses,
                                             std::span<const ExchangeComputeRun> compute_runs,
                                             std::span<const StaticTemplatePlan> templates,
                                             const HostCode& host_code, const ProfileCode* profile,
                                             std::uint32_t generated_base, std::uint32_t invocations);

}  // namespace

// Builds the step lists from a lowered program. Each template's span, from its first instance's
// start to its last instance's end, is passed so those steps are not read in full. `any_active`
// still scans every step, including those inside instances.
Result<std::vector<std::uint8_t>> emit(const vrk_compiler::LoweredTileProgram& program, const SymbolMap& symbols,
                                       std::span<const std::uint32_t> plan_addresses,
                                       std::span<const ExchangeComputeRun> compute_runs,
                                       std::span<const StaticTemplatePlan> templates, const HostCode& host_code,
                                       const ProfileCode* profile, std::uint32_t generated_base,
                                       std::uint32_t invocations) {
  // Template instances are generated from their plans: their steps are not
  // read.
  const vrk_parallel::Scratch<std::vector<IndexRange>> instances;
  // The scratch list is kept per thread, so it may still hold the previous tile's ranges.
  instances->clear();
  for (const StaticTemplatePlan& plan : templates)
    if (!plan.instance_steps.empty())
      instances->push_back({plan.instance_steps.front().start, plan.instance_steps.back().end});
  const vrk_parallel::Scratch<TileSteps> steps;
  steps->assign(program, *instances);
  const bool any_active = std::ranges::any_of(
      program.steps, [](const auto& step) { return step.exchange() && is_active_row(step.exchange()->row); });
  return emit_steps(*steps, any_active, symbols, plan_addresses, compute_runs, templates, host_code, profile,
                    generated_base, invocations);
}

// Takes step lists already built. It stops scanning the exchanges at the first active one.
Result<std::vector<std::uint8_t>> emit(const TileSteps& steps, const SymbolMap& symbols,
                                       std::span<const std::uint32_t> plan_addresses,
                                       std::span<const ExchangeComputeRun> compute_runs,
                                       std::span<const StaticTemplatePlan> templates, const HostCode& host_code,
                                       const ProfileCode* profile, std::uint32_t generated_base,
                                       std::uint32_t invocations) {
  bool any_active = false;
  for (std::size_t j = 0; j < steps.exchange_count() && !any_active; ++j) any_active = steps.active_exchange(j);
  return emit_steps(steps, any_active, symbols, plan_addresses, compute_runs, templates, host_code, profile,
                    generated_base, invocations);
}

namespace {

// `emit` over step lists that hold at least every step outside the template
// instances in full; `any_active`: some exchange step of the program is active.
Result<std::vector<std::uint8_t>> emit_steps(const TileSteps& steps, bool any_active, const SymbolMap& symbols,
                                             std::span<const std::uint32_t> plan_addresses,
                                             std::span<const ExchangeComputeRun> compute_runs,
                                             std::span<const StaticTemplatePlan> templates,
                                             const HostCode& host_code, const ProfileCode* profile,
                                             std::uint32_t generated_base, std::uint32_t invocations) {
  // Validation comes first, so a rejected input emits no code.
  VRK_TRY(check_inputs(steps, templates, profile, invocations));

  // The code grows word by word: kept per thread from tile to tile, it is
  // allocated once instead of through a series of ever larger blocks.
  const vrk_parallel::Scratch<TileCode> lease;
  TileCode& code = *lease;
  // The leased code may still hold the previous tile's words.
  code.words.clear();
  // Resolved up front: the barrier symbol must exist even in a program without active exchanges.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t worker_barrier, symbol(symbols, kWorkerBarrier));
  VRK_TRY(emit_host_phase_runs(code, symbols, host_code.weights));

  // The invocation counter lives in the 8 bytes below the stack pointer.
  if (invocations > 1) {
    VRK_TRY(code.add_immediate(kM11, kM11, -8));
    VRK_TRY(code.setzi(kM0, invocations));
    VRK_TRY(code.st32(kM0, kM11, kM15, 0));
  }
  // The loop starts after the weight phases and counter set-up. Weights are therefore loaded once,
  // while inputs are loaded on every invocation.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t loop_head, generated_address(generated_base, code.size()));
  VRK_TRY(emit_host_phase_runs(code, symbols, host_code.inputs));

  // The exchange special registers are set on every invocation, and only when some exchange is
  // active.
  if (any_active) {
    VRK_TRY(code.put_special(kExchangeSpecialA, kM15));
    VRK_TRY(code.put_special(kExchangeSpecialB, kM15));
    VRK_TRY(code.setzi(kM8, 1));
    VRK_TRY(code.put_special(kExchangeSpecialEnable, kM8));
  }
  if (profile) {
    VRK_TRY(emit_cycle_sample(code, symbols, profile->initial));
  }

  // Yields nullopt without a profile, so `emit_next_cycle_sample` emits nothing. The member
  // pointer selects either the after-sync or the after-step flags.
  const auto flag = [profile](const std::vector<bool> ProfileCode::*flags, std::size_t s) -> std::optional<bool> {
    if (!profile) return std::nullopt;
    return (profile->*flags)[s];
  };
  std::vector<PendingBodyCall> pending;
  std::optional<std::uint32_t> patch_entry;
  KernelAddresses kernels(symbols, steps);
  // p indexes plan addresses, s steps, r compact runs and t templates. Runs and templates are
  // matched only when their start equals s, so each list must be in ascending start order.
  std::size_t p = 0, s = 0, r = 0, t = 0;
  while (s < steps.size()) {
    if (t < templates.size() && templates[t].instance_steps.front().start == s) {
      const StaticTemplatePlan& plan = templates[t];
      VRK_TRY(emit_template_call_site(code, symbols, plan, t, pending, patch_entry));
      // The bodies call these steps' plans: every instance has an exchange
      // step for each of the body's.
      p += plan.instance_steps.size() * static_cast<std::size_t>(std::ranges::count_if(
                                             plan.steps, [](const StaticTemplateStep& step) { return step.exchange(); }));
      // Jumps past everything from the first instance's start to the last instance's end.
      s = plan.instance_steps.back().end;
      ++t;
      continue;
    }
    if (r < compute_runs.size() && compute_runs[r].start_step == s) {
      VRK_TRY(emit_compact_run(code, symbols, kernels, steps, compute_runs[r]));
      // Each iteration covers one exchange/compute pair: one plan address and two steps.
      p += compute_runs[r].iterations;
      s += 2 * compute_runs[r].iterations;
      ++r;
      continue;
    }
    if (steps.exchange(s)) {
      VRK_TRY(code.instruction(vrk_exchange::kExchangeSync));
      VRK_TRY(emit_next_cycle_sample(code, symbols, flag(&ProfileCode::after_sync, s)));
      // The worker barrier is called only after active exchanges. Idle ones get just the sync and
      // the plan call.
      if (steps.active(s)) {
        VRK_TRY(code.call(worker_barrier, kM7));
      }
      if (p >= plan_addresses.size()) return vrk_base::failure("missing exchange plan address");
      VRK_TRY(code.call(plan_addresses[p], kM10));
      ++p;
    } else if (steps.kind(s) == TileSteps::Kind::Compute) {
      VRK_TRY(emit_kernel_call(code, kernels, steps, s));
    }
    VRK_TRY(emit_next_cycle_sample(code, symbols, flag(&ProfileCode::after_step, s)));
    ++s;
  }
  // Every plan address must be used exactly once.
  if (p != plan_addresses.size()) return vrk_base::failure("unused exchange plan address");

  if (profile && profile->aggregate_end) {
    VRK_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
  }
  VRK_TRY(emit_host_phase_runs(code, symbols, host_code.outputs));

  // Decrements the stored counter and leaves the loop at zero. The exit address is known only
  // after the jump is emitted, so a branch to 0 is written and then rewritten. Example:
  // invocations 3 counts 2, 1, 0 and exits after three passes.
  if (invocations > 1) {
    VRK_TRY(code.ld32(kM0, kM11, kM15, 0));
    VRK_TRY(code.add_immediate(kM0, kM0, -1));
    VRK_TRY(code.st32(kM0, kM11, kM15, 0));
    const std::size_t exit_branch = code.size();
    VRK_TRY(code.brz(kM0, 0));
    VRK_TRY(code.jump(loop_head));
    VRK_ASSIGN_OR_RETURN(const std::uint32_t loop_exit, generated_address(generated_base, code.size()));
    VRK_ASSIGN_OR_RETURN(code.words[exit_branch], vrk_exchange::encode_brz_m_immediate(kM0, loop_exit));
    // Reached only on exit; it pops the counter slot.
    VRK_TRY(code.add_immediate(kM11, kM11, 8));
  }
  VRK_ASSIGN_OR_RETURN(const std::uint32_t complete, symbol(symbols, kComplete));
  // Ends the supervisor. Everything placed after this jump runs only when called.
  VRK_TRY(code.jump(complete));

  if (!templates.empty()) {
    // The shared exchange routine is placed once, before all the bodies that call it.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t template_exchange, generated_address(generated_base, code.size()));
    VRK_TRY(emit_static_template_exchange(code, worker_barrier, generated_base));
    std::vector<std::uint32_t> body_starts;
    body_starts.reserve(templates.size());
    for (const StaticTemplatePlan& plan : templates) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t body_start, generated_address(generated_base, code.size()));
      body_starts.push_back(body_start);
      // Passed as `parent_frame` to the body emitter only when every instance uses the same
      // primary and secondary record addresses.
      const bool parent_frame = all_equal(plan.record_addresses) && all_equal(plan.record_secondary_addresses);
      std::optional<std::vector<bool>> after_step;
      // Uses the first instance's flags; `check_inputs` has already made the other instances agree
      // with them.
      if (profile) after_step = slice(profile->after_step, plan.instance_steps.front());
      VRK_TRY(
          emit_static_template_body(code, plan, symbols, template_exchange, generated_base, parent_frame, after_step));
    }
    // Now that every body start is known, each placeholder call is pointed at its template's body.
    for (const PendingBodyCall& call : pending) {
      VRK_ASSIGN_OR_RETURN(code.words[call.word],
                           vrk_exchange::encode_call_m_immediate(kM9, body_starts[call.template_index]));
    }
  }
  return code.bytes();
}

}  // namespace

}  // namespace vrk_runtime::static_codegen
