// Argument words of the A16 reblocking and quantising kernels.
#include <fmt/format.h>

#include "vrk_compiler/a16_gemm.hpp"

namespace vrk_compiler {

// Packs the argument words of the A16 reblocking kernels. pack_reblock_row_pair stores second
// above first in base kReblockFieldLimit. pack_a16_reblock_count adds copy_rows, then the scale as
// six-bit two's complement in the next field, then the number of column units times 65536. For
// example, 64 columns without a scale give 4 units of 16, adding 262144, and a scale of -3 gives
// 0xFD & 0x3F = 61.
CompileResult<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second) {
  if (first >= kReblockFieldLimit || second >= kReblockFieldLimit) {
    return graph_error(
        fmt::format("row reblocking supports per-shard dimensions and offsets below {}", kReblockFieldLimit));
  }
  return std::uint32_t{second} * kReblockFieldLimit + first;
}

CompileResult<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                                    std::optional<std::int8_t> input_scale) {
  if (copy_rows >= kReblockFieldLimit) {
    return graph_error(fmt::format("row reblocking supports copy counts below {}", kReblockFieldLimit));
  }
  const std::uint32_t unit = input_scale ? 32 : 16;
  if (columns == 0 || columns % unit != 0) {
    return graph_error(fmt::format("A16 reblocking requires columns divisible by {}", unit));
  }
  std::uint32_t scale_bits = 0;
  if (input_scale) {
    // Six bits keep -32..31 only; any other exponent would be read as a different one.
    if (*input_scale < -32 || *input_scale > 31) {
      return graph_error(
          fmt::format("A16 reblocking input scale {} is outside the signed six-bit range", *input_scale));
    }
    scale_bits = static_cast<std::uint8_t>(*input_scale) & 0x3Fu;
  }
  return std::uint32_t{copy_rows} + kReblockFieldLimit * scale_bits + 65536u * (columns / unit);
}

}  // namespace vrk_compiler
