// What code generation derives from a program's steps alone: the phase of
// each step, the steps of each phase, the size of the step code and the
// symbols of the first generation.

#include <algorithm>

#include "step_phases.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/support.hpp"

namespace vrk_runtime::static_codegen {

std::size_t step_phase(const vrk_compiler::LoweredTileStep& step) noexcept {
  if (step.exchange()) return step.exchange_phase();
  if (const auto* idle = step.idle_compute()) return idle->phase;
  const auto* compute = step.compute();
  return compute->command ? compute->command->phase : 0;
}

Result<std::vector<IndexRange>> phase_step_ranges(const vrk_compiler::LoweredTileProgram& program, IndexRange steps,
                                                  IndexRange phases) {
  return detail::StepPhases(program.steps).phase_ranges(steps, phases);
}

StepCodeSize step_code_size(const vrk_compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> compute_runs) {
  // Word counts: an active exchange is sync, barrier call and plan call; an
  // idle one has no barrier; a kernel call loads the output, every input
  // and argument, then calls; a compact run loads six values and calls.
  StepCodeSize size;
  std::size_t run = 0;
  std::size_t s = 0;
  while (s < program.steps.size()) {
    if (run < compute_runs.size() && compute_runs[run].start_step == s) {
      size.fused_run += 28;
      size.fused_compute_calls += compute_runs[run].iterations;
      s += 2 * compute_runs[run].iterations;
      ++run;
      continue;
    }
    const vrk_compiler::LoweredTileStep& step = program.steps[s];
    if (const auto* exchange = step.exchange()) {
      size.exchange += is_active_row(exchange->row) ? 12 : 8;
    } else if (const auto* compute = step.compute(); compute && compute->command) {
      const auto& command = *compute->command;
      size.compute += 4 * (command.input_addresses.size() + command.arguments.size() + 2);
      size.compute_calls += 1;
      size.compute_argument_words += command.arguments.size();
    }
    ++s;
  }
  return size;
}

SymbolMap first_generation_symbols(const vrk_compiler::LoweredTileProgram& program) {
  SymbolMap symbols;
  for (const std::string_view routine : {kWorkerBarrier, kComplete, kHostRun, kRepeatCall, kExchangeComputeRun,
                                         kTemplatePatch, kSampleCycle, kSampleCycleNext})
    symbols.emplace(routine, kFirstGenerationSymbolAddress);
  // Only the kernel names are read, not the whole step lists. A tile calls
  // few distinct kernels: a short list spares building each step's symbol name.
  std::vector<std::string_view> seen;
  std::size_t last = 0;  // the kernel of the latest command: neighbours often share it
  for (std::size_t s = 0; s < program.steps.size(); ++s) {
    detail::prefetch_operation(program.steps, s + detail::kPrefetchSteps);
    const auto* compute = program.steps[s].compute();
    if (!compute || !compute->command) continue;
    const std::string_view operation = compute->command->specialization->operation.view();
    // Constant names are one text: comparing the views' places settles most.
    const auto same = [operation](std::string_view known) {
      return (known.data() == operation.data() && known.size() == operation.size()) || known == operation;
    };
    if (last < seen.size() && same(seen[last])) continue;
    if (const auto found = std::ranges::find_if(seen, same); found != seen.end()) {
      last = static_cast<std::size_t>(found - seen.begin());
      continue;
    }
    last = seen.size();
    seen.push_back(operation);
    symbols.emplace(kernel_symbol(operation), kFirstGenerationSymbolAddress);
  }
  return symbols;
}

SymbolMap first_generation_symbols(const TileSteps& steps) { return first_generation_symbols(steps.kernels()); }

SymbolMap first_generation_symbols(std::span<const std::string_view> kernels) {
  SymbolMap symbols;
  for (const std::string_view routine : {kWorkerBarrier, kComplete, kHostRun, kRepeatCall, kExchangeComputeRun,
                                         kTemplatePatch, kSampleCycle, kSampleCycleNext})
    symbols.emplace(routine, kFirstGenerationSymbolAddress);
  for (const std::string_view operation : kernels)
    symbols.emplace(kernel_symbol(operation), kFirstGenerationSymbolAddress);
  return symbols;
}

}  // namespace vrk_runtime::static_codegen
