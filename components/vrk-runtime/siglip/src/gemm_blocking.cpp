// GEMM configurations, output block widths and the re-blocking staging bound
// of the SigLIP layers.

#include "vrk_runtime/siglip/gemm_blocking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_compiler/gemm_row_block.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::GemmDataType;

// Every saturated product is capped at the 32-bit maximum, so the narrowing cast of the staging
// bound never loses bits.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint32_t>::max();

// Rounding-up division; `b` must be non-zero. For example ceil_div(7, 3) is 3.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The tallest shard of the balanced split of `rows` by `target` (0 without rows).
constexpr std::uint64_t tallest_shard(std::uint64_t rows, std::uint64_t target) {
  // For example, 729 rows split by a target of 256 give 3 shards of at most 243 rows.
  const std::uint64_t shards = ceil_div(rows, target);
  return shards == 0 ? 0 : ceil_div(rows, shards);
}

// One weight block of `width` output columns must fit one exchange transfer.
bool fits_transfer(std::uint16_t inner_block_columns, std::uint16_t width, GemmDataType data_type) {
  // Two 16-bit factors always fit 32 bits, so only the multiplication by the element size is
  // checked. For example, 64 × 128 × 2 bytes is 16384.
  const auto bytes = vrk_base::checked_mul<std::uint32_t>(std::uint32_t{inner_block_columns} * width,
                                                          data_type.weight_element_bytes());
  return bytes && *bytes <= vrk_compiler::kMaxExchangeTransferBytes;
}

// A set of blocks is saturated when it fills at least three quarters of the
// tile slots of the waves it needs.
struct BlockSet {
  std::uint64_t blocks = 0;
  std::uint64_t waves = 0;
  bool saturated = false;

  // `tile_count` must be non-zero. For example, with 16 tiles, 13 blocks need 1 wave and 52 ≥ 48
  // is saturated; 11 blocks give 44 < 48 and are not.
  static BlockSet of(std::uint64_t blocks, std::uint64_t tile_count) {
    const std::uint64_t waves = ceil_div(blocks, tile_count);
    return BlockSet{blocks, waves, 4 * blocks >= 3 * tile_count * waves};
  }
};

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  const auto product = vrk_base::checked_mul<std::uint64_t>(a, b);
  return product ? std::min(*product, kSaturated) : kSaturated;
}

}  // namespace

vrk_compiler::BlockedGemmConfig gemm_config_with_inner(std::uint16_t rows, std::uint16_t inner_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t inner_block_dimension,
                                                       std::uint16_t row_block_dimension, std::uint16_t tile_count,
                                                       std::uint32_t data_base, std::uint32_t data_limit,
                                                       GemmDataType data_type, bool retain_profile_metadata) {
  return vrk_compiler::BlockedGemmConfig{
      .rows = rows,
      .inner_dimension = inner_dimension,
      .columns = columns,
      .block_dimension = block_dimension,
      .inner_block_dimension = inner_block_dimension,
      .row_block_dimension = row_block_dimension,
      .tile_count = tile_count,
      .data_base = data_base,
      .data_limit = data_limit,
      .data_type = data_type,
      .retain_profile_metadata = retain_profile_metadata,
  };
}

vrk_compiler::BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t columns,
                                            std::uint16_t row_block_dimension, std::uint16_t tile_count,
                                            std::uint32_t data_base, std::uint32_t data_limit, GemmDataType data_type,
                                            bool retain_profile_metadata) {
  // Both the output block and the inner block are fixed at 64.
  return gemm_config_with_inner(rows, inner_dimension, columns, 64, 64, row_block_dimension, tile_count, data_base,
                                data_limit, data_type, retain_profile_metadata);
}

