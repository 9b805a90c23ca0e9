// Encoder layers that share one template repeat the GEMM tiles of the first
// layer of their run, so that every tile does the same work in each of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "encoder_test_support.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_runtime/siglip/encoder_layer.hpp"
#include "vrk_runtime/siglip/layer_rotations.hpp"
#include "vrk_runtime/siglip/residual_fusion.hpp"

namespace vrk_runtime::siglip {
namespace {

using namespace vrk_runtime::siglip::testing;

// The first and last layers always choose their own tiles. A middle layer records when it starts a
// run, either as layer 1 or because its precision differs from the one before. Any other middle
// layer replays. For example, layer 26 of 27 chooses although its precision matches, and layer 1
// of 2 chooses because it is also the last.
TEST(LayerRotationsTest, RunsOfEqualLayersBetweenTheFirstAndTheLast) {
  struct Row {
    std::string name;
    std::size_t layer, layer_count;
    bool same_precision;
    LayerRotations expected;
  };
  const Row rows[] = {
      {"first layer", 0, 27, false, LayerRotations::Choose},
      {"first of the run", 1, 27, true, LayerRotations::Record},
      {"second of the run", 2, 27, true, LayerRotations::Replay},
      {"last of the run", 25, 27, true, LayerRotations::Replay},
      {"last layer", 26, 27, true, LayerRotations::Choose},
      {"precision changes", 5, 27, false, LayerRotations::Record},
      {"second of three is also the last but one", 1, 3, true, LayerRotations::Record},
      {"last of two", 1, 2, true, LayerRotations::Choose},
      {"only layer", 0, 1, false, LayerRotations::Choose},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(layer_rotations(row.layer, row.layer_count, row.same_precision), row.expected);
  }
}

// The count includes the recording layer itself and runs up to the last but one, stopping before
// the next precision change. Layer 1 of 27 with a change at 5 covers layers 1 to 4, giving 4. With
// changes at 3 and 4, layer 3's run ends at once, giving 1.
TEST(LayerRotationsTest, ARecordingLayerCountsTheLayersThatReplayIt) {
  struct Row {
    std::string name;
    std::size_t layer, layer_count;
    std::vector<std::size_t> precision_changes;  // layers whose precision differs from the one before
    std::size_t expected;
  };
  const Row rows[] = {
      {"layers 1 to 25 of 27", 1, 27, {}, 25},
      {"layers 1 to 4 of 27, then another precision", 1, 27, {5}, 4},
      {"from a precision change to the last but one", 5, 27, {5}, 21},
      {"layer 1 of 3", 1, 3, {}, 1},
      {"a run of one before another precision", 3, 10, {3, 4}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Precondition: each row's layer must be a recording one. same_precision is false for layer 0
    // and for any listed change.
    ASSERT_EQ(layer_rotations(row.layer, row.layer_count, std::ranges::count(row.precision_changes, row.layer) == 0 &&
                                                              row.layer > 0),
              LayerRotations::Record);
    EXPECT_EQ(recorded_layer_instances(row.layer, row.layer_count,
                                       [&row](std::size_t l) { return std::ranges::count(row.precision_changes, l) == 0; }),
              row.expected);
  }
}

// What one relative phase of a layer does: per compute command its tile and
// kernel, per transfer its tiles and size.
using RotationWork = std::vector<std::tuple<std::uint16_t, std::uint16_t, std::string>>;

// Compute commands repeat their tile in both tuple slots, so compute and exchange work share one
// type. Phases of any other kind yield empty work, which compares equal.
RotationWork rotation_phase_work(const vrk_compiler::Phase& phase) {
  RotationWork work;
  if (const auto* compute = phase.compute()) {
    for (const auto& command : compute->commands)
      work.emplace_back(command.tile, command.tile, std::string(command.specialization.operation.view()));
  } else if (const auto* exchange = phase.exchange()) {
    for (const auto& transfer : exchange->transfers)
      work.emplace_back(transfer.source_tile, transfer.destination_tile, std::to_string(transfer.bytes));
  }
  return work;
}

// The whole schedule, together with each layer's [start, end) range of phases in it.
struct RotatedLayers {
  vrk_compiler::Schedule schedule;
  std::vector<IndexRange> phases;
};

// The four layers of the 4 x 128 model in the executable's loop, the GEMM
// tiles chosen per layer (`repeat` false) or repeated within the run of
// layers 1 and 2.
RotatedLayers build_rotated_layers(bool repeat) {
  // Static, so the model is opened once and shared by both builds. On failure an empty result
  // returns, and the caller's size assertion fails.
  static const auto model = vrk_models::SiglipWeights::open(ULMAR_SIGLIP_4X128_DIR);
  EXPECT_TRUE(model.has_value());
  RotatedLayers out;
  if (!model) return out;
  const auto rows = static_cast<std::uint16_t>(model->sequence_length());
  const auto columns = static_cast<std::uint16_t>(model->config().hidden_size);
  const auto row_block = vrk_compiler::choose_gemm_row_block_for_shape(rows, 640, 64, columns, 64, kTiles,
                                                                       vrk_compiler::GemmDataType::F16());
  EXPECT_TRUE(row_block.has_value());
  if (!row_block) return out;
  out.schedule.tile_count = kTiles;
  const vrk_compiler::MemoryPolicy memory = encoder_policy();
  HostTensorSet host;
  std::vector<float> embedding(std::size_t{rows} * columns);
  // A fixed, deterministic input, so both builds see identical data.
  for (std::size_t i = 0; i < embedding.size(); ++i) embedding[i] = 0.5F * std::sin(0.37F * static_cast<float>(i));
  auto current = append_host_a16_matrix(out.schedule, "embedding", embedding, rows, columns, *row_block,
                                        kEncoderDataBase, kEncoderDataLimit, host);
  EXPECT_TRUE(current.has_value()) << current.error().message();
  if (!current) return out;
  const std::size_t layer_count = model->config().num_hidden_layers;
  // Holds the previous layer's deferred residual add, which is then fused into this layer's phases
  // from phase_start.
  std::optional<DeferredResidualAdd> pending;
  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    const std::size_t phase_start = out.schedule.phases.size();
    // This runs before each append. With 4 layers of one precision, layer 0 chooses, layer 1
    // records a run of 2 instances (layers 1 and 2), layer 2 replays, and layer 3 chooses.
    if (repeat)
      prepare_layer_rotations(memory, layer_rotations(layer, layer_count, true),
                              recorded_layer_instances(layer, layer_count, [](std::size_t) { return true; }));
    auto appended = append_siglip_encoder_layer_batched_with_precision(
        out.schedule, *current, *model, layer, 1, rows, columns, *row_block, kTiles, memory,
        all_linears(SiglipLinearPrecision::F143Expanded()), default_tuning(), false, false, host);
    EXPECT_TRUE(appended.has_value()) << appended.error().message();
    if (!appended) return out;
    if (pending) {
      EXPECT_TRUE(fuse_deferred_residual_into_layer_norm(out.schedule, phase_start, std::move(*pending)).has_value());
      pending.reset();
    }
    // Only the last layer keeps its residual add. Every other layer defers it to the next layer.
    if (layer + 1 < layer_count) {
      auto deferred = defer_terminal_residual_add(out.schedule);
      // The outer result must succeed, and it must actually hold a deferred add.
      EXPECT_TRUE(deferred.has_value() && deferred->has_value());
      if (deferred.has_value() && deferred->has_value()) pending = std::move(**deferred);
    }
    // Recorded after fusing and deferring, so the range covers the layer's phases as they finally
    // stand.
    out.phases.push_back(IndexRange{phase_start, out.schedule.phases.size()});
    *current = appended->output;
  }
  return out;
}

// Phases of layer 2 whose work differs from that of the same phase of layer 1.
std::size_t phases_with_other_work(const RotatedLayers& layers) {
  // Compares layer 1, which records, with layer 2, which replays, phase by phase. The loop bound
  // also guards against a shorter second range.
  const IndexRange first = layers.phases[1], second = layers.phases[2];
  EXPECT_EQ(first.end - first.start, second.end - second.start);
  std::size_t differing = 0;
  for (std::size_t p = 0; p < first.end - first.start && second.start + p < second.end; ++p)
    differing += rotation_phase_work(layers.schedule.phases[first.start + p]) !=
                 rotation_phase_work(layers.schedule.phases[second.start + p]);
  return differing;
}

TEST(LayerRotationsTest, LayersOfOneTemplateDoTheSameWorkOnEveryTile) {
  const RotatedLayers chosen = build_rotated_layers(false);
  const RotatedLayers repeated = build_rotated_layers(true);
  ASSERT_EQ(chosen.phases.size(), 4u);
  ASSERT_EQ(repeated.phases.size(), 4u);
  // Choosing every layer's tiles afresh moves the products of layer 2 to
  // other tiles than those of layer 1.
  EXPECT_GT(phases_with_other_work(chosen), 0u);
  // Replaying the recorded tiles makes every phase of layer 2 do exactly what layer 1 does.
  EXPECT_EQ(phases_with_other_work(repeated), 0u);
  // Layer 2's weights still take memory of their own.
  const auto valid = repeated.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
}

}  // namespace
}  // namespace vrk_runtime::siglip
