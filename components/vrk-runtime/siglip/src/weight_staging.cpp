// Staging of LayerNorm parameters and GEMM weights into the resident host data.

#include "vrk_runtime/siglip/weight_staging.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <vector>

#include "vrk_base/fatal.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"

namespace vrk_runtime::siglip {

using vrk_compiler::rowwise::RowShardPlacement;

Result<void> push_named_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                                          std::uint16_t columns, std::span<const RowShardPlacement> placements,
                                          std::span<const float> weight, std::span<const float> bias,
                                          std::size_t allocation_start) {
  if (weight.size() != columns || bias.size() != columns)
    return vrk_base::failure(fmt::format("{} affine dimensions do not match {} columns", name, columns));

  std::vector<std::uint8_t> bytes;
  for (const RowShardPlacement& placement : placements) {
    const std::uint32_t end = std::uint32_t{placement.row_start} + placement.rows;
    for (std::uint32_t row = placement.row_start; row < end; ++row) {
      if (row > 1) return vrk_base::failure(fmt::format("layer norm affine row {} is outside scale/bias", row));
      for (const float value : row == 0 ? weight : bias) {
        const std::uint16_t bits = vrk_base::f32_to_f16_bits(value);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      }
    }
  }
  VRK_TRY(host.push(row_shard_binding(name, 2, columns, placements), std::move(bytes)));
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident_since(schedule, allocation_start,
                                                             vrk_compiler::rowwise::tensors_of(placements)));
  return {};
}

Result<void> push_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host,
                                    const vrk_models::SiglipWeights& model, std::uint64_t layer, std::string_view norm,
                                    std::uint16_t columns, std::span<const RowShardPlacement> placements,
                                    std::size_t allocation_start) {
  const auto read = [&](std::string_view field) -> std::expected<std::vector<float>, vrk_models::ModelError> {
    VRK_ASSIGN_OR_RETURN(const auto name, model.layer_name(layer, fmt::format("{}.{}", norm, field)));
    return model.tensor_f32(name);
  };
  VRK_ASSIGN_OR_RETURN(const auto weight, read("weight"));
  VRK_ASSIGN_OR_RETURN(const auto bias, read("bias"));
  return push_named_layer_norm_affine(schedule, host, fmt::format("encoder_layer_{:02}.{}.affine", layer, norm),
                                      columns, placements, weight, bias, allocation_start);
}

namespace {

// `Source` is a blocked_data::ValueFunction or ColumnFunction.
template <class Source>
Result<void> push_gemm_weight_from(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                                   std::uint16_t rows, std::uint16_t columns,
                                   std::span<const vrk_compiler::BlockPlacement> placements,
                                   vrk_compiler::GemmDataType data_type, std::size_t phase_start, Source value) {
  using Kind = vrk_compiler::GemmDataType::Kind;
  using blocked_data::BlockLayout;
  if (data_type.kind() == Kind::F32)
    return vrk_base::failure("SigLIP weight serialization does not support this GEMM data type");
  const std::size_t phase_end = schedule.phases.size();
  const BlockLayout layout = data_type.kind() == Kind::F8F143 ? BlockLayout::AmpB32x16 : BlockLayout::AmpB16x16;
  // The configuration's own scale covers the whole weight; each block gets
  // its own.
  const auto set_scales = [&](std::span<const std::int8_t> scales) -> Result<void> {
    if (data_type.kind() == Kind::F16F8Weights)
      return vrk_compiler::set_f8_weight_block_scales_in_phases(schedule, phase_start, phase_end, placements, scales);
    return vrk_compiler::set_native_f8_weight_block_scales_in_phases(schedule, phase_start, phase_end,
                                                                     *data_type.input_scale(), placements, scales);
  };
  // A set that keeps no bytes has the scales alone, which the commands need.
  if (host.bindings_only && data_type.kind() != Kind::F16) {
    if constexpr (std::is_same_v<Source, blocked_data::ColumnFunction>) {
      VRK_TRY(set_scales(blocked_data::f143_block_scales(placements, layout, value)));
    } else {
      VRK_TRY(set_scales(blocked_data::f143_block_scales(placements, value)));
    }
  }
  // The bytes go straight into the resident image; a failed scale update
  // takes them out again.
  const auto write = [&](std::span<std::uint8_t> bytes) -> Result<void> {
    if (data_type.kind() == Kind::F16) {
      blocked_data::write_blocked_matrix_f16(placements, layout, value, bytes);
      return {};
    }
    return set_scales(blocked_data::write_blocked_matrix_f8_f143(placements, layout, value, bytes));
  };
  const std::uint64_t element_bytes = data_type.weight_element_bytes();
  const std::string_view dtype = data_type.kind() == Kind::F16 ? blocked_data::kDtypeF16 : blocked_data::kDtypeF8F143;
  return host.push_written(blocked_data::block_binding_typed(name, rows, columns, placements, dtype, element_bytes),
                           blocked_data::blocked_matrix_elements(placements) * element_bytes, write);
}

}  // namespace

Result<void> push_gemm_weight(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                              std::uint16_t rows, std::uint16_t columns,
                              std::span<const vrk_compiler::BlockPlacement> placements,
                              vrk_compiler::GemmDataType data_type, std::size_t phase_start,
                              blocked_data::ValueFunction value) {
  return push_gemm_weight_from(schedule, host, name, rows, columns, placements, data_type, phase_start, value);
}

Result<void> push_gemm_weight(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                              std::uint16_t rows, std::uint16_t columns,
                              std::span<const vrk_compiler::BlockPlacement> placements,
                              vrk_compiler::GemmDataType data_type, std::size_t phase_start,
                              blocked_data::ColumnFunction weight_columns) {
  return push_gemm_weight_from(schedule, host, name, rows, columns, placements, data_type, phase_start,
                               weight_columns);
}

blocked_data::ColumnValues stored_weight_row(const vrk_models::F32View& weight, std::size_t row, std::size_t length) {
  VRK_ASSERT_MSG((row + 1) * length <= weight.size(), "weight row outside the stored weight");
  return weight.bytes().subspan(row * length * sizeof(float), length * sizeof(float));
}

}  // namespace vrk_runtime::siglip
