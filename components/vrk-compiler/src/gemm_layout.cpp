// Derived sizes of a blocked GEMM: grids, block and slot sizes, the exchange
// batch, the accumulator and expansion scratch, and the tensor ranges.
#include <algorithm>

#include <fmt/format.h>

#include "gemm_plan.hpp"
#include "intervals.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/memory.hpp"

namespace vrk_compiler::detail {

namespace {

using vrk_base::checked_add;
using vrk_base::checked_mul;

// Multiplies three sizes in 32 bits, checking each of the two steps for overflow, and returns
// `error` when either step overflows. `error` is moved only on the failure path that is taken.
CompileResult<std::uint32_t> product(std::uint32_t a, std::uint32_t b, std::uint32_t c, CompileError error) {
  auto ab = checked_mul(a, b);
  if (!ab) return std::unexpected(std::move(error));
  auto abc = checked_mul(*ab, c);
  if (!abc) return std::unexpected(std::move(error));
  return *abc;
}

// Adds two 32-bit values and returns `error` when the sum does not fit.
CompileResult<std::uint32_t> sum(std::uint32_t a, std::uint32_t b, CompileError error) {
  auto ab = checked_add(a, b);
  if (!ab) return std::unexpected(std::move(error));
  return *ab;
}

// Unlike the two helpers above, an overflow here stops compilation through VRK_ASSERT_MSG instead
// of returning a CompileResult. This is why the tensor-range bases below need no error handling.
std::size_t checked_size_sum(std::size_t a, std::size_t b) {
  auto s = checked_add(a, b);
  VRK_ASSERT_MSG(s.has_value(), "GEMM tensor identifier range overflows");
  return *s;
}

}  // namespace

// Each size is derived from earlier ones, so the checks run in a fixed order. Address and size
// overflows are reported before the fit checks, and the fit checks before the tensor ranges.
CompileResult<GemmLayout> derive_gemm_layout(const BlockedGemmConfig& config) {
  // The configuration rules, in their fixed order.
  VRK_TRY(config.validate());

  const GemmDataType type = config.data_type;
  GemmLayout g;
  g.config = config;
  g.split = BalancedRowSplit::of(config.rows, config.row_block_dimension);
  g.column_grid = static_cast<std::uint16_t>(config.columns / config.block_dimension);
  g.inner_grid = static_cast<std::uint16_t>(config.inner_dimension / config.inner_block_dimension);
  g.row_grid = g.split.shard_count;
  // Both grids are widened to size_t before the multiply. Two 16-bit counts would otherwise be
  // promoted to int, and their product can pass INT_MAX.
  g.output_block_count = std::size_t{g.column_grid} * g.row_grid;

  VRK_ASSIGN_OR_RETURN(auto right,
                       product(config.inner_block_dimension, config.block_dimension, type.weight_element_bytes(),
                               CompileError::memory("GEMM block size overflow")));
  g.right_block_bytes = right;
  VRK_ASSIGN_OR_RETURN(auto expanded,
                       product(config.inner_block_dimension, config.block_dimension, type.output_element_bytes(),
                               CompileError::memory("expanded GEMM block size overflow")));
  g.expanded_right_block_bytes = expanded;

  // The tallest row shard sizes every per-shard buffer. For example, base_rows 3 with one larger
  // shard gives 4 rows.
  g.maximum_rows = g.split.larger_row_shards > 0 ? static_cast<std::uint16_t>(g.split.base_rows + 1) : g.split.base_rows;
  VRK_ASSIGN_OR_RETURN(auto left, product(g.maximum_rows, config.inner_block_dimension, type.input_element_bytes(),
                                          CompileError::memory("GEMM left block size overflow")));
  g.max_left_bytes = left;
  VRK_ASSIGN_OR_RETURN(auto output, product(g.maximum_rows, config.block_dimension, type.output_element_bytes(),
                                            CompileError::memory("GEMM output block size overflow")));
  g.max_output_bytes = output;

  // The exchange slot holds one left block followed by one right block, rounded up to 32 bytes.
  // For example, 1000 + 2048 = 3048 is rounded to 3072.
  VRK_ASSIGN_OR_RETURN(auto pair,
                       sum(g.max_left_bytes, g.right_block_bytes, CompileError::memory("GEMM exchange slot overflow")));
  auto slot = vrk_base::checked_align_up(pair, 32);
  if (!slot) return memory_error("GEMM exchange slot overflow");
  g.exchange_slot_bytes = *slot;

  const std::uint32_t window = kExchangeWindowLimit - kExchangeWindowBase;
  // The batch is the number of whole slots that fit in the exchange window, capped at the inner
  // grid. For example, a 65536-byte window and 3072-byte slots give 21, which an inner grid of 8
  // caps at 8.
  auto batch = vrk_base::narrow<std::uint16_t>(std::min<std::uint32_t>(window / g.exchange_slot_bytes, g.inner_grid));
  if (!batch) return graph_error("GEMM inner batch size overflow");
  g.inner_batch_size = *batch;

  // This end uses the unaligned pair, so the per-tile data range is measured from data_base
  // without the slot padding.
  VRK_ASSIGN_OR_RETURN(auto data_end,
                       sum(config.data_base, pair, CompileError::memory("GEMM per-tile data address overflow")));
  g.tile_data_end = data_end;
  VRK_ASSIGN_OR_RETURN(auto output_end,
                       sum(kInterleavedBase, g.max_output_bytes, CompileError::memory("GEMM output address overflow")));
  g.output_end = output_end;
  auto expanded_address = vrk_base::checked_align_up(g.output_end, 32);
  if (!expanded_address) return memory_error("GEMM output address overflow");
  g.expanded_right_address = *expanded_address;

  // This test follows the address derivations, so an address overflow is reported ahead of a zero
  // batch.
  if (g.inner_batch_size == 0) return memory_error("one GEMM operand pair and its scratch do not fit on a tile");

  // Only types that expand their weights reserve scratch for the expanded right block, placed at
  // the 32-aligned address after the output. Otherwise the scratch ends where the output ends.
  if (type.expands_weights()) {
    VRK_ASSIGN_OR_RETURN(auto scratch_end, sum(g.expanded_right_address, g.expanded_right_block_bytes,
                                               CompileError::memory("expanded GEMM scratch overflow")));
    g.interleaved_scratch_end = scratch_end;
  } else {
    g.interleaved_scratch_end = g.output_end;
  }
  // The data base must be 32-aligned, and the data range must stay under data_limit. The scratch
  // must stay under kInterleavedLimit. [data_base, tile_data_end) must not overlap
  // [kInterleavedBase, output_end).
  if (config.data_base % 32 != 0 || g.tile_data_end > config.data_limit ||
      g.interleaved_scratch_end > kInterleavedLimit ||
      (config.data_base < g.output_end && g.tile_data_end > kInterleavedBase)) {
    return memory_error("GEMM operands do not fit their required VRK21 memory elements");
  }
  // A left block travels to its consumers in one transfer; one larger than the
  // fabric carries would only fail when the exchange is lowered.
  if (g.max_left_bytes > kMaxExchangeTransferBytes) {
    return graph_error(fmt::format("{}-byte GEMM left blocks exceed one exchange transfer", g.max_left_bytes));
  }

  // The right block sits directly after the largest left block in the window, with no alignment of
  // its own.
  g.right_exchange_address = kExchangeWindowBase + g.max_left_bytes;
  g.left_count = std::size_t{g.inner_grid} * g.row_grid;
  g.right_count = std::size_t{g.column_grid} * g.inner_grid;
  // The ranges run left, right, output, scratch, expanded right and evacuation, each output-sized
  // range holding output_block_count numbers. For example, 2 row shards, 4 inner blocks and 3
  // columns give left 8 and right 12. The bases are then output 20, scratch 26, expanded 32 and
  // evacuation 38.
  g.output_tensor_base = checked_size_sum(g.left_count, g.right_count);
  g.scratch_tensor_base = checked_size_sum(g.output_tensor_base, g.output_block_count);
  g.expanded_right_tensor_base = checked_size_sum(g.scratch_tensor_base, g.output_block_count);
  g.evacuation_tensor_base = checked_size_sum(g.expanded_right_tensor_base, g.output_block_count);
  return g;
}

// The bases must still count from 0, because each call adds first_tensor to them again. With the
// example above, 38 + 2·6 = 50 numbers from first_tensor 100 end at 150, so 149 is the largest
// number and must not pass kLargestTensorNumber.
CompileResult<void> number_gemm_tensors_from(GemmLayout& g, std::size_t first_tensor) {
  // The last range holds at most two output pieces per output block.
  const auto count = vrk_base::checked_add(g.evacuation_tensor_base, 2 * g.output_block_count);
  const auto end = count ? vrk_base::checked_add(*count, first_tensor) : std::nullopt;
  if (!end || *end > kLargestTensorNumber + 1) return graph_error("GEMM tensor ID overflow");
  // Nothing is written until the check has passed, so a failure leaves the layout unchanged.
  g.first_tensor = first_tensor;
  for (std::size_t* base : {&g.output_tensor_base, &g.scratch_tensor_base, &g.expanded_right_tensor_base,
                            &g.evacuation_tensor_base})
    *base += first_tensor;
  return {};
}

}  // namespace vrk_compiler::detail
