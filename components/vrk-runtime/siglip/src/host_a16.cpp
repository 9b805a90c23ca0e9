// Host A16 matrices: a balanced row split placed shard by shard on the least
// loaded tiles, and the shards' A16 byte image for the per-invocation inputs.

#include "vrk_runtime/siglip/host_a16.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::MemoryArena;
using vrk_compiler::OccupiedList;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_compiler::rowwise::RowShardPlacement;

// Every shard of a host matrix is allocated at a multiple of 8 bytes.
constexpr std::uint32_t kHostMatrixAlignment = 8;

// One past the largest tensor id already in the schedule, so the caller can hand out ids by
// counting up without colliding. With no tensors yet, this is one past a default-constructed id.
std::size_t next_tensor_id(const Schedule& schedule) {
  return schedule.allocations.largest_tensor().value_or(TensorId{}).value + 1;
}

// Per tile, the bytes of the data that stays for the whole program. Sums of
// whole numbers: the split of the list over oneTBB's workers leaves them as
// one pass would.
std::vector<std::uint64_t> resident_pressure(const Schedule& schedule) {
  using Pressure = std::vector<std::uint64_t>;
  // The reduction's identity: one zero per tile. Each range starts from it and the combine step
  // adds the partial sums tile by tile.
  const Pressure none(schedule.tile_count, 0);
  return vrk_parallel::reduce(
      0, schedule.allocations.size(), none,
      [&](vrk_parallel::Range range, Pressure pressure) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          const Allocation& allocation = schedule.allocations[i];
          // Only home allocations that live from step 0 to the open end count. An allocation whose
          // tile number is past the pressure vector's size is skipped rather than indexed.
          if (allocation.kind.is_home() && allocation.live_from == 0 && allocation.live_until == kOpenLifetime &&
              allocation.tile < pressure.size())
            pressure[allocation.tile] += allocation.size;
        }
        return pressure;
      },
      [](Pressure left, const Pressure& right) {
        // Both partial vectors have `tile_count` entries, so indexing `right` by the left size
        // stays in range.
        for (std::size_t tile = 0; tile < left.size(); ++tile) left[tile] += right[tile];
        return left;
      },
      {.grain = 1 << 16});
}

// Places one shard of `bytes` on the tile of least pressure (lowest number on
// ties) that has room: trying the tiles in that order, the first whose
// allocation succeeds is the one a trial of every tile would choose.
std::optional<std::pair<std::uint16_t, std::uint32_t>> place_shard(std::vector<OccupiedList>& occupied,
                                                                   const std::vector<std::uint64_t>& pressure,
                                                                   std::uint32_t bytes,
                                                                   std::span<const MemoryArena> arenas) {
  std::vector<std::uint16_t> order(occupied.size());
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  // The stable sort keeps tiles of equal pressure in ascending number, which gives ties to the
  // lowest tile. For example, pressure {5, 2, 2} gives the order {1, 2, 0}.
  std::ranges::stable_sort(order, [&](std::uint16_t a, std::uint16_t b) { return pressure[a] < pressure[b]; });
  for (const std::uint16_t tile : order) {
    // The allocation is tried in this tile's occupied intervals against the given arenas, at the
    // high end and with 8-byte alignment.
    auto address = vrk_compiler::allocate_from_occupied_arenas(occupied[tile], bytes, arenas, kHostMatrixAlignment,
                                                               vrk_compiler::MemoryPlacement::High);
    // The pressure is not updated here; the caller adds the shard's bytes once it keeps the
    // placement.
    if (address) return std::pair{tile, *address};
  }
  // No tile had room, which includes the case of an empty tile list.
  return std::nullopt;
}

