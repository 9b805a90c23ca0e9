#pragma once

#include <array>
#include <cstdint>

#include "vrk_compiler/ids.hpp"

namespace vrk_compiler::rowwise {

// One shard of a row-sharded FP16 tensor: rows [row_start, row_start + rows)
// with every column, stored in A16 layout from `address` on logical tile
// `tile`, in the home allocation of its own tensor. A row-sharded tensor is an
// ordered list of these; the list order is the host image's order.
struct RowShardPlacement {
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  TensorId tensor{};
  std::uint32_t address = 0;

  friend bool operator==(const RowShardPlacement&, const RowShardPlacement&) = default;
};

// FP16 pieces (shards and blocks) are stored as panels of 16 columns, one
// after another: panel p of a piece of R rows starts at byte 32 R p, and each
// row of a panel takes 32 bytes. The layouts exist only for column counts and
// column starts that are multiples of the panel width.
inline constexpr std::uint16_t kPanelColumns = 16;
inline constexpr std::uint32_t kPanelRowBytes = 32;

// Byte offset of element (row, column) in an A16 piece of `rows` rows, whose
// panel rows hold their columns in natural order. The columns of a piece from
// a multiple of 16 onwards are one contiguous byte range from
// a16_element_offset(rows, 0, column_start) = 2 rows column_start.
constexpr std::uint32_t a16_element_offset(std::uint16_t rows, std::uint16_t row, std::uint16_t column) noexcept {
  return kPanelRowBytes * rows * (column / kPanelColumns) + kPanelRowBytes * row + 2u * (column % kPanelColumns);
}

// The panel column held at each 2-byte position of a C16 panel row: the
// blocked GEMM's FP16 output (and the FP16 bias blocks) store the eight
// column pairs of a panel row in the order 0, 4, 1, 5, 2, 6, 3, 7.
inline constexpr std::array<std::uint8_t, kPanelColumns> kC16PanelColumnOrder = {0, 1, 8,  9,  2, 3,  10, 11,
                                                                                 4, 5, 12, 13, 6, 7, 14, 15};

// Byte offset of element (row, column) in a C16 piece of `rows` rows: the
// pair holding panel columns 2q and 2q + 1 sits at pair slot s with
// q = 4 (s mod 2) + s / 2, that is s = 2 (q mod 4) + q / 4.
constexpr std::uint32_t c16_element_offset(std::uint16_t rows, std::uint16_t row, std::uint16_t column) noexcept {
  const std::uint32_t in_panel = column % kPanelColumns;
  const std::uint32_t pair = in_panel / 2;
  const std::uint32_t slot = 2 * (pair % 4) + pair / 4;
  return kPanelRowBytes * rows * (column / kPanelColumns) + kPanelRowBytes * row + 4 * slot + 2 * (in_panel % 2);
}

}  // namespace vrk_compiler::rowwise
