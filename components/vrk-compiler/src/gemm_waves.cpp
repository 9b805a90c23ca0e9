// The phases of a blocked GEMM: output blocks computed in waves of one block
// per tile, the inner dimension walked in batches of operand exchanges and
// block multiplies, each wave's accumulators evacuated to the blocks' tiles.
#include <fmt/format.h>

#include <vector>

#include "gemm_plan.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler::detail {

namespace {

std::string decimal(std::size_t value) { return fmt::format("{}", value); }

// The multiply phase of one inner batch of one wave, whose commands are
// built after the waves' records.
struct MultiplyBatch {
  // Index in schedule_.phases of the compute phase these commands fill.
  std::size_t phase = 0;
  std::size_t wave = 0;
  // Index in plan_.output of the wave's first output block; block first + j runs on tile j.
  std::size_t first = 0;
  std::size_t count = 0;
  // Half-open range [s, e) of inner block indices covered by this batch.
  std::uint16_t s = 0;
  std::uint16_t e = 0;
};

// One finished accumulator's slice on its way to the output block.
struct Piece {
  // Points into plan_.output, which this builder reads but never resizes.
  const BlockPlacement* output = nullptr;
  TensorId tensor{};
  // First row of the slice within its output block; its byte offset is row_offset times one row's
  // bytes.
  std::uint16_t row_offset = 0;
  std::uint16_t rows = 0;
  std::uint32_t bytes = 0;
};

// Appends each wave's phases and allocation records to the plan's schedule, in order, then fills
// the multiply commands. One builder serves one build() call.
class WaveBuilder {
 public:
  WaveBuilder(const GemmLayout& g, BlockedGemmPlan& plan)
      : g_(g), config_(g.config), type_(g.config.data_type), plan_(plan), schedule_(plan.schedule) {}

  CompileResult<void> build() {
    // Example: an inner grid of 10 with batches of 4 gives 3 batches: [0,4), [4,8) and [8,10).
    inner_batches_ = static_cast<std::uint16_t>((g_.inner_grid + g_.inner_batch_size - 1) / g_.inner_batch_size);
    // The most output-block rows whose bytes fit one exchange transfer. The narrowing fails if
    // that count exceeds uint16_t.
    auto transfer_rows = vrk_base::narrow<std::uint16_t>(
        kMaxExchangeTransferBytes / (std::uint32_t{config_.block_dimension} * type_.output_element_bytes()));
    if (!transfer_rows) return graph_error("GEMM evacuation row limit overflow");
    max_transfer_rows_ = *transfer_rows;

    // Records per output block: its accumulator, at most two staging records
    // per inner block, an expansion scratch record per batch and three per piece.
    const std::size_t per_block = 1 + 2 * std::size_t{g_.inner_grid} +
                                  (type_.expands_weights() ? std::size_t{inner_batches_} : 0) + 3 * 2;
    // Only a capacity hint. Records are still appended one by one.
    schedule_.allocations.reserve(schedule_.allocations.size() + per_block * g_.output_block_count);
    const std::size_t tiles = config_.tile_count;
    // Example: 12 output blocks on 8 tiles give wave 0 with blocks 0–7 and wave 1 with blocks 8–11
    // on tiles 0–3.
    for (std::size_t first = 0, wave = 0; first < g_.output_block_count; first += tiles, ++wave) {
      const std::size_t count = std::min(tiles, g_.output_block_count - first);
      VRK_TRY(build_wave(wave, first, count));
    }
    // The multiply commands are most of the plan. Each batch fills only its
    // own phase's list, so they are built side by side with the same result.
    vrk_parallel::for_each(0, batches_.size(), [this](std::size_t i) {
      const MultiplyBatch& batch = batches_[i];
      multiply_commands(*schedule_.phases[batch.phase].compute(), batch);
    });
    return {};
  }

 private:
  // A wave appends, per inner batch, an operand exchange phase then a multiply phase, then an
  // evacuation exchange and a copy phase, which is 2 * inner_batches_ + 2 phases in all. Each
  // tile's accumulator sits at kInterleavedBase. Its record ends at wave_start + 2 *
  // inner_batches_ + 1, past the evacuation exchange that reads it.
  CompileResult<void> build_wave(std::size_t wave, std::size_t first, std::size_t count) {
    // count is at least 1, since first is below the block count. This only checks that tile
    // indices fit uint16_t.
    auto last_tile = vrk_base::narrow<std::uint16_t>(count - 1);
    if (!last_tile) return graph_error("GEMM wave tile overflow");
    const std::size_t wave_start = schedule_.phases.size();
    for (std::uint16_t j = 0; j < count; ++j) {
      const BlockPlacement& o = plan_.output[first + j];
      schedule_.allocations.push_back(
          Allocation{TensorId(g_.scratch_tensor_base + first + j), j, kInterleavedBase, output_bytes(o), wave_start,
                     wave_start + 2 * std::size_t{inner_batches_} + 1, AllocationKind::home()});
    }
    for (std::uint32_t s = 0; s < g_.inner_grid; s += g_.inner_batch_size) {
      const std::uint32_t e = std::min<std::uint32_t>(s + g_.inner_batch_size, g_.inner_grid);
      exchange_operands(first, count, static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(e));
      multiply(wave, first, count, static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(e));
    }
    return evacuate(wave, first, count);
  }

