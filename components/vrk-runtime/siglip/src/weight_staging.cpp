// Staging of LayerNorm parameters and GEMM weights into the resident host data.

#include "vrk_runtime/siglip/weight_staging.hpp"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "vrk_base/fatal.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_runtime::siglip {

using vrk_compiler::rowwise::RowShardPlacement;

// Serializes an affine LayerNorm as a two-row f16 tensor, with scale in row 0 and bias in row 1,
// walking the rows of each placement in order. It pushes the result as one host binding, then
// makes the placements' tensors resident from `allocation_start` on. For example, 768 columns over
// one placement of rows 0–1 gives 2 × 768 × 2 = 3072 bytes.
Result<void> push_named_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                                          std::uint16_t columns, std::span<const RowShardPlacement> placements,
                                          std::span<const float> weight, std::span<const float> bias,
                                          std::size_t allocation_start) {
  // Both vectors must have exactly one value per column. A mismatch fails before any byte is
  // built.
  if (weight.size() != columns || bias.size() != columns)
    return vrk_base::failure(fmt::format("{} affine dimensions do not match {} columns", name, columns));

  std::vector<std::uint8_t> bytes;
  for (const RowShardPlacement& placement : placements) {
    // The row end is computed in 32 bits, so `row_start + rows` cannot wrap.
    const std::uint32_t end = std::uint32_t{placement.row_start} + placement.rows;
    for (std::uint32_t row = placement.row_start; row < end; ++row) {
      // Only rows 0 and 1 exist, so a placement reaching row 2 fails. The bytes built so far are
      // dropped, because nothing has been pushed yet.
      if (row > 1) return vrk_base::failure(fmt::format("layer norm affine row {} is outside scale/bias", row));
      for (const float value : row == 0 ? weight : bias) {
        // Each value is stored as f16 bits, low byte first (little-endian).
        const std::uint16_t bits = vrk_base::f32_to_f16_bits(value);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      }
    }
  }
  // The binding describes a 2 × `columns` tensor sharded like `placements`.
  VRK_TRY(host.push(row_shard_binding(name, 2, columns, placements), std::move(bytes)));
  // The allocations of these tensors appended since `allocation_start` are made resident, so the
  // staged scale and bias stay in place.
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident_since(schedule, allocation_start,
                                                             vrk_compiler::rowwise::tensors_of(placements)));
  return {};
}

