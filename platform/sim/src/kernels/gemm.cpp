// The blocked GEMM's block multiply and its FP8 weight expansion: one output
// block's accumulator (C16, FP16) initialised with or increased by the
// product of one left block and one right block. The products of one inner
// block are summed in single precision and the FP16 accumulator is rounded
// once per store.

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "vrk_base/try.hpp"

namespace vrk_sim::kernels {
namespace {

enum class Family { F16, F16F8Weights, F8 };

struct GemmName {
  Family family = Family::F16;
  bool initialize = false;
  std::string_view rows_role;  // "small", "large", or empty for a name specialised on its block shape
};

SimResult<GemmName> parse_gemm_name(const Access& access) {
  std::string_view rest = access.operation().substr(5);  // after "gemm_"
  GemmName name;
  if (rest.starts_with("f16_f8w_")) {
    name.family = Family::F16F8Weights;
    rest.remove_prefix(8);
  } else if (rest.starts_with("f16_")) {
    name.family = Family::F16;
    rest.remove_prefix(4);
  } else if (rest.starts_with("f8_")) {
    name.family = Family::F8;
    rest.remove_prefix(3);
  } else {
    return std::unexpected(access.error("no kernel model for this GEMM element format"));
  }
  if (rest.starts_with("init_")) {
    name.initialize = true;
    rest.remove_prefix(5);
  } else if (rest.starts_with("accumulate_")) {
    rest.remove_prefix(11);
  } else {
    return std::unexpected(access.error("a GEMM kernel name needs \"init\" or \"accumulate\""));
  }
  if (rest == "small_rows") {
    name.rows_role = "small";
  } else if (rest == "large_rows") {
    name.rows_role = "large";
  } else if (!rest.starts_with("rows_")) {
    return std::unexpected(access.error("a GEMM kernel name needs its row form"));
  }
  return name;
}

// A specialised object (one row count, GEMM_SINGLE_ROWS) serves both roles
// with GEMM_SMALL_ROWS.
SimResult<std::uint32_t> gemm_rows(const Access& access, std::string_view role) {
  bool single = role.empty();
  if (!single && access.has_define("GEMM_SINGLE_ROWS")) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t flag, access.define("GEMM_SINGLE_ROWS"));
    single = flag != 0;
  }
  if (single) return access.define("GEMM_SMALL_ROWS");
  return role_rows(access, role, "GEMM_SMALL_ROWS", "GEMM_LARGE_ROWS");
}

}  // namespace

void unpack_right_block(const std::uint8_t* block, std::uint32_t element_bytes, std::uint32_t chunk_rows,
                        std::uint32_t rows, std::uint32_t columns, const float* values, float* out) {
  // The block's elements in storage order: chunk by chunk, each chunk slot
  // by slot (one column each), the slot's rows top to bottom.
  // Chunk by chunk; inside a chunk row by row, so that the floats are
  // written in order (slot `position` of a chunk holds one column's rows).
  const std::uint32_t chunks = rows / chunk_rows;
  const std::uint32_t chunk_bytes = chunk_rows * kPanelColumns * element_bytes;
  for (std::uint32_t group = 0; group < columns / kPanelColumns; ++group) {
    for (std::uint32_t chunk = 0; chunk < chunks; ++chunk) {
      const std::uint8_t* from = block + std::size_t{chunk_bytes} * (group * chunks + chunk);
      for (std::uint32_t i = 0; i < chunk_rows; ++i) {
        float* to = out + std::size_t{columns} * (chunk * chunk_rows + i) + kPanelColumns * group;
        for (std::uint32_t column = 0; column < kPanelColumns; ++column) {
          const std::size_t at = std::size_t{element_bytes} * (interleaved_position(column) * chunk_rows + i);
          const std::uint32_t bits = element_bytes == 1 ? from[at] : (from[at] | from[at + 1] << 8);
          to[column] = values[bits];
        }
      }
    }
  }
}

// Two rows and sixteen output columns at a time in 8-lane registers, each
// output summed over the inner block in order from zero (the same sums as a
// plain loop). Built for AVX where the processor has it, else for SSE: the
// same additions and multiplications, in the same order, either way.
__attribute__((target_clones("avx", "default"))) void multiply_blocks(const float* a, const float* b, float* sum,
                                                                     std::uint32_t rows, std::uint32_t inner,
                                                                     std::uint32_t columns) {
  using Lanes = float __attribute__((vector_size(32)));
  auto load = [](Lanes& lanes, const float* at) { std::memcpy(&lanes, at, sizeof lanes); };
  auto broadcast = [](Lanes& lanes, float x) { lanes = Lanes{x, x, x, x, x, x, x, x}; };
  std::uint32_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    const float* row0 = &a[std::size_t{r} * inner];
    const float* row1 = row0 + inner;
    for (std::uint32_t c0 = 0; c0 < columns; c0 += 16) {
      Lanes acc00 = {}, acc01 = {}, acc10 = {}, acc11 = {};
      for (std::uint32_t k = 0; k < inner; ++k) {
        const float* w = &b[std::size_t{k} * columns + c0];
        Lanes w0, w1, x0, x1;
        load(w0, w);
        load(w1, w + 8);
        broadcast(x0, row0[k]);
        broadcast(x1, row1[k]);
        acc00 += x0 * w0;
        acc01 += x0 * w1;
        acc10 += x1 * w0;
        acc11 += x1 * w1;
      }
      std::memcpy(&sum[std::size_t{r} * columns + c0], &acc00, sizeof acc00);
      std::memcpy(&sum[std::size_t{r} * columns + c0 + 8], &acc01, sizeof acc01);
      std::memcpy(&sum[std::size_t{r + 1} * columns + c0], &acc10, sizeof acc10);
      std::memcpy(&sum[std::size_t{r + 1} * columns + c0 + 8], &acc11, sizeof acc11);
    }
  }
  for (; r < rows; ++r) {
    const float* row = &a[std::size_t{r} * inner];
    for (std::uint32_t c0 = 0; c0 < columns; c0 += 16) {
      Lanes acc0 = {}, acc1 = {};
      for (std::uint32_t k = 0; k < inner; ++k) {
        const float* w = &b[std::size_t{k} * columns + c0];
        Lanes x, w0, w1;
        broadcast(x, row[k]);
        load(w0, w);
        load(w1, w + 8);
        acc0 += x * w0;
        acc1 += x * w1;
      }
      std::memcpy(&sum[std::size_t{r} * columns + c0], &acc0, sizeof acc0);
      std::memcpy(&sum[std::size_t{r} * columns + c0 + 8], &acc1, sizeof acc1);
    }
  }
}

