// Encoder layers that share one template repeat the GEMM tiles of the first
// layer of their run, so that every tile does the same work in each of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "encoder_test_support.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/siglip/encoder_layer.hpp"
#include "vrk_runtime/siglip/layer_rotations.hpp"
#include "vrk_runtime/siglip/residual_fusion.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"

namespace vrk_runtime::siglip {
namespace {

using namespace vrk_runtime::siglip::testing;

TEST(LayerRotationsTest, RunsOfLayersOfOnePrecisionFromTheFirstLayer) {
  struct Row {
    std::string name;
    std::size_t layer, layer_count;
    bool same_precision;
    LayerRotations expected;
  };
  const Row rows[] = {
      {"first layer", 0, 27, false, LayerRotations::Record},
      {"second layer", 1, 27, true, LayerRotations::Replay},
      {"a layer of the template", 2, 27, true, LayerRotations::Replay},
      {"last of the template", 25, 27, true, LayerRotations::Replay},
      {"last layer", 26, 27, true, LayerRotations::Replay},
      {"precision changes", 5, 27, false, LayerRotations::Record},
      {"last layer in a precision of its own", 26, 27, false, LayerRotations::Record},
      {"first of two", 0, 2, false, LayerRotations::Record},
      {"last of two", 1, 2, true, LayerRotations::Replay},
      {"only layer", 0, 1, false, LayerRotations::Choose},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(layer_rotations(row.layer, row.layer_count, row.same_precision), row.expected);
  }
}

TEST(LayerRotationsTest, ARecordingLayerCountsTheLayersThatReplayIt) {
  struct Row {
    std::string name;
    std::size_t layer, layer_count;
    std::vector<std::size_t> precision_changes;  // layers whose precision differs from the one before
    std::size_t expected;
  };
  const Row rows[] = {
      {"every layer of 27", 0, 27, {}, 27},
      {"layers 0 to 4 of 27, then another precision", 0, 27, {5}, 5},
      {"from a precision change to the last", 5, 27, {5}, 22},
      {"from a precision change to another", 5, 27, {5, 26}, 21},
      {"every layer of 3", 0, 3, {}, 3},
      {"a run of one before another precision", 3, 10, {3, 4}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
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

RotationWork rotation_phase_work(const vrk_compiler::Phase& phase) {
  RotationWork work;
  if (const auto* compute = phase.compute()) {
    for (const auto& command : compute->commands)
      work.emplace_back(command.tile, command.tile, std::string(command.specialization->operation.view()));
  } else if (const auto* exchange = phase.exchange()) {
    for (const auto& transfer : exchange->transfers)
      work.emplace_back(transfer.source_tile, transfer.destination_tile, std::to_string(transfer.bytes));
  }
  return work;
}

struct RotatedLayers {
  vrk_compiler::Schedule schedule;
  std::vector<IndexRange> phases;
};

// The layers of the 4 x 128 model in the executable's loop, the GEMM tiles
// chosen per layer (`repeat` false) or recorded by layer 0 and replayed by
// every later layer, as the executable does. `layers` (the model's four when
// 0) may exceed the model's: the model's layers then follow again from its
// first, which gives deeper encoders of the same shape.
RotatedLayers build_rotated_layers(bool repeat, std::size_t layers = 0) {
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
  vrk_compiler::ResidentRotationRecord rotations;
  HostTensorSet host;
  std::vector<float> embedding(std::size_t{rows} * columns);
  for (std::size_t i = 0; i < embedding.size(); ++i) embedding[i] = 0.5F * std::sin(0.37F * static_cast<float>(i));
  auto current = append_host_a16_matrix(out.schedule, "embedding", embedding, rows, columns, *row_block,
                                        kEncoderDataBase, kEncoderDataLimit, host);
  EXPECT_TRUE(current.has_value()) << current.error().message();
  if (!current) return out;
  const std::size_t model_layers = model->config().num_hidden_layers;
  const std::size_t layer_count = layers > 0 ? layers : model_layers;
  std::optional<DeferredResidualAdd> pending;
  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    const std::size_t phase_start = out.schedule.phases.size();
    if (repeat)
      prepare_layer_rotations(rotations, layer_rotations(layer, layer_count, true),
                              recorded_layer_instances(layer, layer_count, [](std::size_t) { return true; }));
    auto appended = append_siglip_encoder_layer_batched_with_rotations(
        out.schedule, *current, *model, layer % model_layers, 1, rows, columns, *row_block, kTiles, memory, rotations,
        all_linears(SiglipLinearPrecision::F143Expanded()), default_tuning(), false, false, host);
    EXPECT_TRUE(appended.has_value()) << appended.error().message();
    if (!appended) return out;
    if (pending) {
      EXPECT_TRUE(fuse_deferred_residual_into_layer_norm(out.schedule, phase_start, std::move(*pending)).has_value());
      pending.reset();
    }
    if (layer + 1 < layer_count) {
      auto deferred = defer_terminal_residual_add(out.schedule);
      EXPECT_TRUE(deferred.has_value() && deferred->has_value());
      if (deferred.has_value() && deferred->has_value()) pending = std::move(**deferred);
    }
    out.phases.push_back(IndexRange{phase_start, out.schedule.phases.size()});
    *current = appended->output;
  }
  return out;
}

// The phases of layer `b` whose work differs from that of the same phase of
// layer `a`, over the phases both have, counted from each layer's start.
std::vector<std::size_t> phases_with_other_work(const RotatedLayers& layers, std::size_t a, std::size_t b) {
  const IndexRange first = layers.phases[a], second = layers.phases[b];
  std::vector<std::size_t> differing;
  for (std::size_t p = 0; first.start + p < first.end && second.start + p < second.end; ++p)
    if (rotation_phase_work(layers.schedule.phases[first.start + p]) !=
        rotation_phase_work(layers.schedule.phases[second.start + p]))
      differing.push_back(p);
  return differing;
}

TEST(LayerRotationsTest, EveryLayerDoesTheSameWorkOnEveryTile) {
  const RotatedLayers chosen = build_rotated_layers(false);
  const RotatedLayers repeated = build_rotated_layers(true);
  ASSERT_EQ(chosen.phases.size(), 4u);
  ASSERT_EQ(repeated.phases.size(), 4u);
  EXPECT_EQ(repeated.phases[1].end - repeated.phases[1].start, repeated.phases[2].end - repeated.phases[2].start);
  // Choosing every layer's tiles afresh moves the products of layer 2 to
  // other tiles than those of layer 1.
  EXPECT_FALSE(phases_with_other_work(chosen, 1, 2).empty());
  // Repeated, the layers of the template, and the first and the last layer
  // around them, put their products on the same tiles; only the first
  // layer's LayerNorm, which has no residual add to fuse, runs another kernel.
  EXPECT_EQ(phases_with_other_work(repeated, 1, 2), std::vector<std::size_t>{});
  EXPECT_EQ(phases_with_other_work(repeated, 0, 1), std::vector<std::size_t>{1});
  EXPECT_EQ(phases_with_other_work(repeated, 1, 3), std::vector<std::size_t>{});
  // Every layer's weights still take memory of their own.
  const auto valid = repeated.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
}

// Exchange steps before the first layer (the embedding's).
constexpr std::size_t kBeforeTheLayers = SIZE_MAX;

// Every tile's exchange plans, with the layers between the first and the
// last as one template (from four layers on), and the layer of each of its
// exchange steps.
struct LayerPlans {
  std::vector<TileExchangePlans> plans;
  std::vector<std::vector<std::size_t>> step_layers;  // per tile, the layer of each exchange step
};

LayerPlans layer_plans(const RotatedLayers& layers) {
  LayerPlans out;
  auto programs = layers.schedule.lower_tile_programs(vrk_exchange::Topology::k710());
  EXPECT_TRUE(programs.has_value());
  if (!programs) return out;
  std::vector<StaticTemplateRegion> regions;
  if (layers.phases.size() >= 4) {
    regions.push_back({"siglip_encoder_layer_1", {}});
    for (std::size_t l = 1; l + 1 < layers.phases.size(); ++l) regions[0].phase_instances.push_back(layers.phases[l]);
  }
  for (const auto& program : *programs) {
    std::size_t exchanges = 0;
    std::vector<std::size_t>& step_layers = out.step_layers.emplace_back();
    for (const auto& step : program.steps) {
      const auto* exchange = step.exchange();
      if (exchange == nullptr) continue;
      ++exchanges;
      std::size_t layer = 0;
      while (layer + 1 < layers.phases.size() && exchange->phase >= layers.phases[layer + 1].start) ++layer;
      step_layers.push_back(exchange->phase < layers.phases.front().start ? kBeforeTheLayers : layer);
    }
    auto plans = build_tile_exchange_plans(program, regions, exchanges, {}, 1);
    EXPECT_TRUE(plans.has_value()) << plans.error().message();
    if (!plans) return out;
    out.plans.push_back(std::move(*plans));
  }
  return out;
}

// The plan bytes that exchange steps of the layers after the first store on
// all tiles, rows that no earlier step stored: those whose rows receive only
// and those whose rows send.
struct LaterLayerPlanBytes {
  std::uint64_t receiving = 0;
  std::uint64_t sending = 0;
};

LaterLayerPlanBytes later_layer_plan_bytes(const LayerPlans& layer_plans) {
  LaterLayerPlanBytes bytes;
  for (std::size_t t = 0; t < layer_plans.plans.size(); ++t) {
    const TileExchangePlans& plans = layer_plans.plans[t];
    std::set<std::uint32_t> seen;
    for (std::size_t j = 0; j < plans.addresses.size(); ++j) {
      const std::uint32_t address = plans.addresses[j];
      if (!seen.insert(address).second) continue;
      const std::size_t layer = layer_plans.step_layers[t][j];
      if (layer == kBeforeTheLayers || layer == 0) continue;
      const auto row = std::ranges::find(plans.rows, address, &std::pair<std::uint32_t, std::vector<std::uint32_t>>::first);
      if (row == plans.rows.end()) continue;
      const bool sends = std::ranges::any_of(row->second, vrk_exchange::is_send);
      (sends ? bytes.sending : bytes.receiving) += 4 * row->second.size();
    }
  }
  return bytes;
}

TEST(LayerRotationsTest, LaterLayersStoreNoRowThatOnlyReceives) {
  const RotatedLayers chosen = build_rotated_layers(false);
  const RotatedLayers repeated = build_rotated_layers(true);
  ASSERT_EQ(repeated.phases.size(), 4u);
  // On tiles of their own, the layers' products send to a row-shard tile
  // from other tiles in every layer, and each layer stores its rows anew.
  const LaterLayerPlanBytes apart = later_layer_plan_bytes(layer_plans(chosen));
  EXPECT_GT(apart.receiving, 0u);
  // On the first layer's tiles, every row that only receives repeats one the
  // first layer stored, and plans grow only by rows that send: from other
  // addresses in the last layer, with the sender cleared in the template's.
  const LaterLayerPlanBytes repeating = later_layer_plan_bytes(layer_plans(repeated));
  EXPECT_EQ(repeating.receiving, 0u);
  EXPECT_GT(repeating.sending, 0u);
  EXPECT_LT(repeating.sending, apart.sending);
}

// Every tile's plan bytes: the rows its exchange plans store.
std::vector<std::uint64_t> tile_plan_bytes(const LayerPlans& layer_plans) {
  std::vector<std::uint64_t> bytes;
  for (const TileExchangePlans& plans : layer_plans.plans) {
    std::uint64_t stored = 0;
    for (const auto& [address, row] : plans.rows) stored += 4 * row.size();
    bytes.push_back(stored);
  }
  return bytes;
}

TEST(LayerRotationsTest, TilePlansDoNotGrowWithTheLayerCount) {
  // Four layers, the template of layers 1 and 2 between the first and the
  // last, against six, its template four layers long.
  const auto plan_bytes = [](bool repeat, std::size_t layers) {
    const RotatedLayers built = build_rotated_layers(repeat, layers);
    EXPECT_EQ(built.phases.size(), layers);
    return tile_plan_bytes(layer_plans(built));
  };
  const std::vector<std::uint64_t> repeated_four = plan_bytes(true, 4);
  ASSERT_EQ(repeated_four.size(), kTiles);
  // On the first layer's tiles, the two further layers add no row to any
  // tile's plans.
  EXPECT_EQ(plan_bytes(true, 6), repeated_four);
  // Choosing every layer's tiles afresh, they do.
  const std::vector<std::uint64_t> chosen_four = plan_bytes(false, 4), chosen_six = plan_bytes(false, 6);
  ASSERT_EQ(chosen_six.size(), chosen_four.size());
  std::size_t grown = 0;
  for (std::size_t t = 0; t < chosen_four.size(); ++t) grown += chosen_six[t] > chosen_four[t];
  EXPECT_GT(grown, 0u);
}

}  // namespace
}  // namespace vrk_runtime::siglip
