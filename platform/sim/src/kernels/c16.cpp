// The kernels that read a GEMM's C16 output blocks: the bias add in place,
// and the conversions to A16 order (plain, with GeLU, or row by row into a
// shard of another height). GeLU uses its tanh form in single precision.

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "vrk_base/try.hpp"

namespace vrk_sim::kernels {
namespace {

// Tanh form of GeLU, 0.5·x·(1 + tanh(kSqrtTwoOverPi·(x + 0.044715·x³))), evaluated entirely in
// float. For example, x = 0 gives 0, and a large positive x gives nearly x because the tanh term
// approaches 1.
float gelu(float x) {
  constexpr float kSqrtTwoOverPi = 0.7978845608028654F;
  return 0.5F * x * (1.0F + std::tanh(kSqrtTwoOverPi * (x + 0.044715F * x * x * x)));
}

// Rejects an empty block before any byte count is formed or any operand is read. Both the relayout
// path and the bias path run it after they have their row and panel counts.
SimResult<void> check_block(const Access& access, std::uint32_t rows, std::uint32_t panels) {
  if (rows == 0 || panels == 0) {
    return std::unexpected(access.error(fmt::format("cannot convert {} rows of {} panels", rows, panels)));
  }
  return {};
}

// The C16 block of `rows` rows and `panels` panels at input 0, rewritten in
// A16 order through `f` into the output.
template <class F>
SimResult<void> c16_to_a16(Access& access, std::uint32_t rows, std::uint32_t panels, F f) {
  // Only input 0 is read, so at least one input must be present.
  VRK_TRY(access.require_inputs(1));
  VRK_TRY(check_block(access, rows, panels));
  // The block size is one panel row of bytes for each row of each panel. It is formed in 64 bits
  // so the product cannot wrap in 32-bit arithmetic before operand_bytes receives it.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, operand_bytes(access, std::uint64_t{kPanelRowBytes} * rows * panels));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, bytes));
  // A separate buffer is used because an element's C16 and A16 offsets come from different
  // functions. Writing in place could overwrite an element before the loop reads it.
  std::vector<std::uint8_t> output(bytes);
  // Each panel holds kPanelColumns columns, so this is the full width of the block.
  const std::uint32_t columns = panels * kPanelColumns;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      const std::uint32_t from = c16_offset(rows, r, c);
      const std::uint32_t to = a16_offset(rows, r, c);
      // f receives and returns raw FP16 bits. For the plain relayout it is the identity; for GeLU
      // the bits make a round trip through float.
      const std::uint16_t bits = f(load_u16(input, from));
      store_u16(output, to, bits);
    }
  }
  return access.write(Operand::output(), 0, output);
}

// The words behind the row count of a kernel whose workers take whole rows:
// (rows per worker | panels << 16), then the rows left over. The panel count.
SimResult<std::uint32_t> split_rows(const Access& access, std::uint32_t rows) {
  // Argument 1 packs the rows per worker into its low 16 bits and the panel count into its high 16
  // bits. For example, 0x00030008 means 8 rows per worker and 3 panels.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t split, access.argument(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t extra, access.argument(2));
  // Only the worker split is checked here. The panel count is returned unchecked, and both callers
  // rely on check_block to reject a count of zero.
  VRK_TRY(check_worker_split(access, rows, split & 0xFFFF, extra));
  return split >> 16;
}

}  // namespace

