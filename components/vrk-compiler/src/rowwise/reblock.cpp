// Reblocking C16 blocks into balanced A16 row shards: the shards and their
// fragments are laid out first, then the fragments are copied in passes that
// fill each shard tile's exchange window.

#include "vrk_compiler/rowwise/reblock.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/free_region.hpp"

namespace vrk_compiler::rowwise {

namespace {

// copy_rows rows of `block` from its row source_row_start into the shard
// from its row destination_row_start.
struct Fragment {
  // Points into the caller's source span, so a fragment is only valid while that span is.
  const BlockPlacement* block = nullptr;
  // An offset from the block's first row, not an absolute row.
  std::uint16_t source_row_start = 0;
  // An offset from the shard's first row.
  std::uint16_t destination_row_start = 0;
  // Never zero, because shard_fragments skips empty overlaps.
  std::uint16_t copy_rows = 0;
};

// One shard with the fragments that fill it; `cursor` is the next fragment
// still to be copied.
struct Group {
  // The shard's home is placed once in place_shards. Each pass then writes into it at column
  // offsets.
  RowShardPlacement shard;
  std::vector<Fragment> fragments;
  // Advanced by append_pass. The group is finished once this reaches fragments.size().
  std::size_t cursor = 0;
};

// True when the fragments' rectangles (rows x block columns) tile the shard's
// rows x columns exactly: cut into column strips at every fragment edge,
// each strip's row ranges must follow each other from 0 to the shard's rows.
bool covers_exactly(std::span<const Fragment> fragments, std::uint16_t rows, std::uint16_t columns) {
  // The column edges are the shard's bounds plus both edges of every fragment's block. For
  // example, blocks at 0..64 and 64..128 on a 128-column shard give edges 0, 64 and 128, which
  // make two strips.
  std::vector<std::uint32_t> edges = {0, columns};
  for (const Fragment& f : fragments) {
    edges.push_back(f.block->column_start);
    edges.push_back(std::uint32_t{f.block->column_start} + f.block->columns);
  }
  std::ranges::sort(edges);
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> strip;
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    strip.clear();
    // Every edge is a block edge, so a block either spans a whole strip or misses it entirely.
    for (const Fragment& f : fragments) {
      const std::uint32_t left = f.block->column_start;
      if (left <= edges[k] && edges[k + 1] <= left + f.block->columns) {
        strip.emplace_back(f.destination_row_start, f.destination_row_start + f.copy_rows);
      }
    }
    std::ranges::sort(strip);
    std::uint32_t next_row = 0;
    // Both gaps and overlaps fail. For 16 rows, [0,8) followed by [8,16) passes, while [0,8)
    // followed by [6,16) fails.
    for (const auto& [start, end] : strip) {
      if (start != next_row) return false;
      next_row = end;
    }
    // A strip with no fragments ends at row 0, so columns that no block covers fail the check.
    if (next_row != rows) return false;
  }
  return true;
}

// The fragments of the shard rows [row_start, row_end), by column start and
// then by first row.
CompileResult<std::vector<Fragment>> shard_fragments(std::span<const BlockPlacement> source, std::uint16_t row_start,
                                                     std::uint16_t row_end, std::uint16_t columns) {
  std::vector<Fragment> fragments;
  for (const BlockPlacement& block : source) {
    // Clamps the block's rows to the shard's rows. For example, a shard of rows 100..200 and a
    // block of rows 180..260 overlap on 180..200. That gives source_row_start 0,
    // destination_row_start 80 and copy_rows 20.
    const std::uint32_t start = std::max(row_start, block.row_start);
    const std::uint32_t end = std::min<std::uint32_t>(row_end, std::uint32_t{block.row_start} + block.rows);
    if (start >= end) continue;
    // A block outside the shard's panels would be written past them.
    if (block.column_start % kPanelColumns != 0 || std::uint32_t{block.column_start} + block.columns > columns) {
      return graph_error(fmt::format("C16 reblocking source block at column {} with {} columns does not lie on "
                                     "the panels of {} columns",
                                     block.column_start, block.columns, columns));
    }
    fragments.push_back(Fragment{&block, static_cast<std::uint16_t>(start - block.row_start),
                                 static_cast<std::uint16_t>(start - row_start), static_cast<std::uint16_t>(end - start)});
  }
  // The stable sort keeps source order among fragments that share a column start and absolute
  // first row.
  std::ranges::stable_sort(fragments, {}, [](const Fragment& f) {
    return std::pair(f.block->column_start, std::uint32_t{f.block->row_start} + f.source_row_start);
  });
  return fragments;
}

// Lays out the shards (homes placed in the arenas) and their fragments.
CompileResult<std::vector<Group>> place_shards(Schedule& schedule, std::span<const BlockPlacement> source,
                                               std::uint16_t rows, std::uint16_t columns,
                                               std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas,
                                               detail::TensorCounter& tensors) {
  // The balanced split fixes the shard count and each shard's rows. Shard i is placed on tile i,
  // so there must be at least as many tiles as shards.
  const BalancedRowSplit split = BalancedRowSplit::of(rows, row_block_dimension);
  // Homes are live from the first pass's compute phase, which is one past its exchange phase.
  // Occupancy is queried from that phase onward.
  const std::size_t first_compute_phase = schedule.phases.size() + 1;
  const auto [data_base, data_limit] = detail::arena_bounds(arenas);
  std::vector<OccupiedList> occupied = occupied_intervals_by_tile(schedule, first_compute_phase, kOpenLifetime, data_base, data_limit);

  std::vector<Group> groups;
  for (std::uint16_t i = 0; i < split.shard_count; ++i) {
    if (i >= schedule.tile_count) return graph_error("C16 row reblocking needs more destination tiles");
    const std::uint16_t row_start = split.shard_start(i);
    const std::uint16_t shard_rows = split.shard_rows(i);
    VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, detail::fp16_bytes(shard_rows, columns));
    VRK_ASSIGN_OR_RETURN(const TensorId tensor, tensors.take());
    VRK_ASSIGN_OR_RETURN(const std::uint32_t address,
                         allocate_from_occupied_arenas(occupied[i], bytes, arenas, 8, MemoryPlacement::Low,
                                                       fmt::format("tensor {}", tensor.value), i));
    schedule.allocations.push_back(
        Allocation{tensor, i, address, bytes, first_compute_phase, kOpenLifetime, AllocationKind::home()});

    // Shard row ranges are checked separately, so each shard must be fully covered by the source
    // on its own.
    const std::uint16_t row_end = static_cast<std::uint16_t>(row_start + shard_rows);
    VRK_ASSIGN_OR_RETURN(std::vector<Fragment> fragments, shard_fragments(source, row_start, row_end, columns));
    if (!covers_exactly(fragments, shard_rows, columns)) {
      return graph_error(fmt::format("C16 row shard {}..{} has incomplete source coverage", row_start, row_end));
    }
    groups.push_back(Group{RowShardPlacement{i, row_start, shard_rows, columns, tensor, address}, std::move(fragments)});
  }
  return groups;
}

