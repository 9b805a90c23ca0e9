// The attention-pooling head: twelve copies of the probe attend over one
// image's hidden state; the pooled rows pass through the output projection,
// a LayerNorm and an MLP whose output is added to the projection. Every step
// closes the tensors whose last reader it appended.

#include <fmt/format.h>

#include <bit>
#include <utility>

#include "compile_context.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/attention/config.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/siglip/a16_linear.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"
#include "vrk_runtime/siglip/gemm_blocking.hpp"
#include "vrk_runtime/siglip/heads.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::BlockPlacement;
using vrk_compiler::Schedule;
using vrk_compiler::rowwise::RowShardPlacement;
using vrk_compiler::rowwise::tensors_of;

// A narrowing that fails becomes a failure result carrying the shared narrowing message, so the
// caller can use it in `VRK_ASSIGN_OR_RETURN`.
Result<std::uint16_t> narrow16(std::uint64_t value) {
  const auto narrowed = vrk_base::narrow<std::uint16_t>(value);
  if (!narrowed) return vrk_base::failure(vrk_base::kNarrowingFailure);
  return *narrowed;
}

// The head's fixed data window, its memory and its host data.
struct Head {
  // The members are references, so the const methods below still append to the caller's schedule
  // and host data. The referenced objects must outlive the Head.
  Schedule& schedule;
  const vrk_models::SiglipWeights& model;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  const vrk_compiler::MemoryPolicy& memory;
  HostTensorSet& host;

  // C16 blocks of `columns` columns into A16 row shards in the data window;
  // the blocks end there.
  Result<std::vector<RowShardPlacement>> gather(std::span<const BlockPlacement> blocks, std::uint16_t columns) const {
    // The row shards land in the head's fixed data window, whatever arenas the memory policy
    // names.
    VRK_ASSIGN_OR_RETURN(auto shards, vrk_compiler::rowwise::append_c16_to_a16_row_shards(
                                          schedule, blocks,
                                          {.columns = columns, .data_base = data_base, .data_limit = data_limit}));
    // The blocks close only after the gather has been appended, because the gather is their last
    // reader.
    VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(blocks)));
    return shards;
  }

  // The A16 linear "name" on `input`.
  Result<std::vector<BlockPlacement>> linear(std::span<const RowShardPlacement> input, std::uint16_t rows,
                                             std::uint16_t inner, std::uint16_t padded_output, std::uint16_t output,
                                             std::uint16_t output_offset, const vrk_models::F32View& weight,
                                             const vrk_models::F32View& bias, std::string_view name,
                                             std::uint16_t row_block) const {
    // Each linear uses the head's tile count, data window, memory policy and host set, so call
    // sites pass only shapes, weights and the name.
    return append_a16_linear_c16_with_memory_policy(schedule, input, rows, inner, padded_output, inner, output,
                                                    output_offset, weight, bias, name, row_block, tile_count,
                                                    data_base, data_limit, memory, host);
  }

  // This copies the values into an owned vector. It is used for the small tensors: the probe, the
  // LayerNorm parameters and the down bias.
  Result<std::vector<float>> tensor(std::string_view name) const {
    VRK_ASSIGN_OR_RETURN(auto values, model.tensor_f32(name));
    return values;
  }

  // The stored values in place: the head's matrices are tens of megabytes.
  Result<vrk_models::F32View> view(std::string_view name) const {
    // The view reads the model's storage, so it stays usable only while the model does.
    VRK_ASSIGN_OR_RETURN(auto values, model.tensor_f32_view(name));
    return values;
  }
};

}  // namespace

vrk_compiler::attention::FlashAttentionConfig map_head_attention_config(std::uint16_t rows, std::uint16_t hidden,
                                                                        std::uint16_t heads, std::uint16_t tile_count,
                                                                        std::uint32_t data_base,
                                                                        std::uint32_t data_limit) {
  // One image, with all `kMapQueryRows` query rows in a single query block, over `rows` key rows.
  return {
      .batch_size = 1,
      .query_sequence_length = kMapQueryRows,
      .sequence_length = rows,
      .hidden_size = hidden,
      .attention_heads = heads,
      .query_block_rows = kMapQueryRows,
      .key_block_rows = 0,
      .tile_count = tile_count,
      .data_base = data_base,
      .data_limit = data_limit,
  };
}

