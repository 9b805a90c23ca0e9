#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/attention/config.hpp"
#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

// Flash attention appended to a running schedule: from row-sharded Q, K and V
// (A16, all heads side by side), and back into row shards.
namespace vrk_compiler::attention {

using rowwise::RowShardPlacement;

// Which shards a packing step copies into which plan buffers.
enum class AttentionPackKind : std::uint8_t {
  Query = 0,  // into the tasks' query buffers
  Key = 1,    // into the key blocks
  Value = 2,  // into the value blocks
};

// Checks the shards against the configuration, plans the attention, moves
// its buffers into free memory of `arenas` (score buffers into the
// interleaved window first), renumbers its tensors past the schedule's,
// appends the Query, Key and Value packing steps and then the plan's phases.
// Returns the plan, whose schedule is then empty and whose tasks and blocks
// carry the schedule's tensors and addresses. A failure before the packing
// leaves the schedule untouched; a packing step that fails leaves the earlier
// steps and its own allocations.
CompileResult<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config,
    std::span<const MemoryArena> arenas);

// Moves the plan's buffers into the memory that `parent` leaves free from its
// current phase count on: score buffers into the interleaved window, then the
// caller's arenas; the other buffers, largest first, into the arenas. Clears
// the plan's peak figures. Staged copies keep their exchange-window addresses.
CompileResult<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                                std::span<const MemoryArena> arenas);

// Adds `base` to every tensor of the plan; fails with `Graph` "attention
// tensor ID overflow", the plan unchanged, when a sum passes the range of TensorId.
CompileResult<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

// Appends one exchange/compute pair that copies each head's columns of the
// source shards into the plan's query buffers (`Query`) or key or value
// blocks, one command per overlapping shard; remote slices are staged in the
// destination's exchange window. New alias tensors are numbered from
// `next_tensor`, which moves past them.
CompileResult<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                                std::span<const RowShardPlacement> source,
                                                const FlashAttentionPlan& plan, AttentionPackKind kind);

// Gathers the task outputs of an appended attention into new A16 row shards of
// every head's columns, one per block of query rows in (sequence, first row)
// order, shard k on tile k, each an open home from the gather's first compute
// phase. Heads go in passes that fit the exchange window. Only the plan's
// tasks and head dimension are read.
CompileResult<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas);

}  // namespace vrk_compiler::attention
