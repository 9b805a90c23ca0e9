/*
 * Builds one encoder layer's schedule by chaining planner append calls onto a single Schedule that
 * a LayerBuilder owns, with free helpers that supply the memory policy and the GEMM and attention
 * configs. Data moves between operations as row shards or blocks: each operation consumes the
 * placements the previous one returned, and the builder ends those tensors' lifetimes right after
 * their last consumer is appended, so later operations can reuse the memory. Every planner result
 * passes through value_or_exit, so any failure ends the process. Hooks fire at fixed points in
 * that chain, in operation order.
 */
#include "vrk_compiler/testing/encoder_layer.hpp"

#include <algorithm>
#include <bit>

#include "vrk_base/log.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"

namespace vrk_compiler::testing {

using rowwise::RowShardPlacement;

void exit_on_error(const CompileError& error, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  // std::exit rather than abort, so stdio buffers are flushed and the message reaches stderr.
  std::exit(1);
}

void quiet_logs() {
  // A function-local static runs the install only on the first call, thread-safely; later calls do
  // nothing.
  static const bool installed = vrk_base::log::install(vrk_base::log::Config{vrk_base::log::Filter(std::nullopt)});
  (void)installed;
}

MemoryPolicy default_vrk21_policy() {
  using R = Vrk21MemoryRegion;
  const R resident[] = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  const R transient[] = {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};
  return value_or_exit(MemoryPolicy::vrk21(0x6C000, vrk_base::kTileMemoryLimit, resident, transient), "memory policy");
}

std::size_t next_tensor(const Schedule& schedule) {
  std::size_t next = 1;
  // Takes the largest tensor value plus one over every record, so a tensor with several records
  // counts once; tensors 3 and 7 give 8. The scan covers all allocations on each call.
  for (const Allocation& a : schedule.allocations) next = std::max<std::size_t>(next, std::size_t{a.tensor.value} + 1);
  return next;
}

BlockedGemmConfig layer_gemm_config(const EncoderLayerShape& shape, GemmDataType data_type, std::uint16_t inner,
                                    std::uint16_t columns, bool retain_profile_metadata) {
  // When the chooser returns no row block, the config carries 0 as its row_block_dimension.
  const auto row_block = choose_gemm_row_block_for_shape(shape.rows, inner, 64, columns, 64, shape.tiles, data_type);
  return BlockedGemmConfig{.rows = shape.rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block.value_or(0),
                           .tile_count = shape.tiles,
                           .data_base = kOrdinaryHighBase,
                           .data_limit = vrk_base::kTileMemoryLimit,
                           .data_type = data_type,
                           .retain_profile_metadata = retain_profile_metadata};
}

attention::FlashAttentionConfig layer_attention_config(const EncoderLayerShape& shape) {
  return attention::FlashAttentionConfig{.batch_size = 1,
                                         .sequence_length = shape.rows,
                                         .hidden_size = shape.hidden,
                                         .attention_heads = shape.heads,
                                         .tile_count = shape.tiles,
                                         .data_base = kOrdinaryHighBase,
                                         .data_limit = vrk_base::kTileMemoryLimit};
}

namespace {

class LayerBuilder {
 public:
  // options_ and hooks_ are references, so the builder must not outlive its arguments;
  // build_encoder_layer keeps it a temporary. Members initialise in declaration order, policy
  // before schedule.
  LayerBuilder(const EncoderLayerOptions& options, const EncoderLayerHooks& hooks)
      : options_(options), hooks_(hooks), memory_(default_vrk21_policy()), s_{.tile_count = options.shape.tiles} {}

