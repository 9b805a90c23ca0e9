// A tile's supervisor program, in the order it runs: weight host phases, the
// invocation loop (input host phases, exchange set-up, the steps with their
// template and compact-run call sites, output host phases), the completion
// jump, then the shared template exchange routine and the template bodies.

#include <fmt/format.h>

#include <algorithm>

#include "step_phases.hpp"
#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_runtime/codegen/exchange_plans.hpp"
#include "vrk_runtime/codegen/supervisor.hpp"
#include "vrk_runtime/codegen/templates.hpp"

namespace vrk_runtime::static_codegen {

namespace {

using vrk_compiler::LoweredComputeCommand;
using vrk_compiler::LoweredTileProgram;

// Kernel operands travel in $m3 to $m9.
constexpr std::size_t kKernelRegisters = 7;

// Special registers the exchange set-up clears (167, 164) and sets (166).
constexpr std::uint8_t kExchangeSpecialA = 167, kExchangeSpecialB = 164, kExchangeSpecialEnable = 166;

// Copies the flags of steps [start, end) into a new vector; the assertion requires the range to
// lie inside the flag list. An empty range gives an empty slice.
std::vector<bool> slice(const std::vector<bool>& flags, IndexRange range) {
  VRK_ASSERT_MSG(range.end <= flags.size() && range.start <= range.end, "template steps lie inside the program");
  return {flags.begin() + static_cast<std::ptrdiff_t>(range.start),
          flags.begin() + static_cast<std::ptrdiff_t>(range.end)};
}

// True when any boundary in the slice asks for a cycle sample; an empty slice never samples.
bool template_slice_samples(const std::vector<bool>& flags) { return std::ranges::find(flags, true) != flags.end(); }

// Two instances' boundaries agree when their slices are equal. Instances that
// do different work on the tile have slices of different lengths; those
// agree only when neither samples, for then the body samples nowhere.
bool template_slices_agree(const std::vector<bool>& first, const std::vector<bool>& other) {
  // For example, {false, true} and {false, true, false} disagree because the first samples, while
  // {false, false} and {false, false, false} agree because neither does.
  return first == other || (!template_slice_samples(first) && !template_slice_samples(other));
}

// Fails on a zero invocation count. The remaining checks need a profile: it must hold one
// after-sync and one after-step flag per step, and each template's instances must sample at
// matching boundaries.
Result<void> check_inputs(const LoweredTileProgram& program, std::span<const StaticTemplatePlan> templates,
                          const ProfileCode* profile, std::uint32_t invocations) {
  for (const StaticTemplatePlan& plan : templates)
    VRK_ASSERT_MSG(!plan.instance_steps.empty(), "a template has instances");
  if (invocations == 0) return detail::fail("static graph invocation count must be nonzero");
  // Without a profile nothing samples, so there are no boundaries to compare.
  if (!profile) return {};
  if (profile->after_sync.size() != program.steps.size() || profile->after_step.size() != program.steps.size())
    return detail::fail("profile boundary count differs from tile step count");
  for (const StaticTemplatePlan& plan : templates) {
    // The first instance is the reference because the body's after-step flags are later sliced
    // from it.
    const IndexRange first = plan.instance_steps.front();
    const std::vector<bool> first_sync = slice(profile->after_sync, first);
    const std::vector<bool> first_step = slice(profile->after_step, first);
    if (template_slice_samples(first_sync))
      return detail::fail("static templates cannot profile exchange sync boundaries");
    for (std::size_t i = 1; i < plan.instance_steps.size(); ++i)
      if (!template_slices_agree(first_sync, slice(profile->after_sync, plan.instance_steps[i])) ||
          !template_slices_agree(first_step, slice(profile->after_step, plan.instance_steps[i])))
        return detail::fail("static template instances have different profile boundaries");
    // The body samples after its own steps: their boundaries are the first
    // instance's only when both have as many steps.
    if (plan.steps.size() != first.size() && template_slice_samples(first_step))
      return detail::fail("static template instances have different profile boundaries");
  }
  return {};
}

const LoweredComputeCommand& command_of(const vrk_compiler::LoweredTileStep& step) {
  const auto* compute = step.compute();
  VRK_ASSERT_MSG(compute && compute->command, "a compute step carries its command");
  return *compute->command;
}

// Kernel addresses by operation name, each looked up once per program.
class KernelAddresses {
 public:
  // Holds a reference to the symbol map, which must outlive this object. The cached names are
  // views into the commands' operation text, so the program must also stay alive while this object
  // is used.
  explicit KernelAddresses(const SymbolMap& symbols) : symbols_(symbols) {}