// Looks up the layer's `{norm}.weight` and `{norm}.bias` through `model.layer_name` and names the
// binding with a two-digit layer number. For example, layer 3 with norm "layer_norm1" gives
// "encoder_layer_03.layer_norm1.affine".
Result<void> push_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host,
                                    const vrk_models::SiglipWeights& model, std::uint64_t layer, std::string_view norm,
                                    std::uint16_t columns, std::span<const RowShardPlacement> placements,
                                    std::size_t allocation_start) {
  // A model error from either the name lookup or the tensor read returns from the lambda, and then
  // from this function.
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

using GemmKind = vrk_compiler::GemmDataType::Kind;

// The configuration's own scale covers the whole weight; each block gets its
// own in the commands of phases [phase_start, phase_end).
Result<void> set_block_scales(vrk_compiler::Schedule& schedule, vrk_compiler::GemmDataType data_type,
                              std::size_t phase_start, std::size_t phase_end,
                              std::span<const vrk_compiler::BlockPlacement> placements,
                              std::span<const std::int8_t> scales) {
  // F16F8Weights needs the block scales alone. Every other kind takes the native F8 path, which
  // also dereferences the type's input scale, so those kinds must carry one.
  if (data_type.kind() == GemmKind::F16F8Weights)
    return vrk_compiler::set_f8_weight_block_scales_in_phases(schedule, phase_start, phase_end, placements, scales);
  return vrk_compiler::set_native_f8_weight_block_scales_in_phases(schedule, phase_start, phase_end,
                                                                   *data_type.input_scale(), placements, scales);
}

blocked_data::BlockLayout weight_layout(vrk_compiler::GemmDataType data_type) {
  // F8F143 weights use 32 × 16 blocks. All other kinds use 16 × 16 blocks.
  return data_type.kind() == GemmKind::F8F143 ? blocked_data::BlockLayout::AmpB32x16
                                              : blocked_data::BlockLayout::AmpB16x16;
}

// `Source` is a blocked_data::ValueFunction or ColumnFunction.
template <class Source>
Result<void> push_gemm_weight_from(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                                   std::uint16_t rows, std::uint16_t columns,
                                   std::span<const vrk_compiler::BlockPlacement> placements,
                                   vrk_compiler::GemmDataType data_type, std::size_t phase_start, Source value,
                                   DeferredWeightScales* deferred = nullptr) {
  // F32 is rejected before the scales or the host set are touched.
  if (data_type.kind() == GemmKind::F32)
    return vrk_base::failure("SigLIP weight serialization does not support this GEMM data type");
  // The GEMM's commands were appended from `phase_start` up to the current phase count, so the
  // scales are patched into exactly that range.
  const std::size_t phase_end = schedule.phases.size();
  const blocked_data::BlockLayout layout = weight_layout(data_type);
  const auto set_scales = [&](std::span<const std::int8_t> scales) -> Result<void> {
    return set_block_scales(schedule, data_type, phase_start, phase_end, placements, scales);
  };
  // A set that keeps no bytes has the scales alone, which the commands need.
  if (host.bindings_only && data_type.kind() != GemmKind::F16) {
    // Only a column source can be read column by column in the background, so only it can defer
    // its scales. Value sources are always scaled synchronously.
    if constexpr (std::is_same_v<Source, blocked_data::ColumnFunction>) {
      if (deferred != nullptr) {
        // Only the columns of non-empty blocks are asked for, as the scales'
        // own reading asks for them.
        std::vector<blocked_data::ColumnValues> stored;
        for (const vrk_compiler::BlockPlacement& block : placements) {
          // Blocks with no rows or no columns take no part in the scales, so their columns are
          // never read.
          if (block.rows == 0 || block.columns == 0) continue;
          const std::size_t end = std::size_t{block.column_start} + block.columns;
          // `stored` grows to the highest column end seen. Columns that lie in no block stay
          // empty, and each column is read at most once even when blocks share it.
          if (stored.size() < end) stored.resize(end);
          for (std::size_t c = block.column_start; c < end; ++c)
            if (stored[c].empty()) stored[c] = value(static_cast<std::uint16_t>(c));
        }
        // The scales are computed on a worker and applied to the same phase range only when
        // `DeferredWeightScales::set` runs.
        deferred->add(placements, data_type, phase_start, phase_end, std::move(stored));
      } else {
        // Without a deferral target, the scales are computed from the column source right away.
        VRK_TRY(set_scales(blocked_data::f143_block_scales(placements, layout, value)));
      }
    } else {
      VRK_TRY(set_scales(blocked_data::f143_block_scales(placements, value)));
    }
  }
  // The bytes go straight into the resident image; a failed scale update
  // takes them out again.
  const auto write = [&](std::span<std::uint8_t> bytes) -> Result<void> {
    // F16 weights have no block scales to apply.
    if (data_type.kind() == GemmKind::F16) {
      blocked_data::write_blocked_matrix_f16(placements, layout, value, bytes);
      return {};
    }
    // Writing the F8 bytes yields the per-block scales, which are applied at once to the GEMM's
    // phases.
    return set_scales(blocked_data::write_blocked_matrix_f8_f143(placements, layout, value, bytes));
  };
  // The binding's byte size is its element count times the element width. For example, one 64 × 64
  // f16 block takes 4096 × 2 = 8192 bytes.
  const std::uint64_t element_bytes = data_type.weight_element_bytes();
  // With F32 already rejected, every non-F16 kind is serialized as F8 F143.
  const std::string_view dtype =
      data_type.kind() == GemmKind::F16 ? blocked_data::kDtypeF16 : blocked_data::kDtypeF8F143;
  return host.push_written(blocked_data::block_binding_typed(name, rows, columns, placements, dtype, element_bytes),
                           blocked_data::blocked_matrix_elements(placements) * element_bytes, write);
}

}  // namespace

