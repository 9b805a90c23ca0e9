#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vrk_compiler/gemm_types.hpp"

namespace vrk_compiler {

// Price of a row block: compared lexicographically, smaller is better.
struct GemmRowBlockCost {
  std::size_t total = 0;         // average inner work per tile + tallest shard x waves
  std::size_t waves = 0;         // waves of one output block per tile
  std::size_t unused_tiles = 0;  // tiles idle over all waves

  friend constexpr auto operator<=>(const GemmRowBlockCost&, const GemmRowBlockCost&) = default;
};

// The row blocks worth considering, ascending: for each distinct shard count
// of the balanced split, the smallest target of at least 12 rows giving it,
// such that every shard keeps 12 rows and the tallest shard's left block fits
// one exchange transfer and its accumulator the 32 KiB accumulator region.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type);

// The cost model. Absent when block_dimension, target_rows or tile_count is 0.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t target_rows,
                                                               std::size_t inner_work_units, std::uint16_t columns,
                                                               std::uint16_t block_dimension,
                                                               std::uint16_t tile_count);
// As above with inner work units ceil(inner_dimension / 64).
std::optional<GemmRowBlockCost> gemm_row_block_cost(std::uint16_t rows, std::uint16_t target_rows,
                                                    std::uint16_t inner_dimension, std::uint16_t columns,
                                                    std::uint16_t block_dimension, std::uint16_t tile_count);

// The cheapest candidate not above maximum_rows (the smallest among equal
// costs); absent when none is left.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(std::uint16_t rows,
                                                                   std::uint16_t inner_block_dimension,
                                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                                   std::uint16_t tile_count, GemmDataType data_type,
                                                                   std::size_t inner_work_units,
                                                                   std::uint16_t maximum_rows);

// Priced by waves alone (no inner work).
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type);
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows,
                                                                std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count, GemmDataType data_type,
                                                                std::uint16_t maximum_rows);

// Priced with the inner work of the shape; absent unless inner_dimension is a
// multiple of inner_block_dimension.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner_dimension,
                                                             std::uint16_t inner_block_dimension,
                                                             std::uint16_t columns, std::uint16_t block_dimension,
                                                             std::uint16_t tile_count, GemmDataType data_type);
std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows);

}  // namespace vrk_compiler