  std::uint32_t output_bytes(const BlockPlacement& o) const {
    return std::uint32_t{config_.block_dimension} * o.rows * type_.output_element_bytes();
  }

  const BlockPlacement& left_of(const BlockPlacement& o, std::uint16_t k) const {
    // Left blocks are stored row-major: block row times the inner grid, plus the inner block.
    return plan_.left[std::size_t{o.block_row} * g_.inner_grid + k];
  }
  const BlockPlacement& right_of(const BlockPlacement& o, std::uint16_t k) const {
    // Right blocks are stored by inner block first, then column block.
    return plan_.right[std::size_t{k} * g_.column_grid + o.block_column];
  }

  // Sends each operand not already on its consuming tile j. Each inner block of the batch gets its
  // own staging slot, exchange_slot_bytes apart: for example, k - s = 2 sits at 2 *
  // exchange_slot_bytes. Staging records last only for this phase, [x, x + 1).
  void exchange_operands(std::size_t first, std::size_t count, std::uint16_t s, std::uint16_t e) {
    const std::size_t x = schedule_.phases.size();
    ExchangePhase exchange;
    // Upper bound: one left and one right transfer per inner block per output block.
    exchange.transfers.reserve(2 * std::size_t{static_cast<std::uint16_t>(e - s)} * count);
    for (std::uint16_t k = s; k < e; ++k) {
      const std::uint32_t slot_offset = std::uint32_t{static_cast<std::uint16_t>(k - s)} * g_.exchange_slot_bytes;
      for (std::uint16_t j = 0; j < count; ++j) {
        const BlockPlacement& o = plan_.output[first + j];
        const BlockPlacement& l = left_of(o, k);
        if (l.tile != j) {
          // Left slices vary with their row count; right blocks all have right_block_bytes.
          const std::uint32_t bytes = std::uint32_t{config_.inner_block_dimension} * l.rows * type_.input_element_bytes();
          exchange.transfers.push_back(Transfer{l.tile, j, l.tensor, bytes});
          schedule_.allocations.push_back(Allocation{l.tensor, j, kExchangeWindowBase + slot_offset, bytes, x, x + 1,
                                                     AllocationKind::exchange_staging(x)});
        }
        const BlockPlacement& r = right_of(o, k);
        if (r.tile != j) {
          exchange.transfers.push_back(Transfer{r.tile, j, r.tensor, g_.right_block_bytes});
          schedule_.allocations.push_back(Allocation{r.tensor, j, g_.right_exchange_address + slot_offset,
                                                     g_.right_block_bytes, x, x + 1,
                                                     AllocationKind::exchange_staging(x)});
        }
      }
    }
    schedule_.phases.emplace_back(std::move(exchange));
  }

  // The phase and its records; build() fills in the commands.
  void multiply(std::size_t wave, std::size_t first, std::size_t count, std::uint16_t s, std::uint16_t e) {
    const std::size_t phase = schedule_.phases.size();
    if (type_.expands_weights()) {
      for (std::uint16_t j = 0; j < count; ++j) {
        // An address for the expanded block that occupies no phase.
        schedule_.allocations.push_back(Allocation{TensorId(g_.expanded_right_tensor_base + first + j), j,
                                                   g_.expanded_right_address, g_.expanded_right_block_bytes, phase,
                                                   phase, AllocationKind::home()});
      }
    }
    // Starts with no commands. The batch keeps the phase index so build() can fill it later.
    schedule_.phases.emplace_back(ComputePhase{OpId(phase), {}});
    batches_.push_back(MultiplyBatch{phase, wave, first, count, s, e});
  }

