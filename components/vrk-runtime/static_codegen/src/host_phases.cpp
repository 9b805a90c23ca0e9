// Host phase calls and cycle samples: the runtime-routine calls that
// supervisor programs and template bodies make around their steps.

#include <optional>
#include <utility>

#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/support.hpp"

namespace vrk_runtime::static_codegen {

namespace {

// Cuts a list given as `count` runs of equal calls (`run(k)` gives run k's
// call and length) into maximal active and inactive runs of calls.
template <class RunAt>
Result<void> emit_host_runs(TileCode& code, const SymbolMap& symbols, std::size_t count, RunAt run) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t repeat_call, symbol(symbols, kRepeatCall));
  std::optional<std::uint32_t> host_run;  // looked up at the first active run
  std::size_t k = 0;
  while (k < count) {
    const auto [first, first_calls] = run(k);
    std::size_t calls = first_calls;
    std::size_t end = k + 1;
    if (first.active) {
      for (; end < count; ++end) {
        const auto [next, next_calls] = run(end);
        if (!next.active || next.address != first.address) break;
        calls += next_calls;
      }
      VRK_ASSIGN_OR_RETURN(const std::uint32_t narrow_calls, vrk_base::narrow_or_error<std::uint32_t>(calls));
      VRK_TRY(code.setzi(kM2, narrow_calls));
      if (!first.run_table) return vrk_base::failure("active host run has no descriptor table");
      VRK_TRY(code.setzi(kM3, *first.run_table));
      VRK_TRY(code.setzi(kM4, first.address));
      if (!host_run) {
        VRK_ASSIGN_OR_RETURN(host_run, symbol(symbols, kHostRun));
      }
      VRK_TRY(code.call(*host_run, kM9));
    } else {
      // The repeat routine runs the first call's code for the whole run.
      for (; end < count; ++end) {
        const auto [next, next_calls] = run(end);
        if (next.active) break;
        calls += next_calls;
      }
      VRK_ASSIGN_OR_RETURN(const std::uint32_t narrow_calls, vrk_base::narrow_or_error<std::uint32_t>(calls));
      VRK_TRY(code.setzi(kM2, narrow_calls));
      VRK_TRY(code.setzi(kM3, first.address));
      VRK_TRY(code.call(repeat_call, kM9));
    }
    k = end;
  }
  return {};
}

}  // namespace

Result<void> emit_host_phases(TileCode& code, const SymbolMap& symbols, std::span<const HostPhaseCall> calls) {
  return emit_host_runs(code, symbols, calls.size(), [calls](std::size_t k) {
    return std::pair<const HostPhaseCall&, std::size_t>(calls[k], 1);
  });
}

Result<void> emit_host_phase_runs(TileCode& code, const SymbolMap& symbols, const HostPhaseCalls& calls) {
  const std::span<const HostPhaseCalls::Run> runs = calls.runs();
  return emit_host_runs(code, symbols, runs.size(), [runs](std::size_t k) {
    return std::pair<const HostPhaseCall&, std::size_t>(runs[k].call, runs[k].count);
  });
}

Result<void> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t sample_address) {
  VRK_TRY(code.setzi(kM2, sample_address));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t sampler, symbol(symbols, kSampleCycle));
  VRK_TRY(code.call(sampler, kM10));
  return {};
}

Result<void> emit_next_cycle_sample(TileCode& code, const SymbolMap& symbols, std::optional<bool> flag) {
  // Looked up only when sampled: an unprofiled package links no sampler.
  if (!flag || !*flag) return {};
  VRK_ASSIGN_OR_RETURN(const std::uint32_t sampler, symbol(symbols, kSampleCycleNext));
  VRK_TRY(code.call(sampler, kM10));
  return {};
}

}  // namespace vrk_runtime::static_codegen
