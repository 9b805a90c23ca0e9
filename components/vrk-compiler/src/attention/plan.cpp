// The flash-attention planner: blocking, the bump placement of task buffers
// and key/value blocks on an empty tile memory, and their home allocations;
// the rounds and their kernel commands are in plan_rounds.cpp.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "plan_stages.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/memory.hpp"

namespace vrk_compiler::attention {

using detail::KeyRounds;

// Bump allocation: the cursor rounds up to the alignment and then advances by size; cursor 0x1004,
// size 100, alignment 8 gives address 0x1008 and cursor 0x106C. On overflow the cursor is left
// unchanged.
CompileResult<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
  VRK_ASSERT_MSG(alignment != 0, "attention buffers have a non-zero alignment");
  const std::uint64_t address = vrk_base::align_up<std::uint64_t>(cursor, alignment);
  const std::uint64_t end = address + size;
  if (end > std::numeric_limits<std::uint32_t>::max()) return memory_error("attention allocation overflow");
  cursor = static_cast<std::uint32_t>(end);
  return static_cast<std::uint32_t>(address);
}

// Ids are handed out in increasing order from the shared counter.
TensorId fresh_tensor(std::size_t& next) { return TensorId(next++); }

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

namespace {

// Sizes of one task's buffers.
struct TaskBufferSizes {
  std::uint32_t query = 0;
  std::uint32_t accumulator = 0;
  std::uint32_t scores = 0;
  std::uint32_t weights = 0;
  std::uint32_t output = 0;
};

// Narrows a 64-bit byte count, failing rather than truncating.
CompileResult<std::uint32_t> buffer_bytes(std::uint64_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return graph_error("attention buffer size overflow");
  return static_cast<std::uint32_t>(bytes);
}

// Sizes use 2 bytes per query, weight or output element and 4 per accumulator element, plus 8
// bytes per row for the accumulator and weights; 32 rows with head dimension 64 (padded 64) and 64
// key columns give query 4096, accumulator 8448, weights 4352 and output 4096.
CompileResult<TaskBufferSizes> task_buffer_sizes(std::uint16_t rows, const FlashAttentionBlocking& b) {
  const std::uint64_t r = rows;
  TaskBufferSizes s;
  auto query = buffer_bytes(r * b.padded_head_dimension * 2);
  auto accumulator = buffer_bytes(r * b.head_dimension * 4 + r * 8);
  auto scores = attention_scratch_bytes(rows, b.key_block_columns, b.padded_head_dimension);
  auto weights = buffer_bytes(r * b.key_block_columns * 2 + r * 8);
  auto output = buffer_bytes(r * b.head_dimension * 2);
  // Returns the first failing size of the five.
  for (const auto* size : {&query, &accumulator, &scores, &weights, &output}) VRK_TRY(*size);
  s.query = *query;
  s.accumulator = *accumulator;
  s.scores = *scores;
  s.weights = *weights;
  s.output = *output;
  return s;
}

// Working state of one planning call.
struct Placement {
  // Every tile's cursor starts at config.data_base; buffers are bumped upward from there.
  std::vector<std::uint32_t> cursors;  // per tile, from data_base
  std::size_t next_tensor = 0;
};

// One task for each (sequence, head, query block), in that nesting order; each task's tile is its
// index in the list, so tasks fill tiles 0, 1, 2 and onward.
CompileResult<void> place_tasks(const FlashAttentionConfig& config, const FlashAttentionBlocking& b,
                                Placement& state, std::vector<AttentionTaskPlacement>& tasks) {
  tasks.reserve(b.task_count);
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      for (std::uint16_t query_block = 0; query_block < b.query_blocks; ++query_block) {
        const PartitionRange rows = balanced_partition(b.query_sequence_length, b.query_blocks, query_block);
        auto tile = vrk_base::narrow<std::uint16_t>(tasks.size());
        if (!tile) return graph_error("attention tile index overflow");
        VRK_ASSIGN_OR_RETURN(auto sizes, task_buffer_sizes(rows.length, b));

        AttentionTaskPlacement task{.batch = batch,
                                    .head = head,
                                    .query_row_start = rows.start,
                                    .query_rows = rows.length,
                                    .tile = *tile};
        // Task buffers are placed first on each tile, before any key/value blocks share its
        // cursor.
        std::uint32_t& cursor = state.cursors[*tile];
        VRK_ASSIGN_OR_RETURN(auto query, allocate(cursor, sizes.query, 8));
        VRK_ASSIGN_OR_RETURN(auto accumulator, allocate(cursor, sizes.accumulator, 8));
        // Score blocks feed the matrix units from the interleaved window.
        if (std::uint64_t{kInterleavedBase} + sizes.scores > kInterleavedLimit) {
          return memory_error(fmt::format("attention score block for tile {} exceeds interleaved SRAM", *tile));
        }
        VRK_ASSIGN_OR_RETURN(auto weights, allocate(cursor, sizes.weights, 8));
        VRK_ASSIGN_OR_RETURN(auto output, allocate(cursor, sizes.output, 8));

        // Five consecutive ids per task, in this order.
        task.query = fresh_tensor(state.next_tensor);
        task.accumulator = fresh_tensor(state.next_tensor);
        task.scores = fresh_tensor(state.next_tensor);
        task.weights = fresh_tensor(state.next_tensor);
        task.output = fresh_tensor(state.next_tensor);
        task.query_address = query;
        task.accumulator_address = accumulator;
        task.scores_address = kInterleavedBase;
        task.weights_address = weights;
        task.output_address = output;
        tasks.push_back(task);
      }
    }
  }
  return {};
}

