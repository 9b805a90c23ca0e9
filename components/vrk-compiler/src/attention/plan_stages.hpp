#pragma once

// The stages of plan_flash_attention, shared by its two source files.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "blocking.hpp"
#include "vrk_compiler/attention/plan.hpp"

namespace vrk_compiler::attention::detail {

// The exchange rounds that stream the key/value blocks to the tasks.
struct KeyRounds {
  std::uint16_t maximum_query_rows = 0;        // a task of this many rows is "large"
  std::uint16_t maximum_planned_key_rows = 0;  // a block of this many rows is "large"
  std::uint32_t key_value_pair_bytes = 0;      // one key block and its value block
  std::uint16_t key_blocks_per_exchange = 0;
  std::size_t key_batches = 0;
  std::size_t final_phase = 0;  // the plan's phase count
};

// plan_flash_attention without its cache.
CompileResult<FlashAttentionPlan> plan_flash_attention_afresh(const FlashAttentionConfig& config);

// Appends the exchange/compute pair of every key round, then the final
// conversion phase, to the plan's schedule.
void append_key_rounds(FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                       const FlashAttentionBlocking& blocking, const KeyRounds& rounds);

}  // namespace vrk_compiler::attention::detail
