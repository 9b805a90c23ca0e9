#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_compiler/attention/config.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::attention {

// One query task: a block of query rows of one head of one sequence, alone on
// its tile, with its five buffers there.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;  // within its sequence
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;
  TensorId query{};        // FP16, columns padded to a multiple of 16
  TensorId accumulator{};  // FP32, plus 8 bytes per query row
  TensorId scores{};       // FP16 scratch: a score block, then weights x values
  TensorId weights{};      // FP16, plus 8 bytes per query row
  TensorId output{};       // FP16
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;

  friend bool operator==(const AttentionTaskPlacement&, const AttentionTaskPlacement&) = default;
};

// One key block of one head of one sequence and its value block, both on `tile`.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;  // within its sequence
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor{};
  TensorId value_tensor{};
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;  // bytes of each of the two matrices

  friend bool operator==(const AttentionKeyValuePlacement&, const AttentionKeyValuePlacement&) = default;
};

// A planned multi-head attention. Standalone, its schedule numbers tensors
// and phases from 0; once composed into a caller's schedule the schedule is
// empty and the tasks and blocks carry the caller's tensors and addresses.
struct FlashAttentionPlan {
  Schedule schedule{};
  std::vector<AttentionTaskPlacement> tasks{};  // task i on tile i
  std::vector<AttentionKeyValuePlacement> key_values{};
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;

  friend bool operator==(const FlashAttentionPlan&, const FlashAttentionPlan&) = default;
};

// Plans attention over an empty tile memory: task buffers and key/value
// blocks bump-allocated from `data_base` on each tile, score buffers at the
// start of the interleaved window, keys and values streamed to the tasks in
// exchange rounds, then one conversion of every accumulator. Nothing of a
// failed call survives. A configuration planned before in the process is
// copied from that plan, which is kept: the caller owns its copy.
CompileResult<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

// The cursor rounded up to `alignment`; the cursor then moves past `size`
// bytes. Fails with `Memory` "attention allocation overflow" past 32 bits
// (the cursor is unchanged then).
CompileResult<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment);

// TensorId `next`, then `next` + 1.
TensorId fresh_tensor(std::size_t& next);

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until);

// The metadata of a softmax, PV or merge command of `task` on `block`.
CommandMetadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                              const FlashAttentionConfig& config, std::uint16_t head_dimension,
                              std::string_view label);

}  // namespace vrk_compiler::attention
