// The kernels on row shards: the element-wise residual add, and the affine
// LayerNorm over each row (statistics in single precision, population
// variance, epsilon = word x 2^-30), optionally after adding a second shard
// into the first in place.

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "vrk_base/try.hpp"

namespace vrk_sim::kernels {

SimResult<void> add_f16(Access& access) {
  VRK_TRY(access.require_inputs(2));
  // Each word holds two binary16 values, hence 4 bytes per word and a step of 2 bytes.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t words, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t share, access.argument(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t extra, access.argument(2));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, operand_bytes(access, 4ull * words));
  VRK_TRY(check_worker_split(access, words, share, extra));
  // Input 0 is read into a mutable buffer that also serves as the output.
  VRK_ASSIGN_OR_RETURN(std::vector<std::uint8_t> sum, access.read(Operand::input(0), 0, bytes));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> addend, access.read(Operand::input(1), 0, bytes));
  for (std::uint32_t at = 0; at < bytes; at += 2) {
    // Each pair is added in single precision and rounded back to binary16 once.
    const std::uint16_t bits = f32_to_f16(load_f16(sum, at) + load_f16(addend, at));
    store_u16(sum, at, bits);
  }
  return access.write(Operand::output(), 0, sum);
}

SimResult<void> layer_norm_affine_f16(Access& access, bool add_first) {
  // Input 0 is the residual, input 1 the addend when add_first is set, and the last input holds
  // the affine rows.
  const std::size_t parameters = add_first ? 2 : 1;
  VRK_TRY(access.require_inputs(parameters + 1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t columns, access.argument(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t epsilon_q30, access.argument(2));
  // Columns must fill whole A16 panels.
  if (rows == 0 || columns == 0 || columns % kPanelColumns != 0) {
    return std::unexpected(access.error(fmt::format("cannot normalise {} rows of {} columns", rows, columns)));
  }
  VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, operand_bytes(access, 2ull * rows * columns));
  VRK_ASSIGN_OR_RETURN(std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, bytes));
  if (add_first) {
    VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> right, access.read(Operand::input(1), 0, bytes));
    for (std::uint32_t at = 0; at < bytes; at += 2) {
      // The same per-element add as add_f16, rounding each sum to binary16 before it is
      // normalised.
      const std::uint16_t bits = f32_to_f16(load_f16(input, at) + load_f16(right, at));
      store_u16(input, at, bits);
    }
    // The sum replaces the residual: the caller reads it as the residual stream.
    VRK_TRY(access.write(Operand::input(0), 0, input));
  }
  // The scale row and, right behind it, the bias row, in natural column order.
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> affine,
                       access.read(Operand::input(parameters), 0, 4 * columns));
  // epsilon_q30 is a fraction in units of 2^-30: a word of 1074 gives about 1.0e-6.
  const float epsilon = std::ldexp(static_cast<float>(epsilon_q30), -30);
  std::vector<std::uint8_t> output(bytes);
  // The row is kept in floats so the mean is known before the squared deviations are summed, a
  // two-pass variance that avoids cancellation.
  std::vector<float> row(columns);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float sum = 0.0F;
    for (std::uint32_t c = 0; c < columns; ++c) {
      row[c] = load_f16(input, a16_offset(rows, r, c));
      sum += row[c];
    }
    const float mean = sum / static_cast<float>(columns);
    float squares = 0.0F;
    for (float x : row) squares += (x - mean) * (x - mean);
    // Dividing by columns rather than columns - 1 gives the population variance.
    const float inverse = 1.0F / std::sqrt(squares / static_cast<float>(columns) + epsilon);
    for (std::uint32_t c = 0; c < columns; ++c) {
      // Scale c sits at byte 2c and bias c at byte 2(columns + c) of the affine buffer.
      const float value = (row[c] - mean) * inverse * load_f16(affine, 2 * c) + load_f16(affine, 2 * (columns + c));
      // The output uses the same A16 layout as the input.
      const std::uint32_t at = a16_offset(rows, r, c);
      const std::uint16_t bits = f32_to_f16(value);
      store_u16(output, at, bits);
    }
  }
  return access.write(Operand::output(), 0, output);
}

}  // namespace vrk_sim::kernels