Result<std::uint16_t> choose_gemm_output_block_columns(std::uint16_t rows, std::uint16_t row_block_rows,
                                                       std::uint16_t inner_block_columns, std::uint16_t columns,
                                                       std::uint16_t tile_count, GemmDataType data_type,
                                                       std::uint16_t requested) {
  constexpr std::array<std::uint16_t, 3> kWidths = {32, 64, 128};
  // A requested width is honoured or fails; it is never replaced by another width.
  if (requested != 0) {
    if (std::ranges::find(kWidths, requested) != kWidths.end() && columns % requested == 0 &&
        fits_transfer(inner_block_columns, requested, data_type))
      return requested;
    return vrk_base::failure(fmt::format(
        "GEMM output block width {} must be supported, divide {}, and fit one weight transfer", requested, columns));
  }
  if (columns % 64 != 0)
    return vrk_base::failure(fmt::format("GEMM output columns {} are not divisible by 64", columns));
  VRK_ASSERT_MSG(row_block_rows != 0, "automatic GEMM output width needs a row block");
  VRK_ASSERT_MSG(tile_count != 0, "automatic GEMM output width needs tiles");
  // Each output column block is repeated once per row shard, so block counts below multiply by
  // this.
  const std::uint64_t row_shards = ceil_div(rows, row_block_rows);

  // The baseline width 64 is kept unless a saturated width needs no more
  // waves; it is not itself tested against the transfer limit.
  std::uint16_t best = 64;
  // Example: 768 columns, 3 row shards and 16 tiles. Width 64 gives 36 blocks in 3 waves,
  // saturated. Width 32 gives 72 blocks in 5 waves, more than the baseline, so it is skipped.
  // Width 128 gives 18 blocks in 2 waves, but 72 < 96 is not saturated. The result is 64.
  BlockSet best_set = BlockSet::of(columns / 64 * row_shards, tile_count);
  const std::uint64_t baseline_waves = best_set.waves;
  for (const std::uint16_t candidate : kWidths) {
    if (columns % candidate != 0 || !fits_transfer(inner_block_columns, candidate, data_type)) continue;
    const BlockSet set = BlockSet::of(columns / candidate * row_shards, tile_count);
    if (!set.saturated || set.waves > baseline_waves) continue;
    // An unsaturated best is replaced by the first saturated candidate; a saturated best only by
    // fewer waves, or more blocks in the same waves.
    if (best_set.saturated &&
        !(set.waves < best_set.waves || (set.waves == best_set.waves && set.blocks > best_set.blocks)))
      continue;
    best = candidate;
    best_set = set;
  }
  return best;
}

std::optional<std::uint16_t> choose_shared_gemm_row_block(
    std::uint16_t rows, std::uint16_t tile_count, std::uint16_t first_inner_dimension, std::uint16_t first_inner_block,
    std::uint16_t first_columns, std::uint16_t first_output_block, GemmDataType first_type,
    std::uint16_t second_inner_dimension, std::uint16_t second_inner_block, std::uint16_t second_columns,
    std::uint16_t second_output_block, GemmDataType second_type) {
  std::vector<std::uint64_t> second_row_shards;
  // Shard counts the second GEMM accepts; a shared row block must give both GEMMs the same number
  // of shards.
  for (const std::uint16_t r : vrk_compiler::gemm_row_block_candidates_for(
           rows, second_inner_block, second_columns, second_output_block, tile_count, second_type))
    second_row_shards.push_back(ceil_div(rows, r));
  VRK_ASSERT_MSG(second_inner_block != 0, "a shared row block needs the second GEMM's inner block");
  // The most rows of one A16 source piece (2 bytes an element) of the second
  // GEMM's inner-block width that one exchange transfer carries.
  const std::uint64_t maximum_second_source_rows = vrk_compiler::kMaxExchangeTransferBytes / (2 * second_inner_block);

  std::optional<std::uint16_t> best;
  vrk_compiler::GemmRowBlockCost best_cost;
  for (const std::uint16_t r : vrk_compiler::gemm_row_block_candidates_for(rows, first_inner_block, first_columns,
                                                                           first_output_block, tile_count, first_type)) {
    const std::uint64_t shards = ceil_div(rows, r);
    if (std::ranges::find(second_row_shards, shards) == second_row_shards.end()) continue;
    // The tallest shard must also fit one transfer of the second GEMM's A16 source pieces.
    if (ceil_div(rows, shards) > maximum_second_source_rows) continue;
    const auto first = vrk_compiler::gemm_row_block_cost(rows, r, first_inner_dimension, first_columns,
                                                         first_output_block, tile_count);
    const auto second = vrk_compiler::gemm_row_block_cost(rows, r, second_inner_dimension, second_columns,
                                                          second_output_block, tile_count);
    VRK_ASSERT_MSG(first && second, "row-block candidates have a cost");
    // The two GEMMs' costs are summed field by field and compared with GemmRowBlockCost's
    // ordering.
    const vrk_compiler::GemmRowBlockCost cost{first->total + second->total, first->waves + second->waves,
                                              first->unused_tiles + second->unused_tiles};
    // Candidates ascend: a strict improvement keeps the smaller r on ties.
    if (!best || cost < best_cost) {
      best = r;
      best_cost = cost;
    }
  }
  // Empty when no candidate of the first GEMM passes both filters.
  return best;
}

