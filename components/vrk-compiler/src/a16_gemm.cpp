// A GEMM whose left operand lies in SRAM in A16 layout: plan beside the
// schedule, fill the left blocks in exchange/compute passes, splice the GEMM.
#include "vrk_compiler/a16_gemm.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "a16_input.hpp"
#include "child_splice.hpp"
#include "gemm_plan.hpp"
#include "intervals.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/placement.hpp"

namespace vrk_compiler {

namespace {

using detail::A16BlockFill;
using detail::A16Form;
using detail::A16Fragment;
using detail::A16Piece;

// Appends a blocked GEMM to a schedule when its left operand already lies in SRAM as A16 row
// shards or A16 blocks. append_a16_gemm plans the GEMM as a child schedule whose tensors are
// numbered after the schedule's own. It then matches input fragments to the plan's left blocks and
// splits the blocks into passes that fit the exchange window. For each pass, InputPlacement
// appends an exchange phase and a compute phase that alias each fragment's source span, stage
// remote spans, and run one copy, quantise or reblock kernel per fragment. The child plan is then
// spliced in after those phases. FormTexts supplies the messages, key roles and labels that differ
// between the two forms.
struct FormTexts {
  const char* fp32;
  const char* staging;
  KeyText role;
  KeyText fp8_role;
  const char* label;
};

const FormTexts& texts(A16Form form) {
  static const FormTexts shards{"A16 composition requires an FP16 GEMM",
                                "A16 GEMM input staging exhausts tile {} exchange window",
                                "row-sharded A16 GEMM input placement",
                                "row-sharded A16 to native FP8 GEMM input placement", "place row-sharded GEMM input"};
  static const FormTexts blocks{"A16 block composition requires an FP16 GEMM",
                                "distributed A16 GEMM input staging exhausts tile {} exchange window",
                                "distributed A16 GEMM input placement",
                                "distributed A16 to native FP8 GEMM input placement", "place distributed GEMM input"};
  return form == A16Form::RowShards ? shards : blocks;
}

// Returns one past the largest tensor ID in allocations, or when_empty if there is none. It fails
// when the largest ID is already kLargestTensorNumber, since adding one would pass it.
CompileResult<std::size_t> next_tensor_after(const AllocationList& allocations, std::size_t when_empty) {
  const auto largest = allocations.largest_tensor();
  if (!largest) return when_empty;
  if (largest->value == kLargestTensorNumber) return graph_error("GEMM tensor ID overflow");
  return std::size_t{largest->value} + 1;
}

// Holds references to the schedule, plan and fills, so it must not outlive them. next_tensor_
// keeps advancing across passes, which keeps alias IDs distinct between passes.
class InputPlacement {
 public:
  InputPlacement(A16Form form, Schedule& schedule, std::span<const A16Piece> input, const BlockedGemmConfig& config,
                 const BlockedGemmPlan& plan, std::span<const A16BlockFill> fills, std::size_t next_tensor)
      : form_(form),
        schedule_(schedule),
        input_(input),
        config_(config),
        plan_(plan),
        fills_(fills),
        next_tensor_(next_tensor),
        scale_(config.data_type.input_scale()) {}

