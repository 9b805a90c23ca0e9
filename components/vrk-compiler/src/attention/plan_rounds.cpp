// The key rounds of a planned attention: each round stages its key/value
// blocks on the task tiles through the exchange window and runs the QK,
// softmax, PV and merge kernels of every task on every block; a last phase
// converts each accumulator to the FP16 output.
#include <algorithm>

#include <fmt/format.h>

#include "plan_stages.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler::attention {

namespace {

// Decimal text of a count, used for every numeric metadata value so each field reads the same
// whichever field type it came from.
std::string metadata_decimal(std::size_t value) { return std::to_string(value); }

}  // namespace

// The ten fields are listed in alphabetical key order; the block fields come from the key/value
// placement and the sequence length from the configuration, so the softmax, PV and merge commands
// of one task and block carry the same metadata apart from the label.
CommandMetadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                              const FlashAttentionConfig& config, std::uint16_t head_dimension,
                              std::string_view label) {
  return CommandMetadata{{"batch", metadata_decimal(task.batch)},
                         {"causal", "false"},
                         {"head", metadata_decimal(task.head)},
                         {"head_dimension", metadata_decimal(head_dimension)},
                         {"key_row_start", metadata_decimal(block.key_row_start)},
                         {"key_rows", metadata_decimal(block.key_rows)},
                         {"label", label},
                         {"query_row_start", metadata_decimal(task.query_row_start)},
                         {"query_rows", metadata_decimal(task.query_rows)},
                         {"sequence_length", metadata_decimal(config.sequence_length)}};
}

