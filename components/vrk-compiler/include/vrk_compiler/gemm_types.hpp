#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

// Largest single exchange transfer (4148 four-byte words).
inline constexpr std::uint32_t kMaxExchangeTransferBytes = 16592;
// Every balanced row shard of a GEMM holds at least this many rows.
inline constexpr std::uint16_t kMinGemmRowShardRows = 12;
// Inner elements of one unit of the row-block cost model.
inline constexpr std::uint32_t kGemmInnerWorkUnit = 64;

// Element formats of a blocked GEMM. Scales are signed power-of-two exponents.
class GemmDataType {
 public:
  enum class Kind : std::uint8_t { F16, F16F8Weights, F8F143, F32 };

  static constexpr GemmDataType F16() { return GemmDataType(Kind::F16, 0, 0); }
  static constexpr GemmDataType F16F8Weights(std::int8_t scale) { return GemmDataType(Kind::F16F8Weights, 0, scale); }
  static constexpr GemmDataType F8F143(std::int8_t input_scale, std::int8_t weight_scale) {
    return GemmDataType(Kind::F8F143, input_scale, weight_scale);
  }
  static constexpr GemmDataType F32() { return GemmDataType(Kind::F32, 0, 0); }

  constexpr Kind kind() const noexcept { return kind_; }

  std::uint32_t input_element_bytes() const noexcept;
  std::uint32_t output_element_bytes() const noexcept;
  std::uint32_t weight_element_bytes() const noexcept;
  // An inner block must be a multiple of this many elements.
  std::uint32_t inner_micro_dimension() const noexcept;
  bool expands_weights() const noexcept { return kind_ == Kind::F16F8Weights; }
  std::optional<std::int8_t> input_scale() const noexcept;
  std::int8_t weight_scale() const noexcept;
  std::optional<std::int16_t> product_scale() const noexcept;
  // "gemm_" + infix + "_init"/"_accumulate" + "_small_rows"/"_large_rows"; a constant name.
  KeyText kernel_operation(bool initialize, bool small_rows) const;

  friend constexpr bool operator==(const GemmDataType&, const GemmDataType&) = default;

 private:
  constexpr GemmDataType(Kind kind, std::int8_t input_scale, std::int8_t weight_scale)
      : kind_(kind), input_scale_(input_scale), weight_scale_(weight_scale) {}

  Kind kind_ = Kind::F16;
  std::int8_t input_scale_ = 0;   // F8F143 only
  std::int8_t weight_scale_ = 0;  // `scale` of F16F8Weights, `weight_scale` of F8F143
};

// Input of the blocked GEMM planner.
struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type = GemmDataType::F16();
  bool retain_profile_metadata = false;

  // The configuration rules that need no tile memory, in their fixed order;
  // the first failing rule's error.
  CompileResult<void> validate() const;

  friend bool operator==(const BlockedGemmConfig&, const BlockedGemmConfig&) = default;
};

// One matrix block on one tile.
struct BlockPlacement {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  friend bool operator==(const BlockPlacement&, const BlockPlacement&) = default;
};

// A planned GEMM: its own schedule and the block lists (left by r then k,
// right by k then c, output by r then c).
struct BlockedGemmPlan {
  Schedule schedule{};
  std::vector<BlockPlacement> left{};
  std::vector<BlockPlacement> right{};
  std::vector<BlockPlacement> output{};
};

// Balanced split of `rows` into ceil(rows / row_block) shards whose heights
// differ by at most one, the taller ones first.
struct BalancedRowSplit {
  std::uint16_t shard_count = 0;
  std::uint16_t base_rows = 0;           // q: height of a small-rows shard
  std::uint16_t larger_row_shards = 0;   // the first ones, with q + 1 rows

  // Both arguments at least 1 (asserted).
  static BalancedRowSplit of(std::uint16_t rows, std::uint16_t row_block);

  std::uint16_t shard_rows(std::uint16_t shard) const noexcept;
  std::uint16_t shard_start(std::uint16_t shard) const noexcept;
  bool is_small_rows(std::uint16_t shard) const noexcept { return shard_rows(shard) == base_rows; }

  friend constexpr bool operator==(const BalancedRowSplit&, const BalancedRowSplit&) = default;
};

}  // namespace vrk_compiler
