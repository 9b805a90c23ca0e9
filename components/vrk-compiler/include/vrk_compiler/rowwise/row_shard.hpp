#pragma once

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

}  // namespace vrk_compiler::rowwise
