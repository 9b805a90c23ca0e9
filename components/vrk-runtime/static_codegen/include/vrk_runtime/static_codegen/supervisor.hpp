#pragma once

// Supervisor code generation: the straight program that moves a tile's host
// data, calls its exchange plans, kernels and host phases in schedule order
// through the static tile runtime, samples cycles, repeats once per
// invocation and ends in the runtime's completion routine.
//
// Register contract of generated code: $m2 the first call argument, $m3-$m9
// kernel inputs then argument words; $m7 links worker-barrier calls, $m9
// runtime routines and template bodies, $m10 plans, kernels and samples;
// $m11 is the stack pointer and $m15 reads as zero.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/tile_code.hpp"
#include "vrk_runtime/static_codegen/tile_steps.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::static_codegen {

// The whole program of one tile as little-endian bytes, for a program loaded
// at `generated_base` whose graph runs `invocations` times. `profile` is null
// for an unprofiled package. Its length depends only on the program's
// structure, never on an address or symbol value.
Result<std::vector<std::uint8_t>> emit(const vrk_compiler::LoweredTileProgram& program, const SymbolMap& symbols,
                                       std::span<const std::uint32_t> plan_addresses,
                                       std::span<const ExchangeComputeRun> compute_runs,
                                       std::span<const StaticTemplatePlan> templates, const HostCode& host_code,
                                       const ProfileCode* profile, std::uint32_t generated_base,
                                       std::uint32_t invocations);

// The same over the program's step lists, read once by the caller.
Result<std::vector<std::uint8_t>> emit(const TileSteps& steps, const SymbolMap& symbols,
                                       std::span<const std::uint32_t> plan_addresses,
                                       std::span<const ExchangeComputeRun> compute_runs,
                                       std::span<const StaticTemplatePlan> templates, const HostCode& host_code,
                                       const ProfileCode* profile, std::uint32_t generated_base,
                                       std::uint32_t invocations);

// Calls of one host phase list, run by run: consecutive active calls at one
// address through `vrk_stack_static_host_run`, consecutive inactive ones
// through `vrk_stack_static_repeat_call`.
Result<void> emit_host_phases(TileCode& code, const SymbolMap& symbols, std::span<const HostPhaseCall> calls);
// The same over a list held as runs of equal calls: the same words, in time
// proportional to the runs.
Result<void> emit_host_phase_runs(TileCode& code, const SymbolMap& symbols, const HostPhaseCalls& calls);

// A cycle sample stored at `sample_address`.
Result<void> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t sample_address);

// A sample into the next slot, only for a present, true flag.
Result<void> emit_next_cycle_sample(TileCode& code, const SymbolMap& symbols, std::optional<bool> flag);

// The bytes that `emit` writes for the steps (exchange, compute and compact
// runs) of a program without samples and templates.
StepCodeSize step_code_size(const vrk_compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> compute_runs);

// The phase a step belongs to.
std::size_t step_phase(const vrk_compiler::LoweredTileStep& step) noexcept;

// `steps` divided into one range per phase of `phases`, in phase order.
Result<std::vector<IndexRange>> phase_step_ranges(const vrk_compiler::LoweredTileProgram& program, IndexRange steps,
                                                  IndexRange phases);

// Where every symbol lies in the first generation, before anything is linked.
inline constexpr std::uint32_t kFirstGenerationSymbolAddress = vrk_base::kTileEntryAddress;

// The first generation's symbol map: the eight runtime routines and the
// kernel of every compute step of the program, all at 0x4C010.
SymbolMap first_generation_symbols(const vrk_compiler::LoweredTileProgram& program);
SymbolMap first_generation_symbols(const TileSteps& steps);
// The same from the program's distinct kernel names, as `TileSteps::kernels`
// gives them.
SymbolMap first_generation_symbols(std::span<const std::string_view> kernels);

}  // namespace vrk_runtime::static_codegen
