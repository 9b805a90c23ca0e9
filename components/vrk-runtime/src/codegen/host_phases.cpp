// Host phase calls and cycle samples: the runtime-routine calls that
// supervisor programs and template bodies make around their steps.

#include <optional>

#include "support.hpp"
#include "vrk_runtime/codegen/supervisor.hpp"

namespace vrk_runtime::static_codegen {

Result<void> emit_host_phases(TileCode& code, const SymbolMap& symbols, std::span<const HostPhaseCall> calls) {
  const std::uint32_t repeat_call = CODEGEN_TRY(symbol(symbols, kRepeatCall));
  std::optional<std::uint32_t> host_run;  // looked up at the first active run
  std::size_t i = 0;
  while (i < calls.size()) {
    const HostPhaseCall& first = calls[i];
    std::size_t end = i + 1;
    if (first.active) {
      while (end < calls.size() && calls[end].active && calls[end].address == first.address) ++end;
      CODEGEN_TRY(code.setzi(kM2, CODEGEN_TRY(detail::narrow<std::uint32_t>(end - i))));
      if (!first.run_table) return detail::fail("active host run has no descriptor table");
      CODEGEN_TRY(code.setzi(kM3, *first.run_table));
      CODEGEN_TRY(code.setzi(kM4, first.address));
      if (!host_run) host_run = CODEGEN_TRY(symbol(symbols, kHostRun));
      CODEGEN_TRY(code.call(*host_run, kM9));
    } else {
      // The repeat routine runs the first call's code for the whole run.
      // Lists hold one call per transfer of the package and a tile takes
      // part in few: inactive calls are passed over four at a time.
      while (end + 4 <= calls.size() &&
             !(calls[end].active | calls[end + 1].active | calls[end + 2].active | calls[end + 3].active))
        end += 4;
      while (end < calls.size() && !calls[end].active) ++end;
      CODEGEN_TRY(code.setzi(kM2, CODEGEN_TRY(detail::narrow<std::uint32_t>(end - i))));
      CODEGEN_TRY(code.setzi(kM3, first.address));
      CODEGEN_TRY(code.call(repeat_call, kM9));
    }
    i = end;
  }
  return {};
}

Result<void> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t sample_address) {
  CODEGEN_TRY(code.setzi(kM2, sample_address));
  CODEGEN_TRY(code.call(CODEGEN_TRY(symbol(symbols, kSampleCycle)), kM10));
  return {};
}

Result<void> emit_next_cycle_sample(TileCode& code, const SymbolMap& symbols, std::optional<bool> flag) {
  // Looked up only when sampled: an unprofiled package links no sampler.
  if (!flag || !*flag) return {};
  CODEGEN_TRY(code.call(CODEGEN_TRY(symbol(symbols, kSampleCycleNext)), kM10));
  return {};
}

}  // namespace vrk_runtime::static_codegen
