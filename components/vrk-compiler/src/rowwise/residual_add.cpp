// In-place residual add of two row-sharded tensors, one exchange phase for
// the remote sources and one compute phase of adds.

#include "vrk_compiler/rowwise/residual_add.hpp"

#include <algorithm>

#include "common.hpp"
#include "vrk_base/try.hpp"

namespace vrk_compiler::rowwise {

// For each destination shard, the source shard covering the same rows is found, staged onto the
// destination tile when it lives elsewhere, and added into the destination in place. All transfers
// go into one exchange phase and all adds into one compute phase, appended together at the end.
// The returned placements equal `destination`, since the sums overwrite it.
CompileResult<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source) {
  if (destination.empty() || source.size() != destination.size()) {
    return graph_error("row-sharded add requires matching non-empty inputs");
  }
  // This index is read before any phase is appended, and each staging allocation below lives from
  // it until the next index.
  const std::size_t exchange_phase = schedule.phases.size();
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(destination.size());

  for (const RowShardPlacement& dst : destination) {
    // Shards are paired by row range, not by position, so the two spans may be in different
    // orders; if several sources match, the first one is used.
    auto match = std::ranges::find_if(source, [&](const RowShardPlacement& src) {
      return src.row_start == dst.row_start && src.rows == dst.rows;
    });
    if (match == source.end()) return graph_error("row-sharded add source is missing");
    const RowShardPlacement& src = *match;
    // Even columns make the fp16 byte count a multiple of 4, which the word count `bytes / 4`
    // below relies on. For example, 3 rows × 6 columns give 36 bytes, or 9 words.
    if (src.columns != dst.columns || dst.columns % 2 != 0) {
      return graph_error("row-sharded add inputs have incompatible columns");
    }
    VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, detail::fp16_bytes(dst.rows, dst.columns));

    if (src.tile != dst.tile) {
      // Every staged source starts at the window's base: the tensors callers
      // add hold one shard per tile, and two staged sources on one tile would
      // overlap, which the allocation check rejects at packaging.
      if (bytes > kExchangeWindowLimit - kExchangeWindowBase) {
        return graph_error("row-sharded add source exceeds the exchange window");
      }
      transfers.push_back(Transfer{src.tile, dst.tile, src.tensor, bytes});
      schedule.allocations.push_back(Allocation{src.tensor, dst.tile, kExchangeWindowBase, bytes, exchange_phase,
                                                exchange_phase + 1,
                                                AllocationKind::exchange_staging(exchange_phase)});
    }

    // The destination tensor is both the output and the first input, so the add overwrites it. The
    // work is split over the workers in 4-byte words.
    commands.push_back(KernelCommand{
        .tile = dst.tile,
        .output = dst.tensor,
        .inputs = {dst.tensor, src.tensor},
        .arguments = detail::worker_split(bytes / 4),
        .specialization = SpecializationKey{.operation = "add_f16",
                                            .shape = {dst.rows, dst.columns},
                                            .worker_count = detail::kWorkerCount,
                                            .role = "row-sharded-residual",
                                            .alignment = 4},
        .metadata = {{"label", "row-sharded residual add"},
                     {"row_start", detail::decimal(dst.row_start)},
                     {"rows", detail::decimal(dst.rows)},
                     {"columns", detail::decimal(dst.columns)}},
    });
  }

  detail::append_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  // No destination placement changes, so the input list is returned as a copy.
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace vrk_compiler::rowwise