  // Each call appends two phases, the exchange phase at the schedule's current end and the compute
  // phase after it. Staging cursors restart at kExchangeWindowBase on every pass, so passes reuse
  // the same window addresses.
  CompileResult<void> pass(std::span<const std::size_t> blocks) {
    const std::size_t exchange_phase = schedule_.phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    // One cursor per tile; at() throws if a block names a tile at or beyond tile_count.
    std::vector<std::uint32_t> cursors(config_.tile_count, kExchangeWindowBase);
    ExchangePhase exchange;
    ComputePhase compute{OpId(compute_phase), {}};
    // The lists stay until lowering: they take exactly their sizes.
    std::size_t commands = 0;
    std::size_t transfers = 0;
    for (std::size_t b : blocks) {
      commands += fills_[b].fragments.size();
      for (const A16Fragment& fragment : fills_[b].fragments)
        transfers += input_[fragment.piece].tile != plan_.left[b].tile ? 1 : 0;
    }
    compute.commands.reserve(commands);
    exchange.transfers.reserve(transfers);
    for (std::size_t b : blocks) {
      const BlockPlacement& block = plan_.left[b];
      for (const A16Fragment& fragment : fills_[b].fragments) {
        const A16Piece& source = input_[fragment.piece];
        VRK_ASSIGN_OR_RETURN(auto span, detail::a16_fragment_span(form_, source, fragment, block));
        // Checked before the increment, so no alias ID exceeds kLargestTensorNumber.
        if (next_tensor_ > kLargestTensorNumber) return graph_error("GEMM tensor ID overflow");
        const TensorId alias(next_tensor_++);
        // Every fragment gets a home alias over its source span, local or not, living through the
        // compute phase, so the command and the transfer can name it.
        schedule_.allocations.push_back(Allocation{alias, source.tile, span.address, span.bytes, exchange_phase,
                                                   compute_phase + 1, AllocationKind::home_alias(source.tensor)});
        if (source.tile != block.tile) {
          std::uint32_t& cursor = cursors.at(block.tile);
          const std::uint32_t staging = cursor;
          // For example, a 100-byte span staged at cursor B moves the cursor to B + 128, the next
          // 32-byte boundary.
          auto end = vrk_base::checked_add(staging, span.bytes);
          if (!end) return memory_error("A16 staging address overflow");
          auto aligned = vrk_base::checked_align_up(*end, 32);
          if (!aligned) return memory_error("A16 staging address overflow");
          cursor = *aligned;
          if (cursor > kExchangeWindowLimit) {
            return memory_error(fmt::format(fmt::runtime(texts(form_).staging), block.tile));
          }
          // The staged copy reuses the alias ID on the destination tile and lives only from the
          // exchange phase to the compute phase.
          exchange.transfers.push_back(Transfer{source.tile, block.tile, alias, span.bytes});
          schedule_.allocations.push_back(Allocation{alias, block.tile, staging, span.bytes, exchange_phase,
                                                     compute_phase, AllocationKind::exchange_staging(exchange_phase)});
        }
        VRK_ASSIGN_OR_RETURN(auto command, make_command(block, fills_[b].exact, source, fragment, alias, span.bytes));
        compute.commands.push_back(std::move(command));
      }
    }
    // Exchange is pushed first so the phases sit at the indices computed at the top of the pass.
    schedule_.phases.emplace_back(std::move(exchange));
    schedule_.phases.emplace_back(std::move(compute));
    return {};
  }

 private:
  // An exact fill without a scale is a plain copy in 8-byte units split over six workers; for
  // example, 4608 bytes give 576 units, 96 per worker and no remainder. An exact fill with a scale
  // quantises the whole block. Any other fill reblocks its rows. Its source row offset is 0
  // because the span's address already starts at source_row_start.
  CompileResult<KernelCommand> make_command(const BlockPlacement& block, bool exact, const A16Piece& source,
                                            const A16Fragment& fragment, TensorId alias,
                                            std::uint32_t source_bytes) const {
    KernelCommand command;
    command.tile = block.tile;
    command.output = block.tensor;
    command.inputs = {alias, alias};
    SpecializationKey key;
    if (exact && !scale_) {
      const std::uint32_t units = source_bytes / 8;
      key.operation = "copy_u64";
      command.arguments = {units, units / 6, units % 6};
    } else if (exact) {
      key.operation = "quantize_a16_to_a32_f143";
      command.arguments = {block.rows, block.columns, static_cast<std::uint8_t>(*scale_)};
    } else {
      key.operation = scale_ ? KeyText("quantize_reblock_a16_to_a32_f143") : KeyText("reblock_f16_a16_to_a16");
      VRK_ASSIGN_OR_RETURN(auto heights, pack_reblock_row_pair(source.rows, block.rows));
      VRK_ASSIGN_OR_RETURN(auto offsets, pack_reblock_row_pair(0, fragment.destination_row_start));
      VRK_ASSIGN_OR_RETURN(auto count, pack_a16_reblock_count(fragment.copy_rows, block.columns, scale_));
      command.arguments = {heights, offsets, count};
    }
    // Blocks always key on all four dimensions; row shards drop columns unless exact, when only
    // the block's shape matters.
    if (form_ == A16Form::Blocks) {
      key.shape = {source.rows, block.rows, fragment.copy_rows, block.columns};
    } else if (exact) {
      key.shape = {block.rows, block.columns};
    } else {
      key.shape = {source.rows, block.rows, fragment.copy_rows};
    }
    key.role = scale_ ? texts(form_).fp8_role : texts(form_).role;
    // worker_count 6 matches the six-way split of copy units above.
    key.alignment = scale_ ? 16 : 8;
    key.worker_count = 6;
    command.specialization = key;
    // Filled whatever the configuration says about profile metadata.
    command.metadata = {{"column_start", fmt::format("{}", block.column_start)},
                        {"copy_rows", fmt::format("{}", fragment.copy_rows)},
                        {"label", texts(form_).label},
                        {"row_start", fmt::format("{}", block.row_start)}};
    return command;
  }

