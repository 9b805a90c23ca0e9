// Where a blocked GEMM keeps its blocks: left and right blocks on the
// least-loaded tile that does not multiply them, output blocks on the tile
// after the one that computes them, all stacked from the data window's base.
#include <fmt/format.h>

#include <limits>
#include <set>
#include <utility>

#include "gemm_plan.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::detail {

namespace {

// The per-tile stacks of resident data and the consumer marks of the block
// being placed. The tiles are also kept ordered by stack top, so that the
// least-loaded tile is found without a pass over all tiles.
class BlockStacks {
 public:
  BlockStacks(std::uint16_t tile_count, std::uint32_t data_base)
      : cursors_(tile_count, data_base), consumer_mark_(tile_count, 0) {
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) by_load_.emplace_hint(by_load_.end(), data_base, tile);
  }

  // Marks the tiles that multiply the next block; `tiles` yields them.
  template <class Tiles>
  void mark_consumers(Tiles&& tiles) {
    ++mark_;
    tiles([this](std::size_t tile) { consumer_mark_[tile] = mark_; });
  }

  // The storage tile of a block with tensor number `tensor`: from tensor mod
  // T onwards, the first least-loaded tile that is no consumer; when every
  // tile consumes it, the lowest-numbered least-loaded tile.
  CompileResult<std::uint16_t> storage_tile(std::size_t tensor) const {
    const std::size_t count = cursors_.size();
    if (count == 0) return graph_error("GEMM has no operand storage tile");
    // The tile count is 16 bits wide.
    const auto start = static_cast<std::uint16_t>(tensor % count);
    // Load levels from the lowest; in a level, the tiles from `start` up,
    // then those below it. Each consumer is passed over at most once.
    for (auto level = by_load_.begin(); level != by_load_.end();) {
      const std::uint32_t load = level->first;
      const auto level_end = by_load_.upper_bound(Entry{load, std::numeric_limits<std::uint16_t>::max()});
      for (auto it = by_load_.lower_bound(Entry{load, start}); it != level_end; ++it)
        if (consumer_mark_[it->second] != mark_) return it->second;
      for (auto it = level; it != level_end && it->second < start; ++it)
        if (consumer_mark_[it->second] != mark_) return it->second;
      level = level_end;
    }
    return by_load_.begin()->second;
  }

  // Stacks `size` bytes on `tile`; returns their address.
  CompileResult<std::uint32_t> stack(std::uint16_t tile, std::uint32_t size) {
    const std::uint32_t address = cursors_[tile];
    auto end = vrk_base::checked_add(address, size);
    if (!end) return memory_error("GEMM data address overflow");
    if (*end != address) {
      auto node = by_load_.extract(Entry{address, tile});
      node.value().first = *end;
      by_load_.insert(std::move(node));
    }
    cursors_[tile] = *end;
    return address;
  }

  const std::vector<std::uint32_t>& cursors() const noexcept { return cursors_; }

 private:
  using Entry = std::pair<std::uint32_t, std::uint16_t>;  // stack top, tile

  std::vector<std::uint32_t> cursors_;
  std::vector<std::uint64_t> consumer_mark_;
  std::uint64_t mark_ = 0;
  std::set<Entry> by_load_;
};

Allocation resident_home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{tensor, tile, address, size, 0, kOpenLifetime, AllocationKind::home()};
}

}  // namespace

CompileResult<void> place_gemm_blocks(const GemmLayout& g, BlockedGemmPlan& plan) {
  const BlockedGemmConfig& config = g.config;
  const std::size_t tiles = config.tile_count;
  const GemmDataType type = config.data_type;
  BlockStacks stacks(config.tile_count, config.data_base);
  AllocationList& allocations = plan.schedule.allocations;
  allocations.reserve(g.left_count + g.right_count + g.output_block_count);
  plan.left.reserve(g.left_count);
  plan.right.reserve(g.right_count);
  plan.output.reserve(g.output_block_count);

  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.split.shard_rows(r);
    const std::uint16_t row_start = g.split.shard_start(r);
    const std::uint32_t size = std::uint32_t{config.inner_block_dimension} * rows * type.input_element_bytes();
    // The tiles that compute the output blocks of row shard r.
    stacks.mark_consumers([&](auto mark) {
      for (std::size_t c = 0; c < g.column_grid; ++c) mark((std::size_t{r} * g.column_grid + c) % tiles);
    });
    for (std::uint16_t k = 0; k < g.inner_grid; ++k) {
      // Storage follows the number from 0, whatever the plan's first tensor.
      const std::size_t number = std::size_t{r} * g.inner_grid + k;
      const TensorId tensor(g.first_tensor + number);
      VRK_ASSIGN_OR_RETURN(auto tile, stacks.storage_tile(number));
      VRK_ASSIGN_OR_RETURN(auto address, stacks.stack(tile, size));
      allocations.push_back(resident_home(tensor, tile, address, size));
      plan.left.push_back(BlockPlacement{tensor, tile, address, r, k, row_start, rows,
                                         static_cast<std::uint16_t>(k * config.inner_block_dimension),
                                         config.inner_block_dimension});
    }
  }

  for (std::uint16_t k = 0; k < g.inner_grid; ++k) {
    for (std::uint16_t c = 0; c < g.column_grid; ++c) {
      // The tiles that compute the output blocks of column c.
      stacks.mark_consumers([&](auto mark) {
        for (std::size_t r = 0; r < g.row_grid; ++r) mark((r * g.column_grid + c) % tiles);
      });
      const std::size_t number = g.left_count + std::size_t{k} * g.column_grid + c;
      const TensorId tensor(g.first_tensor + number);
      VRK_ASSIGN_OR_RETURN(auto tile, stacks.storage_tile(number));
      VRK_ASSIGN_OR_RETURN(auto address, stacks.stack(tile, g.right_block_bytes));
      allocations.push_back(resident_home(tensor, tile, address, g.right_block_bytes));
      plan.right.push_back(
          BlockPlacement{tensor, tile, address, k, c, static_cast<std::uint16_t>(k * config.inner_block_dimension),
                         config.inner_block_dimension, static_cast<std::uint16_t>(c * config.block_dimension),
                         config.block_dimension});
    }
  }

  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.split.shard_rows(r);
    const std::uint16_t row_start = g.split.shard_start(r);
    const std::uint32_t size = std::uint32_t{config.block_dimension} * rows * type.output_element_bytes();
    for (std::uint16_t c = 0; c < g.column_grid; ++c) {
      const std::size_t index = std::size_t{r} * g.column_grid + c;
      auto tile = vrk_base::narrow<std::uint16_t>((index + 1) % tiles);
      if (!tile) return graph_error("GEMM tile index overflow");
      const TensorId tensor(g.output_tensor_base + index);
      VRK_ASSIGN_OR_RETURN(auto address, stacks.stack(*tile, size));
      allocations.push_back(resident_home(tensor, *tile, address, size));
      plan.output.push_back(BlockPlacement{tensor, *tile, address, r, c, row_start, rows,
                                           static_cast<std::uint16_t>(c * config.block_dimension),
                                           config.block_dimension});
    }
  }

  // Placement stacks without looking at the limit; this is the one check.
  const std::vector<std::uint32_t>& cursors = stacks.cursors();
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                      cursors[tile], config.data_limit));
    }
  }
  return {};
}

}  // namespace vrk_compiler::detail
