// The blocked GEMM planner: derived sizes, block placement, then the waves.
#include "vrk_compiler/blocked_gemm.hpp"

#include "gemm_plan.hpp"

namespace vrk_compiler {

CompileResult<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config) {
  auto layout = detail::derive_gemm_layout(config);
  if (!layout) return std::unexpected(std::move(layout.error()));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  if (auto placed = detail::place_gemm_blocks(*layout, plan); !placed) return std::unexpected(placed.error());
  if (auto built = detail::build_gemm_waves(*layout, plan); !built) return std::unexpected(built.error());
  return plan;
}

}  // namespace vrk_compiler
