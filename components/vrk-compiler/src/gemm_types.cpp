/*
 * Maps each GEMM element kind to its element byte widths, inner micro dimension, FP8 scales and
 * kernel operation names. It also checks a blocked GEMM configuration and splits rows into
 * balanced shards. validate() tests the fixed dimension rules, then the FP8 product scale, the row
 * block and its balanced split, the weight block size and the tile count, returning the first
 * error it finds. BalancedRowSplit cuts rows into ceil(rows / row_block) shards whose sizes differ
 * by at most one, with the larger shards first.
 */
#include "vrk_compiler/gemm_types.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vrk_base/fatal.hpp"

namespace vrk_compiler {

using Kind = GemmDataType::Kind;

std::uint32_t GemmDataType::input_element_bytes() const noexcept {
  switch (kind_) {
    case Kind::F16:
    case Kind::F16F8Weights:
      return 2;
    case Kind::F8F143:
      return 1;
    case Kind::F32:
      return 4;
  }
  // This point is reached only by a value outside the four kinds, which then answers as F16.
  return 2;
}

// The FP8 kinds still write 2-byte outputs. Only F32 writes 4 bytes.
std::uint32_t GemmDataType::output_element_bytes() const noexcept { return kind_ == Kind::F32 ? 4 : 2; }

// F16F8Weights is the only kind whose weights are narrower than its inputs: 1 byte against 2.
std::uint32_t GemmDataType::weight_element_bytes() const noexcept {
  switch (kind_) {
    case Kind::F16:
      return 2;
    case Kind::F16F8Weights:
    case Kind::F8F143:
      return 1;
    case Kind::F32:
      return 4;
  }
  return 2;
}

// Micro dimension times input bytes is 32 for every kind: 16 * 2, 32 * 1 and 8 * 4. validate()
// requires inner blocks to be a multiple of this value.
std::uint32_t GemmDataType::inner_micro_dimension() const noexcept {
  switch (kind_) {
    case Kind::F16:
    case Kind::F16F8Weights:
      return 16;
    case Kind::F8F143:
      return 32;
    case Kind::F32:
      return 8;
  }
  // Reached only by a value outside the four kinds.
  return 16;
}

std::optional<std::int8_t> GemmDataType::input_scale() const noexcept {
  // Only the native FP8 kind carries an input scale.
  if (kind_ == Kind::F8F143) return input_scale_;
  return std::nullopt;
}

std::int8_t GemmDataType::weight_scale() const noexcept {
  // Kinds without FP8 weights report a scale of 0.
  return kind_ == Kind::F16F8Weights || kind_ == Kind::F8F143 ? weight_scale_ : std::int8_t{0};
}

std::optional<std::int16_t> GemmDataType::product_scale() const noexcept {
  if (kind_ != Kind::F8F143) return std::nullopt;
  // Widening to int16 before adding means two int8 extremes, such as -128 + -128 = -256, cannot
  // overflow. validate() then narrows the accepted range to the six-bit signed range.
  return static_cast<std::int16_t>(std::int16_t{input_scale_} + std::int16_t{weight_scale_});
}

KeyText GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // Indexed by [case][initialize ? 0 : 1][small_rows ? 0 : 1]; all constant names.
  static constexpr std::array<std::array<std::array<const char*, 2>, 2>, 4> kNames{{
      {{{"gemm_f16_init_small_rows", "gemm_f16_init_large_rows"},
        {"gemm_f16_accumulate_small_rows", "gemm_f16_accumulate_large_rows"}}},
      {{{"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows"},
        {"gemm_f16_f8w_accumulate_small_rows", "gemm_f16_f8w_accumulate_large_rows"}}},
      {{{"gemm_f8_init_small_rows", "gemm_f8_init_large_rows"},
        {"gemm_f8_accumulate_small_rows", "gemm_f8_accumulate_large_rows"}}},
      {{{"gemm_f32_init_small_rows", "gemm_f32_init_large_rows"},
        {"gemm_f32_accumulate_small_rows", "gemm_f32_accumulate_large_rows"}}},
  }};
  // Rows of the table are picked by the kind's numeric value. A kind outside the four rows would
  // index past the table.
  return KeyText::constant(
      kNames[static_cast<std::size_t>(kind_)][initialize ? 0 : 1][small_rows ? 0 : 1]);
}