namespace detail {

namespace {

// Every command of a task runs on the task's tile with kAttentionWorkerCount workers and alignment
// 8; the specialization key groups the operation, shape and role, and arguments are empty unless a
// caller passes them.
KernelCommand command(const AttentionTaskPlacement& task, KeyText operation, TensorId output, CommandInputs inputs,
                      CommandShape shape, KeyText role, CommandMetadata metadata, CommandArguments arguments = {}) {
  return KernelCommand{
      .tile = task.tile,
      .output = output,
      .inputs = std::move(inputs),
      .arguments = std::move(arguments),
      .specialization = SpecializationKey{.operation = std::move(operation),
                                          .shape = std::move(shape),
                                          .worker_count = kAttentionWorkerCount,
                                          .role = std::move(role),
                                          .alignment = 8},
      .metadata = std::move(metadata),
  };
}

// Owned key text formatted without a heap string in between.
template <class... Args>
KeyText formatted_key(fmt::format_string<Args...> format, Args&&... args) {
  // Formats into fmt's stack-backed buffer, and the view of it is passed to KeyText::owned before
  // the buffer is destroyed at return.
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  return KeyText::owned(std::string_view(text.data(), text.size()));
}

// Where a block stands among the key blocks of its task.
enum class MergeRole : std::uint8_t { Single, Initial, Final, Middle };

// With key_blocks 1, block 0 is Single; with key_blocks 3, blocks 0, 1 and 2 are Initial, Middle
// and Final. The enumerator order is the column order of the merge name table.
MergeRole merge_role(std::uint16_t key_block, std::uint16_t key_blocks) {
  const bool first = key_block == 0;
  const bool last = key_block + 1 == key_blocks;
  if (first && last) return MergeRole::Single;
  if (first) return MergeRole::Initial;
  if (last) return MergeRole::Final;
  return MergeRole::Middle;
}

// The kernel names of a block's commands by query size ("small", "large"),
// key size and merge role, as constants: a layer plans tens of thousands.
KeyText qk_operation(bool large_query) {
  // A task is "large" only when its rows equal the round's maximum, so every shorter task uses the
  // small-row kernel.
  return large_query ? "attention_qk_init_large_rows" : "attention_qk_init_small_rows";
}

KeyText softmax_operation(bool large_query, bool large_key) {
  static constexpr std::string_view kNames[2][2] = {
      {"attention_softmax_small_query_small_key_f16", "attention_softmax_small_query_large_key_f16"},
      {"attention_softmax_large_query_small_key_f16", "attention_softmax_large_query_large_key_f16"}};
  // A bool indexes as 0 for small and 1 for large: a large query with a small key block picks row
  // 1, column 0.
  return KeyText::constant(kNames[large_query][large_key]);
}

KeyText pv_operation(bool large_query) {
  return large_query ? "attention_pv_init_large_rows" : "attention_pv_init_small_rows";
}

KeyText merge_operation(bool large_query, MergeRole role) {
  static constexpr std::string_view kNames[2][4] = {
      {"attention_merge_small_query_single_block_f16", "attention_merge_small_query_initial_block_f16",
       "attention_merge_small_query_final_block_f16", "attention_merge_small_query_middle_block_f16"},
      {"attention_merge_large_query_single_block_f16", "attention_merge_large_query_initial_block_f16",
       "attention_merge_large_query_final_block_f16", "attention_merge_large_query_middle_block_f16"}};
  // The role's underlying value picks the column, so reordering MergeRole would pick the wrong
  // kernel name.
  return KeyText::constant(kNames[large_query][static_cast<std::size_t>(role)]);
}

// A shorter field set than task_metadata, without the row starts or sequence length.
CommandMetadata qk_metadata(const AttentionTaskPlacement& t, const AttentionKeyValuePlacement& kv) {
  return CommandMetadata{{"batch", metadata_decimal(t.batch)},
                         {"head", metadata_decimal(t.head)},
                         {"key_rows", metadata_decimal(kv.key_rows)},
                         {"label", "FlashAttention QK AMP"},
                         {"query_rows", metadata_decimal(t.query_rows)}};
}

// The QK, softmax, PV and merge commands of one task on one block.
void append_block_commands(std::vector<KernelCommand>& commands, const AttentionTaskPlacement& t,
                           const AttentionKeyValuePlacement& kv, const FlashAttentionConfig& config,
                           const FlashAttentionPlan& plan, const KeyRounds& rounds, MergeRole role) {
  // Shorthand for the sizes below: r query rows, h head dimension, p padded head dimension, k key
  // block columns.
  const std::size_t r = t.query_rows;
  const std::size_t h = plan.head_dimension;
  const std::size_t p = plan.padded_head_dimension;
  const std::size_t k = plan.key_block_columns;
  const bool large_query = t.query_rows == rounds.maximum_query_rows;
  const bool large_key = kv.key_rows == rounds.maximum_planned_key_rows;
  const std::size_t query_end = t.query_row_start + r;
  // The start is widened before the add, so the end is computed in size_t rather than in the
  // 16-bit field type.
  const std::size_t key_end = std::size_t{kv.key_row_start} + kv.key_rows;

  // QK writes the r-by-k block scores into t.scores from the query and the key block; the shape
  // {r, p, k} names rows, inner and output columns.
  commands.push_back(command(t, qk_operation(large_query), t.scores, {t.query, kv.key_tensor}, {r, p, k},
                             formatted_key("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", t.batch, t.head,
                                           t.query_row_start, query_end, kv.key_row_start, key_end),
                             qk_metadata(t, kv)));
  // Softmax turns the scores into t.weights; each command below reads what the one before it
  // wrote.
  commands.push_back(command(t, softmax_operation(large_query, large_key), t.weights, {t.scores, t.scores},
                             {r, kv.key_rows},
                             formatted_key("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", t.batch,
                                           t.head, t.query_row_start, query_end, kv.key_row_start, key_end),
                             task_metadata(t, kv, config, plan.head_dimension, "FlashAttention block softmax")));
  // PV writes its product back into t.scores, which softmax has already consumed, so one buffer
  // serves both the raw scores and the block's PV result.
  commands.push_back(command(t, pv_operation(large_query), t.scores, {t.weights, kv.value_tensor}, {r, k, p},
                             formatted_key("attention-pv-batch-{}-head-{}", t.batch, t.head),
                             task_metadata(t, kv, config, plan.head_dimension, "FlashAttention PV AMP")));
  // Merge folds the PV result in t.scores, with the softmax output in t.weights, into the FP32
  // accumulator; its kernel depends on whether this block is the task's first, last, both or
  // neither.
  commands.push_back(command(t, merge_operation(large_query, role), t.accumulator, {t.scores, t.weights}, {r, h},
                             formatted_key("attention-merge-batch-{}-head-{}", t.batch, t.head),
                             task_metadata(t, kv, config, plan.head_dimension, "FlashAttention FP32 block merge")));
}

}  // namespace

// Works in two passes: a serial pass appends each round's exchange phase, staging allocations and
// an empty compute phase, then a parallel pass fills the compute phases.
void append_key_rounds(FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                       const FlashAttentionBlocking& b, const KeyRounds& rounds) {
  Schedule& schedule = plan.schedule;
  // At most two staged blocks per task and key block: one reservation
  // instead of a list that grows (and is copied) round by round.
  schedule.allocations.reserve(schedule.allocations.size() + std::size_t{2} * plan.tasks.size() * b.key_blocks);
  const auto key_value = [&](const AttentionTaskPlacement& t, std::uint16_t key_block) -> const auto& {
    // Key/value placements are laid out by batch, then head, then key block: with 8 heads and 4
    // key blocks, batch 1 head 2 block 3 is entry (1*8+2)*4+3 = 43.
    const std::size_t pair = std::size_t{t.batch} * config.attention_heads + t.head;
    return plan.key_values[pair * b.key_blocks + key_block];
  };

  // The exchanges and their staging on this thread, in order; each round's
  // compute phase is left empty for the pass below.
  struct Round {
    // Index of the round's compute phase in schedule.phases, and the key blocks [batch_start,
    // batch_end) it covers.
    std::size_t compute_phase = 0;
    std::uint16_t batch_start = 0;
    std::uint16_t batch_end = 0;
  };
  std::vector<Round> round_phases;
  round_phases.reserve(rounds.key_batches);
  // Rounds take key_blocks_per_exchange blocks each, the last possibly fewer: 10 blocks at 4 per
  // exchange give [0,4), [4,8) and [8,10). The step must be nonzero for the loop to end.
  for (std::uint32_t batch_start = 0; batch_start < b.key_blocks; batch_start += rounds.key_blocks_per_exchange) {
    const std::uint32_t batch_end =
        std::min<std::uint32_t>(batch_start + rounds.key_blocks_per_exchange, b.key_blocks);
    // The exchange and compute phases are appended in this order at the end of the round, so these
    // indices are where they land.
    const std::size_t exchange_phase = schedule.phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    ExchangePhase exchange;
    exchange.transfers.reserve(std::size_t{2} * plan.tasks.size() * (batch_end - batch_start));

    for (std::uint16_t key_block = static_cast<std::uint16_t>(batch_start); key_block < batch_end; ++key_block) {
      // The assertion checks the plan's block against the balanced split of the sequence and
      // against the task's batch and head.
      const PartitionRange rows = balanced_partition(config.sequence_length, b.key_blocks, key_block);
      for (const AttentionTaskPlacement& t : plan.tasks) {
        const AttentionKeyValuePlacement& kv = key_value(t, key_block);
        VRK_ASSERT_MSG(kv.batch == t.batch && kv.head == t.head && kv.key_row_start == rows.start,
                       "each head has every key block");
        // A block already on the task's tile is read from where it lives, with no transfer or
        // staging.
        if (kv.tile != t.tile) {
          // Checked against the window when the rounds were sized.
          const std::uint32_t offset = (key_block - batch_start) * rounds.key_value_pair_bytes;
          exchange.transfers.push_back(Transfer{kv.tile, t.tile, kv.key_tensor, kv.matrix_size});
          exchange.transfers.push_back(Transfer{kv.tile, t.tile, kv.value_tensor, kv.matrix_size});
          // Staging lives only from the exchange phase to its compute phase, so the next round can
          // use the same window offsets.
          schedule.allocations.push_back(Allocation{kv.key_tensor, t.tile, kExchangeWindowBase + offset,
                                                    kv.matrix_size, exchange_phase, compute_phase,
                                                    AllocationKind::exchange_staging(exchange_phase)});
          schedule.allocations.push_back(Allocation{kv.value_tensor, t.tile,
                                                    kExchangeWindowBase + offset + kv.matrix_size, kv.matrix_size,
                                                    exchange_phase, compute_phase,
                                                    AllocationKind::exchange_staging(exchange_phase)});
        }
      }
    }
    schedule.phases.emplace_back(std::move(exchange));
    // The compute phase's OpId is its own index in the schedule.
    schedule.phases.emplace_back(ComputePhase{.op = OpId(compute_phase)});
    round_phases.push_back(Round{compute_phase, static_cast<std::uint16_t>(batch_start),
                                 static_cast<std::uint16_t>(batch_end)});
  }

  // The commands, each round's phase on one oneTBB worker: the phases are
  // disjoint and each is built in the order of a single pass.
  vrk_parallel::for_each(0, round_phases.size(), [&](std::size_t r) {
    // Each worker writes only its own phase's commands, and no phase is added during this loop, so
    // the references stay valid.
    const Round& round = round_phases[r];
    std::vector<KernelCommand>& commands = schedule.phases[round.compute_phase].compute()->commands;
    // Four commands per task and block: growing the list instead would move
    // every command once more and touch twice the memory.
    vrk_base::reserve_with_huge_pages(commands,
                                      std::size_t{4} * plan.tasks.size() * (round.batch_end - round.batch_start));
    for (std::uint16_t key_block = round.batch_start; key_block < round.batch_end; ++key_block) {
      // The role follows the block's place among all key blocks, not within the round: block 4 of
      // 10 is Middle though it opens its round.
      const MergeRole role = merge_role(key_block, b.key_blocks);
      for (const AttentionTaskPlacement& t : plan.tasks) {
        append_block_commands(commands, t, key_value(t, key_block), config, plan, rounds, role);
      }
    }
  });

  // Appended last, so its OpId equals its index, one past the last round's compute phase.
  ComputePhase final_phase{.op = OpId(schedule.phases.size())};
  final_phase.commands.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& t : plan.tasks) {
    // Number of accumulator values to convert: a 64-row task with head dimension 128 has 8192
    // values, passed below as 4096 pairs.
    const std::size_t values = std::size_t{t.query_rows} * plan.head_dimension;
    final_phase.commands.push_back(command(
        t, "attention_f32_to_f16", t.output, {t.accumulator, t.query}, {t.query_rows, plan.head_dimension},
        formatted_key("batch-{}-head-{}-queries-{}-{}", t.batch, t.head, t.query_row_start,
                      t.query_row_start + t.query_rows),
        {{"label", "Attention FP16 output"},
         {"batch", fmt::format("{}", t.batch)},
         {"head", fmt::format("{}", t.head)},
         {"query_row_start", fmt::format("{}", t.query_row_start)},
         {"query_rows", fmt::format("{}", t.query_rows)}},
        // Value pairs to convert; the head dimension is even.
        {static_cast<std::uint32_t>((values + 1) / 2)}));
  }
  schedule.phases.emplace_back(std::move(final_phase));
}

}  // namespace detail

}  // namespace vrk_compiler::attention
