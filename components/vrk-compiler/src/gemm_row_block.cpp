// Choice of a GEMM's row block: the candidate heights and a cost of waves
// and per-tile inner work.
#include "vrk_compiler/gemm_row_block.hpp"

#include <algorithm>
#include <limits>

#include "vrk_base/fatal.hpp"
#include "vrk_compiler/memory.hpp"

namespace vrk_compiler {

namespace {

// A cap that never filters: every candidate is a uint16_t, so `candidate > kAnyRows` is never
// true.
constexpr std::uint16_t kAnyRows = std::numeric_limits<std::uint16_t>::max();
// The accumulator region holds one output block.
constexpr std::uint32_t kAccumulatorBytes = kInterleavedLimit - kInterleavedBase;

// Integer division rounded up, for example ceil_div(10, 4) = 2 + 1 = 3. `b` must be nonzero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Counts how many kGemmInnerWorkUnit-sized units cover the inner dimension, with a partial unit
// counted as a whole one.
std::size_t inner_work_units_of(std::uint16_t inner_dimension) {
  return ceil_div(inner_dimension, kGemmInnerWorkUnit);
}

}  // namespace

// Lists the row-block heights worth costing, in ascending order. The result is empty if any
// dimension or the tile count is zero, or if the columns are not a whole number of column blocks.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return candidates;
  }
  // The tallest usable block is the smaller of two limits. One is the rows whose left-operand
  // slice (input bytes times inner_block_dimension per row) fits one exchange transfer. The other
  // is the rows whose output block (output bytes times block_dimension per row) fits the
  // accumulator region.
  const std::uint32_t maximum_rows =
      std::min(kMaxExchangeTransferBytes / (data_type.input_element_bytes() * inner_block_dimension),
               kAccumulatorBytes / (data_type.output_element_bytes() * block_dimension));
  // Shard counts only grow smaller as the target grows, so a count already
  // seen is the previous candidate's.
  std::size_t last_shards = 0;
  // For example, with rows = 100, targets 50 to 99 all give 2 shards and 100 gives 1. So at most
  // 50 and 100 are kept, each being the smallest target for its shard count.
  for (std::uint32_t target = kMinGemmRowShardRows; target <= maximum_rows; ++target) {
    const std::size_t shards = ceil_div(rows, target);
    // rows / shards is the smallest shard of a balanced split, so the first test keeps only
    // heights where every shard has at least kMinGemmRowShardRows rows.
    if (rows / shards >= kMinGemmRowShardRows && shards != last_shards) {
      candidates.push_back(static_cast<std::uint16_t>(target));
      last_shards = shards;
    }
  }
  return candidates;
}

// Estimates one row block's cost from its waves of output blocks and its inner work. It returns
// nullopt when the block dimension, the target or the tile count is zero.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t target_rows,
                                                               std::size_t inner_work_units, std::uint16_t columns,
                                                               std::uint16_t block_dimension,
                                                               std::uint16_t tile_count) {
  if (block_dimension == 0 || target_rows == 0 || tile_count == 0) return std::nullopt;
  const std::size_t row_shards = ceil_div(rows, target_rows);
  // row_shards is zero only when rows is zero. The guard then keeps the second division from
  // dividing by zero, and maximum_rows is the tallest shard of the balanced split.
  const std::size_t maximum_rows = row_shards == 0 ? 0 : ceil_div(rows, row_shards);
  // Truncating division. This function does not check that the columns divide evenly.
  const std::size_t column_blocks = columns / block_dimension;
  const std::size_t output_blocks = column_blocks * row_shards;
  // Each wave puts one output block on each tile. For example, 12 blocks on 8 tiles take 2 waves
  // and leave 4 tiles unused.
  const std::size_t waves = ceil_div(output_blocks, tile_count);
  const std::size_t unused_tiles = std::size_t{tile_count} * waves - output_blocks;
  // Scaling by 4 and dividing by 5 * tile_count counts each inner unit as four fifths of a job
  // spread over the tiles, rounded up once. Example: rows 100, target 40, columns 256, block 64, 8
  // tiles, 10 units. That gives 3 shards with at most 34 rows, 12 blocks and 2 waves; 480 / 40 =
  // 12, so the total is 12 + 34 * 2 = 80.
  const std::size_t weighted_inner_jobs = output_blocks * inner_work_units * 4;
  const std::size_t average_inner_work = ceil_div(weighted_inner_jobs, std::size_t{tile_count} * 5);
  // The fields are the total cost, the wave count and the idle tile slots in the last wave.
  return GemmRowBlockCost{average_inner_work + maximum_rows * waves, waves, unused_tiles};
}

std::optional<GemmRowBlockCost> gemm_row_block_cost(std::uint16_t rows, std::uint16_t target_rows,
                                                    std::uint16_t inner_dimension, std::uint16_t columns,
                                                    std::uint16_t block_dimension, std::uint16_t tile_count) {
  // Converts the inner dimension to work units before costing.
  return gemm_row_block_cost_components(rows, target_rows, inner_work_units_of(inner_dimension), columns,
                                        block_dimension, tile_count);
}

// Costs each candidate no taller than maximum_rows and keeps the cheapest. It returns nullopt when
// none remains.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(std::uint16_t rows,
                                                                   std::uint16_t inner_block_dimension,
                                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                                   std::uint16_t tile_count, GemmDataType data_type,
                                                                   std::size_t inner_work_units,
                                                                   std::uint16_t maximum_rows) {
  std::optional<std::uint16_t> best;
  // best_cost is read only once best is set, because the `!best` test short-circuits on the first
  // candidate.
  GemmRowBlockCost best_cost;
  for (std::uint16_t candidate :
       gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    if (candidate > maximum_rows) continue;
    auto cost = gemm_row_block_cost_components(rows, candidate, inner_work_units, columns, block_dimension, tile_count);
    // Candidates exist only when the block dimension and tile count are nonzero, so the cost is
    // always present here.
    VRK_ASSERT_MSG(cost.has_value(), "GEMM row-block candidates have valid dimensions");
    // Strictly cheaper only: the smallest row block wins a tie.
    if (!best || *cost < best_cost) {
      best = candidate;
      best_cost = *cost;
    }
  }
  return best;
}

// With zero inner work units the cost reduces to tallest-shard rows times waves, and no height cap
// applies.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type) {
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, 0, kAnyRows);
}

// Same as the previous function, but heights above maximum_rows are skipped.
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows,
                                                                std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count, GemmDataType data_type,
                                                                std::uint16_t maximum_rows) {
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, 0, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner_dimension,
                                                             std::uint16_t inner_block_dimension,
                                                             std::uint16_t columns, std::uint16_t block_dimension,
                                                             std::uint16_t tile_count, GemmDataType data_type) {
  // Delegates with no height cap.
  return choose_gemm_row_block_for_shape_max_rows(rows, inner_dimension, inner_block_dimension, columns,
                                                  block_dimension, tile_count, data_type, kAnyRows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows) {
  // Rejects an inner dimension that is not a whole number of inner blocks. Otherwise the inner
  // work term counts in the cost.
  if (inner_block_dimension == 0 || inner_dimension % inner_block_dimension != 0) return std::nullopt;
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, inner_work_units_of(inner_dimension), maximum_rows);
}

}  // namespace vrk_compiler
