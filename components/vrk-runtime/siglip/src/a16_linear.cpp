// A16 linear layers: GEMM, resident weight, bias add and resident bias.

#include "vrk_runtime/siglip/a16_linear.hpp"

#include <fmt/format.h>

#include "compile_context.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/siglip/gemm_blocking.hpp"

namespace vrk_runtime::siglip {

using vrk_compiler::BlockPlacement;
using vrk_compiler::GemmDataType;

Result<std::vector<BlockPlacement>> append_a16_linear_c16_with_memory_policy(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    std::uint16_t rows, std::uint16_t padded_inner, std::uint16_t padded_output, std::uint16_t actual_inner,
    std::uint16_t actual_output, std::uint16_t output_offset, const vrk_models::F32View& weight,
    const vrk_models::F32View& bias, std::string_view name, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    std::uint32_t data_base, std::uint32_t data_limit, const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host) {
  using blocked_data::BlockLayout;
  // Computed in 64 bits so that the product cannot wrap. For example, output_offset 768,
  // actual_output 768 and actual_inner 768 give 1536 features, so `weight` must hold at least 768
  // x 1536 floats and `bias` at least 1536.
  const std::uint64_t features = std::uint64_t{output_offset} + actual_output;
  if (weight.size() < std::uint64_t{actual_inner} * features || bias.size() < features)
    return vrk_base::failure(fmt::format("{} weight or bias is smaller than its declared slice", name));

  // The configuration is for an F16 GEMM over the padded shape; the actual sizes only bound which
  // stored values are read.
  const auto config = gemm_config(rows, padded_inner, padded_output, row_block_dimension, tile_count, data_base,
                                  data_limit, GemmDataType::F16(), true);
  // The weight and bias tensors are new from here on: keeping them resident
  // looks at the allocations appended since, not at the whole schedule's.
  const std::size_t allocation_start = schedule.allocations.size();
  // From here on, an error returns with the GEMM and any later steps left in the schedule; nothing
  // already appended is undone.
  VRK_ASSIGN_OR_RETURN(
      auto gemm, vrk_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, input, config, memory));

  // Output feature n of this linear is feature n + output_offset of `weight`.
  const auto feature = [&](std::uint16_t n) {
    // A sum past 65535 stops the program instead of failing the call.
    const auto at = vrk_base::checked_add<std::uint16_t>(n, output_offset);
    VRK_ASSERT_MSG(at.has_value(), "linear output feature passes 16 bits");
    return std::size_t{*at};
  };
  // Column n of the padded matrix is the stored row of output feature n, its
  // inner padding zero; the columns past the slice are zero.
  const auto weight_column = [&](std::uint16_t n) -> blocked_data::ColumnValues {
    if (n >= actual_output) return {};
    // `weight` is stored as one row of actual_inner floats per feature. For example, actual_inner
    // 768 and n 0 with output_offset 768 give bytes [2359296, 2362368).
    return weight.bytes().subspan(feature(n) * actual_inner * sizeof(float), std::size_t{actual_inner} * sizeof(float));
  };
  auto weight_binding = blocked_data::block_binding_typed(fmt::format("{}.weight", name), padded_inner,
                                                          padded_output, gemm.right, blocked_data::kDtypeF16, 2);
  // Two bytes per element of the blocked right operand. The matrix is written straight into the
  // resident image, so no separate buffer is needed. With bindings_only the writer never runs, but
  // the binding is still checked against this size.
  VRK_TRY(host.push_written(std::move(weight_binding), 2 * blocked_data::blocked_matrix_elements(gemm.right),
                            [&](std::span<std::uint8_t> bytes) -> Result<void> {
                              blocked_data::write_blocked_matrix_f16(gemm.right, BlockLayout::AmpB16x16,
                                                                     weight_column, bytes);
                              return {};
                            }));
  // Only allocations appended since allocation_start are searched for the right operand's tensors.
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident_since(schedule, allocation_start,
                                                             vrk_compiler::rowwise::tensors_of(gemm.right)));

  // The bias blocks follow the GEMM's output blocks in resident arenas. A failure is returned with
  // the allocation figures attached.
  VRK_ASSIGN_OR_RETURN(auto biases, vrk_compiler::append_bias_f16_c16_in_arenas(schedule, gemm.output, memory.resident),
                       detail::with_allocation_figures);
  // The bias binding has one 64-column row per bias block, so the block count must fit in 16 bits.
  const auto bias_rows = vrk_base::narrow<std::uint16_t>(biases.size());
  if (!bias_rows) return vrk_base::failure(vrk_base::kNarrowingFailure);
  // Every row of a bias block carries the same value per column; padded columns past actual_output
  // get 0.
  const auto bias_value = [&](std::uint16_t, std::uint16_t n) { return n < actual_output ? bias[feature(n)] : 0.0F; };
  auto bias_binding = blocked_data::block_binding_typed(fmt::format("{}.bias", name), *bias_rows, 64, biases,
                                                        blocked_data::kDtypeF16, 2);
  VRK_TRY(host.push(std::move(bias_binding),
                    blocked_data::blocked_matrix_f16(biases, BlockLayout::AmpC16F16, bias_value)));
  // The same allocation_start also covers the weight tensors appended before the bias.
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident_since(schedule, allocation_start,
                                                             vrk_compiler::rowwise::tensors_of(biases)));
  // The caller receives the GEMM's output blocks, which the bias add updates.
  return std::move(gemm.output);
}

Result<std::vector<BlockPlacement>> append_a16_linear_c16_with_memory_policy(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    std::uint16_t rows, std::uint16_t padded_inner, std::uint16_t padded_output, std::uint16_t actual_inner,
    std::uint16_t actual_output, std::uint16_t output_offset, std::span<const float> weight,
    std::span<const float> bias, std::string_view name, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    std::uint32_t data_base, std::uint32_t data_limit, const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host) {
  // The float spans are viewed as their bytes and passed to the F32View overload. Both overloads
  // therefore share the size check and staging.
  return append_a16_linear_c16_with_memory_policy(
      schedule, input, rows, padded_inner, padded_output, actual_inner, actual_output, output_offset,
      vrk_models::F32View(std::as_bytes(weight)), vrk_models::F32View(std::as_bytes(bias)), name, row_block_dimension,
      tile_count, data_base, data_limit, memory, host);
}

}  // namespace vrk_runtime::siglip
