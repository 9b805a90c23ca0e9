#pragma once

// Staging of the parameters that the encoder's builders share: the
// row-sharded LayerNorm scale-and-bias tensor and the blocked GEMM weights
// (half precision or 8-bit block-scaled, with the block scales written into
// the GEMM's commands). Each adds one resident binding to the host set and
// returns at the first error without undoing earlier steps.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace vrk_runtime::siglip {

// Stages the affine tensor of `columns` columns (row 0 the scale `weight`,
// row 1 the `bias`) on the LayerNorm's parameter shards, which may cover row
// 0, row 1 or both, and keeps the shards' tensors resident (they were
// appended at or after `allocation_start`).
Result<void> push_named_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                                          std::uint16_t columns,
                                          std::span<const vrk_compiler::rowwise::RowShardPlacement> placements,
                                          std::span<const float> weight, std::span<const float> bias,
                                          std::size_t allocation_start);

// The same for LayerNorm `norm` ("layer_norm1" or "layer_norm2") of encoder
// layer `layer`, read from the model and named "encoder_layer_{:02}.{}.affine".
Result<void> push_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host,
                                    const vrk_models::SiglipWeights& model, std::uint64_t layer, std::string_view norm,
                                    std::uint16_t columns,
                                    std::span<const vrk_compiler::rowwise::RowShardPlacement> placements,
                                    std::size_t allocation_start);

// Stages the right operand of a GEMM (`rows` x `columns`, blocks
// `placements`, element (inner row, output column) from `value`) for its
// data type: F16 as half precision in AmpB16x16 order; F16F8Weights as
// block-scaled f143 in the same order, each block's scale first written into
// the weight-expansion commands of phases [phase_start, phase count); F8F143
// in AmpB32x16 order with the scales written into the 8-bit GEMM commands.
// F32 weights are refused before anything changes. A failed scale update
// stages nothing; the schedule is updated before the bytes are staged.
Result<void> push_gemm_weight(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                              std::uint16_t rows, std::uint16_t columns,
                              std::span<const vrk_compiler::BlockPlacement> placements,
                              vrk_compiler::GemmDataType data_type, std::size_t phase_start,
                              blocked_data::ValueFunction value);

// The block scales of 8-bit weights staged into a set that keeps bindings
// only, which are all it takes from their values: planning reads none of
// them, so each weight's are computed on oneTBB's workers (in an arena of
// their own, which the planning thread never joins) while planning goes on, and written into the GEMM's commands by `set`, which
// writes what push_gemm_weight would have written at once. The commands of
// the phases each weight's scales go to must stay in those phases until
// then; their keys and other fields may change.
class DeferredWeightScales {
 public:
  DeferredWeightScales();
  DeferredWeightScales(const DeferredWeightScales&) = delete;
  DeferredWeightScales& operator=(const DeferredWeightScales&) = delete;
  // Waits for the computations still running.
  ~DeferredWeightScales();

  // Writes the scales of every weight added since the last call, in the
  // order the weights came, waiting for them where they are not ready. The
  // first failure is returned; the weights after it are waited for and
  // dropped.
  Result<void> set(vrk_compiler::Schedule& schedule);

  // Starts the scales of a weight whose stored columns `stored` (indexed by
  // output column; only those of non-empty blocks are read) outlive the
  // computation.
  void add(std::span<const vrk_compiler::BlockPlacement> placements, vrk_compiler::GemmDataType data_type,
           std::size_t phase_start, std::size_t phase_end, std::vector<blocked_data::ColumnValues> stored);

 private:
  struct Weight {
    std::vector<vrk_compiler::BlockPlacement> placements;
    vrk_compiler::GemmDataType data_type = vrk_compiler::GemmDataType::F16();
    std::size_t phase_start = 0;
    std::size_t phase_end = 0;
    std::vector<std::int8_t> scales;  // written by its task
  };
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
  // A deque, whose elements stay where they are while tasks write them.
  std::deque<Weight> weights_;
};

// The same with the weight read column by column (output column n's inner
// rows from `weight_columns(n)`), as a model stores a linear's weight: the
// same bytes without a call per element. With `deferred`, the scales of an
// 8-bit weight staged into a set that keeps bindings only are left to it (a
// failure to write them is its `set`'s, the binding staged by then), and
// the columns `weight_columns` gives must outlive its `set`.
Result<void> push_gemm_weight(vrk_compiler::Schedule& schedule, HostTensorSet& host, std::string_view name,
                              std::uint16_t rows, std::uint16_t columns,
                              std::span<const vrk_compiler::BlockPlacement> placements,
                              vrk_compiler::GemmDataType data_type, std::size_t phase_start,
                              blocked_data::ColumnFunction weight_columns, DeferredWeightScales* deferred = nullptr);

// Values [row * length, (row + 1) * length) of `weight`, which holds them:
// the stored inputs of output feature `row` of a linear's weight.
blocked_data::ColumnValues stored_weight_row(const vrk_models::F32View& weight, std::size_t row, std::size_t length);

}  // namespace vrk_runtime::siglip