CompileResult<void> place_key_values(const FlashAttentionConfig& config, const FlashAttentionBlocking& b,
                                     Placement& state, std::vector<AttentionKeyValuePlacement>& key_values) {
  // One matrix size serves every key and value block, since all use the same column count and
  // padded head dimension.
  VRK_ASSIGN_OR_RETURN(auto matrix_size, matrix_storage_bytes(b.key_block_columns, b.padded_head_dimension));
  key_values.reserve(b.head_count * b.key_blocks);
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      // The tasks of one (sequence, head) sit on consecutive tiles.
      const std::size_t pair = std::size_t{batch} * config.attention_heads + head;
      const std::size_t first_task_tile = pair * b.query_blocks;
      for (std::uint16_t key_block = 0; key_block < b.key_blocks; ++key_block) {
        std::size_t owner_index;
        // With 8 tiles and 3 key blocks, pair 0 uses tiles 0..2, pair 1 tiles 3..5 and pair 2
        // tiles 6, 7, 0.
        if (b.query_blocks == 1) {
          // Blocks of all heads run round-robin over every tile, each head
          // starting where the previous one stopped.
          owner_index = (pair * b.key_blocks + key_block) % config.tile_count;
        } else {
          // Blocks cycle over the pair's own task tiles: with 4 query blocks and 6 key blocks,
          // pair 1 (first tile 4) uses tiles 4, 5, 6, 7, 4, 5.
          owner_index = first_task_tile + key_block % b.query_blocks;
        }
        auto owner = vrk_base::narrow<std::uint16_t>(owner_index);
        if (!owner) return graph_error("attention owner tile overflow");
        // Key rows are split over the configured sequence length, which may differ from the
        // blocking's query sequence length.
        const PartitionRange rows = balanced_partition(config.sequence_length, b.key_blocks, key_block);
        std::uint32_t& cursor = state.cursors[*owner];
        // Key then value, each with its own address, after whatever the tile already holds.
        VRK_ASSIGN_OR_RETURN(auto key_address, allocate(cursor, matrix_size, 8));
        VRK_ASSIGN_OR_RETURN(auto value_address, allocate(cursor, matrix_size, 8));
        AttentionKeyValuePlacement block{.batch = batch,
                                         .head = head,
                                         .key_row_start = rows.start,
                                         .key_rows = rows.length,
                                         .tile = *owner};
        block.key_tensor = fresh_tensor(state.next_tensor);
        block.value_tensor = fresh_tensor(state.next_tensor);
        block.key_address = key_address;
        block.value_address = value_address;
        block.matrix_size = matrix_size;
        key_values.push_back(block);
      }
    }
  }
  return {};
}

// Runs after all placement, so cursors may pass the limit while placing; the error names the
// lowest tile over the limit.
CompileResult<void> check_data_window(const Placement& state, std::uint32_t data_limit) {
  for (std::size_t tile = 0; tile < state.cursors.size(); ++tile) {
    if (state.cursors[tile] > data_limit) {
      return memory_error(fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                      state.cursors[tile], data_limit));
    }
  }
  return {};
}

