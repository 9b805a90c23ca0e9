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
#include <immintrin.h>
#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "vrk_base/try.hpp"
#include "vrk_parallel/scratch.hpp"

namespace vrk_sim::kernels {
namespace {

// gemm treats F16F8Weights exactly like F16. Only F8 switches to one-byte operands, 32-element
// inner steps and a product scale.
enum class Family { F16, F16F8Weights, F8 };

// The parts of a GEMM kernel name that gemm needs: the element family, whether the output is
// overwritten (initialize) or added to, and which row count to use.
struct GemmName {
  Family family = Family::F16;
  bool initialize = false;
  std::string_view rows_role;  // "small", "large", or empty for a name specialised on its block shape
};

SimResult<GemmName> parse_gemm_name(const Access& access) {
  // run_kernel sends only names that start with "gemm_", so the name has at least five characters
  // here.
  std::string_view rest = access.operation().substr(5);  // after "gemm_"
  GemmName name;
  // "f16_f8w_" must be tested before "f16_", because it also starts with "f16_".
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
  // small_rows and large_rows must match exactly. Any other text after "rows_" is accepted
  // unchecked and leaves rows_role empty.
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
  // GEMM_SINGLE_ROWS is consulted only for the named roles. If it is present and non-zero, both
  // roles read GEMM_SMALL_ROWS; if it is present and zero, role_rows chooses.
  if (!single && access.has_define("GEMM_SINGLE_ROWS")) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t flag, access.define("GEMM_SINGLE_ROWS"));
    single = flag != 0;
  }
  if (single) return access.define("GEMM_SMALL_ROWS");
  return role_rows(access, role, "GEMM_SMALL_ROWS", "GEMM_LARGE_ROWS");
}

}  // namespace

namespace {

// Turns a right block, stored panel by panel with each panel in chunks of chunk_rows rows, into a
// row-major float matrix of rows by columns, by table lookup. gemm passes chunk_rows equal to its
// micro step, and its check that inner % micro == 0 makes rows / chunk_rows exact.
template <std::uint32_t kElementBytes>
void unpack_chunks(const std::uint8_t* block, std::uint32_t chunk_rows, std::uint32_t rows, std::uint32_t columns,
                   const float* values, float* out) {
  // Chunk by chunk; inside a chunk row by row, so that the floats are
  // written in order (slot `position` of a chunk holds one column's rows).
  std::array<std::uint32_t, kPanelColumns> slot{};
  for (std::uint32_t column = 0; column < kPanelColumns; ++column) {
    // Byte offset inside a chunk where a column's run of chunk_rows elements starts. For example,
    // with 2-byte elements and 16-row chunks, a column at interleaved position 3 starts at 2·16·3
    // = 96.
    slot[column] = kElementBytes * chunk_rows * interleaved_position(column);
  }
  const std::uint32_t chunks = rows / chunk_rows;
  const std::uint32_t chunk_bytes = chunk_rows * kPanelColumns * kElementBytes;
  for (std::uint32_t group = 0; group < columns / kPanelColumns; ++group) {
    for (std::uint32_t chunk = 0; chunk < chunks; ++chunk) {
      // The chunks of one panel are contiguous and panels follow one another, so group·chunks +
      // chunk counts the whole chunks stored before this one.
      const std::uint8_t* from = block + std::size_t{chunk_bytes} * (group * chunks + chunk);
      // Inside a column's run, consecutive rows are adjacent, so advancing one element moves to
      // the next row.
      for (std::uint32_t i = 0; i < chunk_rows; ++i, from += kElementBytes) {
        float* to = out + std::size_t{columns} * (chunk * chunk_rows + i) + kPanelColumns * group;
        for (std::uint32_t column = 0; column < kPanelColumns; ++column) {
          const std::uint8_t* at = from + slot[column];
          // Elements are little-endian. values needs an entry for every bit pattern of the element
          // width: 256 for one byte, 65536 for two.
          const std::uint32_t bits = kElementBytes == 1 ? at[0] : (at[0] | at[1] << 8);
          to[column] = values[bits];
        }
      }
    }
  }
}

}  // namespace