CompileResult<void> BlockedGemmConfig::validate() const {
  const std::uint32_t micro = data_type.inner_micro_dimension();
  // F32 accepts only a 64-wide column block. The other kinds accept 32, 64 or 128.
  const bool block_ok = data_type.kind() == Kind::F32
                            ? block_dimension == 64
                            : (block_dimension == 32 || block_dimension == 64 || block_dimension == 128);
  // Example: FP8 has a micro dimension of 32, so an inner block of 48 fails because 48 % 32 = 16.
  const bool rule1 = rows != 0 && inner_dimension != 0 && columns != 0 && block_ok &&
                     inner_block_dimension % micro == 0 && columns % block_dimension == 0 &&
                     inner_block_dimension != 0 && inner_dimension % inner_block_dimension == 0 &&
                     data_base < data_limit;
  if (!rule1) {
    return graph_error(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", micro));
  }
  // The accepted range is -32 to 31. An input scale of 20 plus a weight scale of 15 gives 35 and
  // is rejected.
  if (auto scale = data_type.product_scale(); scale && (*scale < -32 || *scale > 31)) {
    return graph_error("native FP8 GEMM product scale is outside the hardware's signed six-bit range");
  }
  // The row split below and the choice of storage tiles divide by these two.
  // The row block is checked where the split needs it, the tile count after
  // the fixed rules, so that neither check displaces one of their errors.
  constexpr const char* kZeroRowBlockOrTiles = "blocked GEMM requires a row block and a tile count of at least 1";
  if (row_block_dimension == 0) return graph_error(kZeroRowBlockOrTiles);
  // base_rows is the smallest shard. For example, 100 rows with a row block of 40 give 3 shards of
  // 33, 33 and 34 rows, of which 33 is checked.
  if (BalancedRowSplit::of(rows, row_block_dimension).base_rows < kMinGemmRowShardRows) {
    return graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", kMinGemmRowShardRows));
  }
  // The product is computed in 32 bits. For example, 128 * 128 * 2 = 32768 bytes.
  const std::uint32_t right_block_bytes =
      std::uint32_t{inner_block_dimension} * block_dimension * data_type.weight_element_bytes();
  if (right_block_bytes > kMaxExchangeTransferBytes) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", right_block_bytes));
  }
  if (tile_count == 0) return graph_error(kZeroRowBlockOrTiles);
  return {};
}

BalancedRowSplit BalancedRowSplit::of(std::uint16_t rows, std::uint16_t row_block) {
  // With both at least 1, shards is at least 1 and at most rows, so base_rows is at least 1.
  VRK_ASSERT_MSG(rows >= 1 && row_block >= 1, "a balanced row split needs at least one row and a row block");
  const std::uint32_t shards = (std::uint32_t{rows} + row_block - 1) / row_block;
  BalancedRowSplit split;
  split.shard_count = static_cast<std::uint16_t>(shards);
  split.base_rows = static_cast<std::uint16_t>(rows / shards);
  // The first rows % shards shards each take one extra row.
  split.larger_row_shards = static_cast<std::uint16_t>(rows % shards);
  return split;
}

std::uint16_t BalancedRowSplit::shard_rows(std::uint16_t shard) const noexcept {
  // shard is not range-checked.
  return static_cast<std::uint16_t>(base_rows + (shard < larger_row_shards ? 1 : 0));
}

std::uint16_t BalancedRowSplit::shard_start(std::uint16_t shard) const noexcept {
  // Each earlier larger shard adds one row. For 100 rows in 3 shards (base 33, one larger), the
  // starts are 0, 34 and 67.
  return static_cast<std::uint16_t>(std::uint32_t{base_rows} * shard + std::min(shard, larger_row_shards));
}

}  // namespace vrk_compiler