  Result<std::uint32_t> operator()(std::string_view operation) {
    // Linear search over operations already found, so each distinct operation costs one symbol
    // lookup per program.
    for (const auto& [name, address] : found_)
      if (name == operation) return address;
    const std::uint32_t address = CODEGEN_TRY(detail::kernel_symbol_address(symbols_, operation));
    found_.emplace_back(operation, address);
    return address;
  }

 private:
  const SymbolMap& symbols_;
  std::vector<std::pair<std::string_view, std::uint32_t>> found_;
};

// Output goes in $m2, inputs in $m3 onward, and arguments directly after the inputs. With 2 inputs
// and 1 argument, argument_base is 3 + 2 = 5, so the inputs fill $m3 and $m4 and the argument
// register 5.
Result<void> emit_kernel_call(TileCode& code, KernelAddresses& kernels, const LoweredComputeCommand& command,
                              std::uint16_t tile) {
  const std::size_t inputs = command.input_addresses.size();
  const std::uint8_t narrow_inputs = CODEGEN_TRY(detail::narrow<std::uint8_t>(inputs));
  if (narrow_inputs + 3 > 255) return detail::fail("kernel input register overflow");
  const std::uint8_t argument_base = static_cast<std::uint8_t>(3 + narrow_inputs);
  const std::size_t registers = inputs + command.arguments.size();
  // A kernel with no inputs fails, as does one needing more than seven registers. For example, 4
  // inputs plus 4 arguments is 8 registers, which fails.
  if (inputs == 0 || registers > kKernelRegisters)
    return detail::fail(fmt::format("kernel {} on tile {} needs {} input/argument registers; at most {} are available",
                                    command.specialization.operation.view(), tile, registers, kKernelRegisters));
  const std::uint32_t kernel = CODEGEN_TRY(kernels(command.specialization.operation.view()));
  CODEGEN_TRY(code.setzi(kM2, command.output_address));
  for (std::size_t i = 0; i < inputs; ++i)
    CODEGEN_TRY(code.setzi(static_cast<std::uint8_t>(kM3 + i), command.input_addresses[i]));
  for (std::size_t j = 0; j < command.arguments.size(); ++j)
    CODEGEN_TRY(code.setzi(static_cast<std::uint8_t>(argument_base + j), command.arguments[j]));
  CODEGEN_TRY(code.call(kernel, kM10));
  return {};
}

// One call to the run routine covers run.iterations exchange/compute pairs. The pair's kernel is
// read from the step after start_step, and the main loop advances past 2 × iterations steps.
Result<void> emit_compact_run(TileCode& code, const SymbolMap& symbols, KernelAddresses& kernels,
                              const LoweredTileProgram& program, const ExchangeComputeRun& run) {
  VRK_ASSERT_MSG(run.start_step + 1 < program.steps.size(), "a compact run starts with a pair");
  const LoweredComputeCommand& command = command_of(program.steps[run.start_step + 1]);
  VRK_ASSERT_MSG(command.input_addresses.size() == 2 && command.arguments.empty(),
                 "a compact run's kernel takes two inputs and no arguments");
  CODEGEN_TRY(code.setzi(kM2, CODEGEN_TRY(detail::narrow<std::uint32_t>(run.iterations))));
  CODEGEN_TRY(code.setzi(kM3, run.table_address));
  CODEGEN_TRY(code.setzi(kM4, command.output_address));
  CODEGEN_TRY(code.setzi(kM5, command.input_addresses[0]));
  CODEGEN_TRY(code.setzi(kM6, command.input_addresses[1]));
  CODEGEN_TRY(code.setzi(kM7, CODEGEN_TRY(kernels(command.specialization.operation.view()))));
  CODEGEN_TRY(code.call(CODEGEN_TRY(symbol(symbols, kExchangeComputeRun)), kM9));
  return {};
}

// The word index of a placeholder call that targets address 0, and the template whose body start
// overwrites it once bodies are placed.
struct PendingBodyCall {
  std::size_t word = 0;
  std::size_t template_index = 0;
};

// Applies the parts of one patch that have stored changes.
Result<void> emit_patch_calls(TileCode& code, const SymbolMap& symbols, const StaticTemplatePlan& plan,
                              std::size_t patch, const std::array<IndexRange, kTemplatePatchParts>& parts) {
  VRK_ASSERT(patch < plan.patches.size() && patch < plan.patch_addresses.size());
  for (std::size_t q = 0; q < kTemplatePatchParts; ++q) {
    // A part that stores no words for this patch emits no call at all.
    if (template_patch_storage_words_range(parts[q], plan.patches[patch]) == 0) continue;
    // $m7 selects the record part: 0 primary (parts 0, 1), 1 secondary.
    CODEGEN_TRY(code.setzi(kM7, q >= 2 ? 1 : 0));
    // $m3 carries the stored address of part q of this patch.
    CODEGEN_TRY(code.setzi(kM3, plan.patch_addresses[patch][q]));
    CODEGEN_TRY(code.call(CODEGEN_TRY(symbol(symbols, kTemplatePatch)), kM9));
  }
  return {};
}

// The instance frame, then per instance its patch and a body call to be
// resolved once the body is placed, then the reset patch.
Result<void> emit_template_call_site(TileCode& code, const SymbolMap& symbols, const StaticTemplatePlan& plan,
                                     std::size_t template_index, std::vector<PendingBodyCall>& pending) {
  VRK_ASSERT(!plan.records.empty() && !plan.record_addresses.empty() && !plan.record_secondary_addresses.empty());
  const std::size_t words = plan.records.front().size();
  VRK_ASSERT_MSG(plan.record_split <= words, "record split lies inside the record");
  // Pushes a 16-byte frame holding four words: the first instance's primary record address, its
  // secondary record address, the split, and the word count after the split. For example, a
  // 10-word record split at 6 stores 6 and 4.
  CODEGEN_TRY(code.add_immediate(kM11, kM11, -16));
  CODEGEN_TRY(code.setzi(kM4, plan.record_addresses.front()));
  CODEGEN_TRY(code.setzi(kM5, plan.record_secondary_addresses.front()));
  CODEGEN_TRY(code.setzi(kM6, plan.record_split));
  CODEGEN_TRY(code.setzi(kM7, CODEGEN_TRY(detail::narrow<std::uint32_t>(words - plan.record_split))));
  CODEGEN_TRY(code.st32(kM4, kM11, kM15, 0));
  CODEGEN_TRY(code.st32(kM5, kM11, kM15, 1));
  CODEGEN_TRY(code.st32(kM6, kM11, kM15, 2));
  CODEGEN_TRY(code.st32(kM7, kM11, kM15, 3));

  // The part ranges depend only on the record length and the split, so they are computed once and
  // shared by every patch.
  const auto parts = template_patch_ranges(words, plan.record_split);
  for (std::size_t i = 0; i < plan.records.size(); ++i) {
    CODEGEN_TRY(emit_patch_calls(code, symbols, plan, i, parts));
    // The word index is taken before the call is emitted, so it names the placeholder call word
    // itself.
    pending.push_back({code.size(), template_index});
    CODEGEN_TRY(code.call(0, kM9));
  }
  // A patch beyond the one-per-record count is applied once, after the last instance's body call.
  if (plan.patches.size() > plan.records.size())
    CODEGEN_TRY(emit_patch_calls(code, symbols, plan, plan.patches.size() - 1, parts));
  // Pops the 16-byte frame pushed above, leaving $m11 as it was.
  CODEGEN_TRY(code.add_immediate(kM11, kM11, 16));
  return {};
}

// Also true for an empty vector, since the lambda, and therefore front(), is never evaluated.
template <class T>
bool all_equal(const std::vector<T>& values) {
  return std::ranges::all_of(values, [&values](const T& v) { return v == values.front(); });
}

}  // namespace

Result<std::vector<std::uint8_t>> emit(const vrk_compiler::LoweredTileProgram& program, const SymbolMap& symbols,
                                       std::span<const std::uint32_t> plan_addresses,
                                       std::span<const ExchangeComputeRun> compute_runs,
                                       std::span<const StaticTemplatePlan> templates, const HostCode& host_code,
                                       const ProfileCode* profile, std::uint32_t generated_base,
                                       std::uint32_t invocations) {
  // Validation runs before any code is emitted, so a failed check leaves the shared code buffer
  // untouched for this tile.
  CODEGEN_TRY(check_inputs(program, templates, profile, invocations));
  const std::vector<vrk_compiler::LoweredTileStep>& steps = program.steps;

  // The code grows word by word: kept per thread from tile to tile, it is
  // allocated once instead of through a series of ever larger blocks.
  thread_local TileCode code;
  // The buffer is thread_local and still holds the previous tile's words, so it is cleared while
  // its capacity is kept.
  code.words.clear();
  const std::uint32_t worker_barrier = CODEGEN_TRY(symbol(symbols, kWorkerBarrier));
  CODEGEN_TRY(emit_host_phases(code, symbols, host_code.weights));

  // The invocation counter lives in the 8 bytes below the stack pointer.
  if (invocations > 1) {
    CODEGEN_TRY(code.add_immediate(kM11, kM11, -8));
    CODEGEN_TRY(code.setzi(kM0, invocations));
    CODEGEN_TRY(code.st32(kM0, kM11, kM15, 0));
  }
  // The loop head comes after the weight phases and the counter set-up, so those run once while
  // input phases run on every invocation.
  const std::uint32_t loop_head = CODEGEN_TRY(generated_address(generated_base, code.size()));
  CODEGEN_TRY(emit_host_phases(code, symbols, host_code.inputs));

  // The exchange special registers are set only when some exchange row is active. Because this
  // sits inside the loop, it repeats on each invocation.
  if (std::ranges::any_of(steps, [](const auto& step) { return step.exchange() && is_active_row(step.exchange()->row); })) {
    CODEGEN_TRY(code.put_special(kExchangeSpecialA, kM15));
    CODEGEN_TRY(code.put_special(kExchangeSpecialB, kM15));
    CODEGEN_TRY(code.setzi(kM8, 1));
    CODEGEN_TRY(code.put_special(kExchangeSpecialEnable, kM8));
  }
  if (profile) CODEGEN_TRY(emit_cycle_sample(code, symbols, profile->initial));

  // Gives nullopt without a profile, so emit_next_cycle_sample emits nothing and never looks up
  // the sampler symbol.
  const auto flag = [profile](const std::vector<bool> ProfileCode::*flags, std::size_t s) -> std::optional<bool> {
    if (!profile) return std::nullopt;
    return (profile->*flags)[s];
  };
  std::vector<PendingBodyCall> pending;
  KernelAddresses kernels(symbols);
  // p indexes plan addresses, s steps, r compact runs and t templates. Runs and templates are
  // matched only when their start equals s, so both lists must be in step order.
  std::size_t p = 0, s = 0, r = 0, t = 0;
  while (s < steps.size()) {
    // At a step where both a template and a run start, the template is emitted first.
    if (t < templates.size() && templates[t].instance_steps.front().start == s) {
      const StaticTemplatePlan& plan = templates[t];
      CODEGEN_TRY(emit_template_call_site(code, symbols, plan, t, pending));
      // The bodies call these steps' plans.
      for (const IndexRange& instance : plan.instance_steps)
        for (std::size_t i = instance.start; i < instance.end; ++i) p += steps[i].exchange() ? 1 : 0;
      s = plan.instance_steps.back().end;
      ++t;
      continue;
    }
    if (r < compute_runs.size() && compute_runs[r].start_step == s) {
      CODEGEN_TRY(emit_compact_run(code, symbols, kernels, program, compute_runs[r]));
      // A run consumes one plan address per pair, because each pair holds one exchange step.
      p += compute_runs[r].iterations;
      s += 2 * compute_runs[r].iterations;
      ++r;
      continue;
    }
    detail::prefetch_step(steps, s + detail::kPrefetchSteps);
    const vrk_compiler::LoweredTileStep& step = steps[s];
    if (const auto* exchange = step.exchange()) {
      // Each exchange step emits a sync, an optional sample, a worker barrier when the row is
      // active, and then a call to its plan.
      CODEGEN_TRY(code.instruction(vrk_exchange::kExchangeSync));
      CODEGEN_TRY(emit_next_cycle_sample(code, symbols, flag(&ProfileCode::after_sync, s)));
      if (is_active_row(exchange->row)) CODEGEN_TRY(code.call(worker_barrier, kM7));
      if (p >= plan_addresses.size()) return detail::fail("missing exchange plan address");
      CODEGEN_TRY(code.call(plan_addresses[p], kM10));
      ++p;
    } else if (step.compute()) {
      CODEGEN_TRY(emit_kernel_call(code, kernels, command_of(step), program.tile));
    }
    CODEGEN_TRY(emit_next_cycle_sample(code, symbols, flag(&ProfileCode::after_step, s)));
    ++s;
  }
  // Every plan address must be consumed by exactly one exchange step, template or run.
  if (p != plan_addresses.size()) return detail::fail("unused exchange plan address");

  if (profile && profile->aggregate_end) CODEGEN_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
  CODEGEN_TRY(emit_host_phases(code, symbols, host_code.outputs));

  // The counter starts at invocations and is decremented once per pass, and the loop leaves when
  // it reaches zero. For example, with 3 invocations the counter reads 2, 1 and then 0, giving
  // three passes.
  if (invocations > 1) {
    CODEGEN_TRY(code.ld32(kM0, kM11, kM15, 0));
    CODEGEN_TRY(code.add_immediate(kM0, kM0, -1));
    CODEGEN_TRY(code.st32(kM0, kM11, kM15, 0));
    const std::size_t exit_branch = code.size();
    // The branch target is a placeholder that is rewritten below once the exit address is known.
    CODEGEN_TRY(code.brz(kM0, 0));
    CODEGEN_TRY(code.jump(loop_head));
    const std::uint32_t loop_exit = CODEGEN_TRY(generated_address(generated_base, code.size()));
    code.words[exit_branch] = CODEGEN_TRY(vrk_exchange::encode_brz_m_immediate(kM0, loop_exit));
    // The 8-byte counter slot is released only on the exit path, after the last invocation.
    CODEGEN_TRY(code.add_immediate(kM11, kM11, 8));
  }
  // The supervisor ends in this jump, so the routines placed after it are reached only through
  // calls.
  CODEGEN_TRY(code.jump(CODEGEN_TRY(symbol(symbols, kComplete))));

  if (!templates.empty()) {
    // One template exchange routine is placed and shared by every template body.
    const std::uint32_t template_exchange = CODEGEN_TRY(generated_address(generated_base, code.size()));
    CODEGEN_TRY(emit_static_template_exchange(code, worker_barrier, generated_base));
    std::vector<std::uint32_t> body_starts;
    body_starts.reserve(templates.size());
    for (const StaticTemplatePlan& plan : templates) {
      body_starts.push_back(CODEGEN_TRY(generated_address(generated_base, code.size())));
      // When all instances share the same record addresses, the body is told it can work through
      // the caller's frame.
      const bool parent_frame = all_equal(plan.record_addresses) && all_equal(plan.record_secondary_addresses);
      std::optional<std::vector<bool>> after_step;
      // The body's sample points come from the first instance, which check_inputs has matched
      // against the others.
      if (profile) after_step = slice(profile->after_step, plan.instance_steps.front());
      CODEGEN_TRY(emit_static_template_body(code, plan, symbols, template_exchange, generated_base, parent_frame,
                                            after_step));
    }
    // Each placeholder call from a call site is rewritten to call the start of its template's
    // body.
    for (const PendingBodyCall& call : pending)
      code.words[call.word] =
          CODEGEN_TRY(vrk_exchange::encode_call_m_immediate(kM9, body_starts[call.template_index]));
  }
  return code.bytes();
}

}  // namespace vrk_runtime::static_codegen