void unpack_right_block(const std::uint8_t* block, std::uint32_t element_bytes, std::uint32_t chunk_rows,
                        std::uint32_t rows, std::uint32_t columns, const float* values, float* out) {
  // Any element_bytes other than 1 is read as two-byte elements.
  if (element_bytes == 1) {
    unpack_chunks<1>(block, chunk_rows, rows, columns, values, out);
  } else {
    unpack_chunks<2>(block, chunk_rows, rows, columns, values, out);
  }
}

namespace {

// Two rows and sixteen output columns at a time, each output summed over the
// inner block in order from zero (the same sums as a plain loop), in the
// widest registers the processor has: the same additions and
// multiplications, in the same order, with every register width. `Ops` names
// the register type for sixteen floats (V) and its operations; the loop is
// spelled out in each function built for a register width, since code built
// for one width cannot be inlined into code built for another.
#define VRK_SIM_MULTIPLY_ROWS(Ops)                                                                  \
  std::uint32_t r = 0;                                                                              \
  for (; r + 2 <= rows; r += 2) {                                                                   \
    const float* row0 = &a[std::size_t{r} * inner];                                                 \
    const float* row1 = row0 + inner;                                                               \
    for (std::uint32_t c0 = 0; c0 < columns; c0 += 16) {                                            \
      Ops::V acc0 = Ops::zero(), acc1 = Ops::zero();                                                \
      for (std::uint32_t k = 0; k < inner; ++k) {                                                   \
        const Ops::V w = Ops::load(&b[std::size_t{k} * columns + c0]);                              \
        acc0 = Ops::add(acc0, Ops::mul(Ops::broadcast(row0[k]), w));                                \
        acc1 = Ops::add(acc1, Ops::mul(Ops::broadcast(row1[k]), w));                                \
      }                                                                                             \
      Ops::store(&sum[std::size_t{r} * columns + c0], acc0);                                        \
      Ops::store(&sum[std::size_t{r + 1} * columns + c0], acc1);                                    \
    }                                                                                               \
  }                                                                                                 \
  for (; r < rows; ++r) {                                                                           \
    const float* row = &a[std::size_t{r} * inner];                                                  \
    for (std::uint32_t c0 = 0; c0 < columns; c0 += 16) {                                            \
      Ops::V acc = Ops::zero();                                                                     \
      for (std::uint32_t k = 0; k < inner; ++k) {                                                   \
        acc = Ops::add(acc, Ops::mul(Ops::broadcast(row[k]), Ops::load(&b[std::size_t{k} * columns + c0]))); \
      }                                                                                             \
      Ops::store(&sum[std::size_t{r} * columns + c0], acc);                                         \
    }                                                                                               \
  }

// Makes the sixteen-float register out of four 128-bit ones. Loads and stores are unaligned, so a,
// b and sum need no particular alignment.
struct SseOps {
  struct V {
    __m128 q[4];
  };
  static V zero() { return V{{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()}}; }
  static V broadcast(float x) {
    const __m128 v = _mm_set1_ps(x);
    return V{{v, v, v, v}};
  }
  static V load(const float* at) {
    return V{{_mm_loadu_ps(at), _mm_loadu_ps(at + 4), _mm_loadu_ps(at + 8), _mm_loadu_ps(at + 12)}};
  }
  static void store(float* at, const V& v) {
    for (int i = 0; i < 4; ++i) _mm_storeu_ps(at + 4 * i, v.q[i]);
  }
  static V mul(const V& x, const V& y) {
    return V{{_mm_mul_ps(x.q[0], y.q[0]), _mm_mul_ps(x.q[1], y.q[1]), _mm_mul_ps(x.q[2], y.q[2]),
              _mm_mul_ps(x.q[3], y.q[3])}};
  }
  static V add(const V& x, const V& y) {
    return V{{_mm_add_ps(x.q[0], y.q[0]), _mm_add_ps(x.q[1], y.q[1]), _mm_add_ps(x.q[2], y.q[2]),
              _mm_add_ps(x.q[3], y.q[3])}};
  }
};

// Built for the baseline instruction set. widest_multiply returns it when the processor reports
// neither avx512f nor avx.
void multiply_sse(const float* a, const float* b, float* sum, std::uint32_t rows, std::uint32_t inner,
                  std::uint32_t columns) {
  VRK_SIM_MULTIPLY_ROWS(SseOps)
}

// The wider products are compiled for their instruction sets whatever the
// tree's flags; clang takes the target through an attribute region, g++
// through its target pragma.
#if defined(__clang__)
#define VRK_SIM_TARGET_BEGIN(isa) _Pragma(VRK_SIM_PRAGMA_TEXT(clang attribute push(__attribute__((target(isa))), apply_to = function)))
#define VRK_SIM_TARGET_END _Pragma("clang attribute pop")
#else
#define VRK_SIM_TARGET_BEGIN(isa) _Pragma("GCC push_options") _Pragma(VRK_SIM_PRAGMA_TEXT(GCC target(isa)))
#define VRK_SIM_TARGET_END _Pragma("GCC pop_options")
#endif
// It is defined after the macros that use it, which works because macros expand where they are
// used. It turns the target text into the string literal that _Pragma needs.
#define VRK_SIM_PRAGMA_TEXT(text) #text

// Everything up to the next VRK_SIM_TARGET_END is compiled for AVX. It must run only after the
// processor reports avx, which widest_multiply checks.
VRK_SIM_TARGET_BEGIN("avx")

struct AvxOps {
  // Two 256-bit halves make up the sixteen floats.
  struct V {
    __m256 h[2];
  };
  static V zero() { return V{{_mm256_setzero_ps(), _mm256_setzero_ps()}}; }
  static V broadcast(float x) {
    const __m256 v = _mm256_set1_ps(x);
    return V{{v, v}};
  }
  static V load(const float* at) { return V{{_mm256_loadu_ps(at), _mm256_loadu_ps(at + 8)}}; }
  static void store(float* at, const V& v) {
    _mm256_storeu_ps(at, v.h[0]);
    _mm256_storeu_ps(at + 8, v.h[1]);
  }
  static V mul(const V& x, const V& y) { return V{{_mm256_mul_ps(x.h[0], y.h[0]), _mm256_mul_ps(x.h[1], y.h[1])}}; }
  static V add(const V& x, const V& y) { return V{{_mm256_add_ps(x.h[0], y.h[0]), _mm256_add_ps(x.h[1], y.h[1])}}; }
};

void multiply_avx(const float* a, const float* b, float* sum, std::uint32_t rows, std::uint32_t inner,
                  std::uint32_t columns) {
  VRK_SIM_MULTIPLY_ROWS(AvxOps)
}

// The AVX region is closed before the AVX-512 region opens, so each function is compiled for
// exactly one target.
VRK_SIM_TARGET_END
VRK_SIM_TARGET_BEGIN("avx512f")

struct Avx512Ops {
  using V = __m512;
  static V zero() { return _mm512_setzero_ps(); }
  static V broadcast(float x) { return _mm512_set1_ps(x); }
  static V load(const float* at) { return _mm512_loadu_ps(at); }
  static void store(float* at, V v) { _mm512_storeu_ps(at, v); }
  static V mul(V x, V y) { return _mm512_mul_ps(x, y); }
  static V add(V x, V y) { return _mm512_add_ps(x, y); }
};

void multiply_avx512(const float* a, const float* b, float* sum, std::uint32_t rows, std::uint32_t inner,
                     std::uint32_t columns) {
  VRK_SIM_MULTIPLY_ROWS(Avx512Ops)
}

VRK_SIM_TARGET_END
#undef VRK_SIM_TARGET_BEGIN
#undef VRK_SIM_TARGET_END
#undef VRK_SIM_PRAGMA_TEXT
#undef VRK_SIM_MULTIPLY_ROWS

using MultiplyBlocks = void (*)(const float*, const float*, float*, std::uint32_t, std::uint32_t, std::uint32_t);

// Widths are checked widest first. For example, a processor with avx but not avx512f gets
// multiply_avx.
MultiplyBlocks widest_multiply() {
  if (__builtin_cpu_supports("avx512f")) return multiply_avx512;
  if (__builtin_cpu_supports("avx")) return multiply_avx;
  return multiply_sse;
}

}  // namespace

