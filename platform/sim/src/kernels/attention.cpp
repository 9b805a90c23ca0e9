// The flash-attention kernels. Buffers of one task (R query rows, head
// dimension H padded to P, key blocks of K columns):
// - query: R x P FP16 in A16 order, columns H..P-1 zero;
// - key block: the QK product's right operand, P x K in B16x16 order
//   (element (d, j) is key row j's column d); value block: the PV product's
//   right operand, K x P in B16x16 order; padding rows and columns zero;
// - scores: QK writes R x K FP16 row-major, PV later R x P FP16 row-major;
// - weights: R x K FP16 row-major, then per query row the block's maximum
//   scaled score and the sum of its weights (two floats);
// - accumulator: R x H floats row-major, then per row the running maximum
//   and the running sum (two floats);
// - output: R x H FP16 row-major.
// The softmax scales scores by 1 / sqrt(H) and ignores the padded key columns
// (key_rows..K-1). The merge of the last block divides by the running sum.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "vrk_base/try.hpp"
#include "vrk_parallel/scratch.hpp"

namespace vrk_sim::kernels {
namespace {

// The word after `prefix` up to the next '_' (a "small"/"large" role).
std::string_view word_after(std::string_view operation, std::string_view prefix) {
  const std::size_t at = operation.find(prefix);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = operation.substr(at + prefix.size());
  return rest.substr(0, rest.find('_'));
}

// The role of `what` ("query", "key") in names "..._{role}_{what}_...".
std::string_view role_before(std::string_view operation, std::string_view what) {
  for (std::string_view role : {"small", "large"}) {
    if (operation.find(fmt::format("_{}_{}", role, what)) != std::string_view::npos) return role;
  }
  return {};
}

struct Dimensions {
  std::uint32_t head = 0;         // H
  std::uint32_t padded_head = 0;  // P
  std::uint32_t key_columns = 0;  // K
};

SimResult<Dimensions> dimensions(const Access& access) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t head, access.define("ATTENTION_HEAD_DIMENSION"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t padded, access.define("ATTENTION_PADDED_HEAD_DIMENSION"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t key_columns, access.define("ATTENTION_KEY_BLOCK_COLUMNS"));
  if (head == 0 || padded < head || padded % 16 != 0 || key_columns == 0 || key_columns % 16 != 0) {
    return std::unexpected(access.error(
        fmt::format("head dimension {} padded to {} with key blocks of {} columns", head, padded, key_columns)));
  }
  return Dimensions{head, padded, key_columns};
}

SimResult<std::uint32_t> query_rows(const Access& access) {
  return role_rows(access, role_before(access.operation(), "query"), "ATTENTION_SMALL_QUERY_ROWS",
                   "ATTENTION_LARGE_QUERY_ROWS");
}

// A product of the attention GEMMs: R rows of an A16 left operand of `inner`
// columns read with `left` (row, k), times a B16x16 right operand of `inner`
// x `columns`, stored R x `columns` FP16 row-major.
template <class Left>
SimResult<void> attention_product(Access& access, std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                  const std::vector<std::uint8_t>& right, Left left) {
  const vrk_parallel::Scratch<ProductBuffers> buffers;
  auto& [a, b, sum] = *buffers;
  a.resize(std::size_t{rows} * inner);
  b.resize(std::size_t{inner} * columns);
  sum.resize(std::size_t{rows} * columns);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t k = 0; k < inner; ++k) a[std::size_t{r} * inner + k] = left(r, k);
  }
  unpack_right_block(right.data(), 2, 16, inner, columns, f16_values(), b.data());
  multiply_blocks(a.data(), b.data(), sum.data(), rows, inner, columns);
  std::vector<std::uint8_t> output(2ull * rows * columns);
  for (std::size_t i = 0; i < sum.size(); ++i) store_u16(output, 2 * i, f32_to_f16(sum[i]));
  return access.write(Operand::output(), 0, output);
}

// Rows, inner block and output columns of the attention GEMM objects.
struct GemmShape {
  std::uint32_t rows = 0;
  std::uint32_t inner = 0;
  std::uint32_t columns = 0;
};

SimResult<GemmShape> gemm_shape(const Access& access) {
  const std::string_view role = word_after(access.operation(), "_init_");
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, role_rows(access, role, "GEMM_SMALL_ROWS", "GEMM_LARGE_ROWS"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t inner, access.define("GEMM_INNER_BLOCK_DIMENSION"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t columns, access.define("GEMM_OUTPUT_COLUMNS"));
  if (rows == 0 || inner == 0 || inner % 16 != 0 || columns == 0 || columns % 16 != 0) {
    return std::unexpected(access.error(fmt::format("cannot multiply {} rows of {} by {}", rows, inner, columns)));
  }
  VRK_TRY(operand_bytes(access, 2ull * inner * columns));
  VRK_TRY(operand_bytes(access, 2ull * rows * std::max(inner, columns)));
  return GemmShape{rows, inner, columns};
}

}  // namespace

