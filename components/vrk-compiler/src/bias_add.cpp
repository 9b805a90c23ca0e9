// Bias add on the C16 output blocks of a GEMM: one resident bias block per
// block column, sent to the other tiles of the column, added in place.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "intervals.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"

namespace vrk_compiler {

namespace {

constexpr const char* kInvalidBiasAdd = "C16 bias add requires 16-column-aligned output blocks and aligned SRAM";

KernelCommand bias_command(const BlockPlacement& block, const BlockPlacement& bias) {
  KernelCommand command;
  command.tile = block.tile;
  command.output = block.tensor;
  command.inputs = {block.tensor, bias.tensor};
  // Rows per worker and 16-column panels per row share the second word.
  command.arguments = {block.rows, std::uint32_t{block.rows} / 6u | (std::uint32_t{block.columns} / 16u) << 16,
                       std::uint32_t{block.rows} % 6u};
  command.specialization = SpecializationKey{.operation = "add_bias_f16_c16",
                                             .shape = {block.rows, block.columns},
                                             .worker_count = 6,
                                             .role = "blocked-bias",
                                             .alignment = 8};
  command.metadata = {{"label", "blocked bias add"},
                      {"row_start", fmt::format("{}", block.row_start)},
                      {"column_start", fmt::format("{}", block.column_start)}};
  return command;
}

}  // namespace

CompileResult<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                        std::span<const BlockPlacement> output,
                                                                        std::span<const MemoryArena> arenas) {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  if (!arenas.empty()) {
    data_base = arenas.front().base;
    data_limit = arenas.front().limit;
    for (const MemoryArena& a : arenas) {
      data_base = std::min(data_base, a.base);
      data_limit = std::max(data_limit, a.limit);
    }
  }
  if (output.empty() || data_base % 8 != 0 || data_base >= data_limit ||
      std::ranges::any_of(output, [](const BlockPlacement& b) { return b.columns == 0 || b.columns % 16 != 0; })) {
    return graph_error(kInvalidBiasAdd);
  }
  for (const BlockPlacement& block : output) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("C16 output block of tensor {} lies on tile {}, outside the {}-tile schedule",
                                     block.tensor.value, block.tile, schedule.tile_count));
    }
  }
  // The bias of a column is as wide as the column's first block; a wider block
  // of the same column would be sent bytes from past the bias's end.
  std::uint16_t last_column = 0;
  for (const BlockPlacement& block : output) last_column = std::max(last_column, block.block_column);
  std::vector<const BlockPlacement*> owners(std::size_t{last_column} + 1, nullptr);
  for (const BlockPlacement& block : output) {
    const BlockPlacement*& owner = owners[block.block_column];
    if (owner == nullptr) {
      owner = &block;
    } else if (block.columns != owner->columns) {
      return graph_error(fmt::format("C16 bias add requires every output block of block column {} to have {} columns",
                                     block.block_column, owner->columns));
    }
  }

  const std::size_t exchange_phase = schedule.phases.size();
  // One past the largest tensor; a tensor at the top of the range numbers
  // from the largest of the others.
  std::size_t next_tensor = 1;
  if (const auto largest = schedule.allocations.largest_tensor(); largest && largest->value != kLargestTensorNumber) {
    next_tensor = std::size_t{largest->value} + 1;
  } else {
    for (const Allocation& a : schedule.allocations) {
      if (a.tensor.value != kLargestTensorNumber) next_tensor = std::max(next_tensor, std::size_t{a.tensor.value} + 1);
    }
  }
  std::vector<OccupiedList> occupied = occupied_intervals_by_tile(schedule, 0,
                                                                  kOpenLifetime, data_base, data_limit);

  std::vector<BlockPlacement> biases;
  biases.reserve(owners.size());
  for (std::size_t c = 0; c < owners.size(); ++c) {
    const BlockPlacement* owner = owners[c];
    if (owner == nullptr) return graph_error("C16 output has a missing column block");
    const std::uint32_t bytes = 2u * owner->columns;
    const TensorId tensor(next_tensor++);
    VRK_ASSIGN_OR_RETURN(auto address,
                         allocate_from_occupied_arenas(occupied[owner->tile], bytes, arenas, 8, MemoryPlacement::Low,
                                                       fmt::format("tensor {}", tensor.value), owner->tile));
    schedule.allocations.push_back(
        Allocation{tensor, owner->tile, address, bytes, 0, kOpenLifetime, AllocationKind::home()});
    biases.push_back(BlockPlacement{tensor, owner->tile, address, owner->block_row, static_cast<std::uint16_t>(c), 0, 1,
                                    owner->column_start, owner->columns});
  }

  // Two blocks of one column on one tile other than the bias's receive the
  // bias twice in the same phase, which the exchange lowering refuses; such
  // output is kept as planned.
  std::vector<std::uint32_t> cursors(schedule.tile_count, kExchangeWindowBase);
  ExchangePhase exchange;
  ComputePhase compute{OpId(exchange_phase + 1), {}};
  compute.commands.reserve(output.size());
  for (const BlockPlacement& block : output) {
    const BlockPlacement& bias = biases[block.block_column];
    const std::uint32_t bytes = 2u * block.columns;
    if (bias.tile != block.tile) {
      const std::uint32_t staging = cursors[block.tile];
      auto end = vrk_base::checked_add(staging, bytes);
      if (!end) return memory_error("C16 bias staging address overflow");
      auto aligned = vrk_base::checked_align_up(*end, 32);
      if (!aligned) return memory_error("C16 bias staging address overflow");
      cursors[block.tile] = *aligned;
      if (*aligned > kExchangeWindowLimit) {
        return memory_error(fmt::format("C16 bias staging exhausts tile {} exchange window", block.tile));
      }
      exchange.transfers.push_back(Transfer{bias.tile, block.tile, bias.tensor, bytes});
      schedule.allocations.push_back(Allocation{bias.tensor, block.tile, staging, bytes, exchange_phase,
                                                exchange_phase + 1, AllocationKind::exchange_staging(exchange_phase)});
    }
    compute.commands.push_back(bias_command(block, bias));
  }
  // The list stays until lowering: no room left from its growth.
  exchange.transfers.shrink_to_fit();
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  return biases;
}

}  // namespace vrk_compiler