// a is rows by inner, b is inner by columns, and sum is rows by columns, all row-major. sum is
// overwritten, not added to. columns must be a multiple of 16 because the loops step 16 columns at
// a time, which gemm checks.
void multiply_blocks(const float* a, const float* b, float* sum, std::uint32_t rows, std::uint32_t inner,
                     std::uint32_t columns) {
  // A function-local static, so the processor check runs once, on the first call; C++ makes that
  // first initialisation thread-safe.
  static const MultiplyBlocks multiply = widest_multiply();
  multiply(a, b, sum, rows, inner, columns);
}

// Reads the left block from input 0 and the right block from input 1 in their stored formats. It
// converts both to float, multiplies them, and writes the rounded C16 block to the output, first
// adding the output's old contents unless the name says init.
SimResult<void> gemm(Access& access) {
  VRK_ASSIGN_OR_RETURN(const GemmName name, parse_gemm_name(access));
  VRK_TRY(access.require_inputs(2));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, gemm_rows(access, name.rows_role));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t inner, access.define("GEMM_INNER_BLOCK_DIMENSION"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t columns, access.define("GEMM_OUTPUT_COLUMNS"));
  const bool native = name.family == Family::F8;
  // The inner step is 32 for FP8, matching the 32-element A32 runs and 32-row right chunks, and 16
  // otherwise.
  const std::uint32_t micro = native ? 32 : 16;
  if (rows == 0 || inner == 0 || inner % micro != 0 || columns == 0 || columns % 16 != 0) {
    return std::unexpected(access.error(
        fmt::format("cannot multiply a {}-row block of inner block {} into {} columns", rows, inner, columns)));
  }
  int product_scale = 0;
  if (native) {
    // Only the F8 form takes a product scale, read from argument 0.
    VRK_ASSIGN_OR_RETURN(product_scale, scale_argument(access, 0, 6));
  }
  const std::uint64_t element_bytes = native ? 1 : 2;
  // For example, an F16 block with rows 8, inner 64 and columns 32 needs 2·8·64 = 1024 left bytes,
  // 2·64·32 = 4096 right bytes and 2·8·32 = 512 output bytes.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t left_bytes, operand_bytes(access, element_bytes * rows * inner));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t right_bytes, operand_bytes(access, element_bytes * inner * columns));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes, operand_bytes(access, 2ull * rows * columns));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> left, access.read(Operand::input(0), 0, left_bytes));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> right, access.read(Operand::input(1), 0, right_bytes));

  // Row-major float copies of both operands.
  const float* f16 = f16_values();
  const float* f143 = f143_values();
  const vrk_parallel::Scratch<ProductBuffers> buffers;
  auto& [a, b, sum] = *buffers;
  // The buffers are resized, not cleared. The loops below write every element of a before it is
  // used.
  a.resize(std::size_t{rows} * inner);
  b.resize(std::size_t{inner} * columns);
  if (native) {
    for (std::uint32_t k0 = 0; k0 < inner; k0 += 32) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        // The A32 left block is read 32 bytes of a row at a time, starting at that row's offset
        // for column k0.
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
  // Accumulate reads the existing output. Init skips the read, so the output's old contents do not
  // matter there.
  if (!name.initialize) {
    VRK_ASSIGN_OR_RETURN(accumulator, access.read(Operand::output(), 0, output_bytes));
  }
  // The C16 block in storage order: panel by panel, row by row, each panel
  // row in the interleaved column order.
  std::vector<std::uint8_t> stored(output_bytes);
  // offset advances two bytes per element without gaps, so the loop order below is the storage
  // order.
  std::uint32_t offset = 0;
  for (std::uint32_t c0 = 0; c0 < columns; c0 += kPanelColumns) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      const float* row = &sum[std::size_t{r} * columns + c0];
      for (std::uint32_t position = 0; position < kPanelColumns; ++position, offset += 2) {
        float value = row[kInterleavedColumnOrder[position]];
        // The old accumulator value is added in float, so each stored value is rounded to FP16
        // only once.
        if (!name.initialize) value += f16[load_u16(accumulator, offset)];
        store_u16(stored, offset, f32_to_f16(value));
      }
    }
  }
  return access.write(Operand::output(), 0, stored);
}

// Converts elements FP8 bytes into FP16 values, each multiplied by 2 to the power scale.
SimResult<void> expand_f8_f143_to_f16(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t elements, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const int scale, scale_argument(access, 1, 8));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes, operand_bytes(access, elements));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes, operand_bytes(access, 2ull * elements));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  // One FP16 value per byte value at this block's scale, made once per
  // scale and thread.
  thread_local std::array<std::optional<std::array<std::uint16_t, 256>>, 256> tables;
  // The cast maps the int scale to an index from 0 to 255 that is distinct for every scale from
  // -128 to 127. For example, -3 becomes 253.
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
