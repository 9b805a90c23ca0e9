// Gathering the C16 blocks of each block row into one A16 row shard: the
// shards are placed first, then the blocks move in window-sized passes.

#include "vrk_compiler/rowwise/gather.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "common.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/free_region.hpp"

namespace vrk_compiler::rowwise {

namespace {

// One shard to fill: its tile and address and its row's blocks by column.
struct Destination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<BlockPlacement> blocks;
  // The row's blocks are of one width: each is staged in a slot of its own
  // size. Blocks of differing widths would overlap in such slots, so they
  // take slots of the largest block's size instead.
  bool equal_widths = true;
};

// Checks that one block row's blocks (sorted by column_start) can fill a
// shard: one row_start and rows, whole panels that cover exactly the
// configured columns, each block at block_column = its position.
CompileResult<void> check_block_row(std::uint16_t block_row, std::span<const BlockPlacement> blocks,
                                    std::uint16_t columns) {
  const BlockPlacement& first = blocks.front();
  std::uint16_t next_column = 0;
  for (std::size_t position = 0; position < blocks.size(); ++position) {
    const BlockPlacement& block = blocks[position];
    if (block.row_start != first.row_start || block.rows != first.rows || block.columns == 0 ||
        block.columns % kPanelColumns != 0 || block.column_start != next_column) {
      return graph_error("C16 source blocks do not form complete aligned row shards");
    }
    // A block's staging slot within a pass follows from its block column.
    if (block.block_column != position) {
      return graph_error(fmt::format("C16 block column {} of block row {} is not its position {} in the row",
                                     block.block_column, block_row, position));
    }
    auto sum = vrk_base::checked_add<std::uint16_t>(next_column, block.columns);
    if (!sum) return graph_error("row-shard column overflow");
    next_column = *sum;
  }
  if (next_column != columns) {
    return graph_error(fmt::format("C16 row shard covers {} columns, expected {}", next_column, columns));
  }
  return {};
}

struct GatherPass {
  std::uint32_t maximum_block_bytes = 0;
  std::size_t blocks = 0;
};

// The pass size: how many of the largest block fit the exchange window.
CompileResult<GatherPass> gather_pass(std::span<const BlockPlacement> source) {
  std::uint16_t maximum_rows = 0;
  std::uint16_t maximum_columns = 0;
  for (const BlockPlacement& block : source) {
    maximum_rows = std::max(maximum_rows, block.rows);
    maximum_columns = std::max(maximum_columns, block.columns);
  }
  const std::uint64_t maximum_block_bytes = std::uint64_t{maximum_rows} * maximum_columns * 2;
  const std::size_t count = (kExchangeWindowLimit - kExchangeWindowBase) / maximum_block_bytes;
  if (count == 0) return graph_error("one row-shard block exceeds the exchange window");
  // At most the window's size once a block fits.
  return GatherPass{static_cast<std::uint32_t>(maximum_block_bytes), count};
}

}  // namespace