// Appends one exchange/compute pass: from each group's cursor on, fragments
// until the next remote slice would pass the end of the tile's window.
CompileResult<void> append_pass(Schedule& schedule, std::vector<Group>& groups, detail::TensorCounter& tensors) {
  // Each pass adds an exchange phase followed by a compute phase. Source aliases are live from the
  // exchange phase to compute_phase + 1, while staged copies are live only to compute_phase.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  for (Group& group : groups) {
    const RowShardPlacement& shard = group.shard;
    // Staging restarts at the window base for every group in every pass. Each group sits on its
    // own tile, so groups do not collide.
    std::uint32_t staging_cursor = kExchangeWindowBase;
    for (; group.cursor < group.fragments.size(); ++group.cursor) {
      const Fragment& fragment = group.fragments[group.cursor];
      const BlockPlacement& block = *fragment.block;
      if (block.columns == 0 || block.columns % kPanelColumns != 0) {
        return graph_error("C16 reblocking requires source blocks divisible into 16-column panels");
      }
      // From the first copied row of the first panel to the end of the last
      // copied row of the last panel.
      const std::uint32_t panel_count = block.columns / kPanelColumns;
      const std::uint64_t panel_stride = std::uint64_t{block.rows} * kPanelRowBytes;
      // Spans whole panels of block.rows rows, except the last panel, which stops after the copied
      // rows at 32 bytes per panel row. For example, with 4 panels and 10 copied rows the size is
      // 3 × block.rows × kPanelRowBytes + 320.
      const std::uint64_t source_bytes = (panel_count - 1) * panel_stride + std::uint64_t{fragment.copy_rows} * 32;
      // A local fragment needs no staging and never ends a pass.
      const bool remote = block.tile != shard.tile;
      if (remote) {
        // A slice larger than the window would wait for a pass forever.
        if (source_bytes > kExchangeWindowLimit - kExchangeWindowBase) {
          return graph_error(fmt::format("C16 reblocking slice of {} bytes from tile {} exceeds the exchange window",
                                         source_bytes, block.tile));
        }
        // The break leaves the cursor on this fragment, so the next pass starts with it. The check
        // above guarantees it fits an empty window, so every pass moves each unfinished group
        // forward.
        if (staging_cursor + source_bytes > kExchangeWindowLimit) break;
      }
      auto slice_bytes = vrk_base::narrow<std::uint32_t>(source_bytes);
      if (!slice_bytes) return graph_error(fmt::format("C16 reblocking slice of {} bytes exceeds 32 bits", source_bytes));

      VRK_ASSIGN_OR_RETURN(const TensorId source_alias, tensors.take());
      // Panel rows are 32 bytes each, so the alias starts at the first copied row of panel 0.
      VRK_ASSIGN_OR_RETURN(const std::uint32_t slice_address,
                           detail::offset_address(block.address, std::uint64_t{fragment.source_row_start} * 32));
      schedule.allocations.push_back(Allocation{source_alias, block.tile, slice_address, *slice_bytes, exchange_phase,
                                                compute_phase + 1, AllocationKind::home_alias(block.tensor)});
      if (remote) {
        transfers.push_back(Transfer{block.tile, shard.tile, source_alias, *slice_bytes});
        schedule.allocations.push_back(Allocation{source_alias, shard.tile, staging_cursor, *slice_bytes,
                                                  exchange_phase, compute_phase,
                                                  AllocationKind::exchange_staging(exchange_phase)});
        // The next slice starts on a 32-byte-rounded cursor; for example, an end at 100 rounds up
        // to 128.
        staging_cursor = vrk_base::align_up(staging_cursor + *slice_bytes, 32);
      }

      VRK_ASSIGN_OR_RETURN(const TensorId output_alias, tensors.take());
      // Each 16-column panel of the shard takes shard.rows × 32 bytes. Panel p therefore starts at
      // column_start × shard.rows × 2, and the alias covers exactly the block's panels.
      VRK_ASSIGN_OR_RETURN(const std::uint32_t output_address,
                           detail::offset_address(shard.address, std::uint64_t{block.column_start} * shard.rows * 2));
      VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes, detail::fp16_bytes(shard.rows, block.columns));
      schedule.allocations.push_back(Allocation{output_alias, shard.tile, output_address, output_bytes, compute_phase,
                                                compute_phase + 1, AllocationKind::home_alias(shard.tensor)});

      // The first pair holds the source and destination panel heights. The second pair holds the
      // first source and destination rows. The source's first row is 0 because the alias already
      // starts at the first copied row.
      VRK_ASSIGN_OR_RETURN(const std::uint32_t panel_heights, pack_reblock_row_pair(block.rows, shard.rows));
      VRK_ASSIGN_OR_RETURN(const std::uint32_t first_rows, pack_reblock_row_pair(0, fragment.destination_row_start));
      // The third argument packs copy_rows below panel_count << 16; for example, 20 rows over 4
      // panels give 0x40014.
      commands.push_back(KernelCommand{
          .tile = shard.tile,
          .output = output_alias,
          .inputs = {source_alias, source_alias},
          .arguments = {panel_heights, first_rows, fragment.copy_rows | panel_count << 16},
          .specialization = SpecializationKey{.operation = "reblock_f16_c16_to_a16",
                                              .shape = {block.rows, shard.rows, fragment.copy_rows},
                                              .worker_count = 1,
                                              .role = "C16 to A16 row reblocking",
                                              .alignment = 8},
          .metadata = {{"label", "reblock GEMM output rows"},
                       {"row_start", detail::decimal(block.row_start)},
                       {"column_start", detail::decimal(block.column_start)},
                       {"copy_rows", detail::decimal(fragment.copy_rows)}},
      });
    }
  }
  // The transfer list is empty when every fragment in the pass is local.
  detail::append_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  return {};
}

}  // namespace

