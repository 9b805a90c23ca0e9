// The kernels that fill a GEMM's left blocks from A16 data: plain copies, row
// reblocking between panel heights, and the quantisation to the 8-bit A32
// layout of the native FP8 GEMM (f143 bytes of value / 2^input scale).

#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "vrk_base/try.hpp"

namespace vrk_sim::kernels {
namespace {

// The fields of the reblocking words: panel heights, first rows, rows copied.
struct Reblock {
  RowPair heights;  // source, destination panel rows
  RowPair starts;   // first source row, first destination row
  // The low ten bits of word 2, so at most 1023 rows.
  std::uint32_t copy_rows = 0;
};

// Words 0 and 1 are row pairs; word 2 also carries fields that callers extract from its upper
// bits.
SimResult<Reblock> reblock_words(const Access& access) {
  VRK_ASSIGN_OR_RETURN(const RowPair heights, row_pair_argument(access, 0));
  VRK_ASSIGN_OR_RETURN(const RowPair starts, row_pair_argument(access, 1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t w2, access.argument(2));
  const Reblock out{heights, starts, w2 & 0x3FF};
  // Both row windows must fit within their panel heights: with heights 64 and 32 and starts 0 and
  // 16, at most 16 rows can be copied.
  if (out.starts.first + out.copy_rows > out.heights.first || out.starts.second + out.copy_rows > out.heights.second) {
    return std::unexpected(access.error(fmt::format(
        "copies rows {}..{} of {} into rows {}..{} of {}", out.starts.first, out.starts.first + out.copy_rows,
        out.heights.first, out.starts.second, out.starts.second + out.copy_rows, out.heights.second)));
  }
  return out;
}

// Bytes of a span of `panels` A16 panels of `panel_rows` rows that ends with
// row `last_row` (exclusive) of its last panel.
std::uint64_t span_bytes(std::uint32_t panels, std::uint32_t panel_rows, std::uint32_t last_row) {
  // All panels before the last in full, then last_row rows of the last one: 3 panels of 64 rows
  // ending at row 48 give 64 x 2 + 48 = 176 rows. Callers reject panels == 0 first, since panels -
  // 1 would wrap.
  return std::uint64_t{kPanelRowBytes} * panel_rows * (panels - 1) + std::uint64_t{kPanelRowBytes} * last_row;
}

}  // namespace

// Copies `units` 8-byte words of input 0 to the output unchanged, once check_worker_split has
// accepted the share and extra words.
SimResult<void> copy_u64(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t units, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t share, access.argument(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t extra, access.argument(2));
  // The 8ull keeps the byte count in 64 bits before operand_bytes checks it.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, operand_bytes(access, 8ull * units));
  VRK_TRY(check_worker_split(access, units, share, extra));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> data, access.read(Operand::input(0), 0, bytes));
  return access.write(Operand::output(), 0, data);
}

SimResult<void> reblock_f16_a16_to_a16(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const Reblock words, reblock_words(access));
  // Word 2 is read again through unscaled_count_argument; its top 16 bits give the panel count,
  // while its low ten bits already gave copy_rows.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t w2, unscaled_count_argument(access, 2));
  const std::uint32_t panels = w2 >> 16;
  if (panels == 0 || words.copy_rows == 0) return std::unexpected(access.error("copies nothing"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes,
                       operand_bytes(access, span_bytes(panels, words.heights.first,
                                                        words.starts.first + words.copy_rows)));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes,
                       operand_bytes(access, span_bytes(panels, words.heights.second, words.heights.second)));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  // Destination rows outside the copy window keep whatever OutputImage starts with.
  OutputImage output(output_bytes);
  // The same row window is copied in each panel: row starts.first + i of source panel p goes to
  // row starts.second + i of destination panel p, one panel row of bytes at a time.
  for (std::uint32_t p = 0; p < panels; ++p) {
    for (std::uint32_t i = 0; i < words.copy_rows; ++i) {
      const std::uint32_t from = kPanelRowBytes * (p * words.heights.first + words.starts.first + i);
      const std::uint32_t to = kPanelRowBytes * (p * words.heights.second + words.starts.second + i);
      for (std::uint32_t b = 0; b < kPanelRowBytes; ++b) output.set_u8(to + b, input[from + b]);
    }
  }
  return output.flush(access, Operand::output());
}

SimResult<void> quantize_a16_to_a32_f143(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t columns, access.argument(1));
  VRK_ASSIGN_OR_RETURN(const int scale, scale_argument(access, 2, 8));
  // Columns must be a nonzero multiple of 32.
  if (rows == 0 || columns == 0 || columns % 32 != 0) {
    return std::unexpected(access.error(fmt::format("cannot quantise {} rows of {} columns", rows, columns)));
  }
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes, operand_bytes(access, std::uint64_t{rows} * columns));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input,
                       access.read(Operand::input(0), 0, 2 * output_bytes));
  std::vector<std::uint8_t> output(output_bytes);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      // Each element is read at its A16 position, divided by 2^scale and rounded to f143 at its
      // A32 position.
      output[a32_offset(rows, r, c)] = f143_from_f32(load_f16(input, a16_offset(rows, r, c)), scale);
    }
  }
  return access.write(Operand::output(), 0, output);
}

SimResult<void> quantize_reblock_a16_to_a32_f143(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const Reblock words, reblock_words(access));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t w2, access.argument(2));
  // The word from bit 10 upward goes to six_bit_exponent for the input scale.
  const int scale = six_bit_exponent(w2 >> 10);
  const std::uint32_t wide_panels = w2 >> 16;  // 32-column panels
  if (wide_panels == 0 || words.copy_rows == 0) return std::unexpected(access.error("copies nothing"));
  // The 32 columns of each wide panel span two A16 panels, hence 2 x wide_panels in the input
  // span.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes,
                       operand_bytes(access, span_bytes(2 * wide_panels, words.heights.first,
                                                        words.starts.first + words.copy_rows)));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes,
                       operand_bytes(access, 32ull * wide_panels * words.heights.second));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  OutputImage output(output_bytes);
  const std::uint32_t source_rows = words.heights.first;
  // Unlike the plain reblock, rows are addressed through a16_offset and a32_offset with the full
  // panel heights, so a single pass over all 32 x wide_panels columns covers every panel.
  for (std::uint32_t i = 0; i < words.copy_rows; ++i) {
    const std::uint32_t from_row = words.starts.first + i;
    const std::uint32_t to_row = words.starts.second + i;
    for (std::uint32_t c = 0; c < 32 * wide_panels; ++c) {
      const float value = load_f16(input, a16_offset(source_rows, from_row, c));
      output.set_u8(a32_offset(words.heights.second, to_row, c), f143_from_f32(value, scale));
    }
  }
  return output.flush(access, Operand::output());
}

}  // namespace vrk_sim::kernels