  // Rvalue-qualified because it moves s_ out; a builder builds once.
  Schedule build() && {
    const EncoderLayerShape& shape = options_.shape;
    // The same ordinary-low base as the memory policy; epsilon 1e-6 travels as its float bit
    // pattern.
    const rowwise::AppendAffineLayerNormConfig norm{.data_base = 0x6C000,
                                                    .data_limit = vrk_base::kTileMemoryLimit,
                                                    .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};
    // Shaped like the output projection's row shards, which the fused add meets tile by tile.
    const std::uint16_t row_block = gemm_config(shape.hidden, shape.hidden).row_block_dimension;
    const auto x = input_shards(row_block);

    // Records the allocation count so resident_affine can find the affine tensors this LayerNorm
    // appends.
    std::size_t start = s_.allocations.size();
    const auto ln1 = resident_affine(
        start,
        value_or_exit(rowwise::append_affine_layer_norm_f16_with_memory_policy(s_, x, norm, memory_), "LayerNorm 1"));
    std::vector<std::vector<RowShardPlacement>> qkv;
    // Q, K and V each read ln1.output, so it is ended only after the loop; each GEMM output ends
    // once its gather has copied it into row shards.
    for (int projection = 0; projection < 3; ++projection) {
      const AppendedBlockedGemm gemm = linear(ln1.output, shape.hidden);
      qkv.push_back(gather(gemm, shape.hidden));
      end_lifetimes(gemm.output);
    }
    end_lifetimes(ln1.output);
    // Taken before the attention append so the hook's phase range covers both the attention and
    // its gather.
    const std::size_t attention_start = s_.phases.size();
    const attention::FlashAttentionPlan plan =
        value_or_exit(attention::append_flash_attention_from_a16_qkv_in_arenas(
                          s_, qkv[0], qkv[1], qkv[2], layer_attention_config(shape), memory_.transient),
                      "attention");
    // The attention plan has consumed Q, K and V; the gather below reads only the plan's outputs.
    end_lifetimes(qkv);
    const auto attended = value_or_exit(
        attention::append_flash_attention_to_a16_row_shards_in_arenas(s_, plan, memory_.transient), "attention gather");
    if (hooks_.attention) hooks_.attention(attention_start, s_.phases.size(), plan);

    const AppendedBlockedGemm projection = linear(attended, shape.hidden);
    end_lifetimes(attended);
    const auto projected = gather(projection, shape.hidden);
    end_lifetimes(projection.output);
    start = s_.allocations.size();
    // x is never ended: its shards, placed with an open lifetime, feed both residual adds and are
    // the target of the final in-place add.
    const auto ln2 = resident_affine(start, value_or_exit(rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
                                                              s_, x, projected, norm, memory_),
                                                          "LayerNorm 2"));
    end_lifetimes(projected);

