// A flash attention appended to a running schedule from row-sharded Q, K and
// V: check the shards, plan standalone, relocate and renumber the plan, pack
// the heads' columns into its buffers, splice its phases.
#include <unordered_map>

#include <fmt/format.h>

#include "tensors.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"

namespace vrk_compiler::attention {

namespace {

CompileResult<void> check_shards(std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
                                 std::span<const RowShardPlacement> value, const FlashAttentionConfig& config) {
  const std::uint32_t query_sequence_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  if (query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards");
  }
  const std::uint64_t query_total_rows = std::uint64_t{query_sequence_length} * config.batch_size;
  const std::uint64_t key_value_total_rows = std::uint64_t{config.sequence_length} * config.batch_size;
  std::uint64_t query_rows = 0, key_rows = 0;
  bool query_columns_match = true;
  for (const RowShardPlacement& shard : query) {
    query_rows += shard.rows;
    query_columns_match = query_columns_match && shard.columns == config.hidden_size;
  }
  for (const RowShardPlacement& shard : key) key_rows += shard.rows;
  if (query_rows != query_total_rows || key_rows != key_value_total_rows || !query_columns_match) {
    return graph_error("row-sharded query layout does not match the attention configuration");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
    }
  }
  // A head's columns are copied as whole 16-column panels of the shards.
  if (config.hidden_size % rowwise::kPanelColumns != 0) {
    return graph_error(fmt::format("row-sharded attention requires columns divisible by {}, not {}",
                                   rowwise::kPanelColumns, config.hidden_size));
  }
  return {};
}

// The packing steps write the query buffers and key/value blocks before the
// plan's phases run, so their homes must be live from the packing compute
// phase that fills them: a home that started with the plan would leave its
// bytes free to anything placed over the packing phases, and the plan's
// first exchange sends the key/value blocks from their homes. The relocation
// already keeps these bytes clear of the caller from `first_phase` on.
void start_packed_homes_at_their_packing(Schedule& schedule, std::size_t first_plan_allocation,
                                         const FlashAttentionPlan& plan, std::size_t first_phase) {
  std::unordered_map<std::size_t, std::size_t> packed_at;
  const auto compute_phase_of = [first_phase](AttentionPackKind kind) {
    return first_phase + 2 * static_cast<std::size_t>(kind) + 1;
  };
  for (const AttentionTaskPlacement& t : plan.tasks)
    packed_at.emplace(t.query.value, compute_phase_of(AttentionPackKind::Query));
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    packed_at.emplace(kv.key_tensor.value, compute_phase_of(AttentionPackKind::Key));
    packed_at.emplace(kv.value_tensor.value, compute_phase_of(AttentionPackKind::Value));
  }
  AllocationList& allocations = schedule.allocations;
  for (std::size_t i = first_plan_allocation; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (!a.kind.is_home()) continue;
    const auto packed = packed_at.find(a.tensor.value);
    if (packed != packed_at.end() && packed->second < a.live_from) {
      allocations.set_lifetime(i, packed->second, a.live_until);
    }
  }
}

}  // namespace

CompileResult<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config, std::span<const MemoryArena> arenas) {
  VRK_TRY(check_shards(query, key, value, config));
  auto plan = plan_flash_attention(config);
  if (!plan) return plan;
  VRK_TRY(relocate_appended_attention(schedule, *plan, arenas));
  VRK_ASSIGN_OR_RETURN(auto tensor_base, detail::next_tensor_after(schedule.allocations));
  VRK_TRY(remap_attention_tensors(*plan, tensor_base));
  VRK_ASSIGN_OR_RETURN(auto plan_next, detail::next_tensor_after(plan->schedule.allocations));
  std::size_t next_tensor = std::max(tensor_base, plan_next);

  const std::size_t first_phase = schedule.phases.size();
  for (const auto& [source, kind] : {std::pair{query, AttentionPackKind::Query}, std::pair{key, AttentionPackKind::Key},
                                     std::pair{value, AttentionPackKind::Value}}) {
    VRK_TRY(append_attention_pack_phase(schedule, next_tensor, source, *plan, kind));
  }

  // Whole-plan buffers start with the plan's first phase, not with the program.
  AllocationList& allocations = plan->schedule.allocations;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (a.kind.is_home() && a.live_from == 0) allocations.set_lifetime(i, 1, a.live_until);
  }
  const std::size_t first_plan_allocation = schedule.allocations.size();
  VRK_TRY(append_child_schedule(schedule, plan->schedule));
  start_packed_homes_at_their_packing(schedule, first_plan_allocation, *plan, first_phase);
  VRK_DEBUG("vrk_compiler::attention", "appended flash attention to the schedule", {"first_phase", first_phase},
            {"phases", schedule.phases.size() - first_phase}, {"tasks", plan->tasks.size()},
            {"key_blocks", plan->key_values.size()});
  return plan;
}

}  // namespace vrk_compiler::attention