// Both `push_gemm_weight` overloads forward to one template. Only the column-source overload can
// pass a `DeferredWeightScales` target.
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
                              blocked_data::ColumnFunction weight_columns, DeferredWeightScales* deferred) {
  return push_gemm_weight_from(schedule, host, name, rows, columns, placements, data_type, phase_start,
                               weight_columns, deferred);
}

// In an arena of its own: the planning thread that waits for the scales
// takes them up itself when no worker has (a one-core run would hang
// otherwise), and never in passing while its own loops run.
struct DeferredWeightScales::Tasks {
  vrk_parallel::Background work{vrk_parallel::Background::Arena::own};

  void wait() { work.wait(); }
};

// The task arena is created once per object and used by every `add` call.
DeferredWeightScales::DeferredWeightScales() : tasks_(std::make_unique<Tasks>()) {}

// The destructor waits, because running tasks write into `weights_` elements through references.
DeferredWeightScales::~DeferredWeightScales() { tasks_->wait(); }

void DeferredWeightScales::add(std::span<const vrk_compiler::BlockPlacement> placements,
                               vrk_compiler::GemmDataType data_type, std::size_t phase_start, std::size_t phase_end,
                               std::vector<blocked_data::ColumnValues> stored) {
  // `weights_` is a deque, so `emplace_back` keeps the earlier elements' addresses. The reference
  // captured by each running task therefore stays valid while more weights are added.
  Weight& weight = weights_.emplace_back(Weight{.placements = {placements.begin(), placements.end()},
                                                .data_type = data_type,
                                                .phase_start = phase_start,
                                                .phase_end = phase_end,
                                                .scales = {}});
  // The block regions are computed on the calling thread and moved into the task together with the
  // stored columns. The task owns everything it reads except `weight`.
  std::vector<blocked_data::BlockRegion> blocks = blocked_data::block_regions(placements);
  const blocked_data::BlockLayout layout = weight_layout(data_type);
  // A maximum is the same whatever the threads that take it.
  tasks_->work.run([&weight, blocks = std::move(blocks), layout, stored = std::move(stored)] {
    // Only the columns filled for non-empty blocks are read here, so the empty entries of `stored`
    // are never used.
    const auto column = [&stored](std::uint16_t c) { return stored[c]; };
    weight.scales = blocked_data::detail::f143_block_scales(blocks, layout, column);
  });
}

// Applies every deferred weight's scales to its recorded phase range, after all background tasks
// have finished. `weights_` is emptied first, so a second call applies nothing. With no weights,
// it returns success.
Result<void> DeferredWeightScales::set(vrk_compiler::Schedule& schedule) {
  tasks_->wait();
  const std::deque<Weight> weights = std::exchange(weights_, {});
  Result<void> result;
  for (const Weight& weight : weights) {
    result = set_block_scales(schedule, weight.data_type, weight.phase_start, weight.phase_end, weight.placements,
                              weight.scales);
    // The first failure stops the loop. The remaining weights are dropped without being applied.
    if (!result) break;
  }
  return result;
}

// Returns the bytes of one row of a row-major f32 weight with `length` floats per row. For
// example, row 2 with length 64 starts at byte 512 and spans 256 bytes.
blocked_data::ColumnValues stored_weight_row(const vrk_models::F32View& weight, std::size_t row, std::size_t length) {
  VRK_ASSERT_MSG((row + 1) * length <= weight.size(), "weight row outside the stored weight");
  return weight.bytes().subspan(row * length * sizeof(float), length * sizeof(float));
}

}  // namespace vrk_runtime::siglip