// Per shard, per 16-column panel, per row: 16 half-precision values.
std::vector<std::uint8_t> a16_image(std::span<const float> values, std::uint16_t columns,
                                    std::span<const RowShardPlacement> shards) {
  std::vector<std::uint8_t> out;
  // Two bytes per value is the image size when the shards cover each row once.
  out.reserve(values.size() * 2);
  for (const auto& shard : shards) {
    // The caller has checked that `columns` is a multiple of 16, so each 16-column panel ends at
    // or before the last column.
    for (std::size_t panel = 0; panel < columns; panel += 16) {
      for (std::size_t row = shard.row_start; row < std::size_t{shard.row_start} + shard.rows; ++row) {
        for (std::size_t column = panel; column < panel + 16; ++column) {
          // The input is row-major: with 32 columns, row 2 and column 17 read value 81.
          const std::uint16_t bits = vrk_base::f32_to_f16_bits(values[row * columns + column]);
          // The half is stored low byte first. A shard of 3 rows by 32 columns gives 2 panels × 3
          // rows × 16 values × 2 bytes = 192 bytes, which matches the shard size the caller
          // allocated.
          out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
          out.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
      }
    }
  }
  return out;
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_host_a16_matrix_in_arenas(
    Schedule& schedule, std::string_view name, std::span<const float> values, std::uint16_t rows, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas, HostTensorSet& host) {
  // The 16-column multiple is what the image's panels need. The element count is compared as a
  // size_t product of two 16-bit numbers, which cannot overflow.
  if (rows == 0 || columns == 0 || columns % 16 != 0 || row_block_dimension == 0 || arenas.empty() ||
      values.size() != std::size_t{rows} * columns)
    return vrk_base::failure("host A16 matrix has incompatible dimensions or data");

  std::size_t next_tensor = next_tensor_id(schedule);
  const auto split = vrk_compiler::BalancedRowSplit::of(rows, row_block_dimension);
  // The pressure starts from the program-long data already on each tile. It then grows with every
  // shard placed below, so later shards lean toward other tiles.
  auto pressure = resident_pressure(schedule);
  // A single range, from the lowest arena base to the highest arena limit, covers every arena for
  // the occupied-interval query.
  std::uint32_t lowest_base = arenas.front().base, highest_limit = arenas.front().limit;
  for (const MemoryArena& arena : arenas) {
    lowest_base = std::min(lowest_base, arena.base);
    highest_limit = std::max(highest_limit, arena.limit);
  }
  // The intervals are taken over the whole program, from step 0 to the open end, because the
  // shards live that long.
  auto occupied = vrk_compiler::occupied_intervals_by_tile(schedule, 0,
                                                           kOpenLifetime, lowest_base, highest_limit);

  std::vector<RowShardPlacement> shards;
  shards.reserve(split.shard_count);
  for (std::uint16_t shard = 0; shard < split.shard_count; ++shard) {
    const std::uint16_t shard_rows = split.shard_rows(shard);
    // The size is computed in 64 bits because it can exceed 32: 65535 columns × 65535 rows × 2
    // bytes is about 8.6e9.
    const std::uint64_t bytes = std::uint64_t{columns} * shard_rows * 2;
    const auto size = vrk_base::narrow<std::uint32_t>(bytes);
    // A size that does not fit 32 bits takes the same failure path as a shard that no tile can
    // hold.
    const auto placed = size ? place_shard(occupied, pressure, *size, arenas) : std::nullopt;
    if (!placed) return vrk_base::failure(fmt::format("no tile can hold {} bytes for host matrix {}", bytes, name));
    const auto [tile, address] = *placed;
    // Charging the shard's bytes to its tile steers the next shard elsewhere when pressures are
    // otherwise close.
    pressure[tile] += bytes;
    const TensorId tensor(next_tensor++);
    shards.push_back(RowShardPlacement{tile, split.shard_start(shard), shard_rows, columns, tensor, address});
    // The shard is recorded as a home allocation live from step 0 to the open end. Later calls
    // therefore see it both as resident pressure and as occupied memory.
    schedule.allocations.push_back(Allocation{tensor, tile, address, *size, 0, kOpenLifetime, AllocationKind::home()});
  }

  auto binding = row_shard_binding(name, rows, columns, shards);
  // The binding's slices and the byte image both follow the shard order, so each slice's offset
  // lands on its shard's bytes. The data goes in as a per-invocation input.
  VRK_TRY(host.push_input(std::move(binding), a16_image(values, columns, shards)));
  return shards;
}

Result<std::vector<RowShardPlacement>> append_host_a16_matrix(Schedule& schedule, std::string_view name,
                                                              std::span<const float> values, std::uint16_t rows,
                                                              std::uint16_t columns, std::uint16_t row_block_dimension,
                                                              std::uint32_t data_base, std::uint32_t data_limit,
                                                              HostTensorSet& host) {
  // A one-arena span over [data_base, data_limit).
  const MemoryArena arena{data_base, data_limit};
  return append_host_a16_matrix_in_arenas(schedule, name, values, rows, columns, row_block_dimension,
                                          std::span(&arena, 1), host);
}

std::vector<vrk_compiler::BlockPlacement> projection_blocks(std::span<const vrk_compiler::BlockPlacement> output,
                                                            std::uint16_t projection, std::uint16_t hidden) {
  // The projection's first column must fit 16 bits; the program asserts otherwise.
  const auto first = vrk_base::checked_mul<std::uint16_t>(projection, hidden);
  VRK_ASSERT_MSG(first.has_value(), "projection start column passes 16 bits");
  const std::uint32_t first_column = *first;
  // The end is kept in 32 bits, so first column plus hidden does not wrap past 65535.
  const std::uint32_t end_column = first_column + hidden;
  std::vector<vrk_compiler::BlockPlacement> out;
  for (const auto& block : output) {
    // Only blocks that start inside [first, end) are kept; a block starting before the first
    // column is dropped even if it reaches into the range.
    if (block.column_start < first_column || block.column_start >= end_column) continue;
    VRK_ASSERT_MSG(block.columns != 0, "a GEMM output block has no columns");
    // This assumes blocks of one width. With projection 1, hidden 768 and 64-column blocks, 12
    // blocks are skipped, and a block at column 832 with block column 13 becomes column 64, block
    // column 1.
    const std::uint32_t skipped_blocks = first_column / block.columns;
    VRK_ASSERT_MSG(block.block_column >= skipped_blocks, "a GEMM output block's column number precedes its columns");
    auto copy = block;
    copy.column_start = static_cast<std::uint16_t>(block.column_start - first_column);
    copy.block_column = static_cast<std::uint16_t>(block.block_column - skipped_blocks);
    out.push_back(copy);
  }
  return out;
}

}  // namespace vrk_runtime::siglip