SimResult<void> add_bias_f16_c16(Access& access) {
  // Input 0 is the C16 block and input 1 is the bias, which holds one panel row per panel.
  VRK_TRY(access.require_inputs(2));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, access.argument(0));
  // The row count is read first because split_rows checks the worker split against it.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t panels, split_rows(access, rows));
  VRK_TRY(check_block(access, rows, panels));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, operand_bytes(access, std::uint64_t{kPanelRowBytes} * rows * panels));
  // This buffer is not const: the bias is added into it in place, and the whole block is then
  // written back.
  VRK_ASSIGN_OR_RETURN(std::vector<std::uint8_t> block, access.read(Operand::input(0), 0, bytes));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bias,
                       access.read(Operand::input(1), 0, kPanelRowBytes * panels));
  // Block and bias share the panel-row order, so positions match one to one.
  for (std::uint32_t p = 0; p < panels; ++p) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t i = 0; i < kPanelRowBytes; i += 2) {
        // Panels are stored one after another, each holding rows panel rows. For example, with
        // rows = 4, p = 1, r = 2 and i = 6, the offset is kPanelRowBytes·6 + 6.
        const std::uint32_t at = kPanelRowBytes * (p * rows + r) + i;
        // The bias offset does not depend on r, so every row of panel p receives the same bias
        // panel row. The two values are added in float and rounded to FP16 once.
        const std::uint16_t bits = f32_to_f16(load_f16(block, at) + load_f16(bias, kPanelRowBytes * p + i));
        store_u16(block, at, bits);
      }
    }
  }
  return access.write(Operand::output(), 0, block);
}

SimResult<void> relayout_f16_c16_to_a16(Access& access) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, access.argument(0));
  // Here the panel count is argument 1 itself, not packed together with a worker split as in the
  // bias and GeLU kernels.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t panels, access.argument(1));
  return c16_to_a16(access, rows, panels, [](std::uint16_t bits) { return bits; });
}

SimResult<void> gelu_f16_c16_to_a16(Access& access) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t panels, split_rows(access, rows));
  return c16_to_a16(access, rows, panels, [](std::uint16_t bits) { return f32_to_f16(gelu(f16_to_f32(bits))); });
}

SimResult<void> reblock_f16_c16_to_a16(Access& access) {
  VRK_TRY(access.require_inputs(1));
  // In each pair, first describes the input shard and second describes the output shard, as the
  // offset arithmetic below uses them.
  VRK_ASSIGN_OR_RETURN(const RowPair heights, row_pair_argument(access, 0));
  VRK_ASSIGN_OR_RETURN(const RowPair starts, row_pair_argument(access, 1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t w2, unscaled_count_argument(access, 2));
  // copy_rows is the low 10 bits of w2 and panels is the high 16 bits; bits 10 to 15 are ignored.
  // For example, 0x00020040 copies 64 rows in each of 2 panels.
  const std::uint32_t copy_rows = w2 & 0x3FF;
  const std::uint32_t panels = w2 >> 16;
  // In every panel, the copied rows must fit inside both heights. For example, heights 128 and 64
  // with starts 96 and 0 allow at most 32 rows.
  if (panels == 0 || copy_rows == 0 || starts.first + copy_rows > heights.first ||
      starts.second + copy_rows > heights.second) {
    return std::unexpected(access.error(fmt::format("cannot copy {} rows of {} panels between heights {} and {}",
                                                    copy_rows, panels, heights.first, heights.second)));
  }
  // Only the input up to the last copied row of the last panel is needed. For example, 2 panels of
  // height 128 with start 96 and 32 rows read 1·128 + 96 + 32 = 256 panel rows.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes,
                       operand_bytes(access, std::uint64_t{kPanelRowBytes} *
                                                 (std::uint64_t{heights.first} * (panels - 1) + starts.first + copy_rows)));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes,
                       operand_bytes(access, std::uint64_t{kPanelRowBytes} * heights.second * panels));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  OutputImage output(output_bytes);
  for (std::uint32_t p = 0; p < panels; ++p) {
    for (std::uint32_t i = 0; i < copy_rows; ++i) {
      const std::uint32_t from = kPanelRowBytes * (p * heights.first + starts.first + i);
      const std::uint32_t to = kPanelRowBytes * (p * heights.second + starts.second + i);
      for (std::uint32_t c = 0; c < kPanelColumns; ++c) {
        // Output position c receives column c, which the C16 panel row stores at
        // interleaved_position(c), so each copied row leaves in plain column order.
        output.set_u16(to + 2 * c, load_u16(input, from + 2 * interleaved_position(c)));
      }
    }
  }
  return output.flush(access, Operand::output());
}

}  // namespace vrk_sim::kernels