CompileResult<KeyRounds> size_key_rounds(const FlashAttentionPlan& plan, const FlashAttentionBlocking& b) {
  VRK_ASSERT_MSG(!plan.tasks.empty(), "an attention has at least one task");
  KeyRounds rounds;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    rounds.maximum_query_rows = std::max(rounds.maximum_query_rows, task.query_rows);
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    rounds.maximum_planned_key_rows = std::max(rounds.maximum_planned_key_rows, block.key_rows);
  }
  std::optional<std::uint32_t> pair_bytes;
  // All blocks share one matrix size, so the first block sizes every K/V pair; with no blocks this
  // fails with the same error as an overflow.
  if (!plan.key_values.empty()) pair_bytes = vrk_base::checked_mul<std::uint32_t>(plan.key_values[0].matrix_size, 2);
  if (!pair_bytes) return memory_error("attention K/V pair size overflow");
  rounds.key_value_pair_bytes = *pair_bytes;
  // As many pairs as fit the exchange window, capped at the block count; a 65536-byte window with
  // 20000-byte pairs takes 3.
  const std::uint32_t per_exchange =
      std::min<std::uint32_t>((kExchangeWindowLimit - kExchangeWindowBase) / *pair_bytes, b.key_blocks);
  if (per_exchange == 0) return memory_error("one attention K/V pair exceeds the exchange window");
  auto narrowed = vrk_base::narrow<std::uint16_t>(per_exchange);
  if (!narrowed) return graph_error("attention key batch size overflow");
  rounds.key_blocks_per_exchange = *narrowed;
  // Ceiling division: 7 key blocks at 3 per exchange need 3 batches, and final_phase is then 7.
  rounds.key_batches = (std::size_t{b.key_blocks} + per_exchange - 1) / per_exchange;
  rounds.final_phase = 2 * rounds.key_batches + 1;
  return rounds;
}

// Every buffer lives for the whole plan except the output, which only the
// last phase writes.
void append_home_allocations(FlashAttentionPlan& plan, const FlashAttentionBlocking& b, std::size_t final_phase) {
  // Five allocations per task and two per key/value block, matching the reservation.
  AllocationList& allocations = plan.schedule.allocations;
  allocations.reserve(plan.tasks.size() * 5 + plan.key_values.size() * 2);
  for (const AttentionTaskPlacement& t : plan.tasks) {
    // Recomputing cannot fail: placement computed the same sizes.
    const TaskBufferSizes s = *task_buffer_sizes(t.query_rows, b);
    allocations.push_back(home(t.query, t.tile, t.query_address, s.query, 0, final_phase));
    allocations.push_back(home(t.accumulator, t.tile, t.accumulator_address, s.accumulator, 0, final_phase));
    allocations.push_back(home(t.scores, t.tile, t.scores_address, s.scores, 0, final_phase));
    allocations.push_back(home(t.weights, t.tile, t.weights_address, s.weights, 0, final_phase));
    // The output lives only from the phase before final_phase.
    allocations.push_back(home(t.output, t.tile, t.output_address, s.output, final_phase - 1, final_phase));
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    allocations.push_back(home(kv.key_tensor, kv.tile, kv.key_address, kv.matrix_size, 0, final_phase));
    allocations.push_back(home(kv.value_tensor, kv.tile, kv.value_address, kv.matrix_size, 0, final_phase));
  }
}

}  // namespace

// Order matters: tasks are placed before key/value blocks so they claim the bottom of each tile's
// data window, the window is checked once both are placed, and the rounds are sized before
// allocations and commands that need the final phase.
CompileResult<FlashAttentionPlan> detail::plan_flash_attention_afresh(const FlashAttentionConfig& config) {
  VRK_ASSIGN_OR_RETURN(auto blocking, block_flash_attention(config));
  const FlashAttentionBlocking& b = blocking;

  FlashAttentionPlan plan;
  // One cursor per tile, all starting at the data base.
  Placement state{.cursors = std::vector<std::uint32_t>(config.tile_count, config.data_base)};
  VRK_TRY(place_tasks(config, b, state, plan.tasks));
  VRK_TRY(place_key_values(config, b, state, plan.key_values));
  VRK_TRY(check_data_window(state, config.data_limit));
  VRK_ASSIGN_OR_RETURN(auto rounds, size_key_rounds(plan, b));

  plan.schedule.tile_count = config.tile_count;
  plan.head_dimension = b.head_dimension;
  plan.padded_head_dimension = b.padded_head_dimension;
  plan.query_block_rows = b.query_block_rows;
  plan.key_block_rows = b.key_block_rows;
  plan.key_block_columns = b.key_block_columns;
  // Home allocations go in before the key rounds append their phases and commands.
  append_home_allocations(plan, b, rounds.final_phase);
  detail::append_key_rounds(plan, config, b, rounds);

  // The bump bytes of each tile; the score buffers in the interleaved window are not counted.
  for (std::size_t tile = 0; tile < state.cursors.size(); ++tile) {
    // Tiles with nothing bump-allocated get no peak entry.
    if (state.cursors[tile] > config.data_base) {
      plan.schedule.peak_sram.emplace(static_cast<std::uint16_t>(tile), state.cursors[tile] - config.data_base);
    }
  }

  VRK_DEBUG("vrk_compiler::attention", "planned flash attention", {"tasks", plan.tasks.size()},
            {"key_blocks", plan.key_values.size()}, {"query_block_rows", b.query_block_rows},
            {"key_block_rows", b.key_block_rows}, {"key_rounds", rounds.key_batches},
            {"phases", plan.schedule.phases.size()});
  return plan;
}

}  // namespace vrk_compiler::attention