CompileResult<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  // Columns must be a multiple of 64. Source blocks are separately checked for whole panels and
  // for column ranges that lie inside the shard.
  if (source.empty() || columns == 0 || columns % 64 != 0 || row_block_dimension == 0 ||
      !detail::arenas_are_aligned(arenas)) {
    return graph_error("C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM");
  }
  // The total row count is the largest block end. Any shard rows that no block reaches fail the
  // coverage check.
  std::uint32_t row_end = 0;
  for (const BlockPlacement& block : source) {
    row_end = std::max(row_end, std::uint32_t{block.row_start} + block.rows);
  }
  if (row_end == 0) return graph_error("C16 reblocking source covers no rows");
  // Row counts must fit the 16-bit row fields of placements and fragments.
  auto rows = vrk_base::narrow<std::uint16_t>(row_end);
  if (!rows) return graph_error(fmt::format("C16 reblocking source rows end at {}, past 16 bits", row_end));

  detail::TensorCounter tensors(schedule);
  VRK_ASSIGN_OR_RETURN(std::vector<Group> groups,
                       place_shards(schedule, source, *rows, columns, row_block_dimension, arenas, tensors));
  // Passes repeat until every group's cursor reaches its end. This terminates because each pass
  // copies at least one fragment from every unfinished group.
  auto pending = [&groups] {
    return std::ranges::any_of(groups, [](const Group& g) { return g.cursor < g.fragments.size(); });
  };
  while (pending()) VRK_TRY(append_pass(schedule, groups, tensors));

  // The shards are returned in shard order, so shard i is the one on tile i.
  std::vector<RowShardPlacement> shards;
  shards.reserve(groups.size());
  for (const Group& group : groups) shards.push_back(group.shard);
  return shards;
}

}  // namespace vrk_compiler::rowwise