std::uint32_t a16_reblock_staging_upper_bound(std::uint16_t rows, std::uint16_t source_row_target,
                                              std::uint16_t destination_row_target,
                                              std::uint16_t inner_block_columns, std::uint16_t inner_dimension,
                                              std::uint16_t tile_count) {
  VRK_ASSERT_MSG(source_row_target != 0 && destination_row_target != 0, "re-blocking needs non-zero row targets");
  VRK_ASSERT_MSG(tile_count != 0, "re-blocking needs tiles");
  VRK_ASSERT_MSG(inner_block_columns != 0 && inner_block_columns % 16 == 0,
                 "re-blocking needs whole 16-column panels");
  // Example: 729 rows, targets 256 and 128, inner block 64, inner dimension 4352, 16 tiles. Source
  // rows are 243, destination rows 122, and there are 6 × 68 = 408 blocks, so 26 per tile. That
  // gives 2 fragments a block and 3 × 243 × 32 + 122 × 32 = 27232 bytes a fragment. The bound is
  // 52 × 27232 = 1416064.
  const std::uint64_t source_rows = tallest_shard(rows, source_row_target);
  const std::uint64_t destination_rows = tallest_shard(rows, destination_row_target);
  const std::uint64_t destination_blocks =
      ceil_div(rows, destination_row_target) * (inner_dimension / inner_block_columns);
  const std::uint64_t blocks_per_tile = ceil_div(destination_blocks, tile_count);
  // The source shards that one destination block can straddle.
  const std::uint64_t fragments_per_block =
      source_rows == destination_rows ? 1 : ceil_div(destination_rows, source_rows) + 1;
  // One staged source slice reaches from the copied rows of the first A16
  // panel (32 bytes a row) to the end of the last panel. This reaches 8.6e9
  // for 16-bit inputs, hence 64 bits and saturation.
  const std::uint64_t panel_count = inner_block_columns / 16;
  const std::uint64_t fragment_bytes =
      (panel_count - 1) * source_rows * 32 + std::min(source_rows, destination_rows) * 32;
  const std::uint64_t fragments = saturating_product(blocks_per_tile, fragments_per_block);
  return static_cast<std::uint32_t>(saturating_product(fragments, fragment_bytes));
}

bool a16_reblock_fits_staging_window(std::uint16_t rows, std::uint16_t source_row_target,
                                     std::uint16_t destination_row_target, std::uint16_t inner_block_columns,
                                     std::uint16_t inner_dimension, std::uint16_t tile_count) {
  // A saturated bound passes only if the window itself reaches the 32-bit maximum.
  return a16_reblock_staging_upper_bound(rows, source_row_target, destination_row_target, inner_block_columns,
                                         inner_dimension, tile_count) <= kExchangeStagingWindowBytes;
}

}  // namespace vrk_runtime::siglip