SimResult<void> gemm(Access& access) {
  VRK_ASSIGN_OR_RETURN(const GemmName name, parse_gemm_name(access));
  VRK_TRY(access.require_inputs(2));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, gemm_rows(access, name.rows_role));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t inner, access.define("GEMM_INNER_BLOCK_DIMENSION"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t columns, access.define("GEMM_OUTPUT_COLUMNS"));
  const bool native = name.family == Family::F8;
  const std::uint32_t micro = native ? 32 : 16;
  if (rows == 0 || inner == 0 || inner % micro != 0 || columns == 0 || columns % 16 != 0) {
    return std::unexpected(access.error(
        fmt::format("cannot multiply a {}-row block of inner block {} into {} columns", rows, inner, columns)));
  }
  int product_scale = 0;
  if (native) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t word, access.argument(0));
    product_scale = six_bit_exponent(word);
  }
  const std::uint64_t element_bytes = native ? 1 : 2;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t left_bytes, operand_bytes(access, element_bytes * rows * inner));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t right_bytes, operand_bytes(access, element_bytes * inner * columns));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes, operand_bytes(access, 2ull * rows * columns));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> left, access.read(Operand::input(0), 0, left_bytes));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> right, access.read(Operand::input(1), 0, right_bytes));

  // Row-major float copies of both operands.
  const float* f16 = f16_values();
  const float* f143 = f143_values();
  // Scratch kept between calls: a layer makes some hundred thousand of them.
  thread_local std::vector<float> a, b, sum;
  a.resize(std::size_t{rows} * inner);
  b.resize(std::size_t{inner} * columns);
  if (native) {
    for (std::uint32_t k0 = 0; k0 < inner; k0 += 32) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* from = &left[a32_offset(rows, r, k0)];
        float* to = &a[std::size_t{r} * inner + k0];
        for (std::uint32_t j = 0; j < 32; ++j) to[j] = f143[from[j]];
      }
    }
    unpack_right_block(right.data(), 1, 32, inner, columns, f143, b.data());
  } else {
    for (std::uint32_t k0 = 0; k0 < inner; k0 += kPanelColumns) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t from = a16_offset(rows, r, k0);
        float* to = &a[std::size_t{r} * inner + k0];
        for (std::uint32_t j = 0; j < kPanelColumns; ++j) to[j] = f16[load_u16(left, from + 2 * j)];
      }
    }
    unpack_right_block(right.data(), 2, 16, inner, columns, f16, b.data());
  }
  sum.resize(std::size_t{rows} * columns);
  multiply_blocks(a.data(), b.data(), sum.data(), rows, inner, columns);
  if (native) {
    const float factor = std::ldexp(1.0F, product_scale);  // a power of two: scaling rounds once, as ldexp does
    for (float& value : sum) value *= factor;
  }

  std::vector<std::uint8_t> accumulator;
  if (!name.initialize) {
    VRK_ASSIGN_OR_RETURN(accumulator, access.read(Operand::output(), 0, output_bytes));
  }
  // The C16 block in storage order: panel by panel, row by row, each panel
  // row in the interleaved column order.
  std::vector<std::uint8_t> stored(output_bytes);
  std::uint32_t offset = 0;
  for (std::uint32_t c0 = 0; c0 < columns; c0 += kPanelColumns) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      const float* row = &sum[std::size_t{r} * columns + c0];
      for (std::uint32_t position = 0; position < kPanelColumns; ++position, offset += 2) {
        float value = row[kInterleavedColumnOrder[position]];
        if (!name.initialize) value += f16[load_u16(accumulator, offset)];
        store_u16(stored, offset, f32_to_f16(value));
      }
    }
  }
  return access.write(Operand::output(), 0, stored);
}

SimResult<void> expand_f8_f143_to_f16(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t elements, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t scale_word, access.argument(1));
  const int scale = signed_byte(scale_word);
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes, operand_bytes(access, elements));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes, operand_bytes(access, 2ull * elements));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  // One FP16 value per byte value at this block's scale, made once per
  // scale and thread.
  thread_local std::array<std::optional<std::array<std::uint16_t, 256>>, 256> tables;
  std::optional<std::array<std::uint16_t, 256>>& table = tables[static_cast<std::uint8_t>(scale)];
  if (!table) {
    table.emplace();
    for (int byte = 0; byte < 256; ++byte) {
      (*table)[byte] = f32_to_f16(std::ldexp(f143_to_f32(static_cast<std::uint8_t>(byte)), scale));
    }
  }
  const std::array<std::uint16_t, 256>& expanded = *table;
  std::vector<std::uint8_t> output(output_bytes);
  for (std::uint32_t i = 0; i < elements; ++i) {
    const std::uint16_t bits = expanded[input[i]];
    store_u16(output, 2 * i, bits);
  }
  return access.write(Operand::output(), 0, output);
}

}  // namespace vrk_sim::kernels