Result<SiglipMapHead> append_siglip_map_head_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const vrk_models::SiglipWeights& model,
    std::uint16_t rows, std::uint16_t row_block_dimension, std::uint16_t tile_count, std::uint32_t data_base,
    std::uint32_t data_limit, const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host) {
  using blocked_data::BlockLayout;
  // Head is built from this function's arguments, so it lives exactly as long as the call.
  const Head head{schedule, model, tile_count, data_base, data_limit, memory, host};
  const auto& config = model.config();
  VRK_ASSIGN_OR_RETURN(const std::uint16_t hidden, narrow16(config.hidden_size));
  // A size whose round-up overflows does not fit 16 bits either.
  const auto padded_size = vrk_base::checked_align_up(config.intermediate_size, std::uint64_t{64});
  if (!padded_size) return vrk_base::failure(vrk_base::kNarrowingFailure);
  VRK_ASSIGN_OR_RETURN(const std::uint16_t padded_intermediate, narrow16(*padded_size));
  // The LayerNorm receives epsilon as the raw bit pattern of the float.
  const std::uint32_t epsilon_bits = std::bit_cast<std::uint32_t>(config.layer_norm_eps);

  // Twelve identical query rows from the probe, written before every invocation.
  VRK_ASSIGN_OR_RETURN(const auto probe, head.tensor("vision_model.head.probe"));
  std::vector<float> probe_rows;
  probe_rows.reserve(probe.size() * kMapQueryRows);
  // The probe is repeated once per query row. If its length is not `hidden`, the element-count
  // check in `append_host_a16_matrix_in_arenas` rejects it.
  for (std::uint16_t r = 0; r < kMapQueryRows; ++r) probe_rows.insert(probe_rows.end(), probe.begin(), probe.end());
  // The probe is placed in the resident arenas and pushed as a per-invocation input.
  VRK_ASSIGN_OR_RETURN(const auto probe_shards,
                       append_host_a16_matrix_in_arenas(schedule, "map.probe", probe_rows, kMapQueryRows, hidden,
                                                        kMapQueryRows, memory.resident, host));

  // Query rows 0..H of the in-projection on the probe; key and value rows
  // H..3H on the hidden state.
  VRK_ASSIGN_OR_RETURN(const auto in_weight, head.view("vision_model.head.attention.in_proj_weight"));
  VRK_ASSIGN_OR_RETURN(const auto in_bias, head.view("vision_model.head.attention.in_proj_bias"));
  // An output offset of 0 takes the first `hidden` rows of the in-projection weight and bias as
  // the query projection.
  VRK_ASSIGN_OR_RETURN(const auto query_blocks, head.linear(probe_shards, kMapQueryRows, hidden, hidden, hidden, 0,
                                                            in_weight, in_bias, "map.query", kMapQueryRows));
  // The probe shards close here because the query linear is their last reader.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(probe_shards)));
  VRK_ASSIGN_OR_RETURN(const auto query, head.gather(query_blocks, hidden));

  // Key and value together are `2 * hidden` columns, taken from weight rows starting at offset
  // `hidden`. The total must fit 16 bits.
  VRK_ASSIGN_OR_RETURN(const std::uint16_t key_value_columns, narrow16(2u * hidden));
  VRK_ASSIGN_OR_RETURN(const auto key_value_blocks,
                       head.linear(input, rows, hidden, key_value_columns, key_value_columns, hidden, in_weight,
                                   in_bias, "map.key_value", row_block_dimension));
  // Projection 0 keeps the key half of the key-value output, renumbered from column 0. The blocks
  // are not closed yet because the value conversion still reads them.
  VRK_ASSIGN_OR_RETURN(const auto key, vrk_compiler::rowwise::append_c16_to_a16_row_shards(
                                           schedule, projection_blocks(key_value_blocks, 0, hidden),
                                           {.columns = hidden, .data_base = data_base, .data_limit = data_limit}));
  // Projection 1 keeps columns hidden to 2×hidden as the value.
  VRK_ASSIGN_OR_RETURN(const auto value, vrk_compiler::rowwise::append_c16_to_a16_row_shards(
                                             schedule, projection_blocks(key_value_blocks, 1, hidden),
                                             {.columns = hidden, .data_base = data_base, .data_limit = data_limit}));
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(key_value_blocks)));
  // The encoder input's last reader is the key-value linear appended above.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(input)));

  // The phase count is recorded before the attention is appended, so the specialization touches
  // only the attention's phases.
  const std::size_t attention_phase_start = schedule.phases.size();
  VRK_ASSIGN_OR_RETURN(const std::uint16_t heads, narrow16(config.num_attention_heads));
  const vrk_compiler::attention::FlashAttentionConfig attention_config =
      map_head_attention_config(rows, hidden, heads, tile_count, data_base, data_limit);
  VRK_ASSIGN_OR_RETURN(auto attention, vrk_compiler::attention::append_flash_attention_from_a16_qkv_in_arenas(
                                           schedule, query, key, value, attention_config, memory.transient));
  log_attention_blocking("map", attention);
  specialize_attention_phases(schedule, attention_phase_start, attention);
  // Query, key and value close once the attention that reads them is appended.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(query, key, value)));
  // The pooled output is `kMapQueryRows` rows of A16 shards in the transient arenas.
  VRK_ASSIGN_OR_RETURN(const auto pooled, vrk_compiler::attention::append_flash_attention_to_a16_row_shards_in_arenas(
                                              schedule, attention, memory.transient));

  VRK_ASSIGN_OR_RETURN(const auto out_weight, head.view("vision_model.head.attention.out_proj.weight"));
  VRK_ASSIGN_OR_RETURN(const auto out_bias, head.view("vision_model.head.attention.out_proj.bias"));
  VRK_ASSIGN_OR_RETURN(const auto projected, head.linear(pooled, kMapQueryRows, hidden, hidden, hidden, 0, out_weight,
                                                         out_bias, "map.attention_output", kMapQueryRows));
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(pooled)));
  // The gathered projection is the residual. It stays open until the final add.
  VRK_ASSIGN_OR_RETURN(const auto residual, head.gather(projected, hidden));

  // The index of the norm's first allocation is passed on to the affine push below.
  const std::size_t norm_allocation_start = schedule.allocations.size();
  // On failure, the error carries the LayerNorm context with its epsilon.
  VRK_ASSIGN_OR_RETURN(const auto norm,
                       vrk_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(
                           schedule, residual, {data_base, data_limit, epsilon_bits}, memory),
                       detail::layer_norm_context(epsilon_bits));
  VRK_ASSIGN_OR_RETURN(const auto norm_weight, head.tensor("vision_model.head.layernorm.weight"));
  VRK_ASSIGN_OR_RETURN(const auto norm_bias, head.tensor("vision_model.head.layernorm.bias"));
  VRK_TRY(push_named_layer_norm_affine(schedule, host, "map.layernorm", hidden, norm.affine, norm_weight, norm_bias,
                                       norm_allocation_start));

  // The unpadded width is the number of real output columns of the up linear. The padded width
  // sizes its GEMM.
  VRK_ASSIGN_OR_RETURN(const std::uint16_t intermediate, narrow16(config.intermediate_size));
  VRK_ASSIGN_OR_RETURN(const auto up_weight, head.view("vision_model.head.mlp.fc1.weight"));
  VRK_ASSIGN_OR_RETURN(const auto up_bias, head.view("vision_model.head.mlp.fc1.bias"));
  VRK_ASSIGN_OR_RETURN(const auto up, head.linear(norm.output, kMapQueryRows, hidden, padded_intermediate,
                                                  intermediate, 0, up_weight, up_bias, "map.mlp_up", kMapQueryRows));
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(norm.output)));
  // On failure, the error carries the allocation figures.
  VRK_ASSIGN_OR_RETURN(
      const auto gelu,
      vrk_compiler::rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, up, memory.transient),
      detail::with_allocation_figures);
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(up)));

  // The down projection reads the GeLU blocks as they are, so it is a GEMM of
  // its own rather than an A16 linear.
  const std::size_t down_allocation_start = schedule.allocations.size();
  // The GEMM's inner dimension is the padded intermediate width, matching the GeLU blocks' padded
  // columns.
  VRK_ASSIGN_OR_RETURN(auto down, vrk_compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                                      schedule, gelu,
                                      gemm_config(kMapQueryRows, padded_intermediate, hidden, kMapQueryRows,
                                                  tile_count, data_base, data_limit,
                                                  vrk_compiler::GemmDataType::F16(), true),
                                      memory));
  VRK_ASSIGN_OR_RETURN(const auto down_weight, head.view("vision_model.head.mlp.fc2.weight"));
  // Column n is the stored row of output feature n; inner rows from the
  // intermediate size on are padding.
  VRK_ASSERT_MSG(down_weight.size() >= std::size_t{hidden} * intermediate, "the model's MAP down weight shape");
  // The stored weight is one row of `intermediate` floats per output feature. With an intermediate
  // size of 4304, feature 2 starts at byte 2 × 4304 × 4 = 34432 and spans 17216 bytes.
  const auto down_weight_column = [&](std::uint16_t n) -> blocked_data::ColumnValues {
    return down_weight.bytes().subspan(std::size_t{n} * intermediate * sizeof(float),
                                       std::size_t{intermediate} * sizeof(float));
  };
  // The weight is written straight into the resident image in AmpB16x16 layout, two bytes per
  // element of the blocked right matrix.
  VRK_TRY(host.push_written(
      blocked_data::block_binding_typed("map.mlp_down.weight", padded_intermediate, hidden, down.right,
                                        blocked_data::kDtypeF16, 2),
      2 * blocked_data::blocked_matrix_elements(down.right), [&](std::span<std::uint8_t> bytes) -> Result<void> {
        blocked_data::write_blocked_matrix_f16(down.right, BlockLayout::AmpB16x16, down_weight_column, bytes);
        return {};
      }));
  // The weight tensors become resident from the down GEMM's first allocation on.
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident_since(schedule, down_allocation_start, tensors_of(down.right)));
  // The GeLU blocks close only after the down GEMM that reads them has been appended.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(gelu)));

  VRK_ASSIGN_OR_RETURN(const auto down_bias_blocks,
                       vrk_compiler::append_bias_f16_c16_in_arenas(schedule, down.output, memory.resident),
                       detail::with_allocation_figures);
  // There is one bias row per output block, and the count must fit 16 bits.
  VRK_ASSIGN_OR_RETURN(const std::uint16_t bias_rows, narrow16(down_bias_blocks.size()));
  VRK_ASSIGN_OR_RETURN(const auto down_bias, head.tensor("vision_model.head.mlp.fc2.bias"));
  // The row index is ignored: every row of column `n` carries `bias[n]`.
  const auto down_bias_value = [&](std::uint16_t, std::uint16_t n) { return down_bias[n]; };
  // 64 columns whatever the blocks' width, as every linear's bias binding.
  VRK_TRY(host.push(blocked_data::block_binding_typed("map.mlp_down.bias", bias_rows, 64, down_bias_blocks,
                                                      blocked_data::kDtypeF16, 2),
                    blocked_data::blocked_matrix_f16(down_bias_blocks, BlockLayout::AmpC16F16, down_bias_value)));
  // As with the weight, the bias becomes resident from the down GEMM's first allocation on.
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident_since(schedule, down_allocation_start,
                                                             tensors_of(down_bias_blocks)));

  // The down output blocks become row shards in the data window and close there.
  VRK_ASSIGN_OR_RETURN(auto mlp, head.gather(down.output, hidden));
  // The MLP rows are added to the residual rows.
  VRK_ASSIGN_OR_RETURN(auto output, vrk_compiler::rowwise::append_add_f16_row_shards_in_place(schedule, mlp, residual));
  // The residual's last reader is the add just appended.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(residual)));
  // The attention result is returned with the output.
  return SiglipMapHead{std::move(output), std::move(attention)};
}

Result<SiglipMapHead> append_siglip_map_head(Schedule& schedule, std::span<const RowShardPlacement> input,
                                             const vrk_models::SiglipWeights& model, std::uint16_t rows,
                                             std::uint16_t row_block_dimension, std::uint16_t tile_count,
                                             std::uint32_t data_base, std::uint32_t data_limit, HostTensorSet& host) {
  // Without a memory policy, the head treats [data_base, data_limit) as one contiguous window.
  return append_siglip_map_head_with_memory_policy(schedule, input, model, rows, row_block_dimension, tile_count,
                                                   data_base, data_limit,
                                                   vrk_compiler::MemoryPolicy::contiguous(data_base, data_limit), host);
}

}  // namespace vrk_runtime::siglip
