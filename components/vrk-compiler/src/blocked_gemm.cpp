// The blocked GEMM planner: derived sizes, block placement, then the waves.
#include "vrk_compiler/blocked_gemm.hpp"

#include <memory>

#include "gemm_plan.hpp"
#include "vrk_base/try.hpp"

namespace vrk_compiler {

CompileResult<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config) {
  return plan_blocked_gemm_numbered_from(config, 0);
}

CompileResult<BlockedGemmPlan> plan_blocked_gemm_numbered_from(BlockedGemmConfig config, std::size_t first_tensor) {
  VRK_ASSIGN_OR_RETURN(auto layout, detail::derive_gemm_layout(config));
  VRK_TRY(detail::number_gemm_tensors_from(layout, first_tensor));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  VRK_TRY(detail::place_gemm_blocks(layout, plan));
  VRK_TRY(detail::build_gemm_waves(layout, plan));
  return plan;
}

CompileResult<const BlockedGemmPlan*> detail::kept_gemm_plan(ResidentRotationRecord& record,
                                                             const BlockedGemmConfig& config,
                                                             std::size_t first_tensor) {
  // A fresh plan's first checks: the configuration, then its numbers from
  // first_tensor. What fails later fails alike from any first tensor.
  VRK_ASSIGN_OR_RETURN(auto layout, detail::derive_gemm_layout(config));
  VRK_TRY(detail::number_gemm_tensors_from(layout, first_tensor));
  std::vector<std::shared_ptr<const KeptGemmPlan>>& plans = record.state().plans;
  for (const auto& kept : plans)
    if (kept->config == config) return &kept->plan;
  VRK_ASSIGN_OR_RETURN(auto plan, plan_blocked_gemm(config));
  plans.push_back(std::make_shared<const KeptGemmPlan>(KeptGemmPlan{config, std::move(plan)}));
  return &plans.back()->plan;
}

}  // namespace vrk_compiler
