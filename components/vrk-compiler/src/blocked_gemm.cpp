// The blocked GEMM planner: derived sizes, block placement, then the waves.
#include "vrk_compiler/blocked_gemm.hpp"

#include "gemm_plan.hpp"
#include "vrk_base/try.hpp"

namespace vrk_compiler {

CompileResult<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config) {
  VRK_ASSIGN_OR_RETURN(auto layout, detail::derive_gemm_layout(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  VRK_TRY(detail::place_gemm_blocks(layout, plan));
  VRK_TRY(detail::build_gemm_waves(layout, plan));
  return plan;
}

}  // namespace vrk_compiler