    // The up projection's output goes to GeLU as blocks, not row shards, so the down projection
    // below uses the blocks variant and its own finish_linear call.
    const AppendedBlockedGemm up = linear(ln2.output, shape.mlp);
    end_lifetimes(ln2.output);
    const auto gelu =
        value_or_exit(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s_, up.output, memory_.transient), "GeLU");
    end_lifetimes(up.output);
    // Captured before the down GEMM so its weight scales cover only its own phases.
    const std::size_t first = s_.phases.size();
    const AppendedBlockedGemm down = value_or_exit(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                                                       s_, gelu, gemm_config(shape.mlp, shape.hidden), memory_),
                                                   "MLP down");
    finish_linear(first, down, shape.mlp);
    end_lifetimes(gelu);
    // Reblocking to the input's row block makes the MLP shards line up with x tile by tile for the
    // in-place add.
    const auto mlp = value_or_exit(rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
                                       s_, down.output, shape.hidden, row_block, memory_.transient),
                                   "reblock");
    end_lifetimes(down.output);
    value_or_exit(rowwise::append_add_f16_row_shards_in_place(s_, x, mlp), "residual add");
    end_lifetimes(mlp);
    // Checks every allocation of the finished schedule once, after all lifetimes are set.
    value_or_exit(s_.validate_allocations(), "allocation check");
    return std::move(s_);
  }

 private:
  BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns) const {
    return layer_gemm_config(options_.shape, options_.weights, inner, columns, options_.retain_profile_metadata);
  }

  std::vector<RowShardPlacement> input_shards(std::uint16_t row_block) {
    const EncoderLayerShape& shape = options_.shape;
    // Shard i goes on tile i with its own fresh tensor id, taken from next_tensor before each push
    // so ids run consecutively.
    const BalancedRowSplit split = BalancedRowSplit::of(shape.rows, row_block);
    std::vector<RowShardPlacement> out;
    for (std::uint16_t i = 0; i < split.shard_count; ++i) {
      const TensorId tensor(next_tensor(s_));
      const std::uint16_t rows = split.shard_rows(i);
      // FP16 is two bytes a value: a 24-row shard of hidden 1152 takes 2 x 24 x 1152 = 55296
      // bytes.
      const std::uint32_t size = 2u * rows * shape.hidden;
      const std::uint32_t address = value_or_exit(
          find_free_region_in_arenas(s_, i, size, 0, kOpenLifetime, memory_.transient, 8, MemoryPlacement::Low),
          "input");
      s_.allocations.push_back(Allocation{tensor, i, address, size, 0, kOpenLifetime, AllocationKind::home()});
      out.push_back(RowShardPlacement{i, split.shard_start(i), rows, shape.hidden, tensor, address});
      if (hooks_.input) hooks_.input(out.back());
    }
    return out;
  }

  template <class... Lists>
  void end_lifetimes(const Lists&... lists) {
    // Collects the tensors of every list passed into one end_tensor_lifetimes call.
    value_or_exit(rowwise::end_tensor_lifetimes(s_, rowwise::tensors_of(lists...)), "end lifetimes");
  }

  // Weight scales, the caller's weights and the bias after a GEMM appended
  // from phase `first` on.
  void finish_linear(std::size_t first, const AppendedBlockedGemm& gemm, std::uint16_t inner) {
    // Runs before the bias is appended, so s_.phases.size() still bounds only the GEMM's phases;
    // one scale per weight block.
    if (options_.weight_block_scale) {
      const std::vector<std::int8_t> scales(gemm.right.size(), *options_.weight_block_scale);
      value_or_exit(set_f8_weight_block_scales_in_phases(s_, first, s_.phases.size(), gemm.right, scales), "scales");
    }
    if (hooks_.linear) hooks_.linear(gemm, inner);
    // The bias lives in resident arenas, unlike the transient activations.
    const auto bias = value_or_exit(append_bias_f16_c16_in_arenas(s_, gemm.output, memory_.resident), "bias");
    if (hooks_.bias) hooks_.bias(bias);
  }

  AppendedBlockedGemm linear(std::span<const RowShardPlacement> input, std::uint16_t columns) {
    // Phase count before the append marks where this GEMM's phases begin, for the scale range in
    // finish_linear.
    const std::size_t first = s_.phases.size();
    AppendedBlockedGemm gemm = value_or_exit(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                                                 s_, input, gemm_config(input[0].columns, columns), memory_),
                                             "linear");
    finish_linear(first, gemm, input[0].columns);
    return gemm;
  }

  std::vector<RowShardPlacement> gather(const AppendedBlockedGemm& gemm, std::uint16_t columns) {
    return value_or_exit(
        rowwise::append_c16_to_a16_row_shards(
            s_, gemm.output,
            {.columns = columns, .data_base = kOrdinaryHighBase, .data_limit = vrk_base::kTileMemoryLimit}),
        "gather");
  }

  rowwise::AppendedAffineLayerNorm resident_affine(std::size_t start, rowwise::AppendedAffineLayerNorm norm) {
    // Only the affine tensors appended since start become resident; the hook then sees them in
    // their final state.
    value_or_exit(rowwise::make_tensors_resident_since(s_, start, rowwise::tensors_of(norm.affine)), "resident");
    if (hooks_.layer_norm) hooks_.layer_norm(norm);
    return norm;
  }

  const EncoderLayerOptions& options_;
  const EncoderLayerHooks& hooks_;
  const MemoryPolicy memory_;
  Schedule s_;
};

}  // namespace

Schedule build_encoder_layer(const EncoderLayerOptions& options, const EncoderLayerHooks& hooks) {
  return LayerBuilder(options, hooks).build();
}

}  // namespace vrk_compiler::testing