CompileResult<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards(Schedule& schedule,
                                                                           std::span<const BlockPlacement> source,
                                                                           RowShardTransitionConfig config) {
  if (source.empty() || config.columns == 0 || config.columns % kPanelColumns != 0 || config.data_base % 8 != 0 ||
      config.data_base >= config.data_limit) {
    return graph_error("C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM");
  }
  // Without rows there is neither a shard nor a pass size.
  if (std::ranges::all_of(source, [](const BlockPlacement& block) { return block.rows == 0; })) {
    return graph_error("C16 source blocks hold no rows");
  }

  std::map<std::uint16_t, std::vector<BlockPlacement>> block_rows;
  for (const BlockPlacement& block : source) block_rows[block.block_row].push_back(block);

  detail::TensorCounter tensors(schedule);
  const std::size_t first_compute_phase = schedule.phases.size() + 1;
  std::vector<OccupiedList> occupied = occupied_intervals_by_tile(schedule, first_compute_phase, kOpenLifetime, config.data_base, config.data_limit);

  std::vector<RowShardPlacement> shards;
  std::vector<Destination> destinations;
  std::size_t index = 0;
  for (auto& [block_row, blocks] : block_rows) {
    const std::size_t i = index++;
    auto tile = vrk_base::narrow<std::uint16_t>(i);
    if (!tile) return graph_error("row-shard destination tile overflow");
    if (*tile >= schedule.tile_count) {
      return graph_error(
          fmt::format("C16 source has more block rows than the schedule's {} tiles", schedule.tile_count));
    }
    std::ranges::stable_sort(blocks, {}, &BlockPlacement::column_start);
    VRK_TRY(check_block_row(block_row, blocks, config.columns));
    // The passes follow the first row's block count; blocks beyond it in a
    // later row would never be copied.
    const std::size_t first_row_blocks = destinations.empty() ? blocks.size() : destinations.front().blocks.size();
    if (blocks.size() > first_row_blocks) {
      return graph_error(fmt::format("C16 block row {} has {} blocks, more than the {} of the first block row",
                                     block_row, blocks.size(), first_row_blocks));
    }

    const BlockPlacement& first = blocks.front();
    VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, detail::fp16_bytes(first.rows, config.columns));
    VRK_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        allocate_from_occupied(occupied[*tile], bytes,
                               MemoryConstraint{config.data_base, config.data_limit, 8, MemoryPlacement::Low}));
    VRK_ASSIGN_OR_RETURN(const TensorId tensor, tensors.take());
    schedule.allocations.push_back(
        Allocation{tensor, *tile, address, bytes, first_compute_phase, kOpenLifetime, AllocationKind::home()});
    shards.push_back(RowShardPlacement{*tile, first.row_start, first.rows, config.columns, tensor, address});
    const bool equal_widths = std::ranges::all_of(
        blocks, [&](const BlockPlacement& block) { return block.columns == first.columns; });
    destinations.push_back(Destination{*tile, address, std::move(blocks), equal_widths});
  }
  VRK_ASSIGN_OR_RETURN(const GatherPass pass, gather_pass(source));
  const std::size_t per_pass = pass.blocks;

  const std::size_t block_count = destinations.front().blocks.size();
  for (std::size_t first_block = 0; first_block < block_count; first_block += per_pass) {
    const std::size_t exchange_phase = schedule.phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> commands;
    for (const Destination& destination : destinations) {
      const std::size_t end = std::min(destination.blocks.size(), first_block + per_pass);
      for (std::size_t position = first_block; position < end; ++position) {
        const BlockPlacement& block = destination.blocks[position];
        // At most the largest block, which fits the window.
        const std::uint32_t block_bytes = std::uint32_t{block.rows} * block.columns * 2;
        if (block.tile != destination.tile) {
          const std::uint32_t slot_bytes = destination.equal_widths ? block_bytes : pass.maximum_block_bytes;
          const std::uint32_t staging_address =
              kExchangeWindowBase + static_cast<std::uint32_t>(block.block_column - first_block) * slot_bytes;
          transfers.push_back(Transfer{block.tile, destination.tile, block.tensor, block_bytes});
          schedule.allocations.push_back(Allocation{block.tensor, destination.tile, staging_address, block_bytes,
                                                    exchange_phase, compute_phase,
                                                    AllocationKind::exchange_staging(exchange_phase)});
        }
        // The output names the block's columns inside the shard; the record
        // only carries that address and occupies no phase.
        VRK_ASSIGN_OR_RETURN(const TensorId output_alias, tensors.take());
        VRK_ASSIGN_OR_RETURN(const std::uint32_t output_address,
                             detail::offset_address(destination.address,
                                                    std::uint64_t{block.column_start} * block.rows * 2));
        schedule.allocations.push_back(Allocation{output_alias, destination.tile, output_address, block_bytes,
                                                  compute_phase, compute_phase, AllocationKind::home()});
        commands.push_back(KernelCommand{
            .tile = destination.tile,
            .output = output_alias,
            .inputs = {block.tensor, block.tensor},
            .arguments = {block.rows, static_cast<std::uint32_t>(block.columns / kPanelColumns)},
            .specialization = SpecializationKey{.operation = "relayout_f16_c16_to_a16",
                                                .shape = {block.rows, block.columns},
                                                .worker_count = detail::kWorkerCount,
                                                .role = "blocked-to-row-sharded",
                                                .alignment = 8},
            .metadata = {{"label", "gather blocked activation"},
                         {"row_start", detail::decimal(block.row_start)},
                         {"column_start", detail::decimal(block.column_start)}},
        });
      }
    }
    detail::append_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  }
  return shards;
}

}  // namespace vrk_compiler::rowwise