SimResult<void> attention_pack(Access& access, char kind) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const Dimensions d, dimensions(access));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t source_rows, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t source_offset, access.argument(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t starts_word, access.argument(2));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t copy_rows, access.argument(3));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t destination_rows, access.argument(4));
  const RowPair starts = RowPair::of(starts_word);
  // A query buffer holds exactly its rows; key and value blocks hold K.
  const std::uint32_t capacity = kind == 'q' ? destination_rows : d.key_columns;
  if (source_offset >= 16 || copy_rows == 0 || starts.first + copy_rows > source_rows ||
      starts.second + copy_rows > destination_rows || destination_rows > capacity) {
    return std::unexpected(access.error(fmt::format("cannot copy {} rows from row {} of {} into row {} of {}",
                                                    copy_rows, starts.first, source_rows, starts.second,
                                                    destination_rows)));
  }
  const std::uint32_t source_columns = (source_offset + d.head + 15) / 16 * 16;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes,
                       operand_bytes(access, 2ull * source_columns * source_rows));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes,
                       operand_bytes(access, 2ull * d.padded_head * capacity));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  // Byte offset of element (row j of the destination, head column h).
  auto at = [&](std::uint32_t j, std::uint32_t h) -> std::uint32_t {
    if (kind == 'q') return a16_offset(destination_rows, j, h);
    if (kind == 'k') return 2 * b_chunk_index(16, d.padded_head, h, j);
    return 2 * b_chunk_index(16, d.key_columns, j, h);
  };
  OutputImage output(output_bytes);
  for (std::uint32_t i = 0; i < copy_rows; ++i) {
    const std::uint32_t from = starts.first + i;
    const std::uint32_t to = starts.second + i;
    for (std::uint32_t h = 0; h < d.padded_head; ++h) {
      const std::uint16_t bits = h < d.head ? load_u16(input, a16_offset(source_rows, from, source_offset + h)) : 0;
      output.set_u16(at(to, h), bits);
    }
  }
  // The copy that ends the destination's rows also zeroes the padding rows.
  if (starts.second + copy_rows == destination_rows) {
    for (std::uint32_t j = destination_rows; j < capacity; ++j) {
      for (std::uint32_t h = 0; h < d.padded_head; ++h) output.set_u16(at(j, h), 0);
    }
  }
  return output.flush(access, Operand::output());
}

SimResult<void> attention_qk(Access& access) {
  VRK_TRY(access.require_inputs(2));
  VRK_ASSIGN_OR_RETURN(const GemmShape shape, gemm_shape(access));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> query,
                       access.read(Operand::input(0), 0, 2 * shape.rows * shape.inner));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> key,
                       access.read(Operand::input(1), 0, 2 * shape.inner * shape.columns));
  return attention_product(access, shape.rows, shape.inner, shape.columns, key, [&](std::uint32_t r, std::uint32_t k) {
    return load_f16(query, a16_offset(shape.rows, r, k));
  });
}

SimResult<void> attention_pv(Access& access) {
  VRK_TRY(access.require_inputs(2));
  VRK_ASSIGN_OR_RETURN(const GemmShape shape, gemm_shape(access));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> weights,
                       access.read(Operand::input(0), 0, 2 * shape.rows * shape.inner));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> value,
                       access.read(Operand::input(1), 0, 2 * shape.inner * shape.columns));
  return attention_product(access, shape.rows, shape.inner, shape.columns, value,
                           [&](std::uint32_t r, std::uint32_t k) { return load_f16(weights, 2 * (r * shape.inner + k)); });
}