  void multiply_commands(ComputePhase& compute, const MultiplyBatch& batch) const {
    const bool expands = type_.expands_weights();
    // Inner blocks come outermost. When weights are expanded, each block's expansion command
    // directly precedes the multiply that reads it.
    vrk_base::reserve_with_huge_pages(compute.commands, (batch.e - batch.s) * batch.count * (expands ? 2 : 1));
    for (std::uint16_t k = batch.s; k < batch.e; ++k) {
      for (std::uint16_t j = 0; j < batch.count; ++j) {
        const BlockPlacement& o = plan_.output[batch.first + j];
        if (expands)
          expansion_command(compute.commands.emplace_back(), batch.wave, batch.first + j, j, right_of(o, k), k);
        multiply_command(compute.commands.emplace_back(), batch.wave, batch.first + j, j, o, k);
      }
    }
  }

  // The commands are built in place: a schedule holds hundreds of thousands.
  void expansion_command(KernelCommand& command, std::size_t wave, std::size_t index, std::uint16_t j,
                         const BlockPlacement& r, std::uint16_t k) const {
    command.tile = j;
    command.output = TensorId(g_.expanded_right_tensor_base + index);
    command.inputs = {r.tensor, r.tensor};
    // The first argument is the block's element count; the second is the weight scale's bits as a
    // byte.
    command.arguments = {std::uint32_t{config_.inner_block_dimension} * config_.block_dimension,
                         static_cast<std::uint8_t>(type_.weight_scale())};
    SpecializationKey key{
        .operation = "expand_f8_f143_to_f16", .worker_count = 6, .role = "weight-expansion", .alignment = 4};
    // The shape enters the key only when profile metadata is kept.
    if (config_.retain_profile_metadata) key.shape = {config_.inner_block_dimension, config_.block_dimension};
    command.specialization = key;
    if (config_.retain_profile_metadata) {
      command.metadata = {{"label", "expand FP8 weights to FP16"},
                          {"wave", decimal(wave)},
                          {"inner_block", decimal(k)},
                          {"bytes", decimal(g_.expanded_right_block_bytes)}};
    }
  }

  void multiply_command(KernelCommand& command, std::size_t wave, std::size_t index, std::uint16_t j,
                        const BlockPlacement& o, std::uint16_t k) const {
    // Runs on tile j, writing block index's accumulator.
    command.tile = j;
    command.output = TensorId(g_.scratch_tensor_base + index);
    const TensorId right =
        type_.expands_weights() ? TensorId(g_.expanded_right_tensor_base + index) : right_of(o, k).tensor;
    command.inputs = {left_of(o, k).tensor, right};
    if (auto scale = type_.product_scale()) {
      // Keeps the six-bit two's-complement form. For example, -3 becomes 0xFFFD, and 0xFFFD & 0x3F
      // is 61, which is -3 in six bits.
      command.arguments = {static_cast<std::uint32_t>(static_cast<std::uint16_t>(*scale)) & 0x3Fu};
    }
    command.specialization =
        SpecializationKey{.operation = type_.kernel_operation(k == 0, o.rows == g_.split.base_rows),
                          .shape = {o.rows, config_.inner_block_dimension, config_.block_dimension},
                          .worker_count = 6,
                          .role = "blocked-gemm",
                          .alignment = 32};
    if (config_.retain_profile_metadata) {
      command.metadata = {{"label", fmt::format("GEMM block ({}, {}) inner block {}", o.block_row, o.block_column, k)},
                          {"wave", decimal(wave)},
                          {"output_block_row", decimal(o.block_row)},
                          {"output_block_column", decimal(o.block_column)},
                          {"inner_block", decimal(k)},
                          {"row_start", decimal(o.row_start)},
                          {"rows", decimal(o.rows)},
                          {"output_bytes", decimal(output_bytes(o))},
                          {"block_dimension", decimal(config_.block_dimension)},
                          {"inner_block_dimension", decimal(config_.inner_block_dimension)}};
    }
  }

