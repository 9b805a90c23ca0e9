#pragma once

// Benchmark and test support, linked only by benchmarks and tests: the
// planner's view of one pre-norm encoder layer, built the way the layer
// builder builds it, with hooks for the host data a caller attaches.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/gemm_compose.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::testing {

// The layer's dimensions and the tiles it is planned on. The default is the
// full size: 729 rows, hidden 1152, 16 heads, MLP 4352 (4304 padded to a
// multiple of 64) on the 1472 tiles of a card.
struct EncoderLayerShape {
  std::uint16_t tiles = 1472;
  std::uint16_t rows = 729;
  std::uint16_t hidden = 1152;
  std::uint16_t heads = 16;
  std::uint16_t mlp = 4352;
};

// Prints "{what}: {message}" and ends the process with status 1: for a
// benchmark or a fixture builder, where a planner failure leaves nothing to
// measure.
[[noreturn]] void exit_on_error(const CompileError& error, const char* what);

template <class T>
T value_or_exit(CompileResult<T> result, const char* what) {
  if (!result) exit_on_error(result.error(), what);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Installs a logger that drops every record (once per process), so that the
// planners' logs do not time themselves.
void quiet_logs();

// The VRK21 policy of the layer builder: ordinary-low base 0x6C000, the data
// limit at the top of tile memory, resident data high first, transient data
// low first.
MemoryPolicy default_vrk21_policy();

// The first free tensor identifier (1 for an empty schedule).
std::size_t next_tensor(const Schedule& schedule);

// A 64 x 64-block GEMM of the layer's rows over the ordinary high region,
// with the row block the planner chooses for its shape.
BlockedGemmConfig layer_gemm_config(const EncoderLayerShape& shape, GemmDataType data_type, std::uint16_t inner,
                                    std::uint16_t columns, bool retain_profile_metadata = false);

// Flash attention over the layer's rows, batch 1, in the ordinary high region.
attention::FlashAttentionConfig layer_attention_config(const EncoderLayerShape& shape);

struct EncoderLayerOptions {
  EncoderLayerShape shape{};
  GemmDataType weights = GemmDataType::F16F8Weights(0);
  bool retain_profile_metadata = false;
  // Per-block weight scales set on every GEMM after it is appended.
  std::optional<std::int8_t> weight_block_scale{};
};

// Called as the layer is built, in the order of the layer's operations.
struct EncoderLayerHooks {
  // Each input row shard, as it is placed.
  std::function<void(const rowwise::RowShardPlacement&)> input{};
  // Each LayerNorm, once its affine parameters are resident.
  std::function<void(const rowwise::AppendedAffineLayerNorm&)> layer_norm{};
  // Each GEMM (with its inner dimension), before its bias is appended.
  std::function<void(const AppendedBlockedGemm&, std::uint16_t inner)> linear{};
  // Each GEMM's bias blocks.
  std::function<void(const std::vector<BlockPlacement>&)> bias{};
  // The phases [first, end) of the attention and of its output gather, whose
  // commands take the attention's defines, and its plan.
  std::function<void(std::size_t first, std::size_t end, const attention::FlashAttentionPlan&)> attention{};
};

// One pre-norm encoder layer as the planners build it: LayerNorm, the Q, K and
// V projections gathered into row shards, attention and its gather, the
// output projection, the residual add fused into the second LayerNorm, the
// MLP (GeLU between its two products) reblocked into row shards and the
// second residual add. The input (shard i on tile i, shaped like the output
// projection's row shards) is placed in free transient memory. Ends the
// process on a planner failure.
Schedule build_encoder_layer(const EncoderLayerOptions& options, const EncoderLayerHooks& hooks = {});

}  // namespace vrk_compiler::testing