SimResult<void> attention_softmax(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const Dimensions d, dimensions(access));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, query_rows(access));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t key_rows,
                       role_rows(access, role_before(access.operation(), "key"), "ATTENTION_SMALL_KEY_ROWS",
                                 "ATTENTION_LARGE_KEY_ROWS"));
  if (rows == 0 || key_rows == 0 || key_rows > d.key_columns) {
    return std::unexpected(access.error(fmt::format("cannot take {} key rows of {} columns for {} query rows",
                                                    key_rows, d.key_columns, rows)));
  }
  const std::uint32_t k = d.key_columns;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t score_bytes, operand_bytes(access, 2ull * rows * k));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> scores, access.read(Operand::input(0), 0, score_bytes));
  const float scale = 1.0F / std::sqrt(static_cast<float>(d.head));
  OutputImage output(score_bytes + 8 * rows);
  std::vector<float> scaled(key_rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::uint32_t j = 0; j < key_rows; ++j) {
      scaled[j] = load_f16(scores, 2 * (r * k + j)) * scale;
      maximum = std::max(maximum, scaled[j]);
    }
    float sum = 0.0F;
    for (std::uint32_t j = 0; j < k; ++j) {
      const std::uint16_t bits = j < key_rows ? f32_to_f16(std::exp(scaled[j] - maximum)) : 0;
      output.set_u16(2 * (r * k + j), bits);
      sum += f16_to_f32(bits);
    }
    output.set_f32(score_bytes + 8 * r, maximum);
    output.set_f32(score_bytes + 8 * r + 4, sum);
  }
  return output.flush(access, Operand::output());
}

SimResult<void> attention_merge(Access& access) {
  VRK_TRY(access.require_inputs(2));
  VRK_ASSIGN_OR_RETURN(const Dimensions d, dimensions(access));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, query_rows(access));
  const std::string_view role = word_after(access.operation(), "_query_");
  const bool first = role == "initial" || role == "single";
  const bool last = role == "final" || role == "single";
  if (!first && !last && role != "middle") {
    return std::unexpected(access.error(fmt::format("unknown block role \"{}\"", role)));
  }
  if (rows == 0) return std::unexpected(access.error("merges no rows"));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> product,
                       access.read(Operand::input(0), 0, 2 * rows * d.padded_head));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> statistics,
                       access.read(Operand::input(1), 2 * rows * d.key_columns, 8 * rows));
  const std::uint32_t values = rows * d.head;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t accumulator_bytes, operand_bytes(access, 4ull * values + 8 * rows));
  std::vector<std::uint8_t> previous;
  if (!first) {
    VRK_ASSIGN_OR_RETURN(previous, access.read(Operand::output(), 0, accumulator_bytes));
  }
  OutputImage output(accumulator_bytes);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const float block_maximum = load_f32(statistics, 8 * r);
    const float block_sum = load_f32(statistics, 8 * r + 4);
    float maximum = block_maximum;
    float sum = block_sum;
    float keep = 0.0F;  // factor of the running values
    float take = 1.0F;  // factor of this block's values
    if (!first) {
      const float running_maximum = load_f32(previous, 4 * values + 8 * r);
      maximum = std::max(running_maximum, block_maximum);
      keep = std::exp(running_maximum - maximum);
      take = std::exp(block_maximum - maximum);
      sum = load_f32(previous, 4 * values + 8 * r + 4) * keep + block_sum * take;
    }
    for (std::uint32_t h = 0; h < d.head; ++h) {
      float value = load_f16(product, 2 * (r * d.padded_head + h)) * take;
      if (!first) value += load_f32(previous, 4 * (r * d.head + h)) * keep;
      if (last) value /= sum;
      output.set_f32(4 * (r * d.head + h), value);
    }
    output.set_f32(4 * values + 8 * r, maximum);
    output.set_f32(4 * values + 8 * r + 4, sum);
  }
  return output.flush(access, Operand::output());
}

SimResult<void> attention_f32_to_f16(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t pairs, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes, operand_bytes(access, 8ull * pairs));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  std::vector<std::uint8_t> output(input_bytes / 2);
  for (std::uint32_t i = 0; i < 2 * pairs; ++i) {
    const std::uint16_t bits = f32_to_f16(load_f32(input, 4 * i));
    store_u16(output, 2 * i, bits);
  }
  return access.write(Operand::output(), 0, output);
}

SimResult<void> attention_unpack_head_f16(Access& access) {
  VRK_TRY(access.require_inputs(1));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t head, access.define("ATTENTION_HEAD_DIMENSION"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rows, access.argument(0));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t first_column, access.argument(1));
  if (rows == 0 || head == 0 || first_column > 0xFFFF) {
    return std::unexpected(access.error(fmt::format("cannot unpack {} rows of {} columns at column {}", rows, head, first_column)));
  }
  VRK_ASSIGN_OR_RETURN(const std::uint32_t input_bytes, operand_bytes(access, 2ull * rows * head));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_bytes,
                       operand_bytes(access, std::uint64_t{a16_offset(rows, rows - 1, first_column + head - 1)} + 2));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> input, access.read(Operand::input(0), 0, input_bytes));
  OutputImage output(output_bytes);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t h = 0; h < head; ++h) {
      output.set_u16(a16_offset(rows, r, first_column + h), load_u16(input, 2 * (r * head + h)));
    }
  }
  return output.flush(access, Operand::output());
}

}  // namespace vrk_sim::kernels