  // Sends each accumulator to its output block's tile in slices of at most max_transfer_rows_
  // rows, then copies them in phase v + 1. Example: 100 rows with a 64-row limit give slices of 64
  // and 36 rows, the second at byte offset 64 * row_bytes.
  CompileResult<void> evacuate(std::size_t wave, std::size_t first, std::size_t count) {
    const std::size_t v = schedule_.phases.size();
    const std::uint32_t row_bytes = std::uint32_t{config_.block_dimension} * type_.output_element_bytes();
    ExchangePhase exchange;
    std::vector<Piece> pieces;
    pieces.reserve(2 * count);
    for (std::uint16_t j = 0; j < count; ++j) {
      const BlockPlacement& o = plan_.output[first + j];
      std::size_t piece_index = 0;
      for (std::uint16_t row_offset = 0; row_offset < o.rows; ++piece_index) {
        const std::uint16_t n = std::min<std::uint16_t>(static_cast<std::uint16_t>(o.rows - row_offset), max_transfer_rows_);
        const std::uint32_t byte_offset = row_bytes * row_offset;
        const std::uint32_t bytes = row_bytes * n;
        // Ids 2 * index + piece_index stay distinct only while a block has at most two pieces.
        const TensorId tensor(g_.evacuation_tensor_base + 2 * (first + j) + piece_index);
        schedule_.allocations.push_back(
            Allocation{tensor, j, kInterleavedBase + byte_offset, bytes, v, v, AllocationKind::home()});
        schedule_.allocations.push_back(Allocation{tensor, o.tile, kExchangeWindowBase + byte_offset, bytes, v, v + 1,
                                                   AllocationKind::exchange_staging(v)});
        // After the exchange, the piece aliases its place inside the output block's home for the
        // copy phase.
        schedule_.allocations.push_back(Allocation{tensor, o.tile, o.address + byte_offset, bytes, v + 1, v + 2,
                                                   AllocationKind::home_alias(o.tensor)});
        // With one tile the piece goes from tile 0 to tile 0, which the
        // exchange lowering refuses; such a plan is kept as it is.
        exchange.transfers.push_back(Transfer{j, o.tile, tensor, bytes});
        pieces.push_back(Piece{&o, tensor, row_offset, n, bytes});
        row_offset = static_cast<std::uint16_t>(row_offset + n);
      }
    }
    schedule_.phases.emplace_back(std::move(exchange));

    // The copy phase immediately follows the evacuation exchange, which is index v + 1.
    const std::size_t copy_phase = schedule_.phases.size();
    ComputePhase compute{OpId(copy_phase), {}};
    compute.commands.reserve(pieces.size());
    for (const Piece& piece : pieces) {
      VRK_ASSIGN_OR_RETURN(auto store, store_command(wave, piece));
      compute.commands.push_back(std::move(store));
    }
    schedule_.phases.emplace_back(std::move(compute));
    return {};
  }

  CompileResult<KernelCommand> store_command(std::size_t wave, const Piece& piece) const {
    const BlockPlacement& o = *piece.output;
    // The piece in 64-bit words, split over six workers. For example, 4096 bytes give 512 words,
    // 85 per worker with 2 left over.
    const std::uint32_t u = piece.bytes / 8;
    auto shape_entry = vrk_base::narrow<std::size_t>(u);
    if (!shape_entry) return graph_error("GEMM output copy size overflow");
    KernelCommand command;
    command.tile = o.tile;
    command.output = piece.tensor;
    // Input and output name the same piece tensor, whose records give its staging and home
    // addresses.
    command.inputs = {piece.tensor, piece.tensor};
    command.arguments = {u, u / 6, u % 6};
    SpecializationKey key{.operation = "copy_u64", .worker_count = 6, .alignment = 8};
    const unsigned row_end = unsigned{piece.row_offset} + piece.rows;
    if (config_.retain_profile_metadata) {
      // Role and label name the piece by wave and by its rows within the
      // block; they only describe the command in profiles.
      key.shape = {*shape_entry};
      // The role is part of the specialization key, so with metadata kept, each wave and row range
      // gets its own key.
      key.role = KeyText(fmt::format("output-wave-{}-rows-{}..{}", wave, piece.row_offset, row_end));
      command.metadata = {
          {"label", fmt::format("store GEMM block ({}, {}) rows {}..{}", o.block_row, o.block_column, piece.row_offset,
                                row_end)},
          {"wave", decimal(wave)},
          {"output_block_row", decimal(o.block_row)},
          {"output_block_column", decimal(o.block_column)},
          {"row_start", decimal(std::size_t{o.row_start} + piece.row_offset)},
          {"rows", decimal(piece.rows)},
          {"bytes", decimal(piece.bytes)}};
    } else {
      // Without metadata, every output copy shares this role.
      key.role = "gemm-output";
    }
    command.specialization = key;
    return command;
  }

  const GemmLayout& g_;
  const BlockedGemmConfig& config_;
  // Held by value.
  const GemmDataType type_;
  BlockedGemmPlan& plan_;
  Schedule& schedule_;
  // inner_batches_ and max_transfer_rows_ are set at the start of build() and read by every later
  // step.
  std::uint16_t inner_batches_ = 0;
  std::uint16_t max_transfer_rows_ = 0;
  // Filled by multiply() in phase order and consumed by build() after all waves.
  std::vector<MultiplyBatch> batches_;
};

}  // namespace

CompileResult<void> build_gemm_waves(const GemmLayout& layout, BlockedGemmPlan& plan) {
  // The builder is used once and discarded.
  return WaveBuilder(layout, plan).build();
}

}  // namespace vrk_compiler::detail