  A16Form form_;
  Schedule& schedule_;
  std::span<const A16Piece> input_;
  const BlockedGemmConfig& config_;
  const BlockedGemmPlan& plan_;
  std::span<const A16BlockFill> fills_;
  std::size_t next_tensor_;
  // Present exactly when the config's data type has an input scale, which selects the quantising
  // kernels and FP8 roles.
  std::optional<std::int8_t> scale_;
};

// F32 GEMMs are rejected. first_compute_phase is read before any pass appends phases, so it names
// the first pass's compute phase, where the spliced left blocks start.
CompileResult<AppendedBlockedGemm> append_a16_gemm(A16Form form, Schedule& schedule, std::span<const A16Piece> input,
                                                   const BlockedGemmConfig& config, const MemoryPolicy& memory,
                                                   ResidentRotationRecord* rotations) {
  if (config.data_type.kind() == GemmDataType::Kind::F32) return graph_error(texts(form).fp32);
  VRK_TRY(memory.validate());
  // The plan is numbered after the schedule's tensors as it is built, not
  // renumbered in a pass over its hundreds of thousands of commands,
  // transfers and allocations.
  VRK_ASSIGN_OR_RETURN(auto tensor_base, next_tensor_after(schedule.allocations, 1));
  VRK_ASSIGN_OR_RETURN(auto planned,
                       plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory, tensor_base, rotations));
  BlockedGemmPlan& plan = planned;
  // If the plan allocated nothing, numbering continues at tensor_base + 1.
  VRK_ASSIGN_OR_RETURN(auto next_tensor, next_tensor_after(plan.schedule.allocations, tensor_base + 1));

  // Row-shard spans find a block's panels by its column_start inside the shard, which holds only
  // when each shard has every inner column.
  if (form == A16Form::RowShards) {
    for (const A16Piece& piece : input) {
      if (piece.columns != config.inner_dimension) {
        return graph_error(fmt::format("A16 input columns do not all match {}", config.inner_dimension));
      }
    }
  }
  const std::size_t first_compute_phase = schedule.phases.size() + 1;

  VRK_ASSIGN_OR_RETURN(auto fills, detail::match_a16_fragments(form, input, plan.left));
  VRK_ASSIGN_OR_RETURN(auto requirements, detail::a16_window_requirements(form, input, plan.left, fills));
  // Yields the left block indices of each pass, so that each pass's remote spans, 32-byte aligned,
  // fit the window on every tile.
  VRK_ASSIGN_OR_RETURN(auto passes, placement::partition_address_window(requirements, config.tile_count,
                                                                        kExchangeWindowBase, kExchangeWindowLimit, 32));

  InputPlacement placement(form, schedule, input, config, plan, fills, next_tensor);
  for (const std::vector<std::size_t>& pass : passes) {
    VRK_TRY(placement.pass(pass));
  }

  // The plan's lifetimes are prepared, the plan spliced and its left blocks
  // started in one pass over its allocations.
  const detail::AppendedGemmLifetimes lifetimes(plan);
  VRK_TRY(detail::splice_child_schedule(
      schedule, plan.schedule, [&](Allocation& a) { lifetimes.prepare(a); },
      [&](Allocation& a) { lifetimes.start_left(a, first_compute_phase); }));
  // The child plan's allocation list is handed to rotations after the splice.
  if (rotations != nullptr) rotations->state().spare_allocations = std::move(plan.schedule.allocations);
  return AppendedBlockedGemm{std::move(plan.right), std::move(plan.output)};
}

}  // namespace

// A row shard holds every column, so its piece starts at column 0.
CompileResult<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input, BlockedGemmConfig config,
    const MemoryPolicy& memory, ResidentRotationRecord* rotations) {
  std::vector<A16Piece> pieces;
  pieces.reserve(input.size());
  for (const rowwise::RowShardPlacement& shard : input) {
    pieces.push_back(A16Piece{shard.tensor, shard.tile, shard.address, shard.row_start, shard.rows, 0, shard.columns});
  }
  return append_a16_gemm(A16Form::RowShards, schedule, pieces, config, memory, rotations);
}

CompileResult<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, BlockedGemmConfig config, const MemoryPolicy& memory,
    ResidentRotationRecord* rotations) {
  std::vector<A16Piece> pieces;
  pieces.reserve(input.size());
  for (const BlockPlacement& block : input) {
    pieces.push_back(
        A16Piece{block.tensor, block.tile, block.address, block.row_start, block.rows, block.column_start, block.columns});
  }
  return append_a16_gemm(A16Form::Blocks, schedule, pieces, config, memory, rotations);
}

}  // namespace vrk_compiler
