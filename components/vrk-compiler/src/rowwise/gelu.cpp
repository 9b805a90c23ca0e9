// GeLU on C16 GEMM output blocks, written as A16 blocks on the same tiles.

#include "vrk_compiler/rowwise/gelu.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"

namespace vrk_compiler::rowwise {

// Validates every source block, then for each block reserves an FP16 home of the same rows and
// columns on the same tile, registers it as a new tensor and queues one GeLU command that reads
// the C16 block. The returned placements are copies of the source blocks, in source order, with
// only the tensor and address replaced.
CompileResult<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas) {
  // Rejects an empty source, unaligned arenas, or any block whose column count is zero or not a
  // whole number of kPanelColumns panels.
  if (source.empty() || !detail::arenas_are_aligned(arenas) ||
      std::ranges::any_of(source, [](const BlockPlacement& block) {
        return block.columns == 0 || block.columns % kPanelColumns != 0;
      })) {
    return graph_error("blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM");
  }
  // Tile bounds are checked for all blocks before anything is allocated, so a bad tile returns
  // with the schedule unchanged.
  for (const BlockPlacement& block : source) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("blocked GeLU source block on tile {} is outside the schedule's {} tiles",
                                     block.tile, schedule.tile_count));
    }
  }

  // The commands will run in the next phase index. Occupancy is gathered from that phase to
  // kOpenLifetime, within the arenas' overall bounds.
  const std::size_t phase = schedule.phases.size();
  detail::TensorCounter tensors(schedule);
  const auto [data_base, data_limit] = detail::arena_bounds(arenas);
  std::vector<OccupiedList> occupied = occupied_intervals_by_tile(schedule, phase,
                                                                  kOpenLifetime, data_base, data_limit);

  std::vector<BlockPlacement> result;
  std::vector<KernelCommand> commands;
  for (const BlockPlacement& block : source) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, detail::fp16_bytes(block.rows, block.columns));
    VRK_ASSIGN_OR_RETURN(const TensorId tensor, tensors.take());
    VRK_ASSIGN_OR_RETURN(const std::uint32_t address,
                         allocate_from_occupied_arenas(occupied[block.tile], bytes, arenas, 8, MemoryPlacement::Low,
                                                       fmt::format("tensor {}", tensor.value), block.tile));
    // The output home is live from the new phase with an open lifetime, so it stays allocated
    // until a later lifetime change ends it.
    schedule.allocations.push_back(
        Allocation{tensor, block.tile, address, bytes, phase, kOpenLifetime, AllocationKind::home()});
    BlockPlacement output = block;
    output.tensor = tensor;
    output.address = address;
    result.push_back(output);

    // Rows are divided among the workers; the panel count shares the second
    // word with the rows per worker.
    const std::vector<std::uint32_t> split = detail::worker_split(block.rows);
    // For example, 64 columns give 4 panels, so the second argument becomes split[1] | 0x40000.
    const std::uint32_t panels = block.columns / kPanelColumns;
    commands.push_back(KernelCommand{
        .tile = block.tile,
        .output = tensor,
        .inputs = {block.tensor, block.tensor},
        .arguments = {split[0], split[1] | panels << 16, split[2]},
        .specialization = SpecializationKey{.operation = "gelu_f16_c16_to_a16",
                                            .shape = {block.rows, block.columns},
                                            .worker_count = detail::kWorkerCount,
                                            .role = "blocked-gelu",
                                            .alignment = 8},
        .metadata = {{"label", "blocked GeLU"},
                     {"row_start", detail::decimal(block.row_start)},
                     {"column_start", detail::decimal(block.column_start)}},
    });
  }
  // All the blocks' commands are handed over together in a single call after the loop.
  detail::append_compute(schedule, std::move(commands));
  return result;
}

}  // namespace vrk_compiler::rowwise
