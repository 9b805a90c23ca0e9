// Compiled by the test ulmar.dropped_failures and never built into anything:
// each call drops the failure of a returning form, and the compiler must
// refuse every one of them (-Werror=unused-result), so that no caller loses
// a failure by not looking at it. The test expects the refusals in this
// order.
#include "ulmar/config.hpp"
#include "ulmar/device_objects.hpp"
#include "ulmar/env.hpp"
#include "ulmar/files.hpp"
#include "ulmar/host_orders.hpp"
#include "ulmar/patch_embedding.hpp"
#include "ulmar/verification.hpp"

using namespace ulmar;

void drop_every_failure(vrk_compiler::Schedule& schedule, const vrk_runtime::ExecutableGraph& graph,
                        const vrk_models::SiglipVisionConfig& config) {
  try_pad_columns({}, 0, 0, 0);
  try_serialize_a16_row_shards({}, 0, 0, {});
  try_serialize_a16_blocks({}, 0, 0, {});
  try_row_shard_binding("", 0, 0, {});
  try_patch_value({}, config, 0, 0);
  try_specialize_gemm_row_operations(schedule, {});
  try_write_memory_profile(graph);
  try_required_env("");
  try_env_number<std::uint32_t>("");
  try_env_u32("", 0);
  try_env_u64("", 0);
  try_env_usize("", 0);
  try_env_f32("", 0);
  try_linear_precision("", SiglipLinearPrecision::F16());
  try_siglip_encoder_precision(SiglipWeightStorage::F16);
  try_memory_region_order("", {});
  try_encoder_memory_policy(0);
  try_verify_linear_f16({}, {});
  try_cosine_similarity_f16({}, {});
}
