// One encoder layer of the tiny model on the card's 1472 tiles: the entry
// checks, the blocking choices as the events and the schedule show them, the
// five profile stages, the lifetimes and the host bindings.

#include "vrk_runtime/siglip/encoder_layer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/log.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::siglip {
namespace {

using blocked_data::BlockLayout;
using namespace vrk_runtime::siglip::testing;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::MemoryArena;
using vrk_compiler::MemoryPolicy;
using vrk_compiler::Schedule;
using vrk_package::Binding;
using vrk_testing::ErrorIs;

// Inputs to one build call. The defaults describe one image with expanded 8-bit linears, the
// default tuning and the encoder memory policy, so each test row only names what it changes.
struct LayerRun {
  std::uint16_t batch = 1;
  std::optional<std::uint16_t> rows{};  // batch x 16 unless given
  SiglipEncoderPrecision precision = all_linears(SiglipLinearPrecision::F143Expanded());
  SiglipEncoderTuning tuning = default_tuning();
  MemoryPolicy memory = encoder_policy();
  bool retain_diagnostics = false;
};

// Everything one build call leaves behind. The two counts are taken after the embedding is staged
// and before the layer is appended, so tests can tell the layer's phases and allocations from the
// embedding's. `layer` starts as a failure, so a Built that was never filled reads as an error
// rather than as an empty layer.
struct Built {
  Schedule schedule;
  HostTensorSet host;
  std::vector<vrk_compiler::rowwise::RowShardPlacement> input;
  std::size_t phases_before = 0;
  std::size_t allocations_before = 0;
  Result<SiglipEncoderLayer> layer = vrk_base::failure("not built");
  std::vector<std::string> events;  // this layer's, without time stamp and level
};

// Stages the embedding, appends layer 0 with the run's settings while capturing the siglip log,
// and keeps each captured line stripped of its time stamp and level.
Built build(const LayerRun& run) {
  Built b;
  b.schedule.tile_count = kTiles;
  // At least one image is staged even for batch 0, so a zero batch still reaches the layer and is
  // refused by the layer's own check.
  b.input = stage_embedding(b.schedule, b.host, std::max<std::uint16_t>(run.batch, 1));
  b.phases_before = b.schedule.phases.size();
  b.allocations_before = b.schedule.allocations.size();
  // Without explicit rows the layer gets kSequence rows per image, for example 2 × kSequence for
  // batch 2.
  const std::uint16_t rows = run.rows.value_or(static_cast<std::uint16_t>(kSequence * run.batch));
  // Every other target is switched off, so `events` holds only the siglip lines at info level. The
  // capture lasts until the function returns, which covers the whole append call.
  vrk_base::log::Capture capture("off,vrk_runtime::siglip=info");
  b.layer = append_siglip_encoder_layer_batched_with_precision(b.schedule, b.input, tiny_model(), 0, run.batch, rows,
                                                               kHidden, kRowBlock, kTiles, run.memory, run.precision,
                                                               run.tuning, true, run.retain_diagnostics, b.host);
  for (const std::string& line : capture.lines()) {
    // " INFO " is six characters, so `at + 6` keeps only the text after the level. A line without
    // the marker is kept whole.
    const auto at = line.find(" INFO ");
    b.events.push_back(at == std::string::npos ? line : line.substr(at + 6));
  }
  return b;
}

// Returns the first event containing `text`, or an empty string when none does. A missing event
// then fails the HasSubstr or EndsWith matcher instead of crashing.
std::string event_with(const Built& b, std::string_view text) {
  for (const std::string& event : b.events)
    if (event.find(text) != std::string::npos) return event;
  return "";
}

// ---------------------------------------------------------------- entry

TEST(EncoderLayerPrefixTest, AtLeastTwoDigits) {
  // Numbers are padded to two digits but never cut: 100 keeps all three.
  EXPECT_EQ(encoder_layer_prefix(0), "encoder_layer_00");
  EXPECT_EQ(encoder_layer_prefix(3), "encoder_layer_03");
  EXPECT_EQ(encoder_layer_prefix(26), "encoder_layer_26");
  EXPECT_EQ(encoder_layer_prefix(100), "encoder_layer_100");
}

// The encoder policy with every transient arena removed. The layer rejects this as an invalid
// tile-memory policy before appending any phase.
MemoryPolicy without_transient() {
  MemoryPolicy policy = encoder_policy();
  policy.transient.clear();
  return policy;
}

// The first transient arena holds no 64-column FP16 row (64 bytes); the
// second keeps the first LayerNorm placeable.
MemoryPolicy tiny_first_transient_arena() {
  MemoryPolicy policy;
  policy.resident = {MemoryArena{0x88000, 0xE8000}};
  // 0x6C040 − 0x6C000 = 0x40 = 64 bytes, half of the 128 bytes a 64-column FP16 row takes. The
  // 0x70000..0x80000 arena has room to spare.
  policy.transient = {MemoryArena{0x6C000, 0x6C040}, MemoryArena{0x70000, 0x80000}};
  return policy;
}

// Each refused call must return its message, add no phase after the embedding's and bind no
// resident tensor. Batch 0 is refused with the rows message even though 0 rows equals 0 × the
// sequence length.
TEST(EncoderLayerEntryTest, RefusedCallsAppendNothing) {
  struct Row {
    const char* name;
    LayerRun run;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"batch 0 with rows 0", {.batch = 0, .rows = 0},
       "SigLIP encoder rows must equal batch size times sequence length"},
      {"17 rows for one image", {.batch = 1, .rows = 17},
       "SigLIP encoder rows must equal batch size times sequence length"},
      {"no transient arena", {.memory = without_transient()}, "SRAM allocation failed: invalid tile-memory policy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Built b = build(row.run);
    ASSERT_FALSE(b.layer.has_value());
    EXPECT_THAT(b.layer, ErrorIs(row.message));
    EXPECT_EQ(b.schedule.phases.size(), b.phases_before);
    EXPECT_TRUE(b.host.resident_bindings.empty());
  }
}

// With the tiny first arena, the first LayerNorm is still appended (two phases and its affine
// binding) before the Q/K/V row block search fails. The native 8-bit Q/K/V under the same policy
// must build.
TEST(EncoderLayerEntryTest, AutomaticQkvRowBlockNeedsARowOfThePreferredArena) {
  // The first LayerNorm is appended before the row block is chosen.
  const Built b = build({.memory = tiny_first_transient_arena()});
  ASSERT_FALSE(b.layer.has_value());
  EXPECT_THAT(b.layer, ErrorIs("QKV GEMM has no row blocking whose output fits the preferred transient arena"));
  EXPECT_EQ(b.schedule.phases.size(), b.phases_before + 2);
  ASSERT_EQ(b.host.resident_bindings.size(), 1u);
  EXPECT_EQ(b.host.resident_bindings[0].name, "encoder_layer_00.layer_norm1.affine");

  // The 8-bit Q/K/V GEMM computes no bound and chooses nothing.
  LayerRun native{.memory = tiny_first_transient_arena()};
  native.precision.qkv = SiglipLinearPrecision::F143Native(-2);
  const Built with_native = build(native);
  ASSERT_TRUE(with_native.layer.has_value()) << with_native.layer.error().message();
}

// Asks for layer 3 of the tiny model. After the refusal the schedule must hold exactly two phases.
TEST(EncoderLayerEntryTest, ModelWithTwoLayersHasNoLayerThree) {
  Schedule s;
  s.tile_count = kTiles;
  HostTensorSet host;
  const auto input = stage_embedding(s, host, 1);
  const auto layer = append_siglip_encoder_layer_batched_with_precision(
      s, input, tiny_model(), 3, 1, kSequence, kHidden, kRowBlock, kTiles, encoder_policy(),
      all_linears(SiglipLinearPrecision::F16()), default_tuning(), true, false, host);
  ASSERT_FALSE(layer.has_value());
  // The first LayerNorm's parameters are the first tensors read.
  EXPECT_THAT(layer, ErrorIs("invalid SigLIP model: encoder layer 3 is outside 0..2"));
  EXPECT_EQ(s.phases.size(), 2u);
}

// ---------------------------------------------------------------- events

TEST(EncoderLayerEventsTest, TenEventsInTheLayerSpan) {
  // The ten events come in a fixed order. The attention event's numbers are read from the plan the
  // layer returns, so the test checks that the log agrees with that plan rather than with fixed
  // values.
  const Built b = build({});
  ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
  const std::string span = "siglip_encoder_layer{layer=0}: ";
  const auto& plan = b.layer->attention;
  EXPECT_EQ(b.events,
            (std::vector<std::string>{
                span + "planning SigLIP encoder stage stage=\"norm1_qkv\"",
                span + "selected SigLIP GEMM blocking operation=\"qkv\" row_block_rows=16 output_block_columns=64",
                span + "selected shared QKV row-shard placement source_row_block_rows=16 destination_row_block_rows=16",
                span + "planning SigLIP encoder stage stage=\"attention\"",
                span + "planned SigLIP attention blocking stage=\"encoder\" query_block_rows=" +
                    std::to_string(plan.query_block_rows) + " key_block_rows=" + std::to_string(plan.key_block_rows) +
                    " key_block_columns=" + std::to_string(plan.key_block_columns) +
                    " tasks=" + std::to_string(plan.tasks.size()) +
                    " key_value_blocks=" + std::to_string(plan.key_values.size()),
                span + "planning SigLIP encoder stage stage=\"attention_output\"",
                span + "planning SigLIP encoder stage stage=\"norm2_mlp\"",
                span + "selected SigLIP GEMM blocking operation=\"mlp_up\" row_block_rows=16 output_block_columns=64",
                span + "selected SigLIP GEMM blocking operation=\"mlp_down\" row_block_rows=16 inner_block_columns=64",
                span + "planned SigLIP encoder layer stage=\"complete\"",
            }));
}

// ---------------------------------------------------------------- tuning

TEST(EncoderLayerTuningTest, BlockingFollowsTheTuning) {
  // One row per tuning case: the row heights the events must report, and whether the
  // attention-output and MLP-down stages reblock or re-lay out.
  struct Row {
    const char* name;
    LayerRun run;
    std::uint16_t qkv_rows;          // the Q/K/V GEMM's row block (event)
    std::uint16_t qkv_shard_rows;    // the shared Q/K/V row-shard height (event)
    std::uint16_t mlp_rows;          // both MLP GEMMs' row blocks (events)
    bool reblocked;                  // stages 3 and 5 reblock instead of re-laying out
    const char* qkv_weight_dtype;
  };
  // Default-constructed, this tuning has automation off and forces nothing; the defaults row and
  // this row must still pick 16-row blocks.
  SiglipEncoderTuning manual;  // automation off, nothing forced
  // Built on the default tuning, so the flag stays set. `forced_32_without_flag` starts from a
  // default-constructed tuning, so the flag is clear; there the shared Q/K/V shards stay 16 rows
  // high while the GEMM rows become 32.
  SiglipEncoderTuning forced_32 = default_tuning();
  forced_32.gemm_row_block_rows = 32;
  SiglipEncoderTuning forced_32_without_flag;
  forced_32_without_flag.gemm_row_block_rows = 32;
  SiglipEncoderPrecision native_qkv = all_linears(SiglipLinearPrecision::F143Expanded());
  native_qkv.qkv = SiglipLinearPrecision::F143Native(-2);

  const std::vector<Row> rows = {
      {"defaults", {}, 16, 16, 16, false, "f8-f143-block-scaled"},
      {"automation off", {.tuning = manual}, 16, 16, 16, false, "f8-f143-block-scaled"},
      {"batch 2, 32-row GEMMs, flag set", {.batch = 2, .tuning = forced_32}, 32, 32, 32, true, "f8-f143-block-scaled"},
      {"batch 2, 32-row GEMMs, flag clear",
       {.batch = 2, .tuning = forced_32_without_flag},
       32,
       16,
       32,
       true,
       "f8-f143-block-scaled"},
      {"8-bit Q/K/V", {.precision = native_qkv}, 16, 16, 16, false, "f8-f143-block-scaled"},
      {"F16", {.precision = all_linears(SiglipLinearPrecision::F16())}, 16, 16, 16, false, "f16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Built b = build(row.run);
    ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
    const auto n = [](std::uint16_t v) { return std::to_string(v); };
    // The trailing space after the number keeps "row_block_rows=16" from matching a longer value
    // such as 160.
    EXPECT_THAT(event_with(b, "operation=\"qkv\""), ::testing::HasSubstr("row_block_rows=" + n(row.qkv_rows) + " "));
    EXPECT_THAT(event_with(b, "shared QKV"),
                ::testing::EndsWith("source_row_block_rows=" + n(row.qkv_rows) +
                                    " destination_row_block_rows=" + n(row.qkv_shard_rows)));
    EXPECT_THAT(event_with(b, "operation=\"mlp_up\""), ::testing::HasSubstr("row_block_rows=" + n(row.mlp_rows) + " "));
    EXPECT_THAT(event_with(b, "operation=\"mlp_down\""),
                ::testing::HasSubstr("row_block_rows=" + n(row.mlp_rows) + " "));

    const auto& stages = b.layer->profile_stages;
    // Indices 2 and 4 are the attention_output and mlp_down stages. Exactly one of the two
    // operations must appear in each, depending on `reblocked`.
    for (const std::size_t stage : {std::size_t{2}, std::size_t{4}}) {
      const auto operations = operations_in(b.schedule, stages[stage].phases);
      EXPECT_EQ(operations.contains("reblock_f16_c16_to_a16"), row.reblocked) << stages[stage].name;
      EXPECT_EQ(operations.contains("relayout_f16_c16_to_a16"), !row.reblocked) << stages[stage].name;
    }
    // The layer output keeps the caller's 16-row shards on tiles 0, 1, ...
    ASSERT_EQ(b.layer->output.size(), row.run.batch);
    for (std::uint16_t i = 0; i < row.run.batch; ++i) {
      EXPECT_EQ(b.layer->output[i].tile, i);
      EXPECT_EQ(b.layer->output[i].row_start, 16 * i);
      EXPECT_EQ(b.layer->output[i].rows, 16);
    }
    // Index 1 is the Q/K/V weight, because the first LayerNorm's affine binding comes first. Even
    // the native 8-bit Q/K/V is bound with the block-scaled 8-bit dtype.
    const Binding& qkv_weight = b.host.resident_bindings[1];
    EXPECT_EQ(qkv_weight.name, "encoder_layer_00.qkv.weight");
    EXPECT_EQ(qkv_weight.dtype, row.qkv_weight_dtype);
  }
}

// The 8-bit Q/K/V weight is staged in 32-row chunks for the 8-bit GEMM: the
// first block (inner rows 0..63, fused columns 0..63) element by element.
TEST(EncoderLayerTuningTest, NativeQkvWeightIsStagedInAmpB32x16Order) {
  // Checks the first 64 × 64 block of the native Q/K/V weight byte by byte, against the same scale
  // and conversion the test computes itself.
  LayerRun run;
  run.precision.qkv = SiglipLinearPrecision::F143Native(-2);
  const Built b = build(run);
  ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
  const Binding& weight = b.host.resident_bindings[1];
  ASSERT_EQ(weight.name, "encoder_layer_00.qkv.weight");
  // Three slices, presumably one per 64-column projection. The first holds 64 × 64 bytes, one byte
  // per 8-bit element.
  ASSERT_EQ(weight.slices.size(), 3u);
  ASSERT_EQ(weight.slices[0].size, 64u * 64u);
  const auto offsets = binding_offsets(b.host.resident_bindings);
  const std::uint8_t* bytes = b.host.resident_bytes.data() + offsets.at(weight.name);
  const auto q = model_tensor("vision_model.encoder.layers.0.self_attn.q_proj.weight");
  std::vector<float> block;
  for (std::uint16_t k = 0; k < 64; ++k)
    for (std::uint16_t n = 0; n < 64; ++n) block.push_back(q[std::size_t{n} * 64 + k]);
  const std::int8_t scale = blocked_data::f143_scale(block);
  for (std::uint16_t i = 0; i < 64 * 64; ++i) {
    // The AmpB32x16 layout maps byte position i to (k, n). Each byte must equal that element
    // converted with the block's single scale.
    const auto [k, n] = blocked_data::block_coordinates(BlockLayout::AmpB32x16, 64, 64, i);
    ASSERT_EQ(bytes[i], blocked_data::f143_from_f32(q[std::size_t{n} * 64 + k], scale)) << i;
  }
}

// ---------------------------------------------------------------- stages, lifetimes, bindings

TEST(EncoderLayerStagesTest, FiveStagesPartitionTheCallsPhases) {
  // The five stages must be contiguous, non-empty and in order. They must start right after the
  // embedding's phases and end at the schedule's last phase, so every phase the call appended
  // belongs to exactly one stage.
  const Built b = build({});
  ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
  const auto& stages = b.layer->profile_stages;
  ASSERT_EQ(stages.size(), 5u);
  const char* names[] = {"encoder_layer_00.norm1_qkv", "encoder_layer_00.attention",
                         "encoder_layer_00.attention_output", "encoder_layer_00.norm2_mlp_up",
                         "encoder_layer_00.mlp_down"};
  std::size_t next = b.phases_before;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(stages[i].name, names[i]);
    EXPECT_EQ(stages[i].phases.start, next);
    EXPECT_LT(stages[i].phases.start, stages[i].phases.end);
    next = stages[i].phases.end;
  }
  EXPECT_EQ(next, b.schedule.phases.size());

  // What each stage runs.
  const auto ops = [&](std::size_t i) { return operations_in(b.schedule, stages[i].phases); };
  EXPECT_TRUE(ops(0).contains("layer_norm_affine_f16"));
  EXPECT_TRUE(ops(0).contains("expand_f8_f143_to_f16"));
  // Three reblocks in the first stage: Q, K and V, one 16-row shard each for a single image.
  EXPECT_EQ(ops(0).at("reblock_f16_c16_to_a16"), 3u);  // Q, K and V, one 16-row shard each
  EXPECT_TRUE(ops(1).contains("attention_unpack_head_f16"));
  EXPECT_TRUE(ops(2).contains("add_bias_f16_c16"));
  // The residual add and the second LayerNorm run as one fused operation, exactly once.
  EXPECT_EQ(ops(3).at("add_layer_norm_affine_f16"), 1u);
  EXPECT_TRUE(ops(3).contains("gelu_f16_c16_to_a16"));
  EXPECT_EQ(ops(4).at("add_f16"), 1u);
  // The terminal add is the last phase pair: an exchange without transfers,
  // then the add into the output shards.
  const auto& last = b.schedule.phases.back();
  ASSERT_TRUE(last.is_compute());
  // The last compute phase's first command writes the first output shard.
  EXPECT_EQ(last.compute()->commands[0].output, b.layer->output[0].tensor);
  ASSERT_TRUE(b.schedule.phases[b.schedule.phases.size() - 2].is_exchange());
  EXPECT_TRUE(b.schedule.phases[b.schedule.phases.size() - 2].exchange()->transfers.empty());

  // The attention operations carry the plan's variant.
  bool specialised = false;
  // The last attention_qk_ operation visited decides: the test passes if its name carries "_q".
  for (const auto& [operation, count] : ops(1))
    if (operation.starts_with("attention_qk_")) specialised = operation.find("_q") != std::string::npos;
  EXPECT_TRUE(specialised);
}

// Runs once without and once with retained diagnostics. The lifetimes of the parameters, input,
// residual and output must not depend on that flag; only norm2 and the GeLU blocks switch from
// closed to open.
TEST(EncoderLayerLifetimesTest, ParametersStayAndIntermediatesEndAfterTheirReaders) {
  for (const bool retain : {false, true}) {
    SCOPED_TRACE(retain ? "retain_diagnostics" : "no diagnostics");
    const Built b = build({.retain_diagnostics = retain});
    ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
    // Ten resident bindings, the same count and order the bindings test lists, and each must be
    // live for the whole program.
    ASSERT_EQ(b.host.resident_bindings.size(), 10u);
    for (const Binding& binding : b.host.resident_bindings)
      EXPECT_TRUE(resident_for_whole_program(b.schedule, binding)) << binding.name;

    const auto& stages = b.layer->profile_stages;
    // The input ends right after the second LayerNorm's two phases.
    EXPECT_THAT(home_ends(b.schedule, b.input[0].tensor),
                ::testing::ElementsAre(stages[3].phases.start + 2));
    // The attention residual ends after the terminal add.
    const auto& add = *b.schedule.phases.back().compute();
    // The attention residual is the terminal add's second input. Its homes end at phases.size(),
    // one past the last phase.
    EXPECT_THAT(home_ends(b.schedule, add.commands[0].inputs[1]), ::testing::Each(b.schedule.phases.size()));
    // The output stays open.
    EXPECT_THAT(home_ends(b.schedule, b.layer->output[0].tensor), ::testing::Each(kOpenLifetime));

    // A tensor counts as open only if it has at least one home and all of them are open. A tensor
    // with no home reads as closed.
    const auto open = [&](vrk_compiler::TensorId tensor) {
      const auto ends = home_ends(b.schedule, tensor);
      return !ends.empty() && std::ranges::all_of(ends, [](std::size_t e) { return e == kOpenLifetime; });
    };
    ASSERT_FALSE(b.layer->norm2.empty());
    ASSERT_FALSE(b.layer->mlp_gelu.empty());
    for (const auto& shard : b.layer->norm2) EXPECT_EQ(open(shard.tensor), retain);
    for (const auto& block : b.layer->mlp_gelu) EXPECT_EQ(open(block.tensor), retain);
    // Whichever homes stay open, the allocations must still validate.
    const auto valid = b.schedule.validate_allocations();
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
  }
}

// A full-size layer appends hundreds of thousands of allocations: the open
// homes among them are reported in allocation order however far apart, and
// the output's, the parameters' (live from phase 0) and closed ones are not.
TEST(EncoderLayerLifetimesTest, OpenHomesOfALongLayerInOrder) {
  using vrk_compiler::Allocation;
  using vrk_compiler::AllocationKind;
  using vrk_compiler::TensorId;
  // A synthetic four-tile schedule. Allocation 0 is open from phase 0, as a parameter's home would
  // be, and sits before the layer's start index of 1.
  Schedule s{.tile_count = 4};
  s.allocations.push_back(Allocation{TensorId(1), 0, 0x60000, 64, 0, kOpenLifetime, AllocationKind::home()});
  const std::vector<std::size_t> open_at = {3, 4095, 4096, 20000, 29999};
  SiglipEncoderLayer layer;
  layer.output.push_back({.tile = 1, .row_start = 0, .rows = 1, .columns = 16, .tensor = TensorId(900000)});
  std::vector<TensorId> expected;
  // 30,000 homes on rotating tiles, starting at phases 1 to 3. Only the five listed in `open_at`
  // stay open; the rest end at phases 5 to 7. Indices 3 and 29999 lie near the ends and 4095 and
  // 4096 are adjacent, so the expected list spans the whole range.
  for (std::size_t i = 0; i < 30000; ++i) {
    const TensorId tensor(10 + i);
    const bool open = std::ranges::find(open_at, i) != open_at.end();
    if (open) expected.push_back(tensor);
    s.allocations.push_back(
        Allocation{tensor, static_cast<std::uint16_t>(i % 4), 0x60000, 64, 1 + i % 3, open ? kOpenLifetime : 5 + i % 3,
                   AllocationKind::home()});
    // The output's own open home, placed among the others, must not be reported.
    if (i == 100) s.allocations.push_back(Allocation{TensorId(900000), 1, 0x61000, 64, 2, kOpenLifetime,
                                                     AllocationKind::home()});
    // An open home live from phase 0 inside the layer's range, which must be skipped like a
    // parameter's.
    if (i == 200) s.allocations.push_back(Allocation{TensorId(900001), 2, 0x61000, 64, 0, kOpenLifetime,
                                                     AllocationKind::home()});
  }
  std::vector<TensorId> found;
  for (const auto& a : unended_layer_homes(s, 1, {}, layer, false)) found.push_back(a.tensor);
  EXPECT_EQ(found, expected);
}

// After a layer the only open homes are those of its output, of what it
// retains and of its parameters; a home that any stage leaves open instead
// of closing it, the input's included, is reported, and nothing else.
TEST(EncoderLayerLifetimesTest, EveryHomeLeftOpenIsReported) {
  // First, a correct layer must report nothing. Then every closed home is reopened, first all
  // together on a copy and then tensor by tensor, and only the reopened homes may be reported.
  for (const bool retain : {false, true}) {
    SCOPED_TRACE(retain ? "retain_diagnostics" : "no diagnostics");
    Built b = build({.retain_diagnostics = retain});
    ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
    const auto unended = [&] {
      std::vector<vrk_compiler::TensorId> tensors;
      for (const auto& a : unended_layer_homes(b.schedule, b.allocations_before, b.input, *b.layer, retain))
        tensors.push_back(a.tensor);
      return tensors;
    };
    EXPECT_THAT(unended(), ::testing::IsEmpty());

    // The homes the layer closed, tensor by tensor: the input's and those
    // it appended.
    const auto& allocations = b.schedule.allocations;
    std::map<vrk_compiler::TensorId, std::vector<std::size_t>> closed;
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      const auto& a = allocations[i];
      const bool input = std::ranges::find(b.input, a.tensor, &vrk_compiler::rowwise::RowShardPlacement::tensor) !=
                         b.input.end();
      // Only closed homes count, and only those the layer appended or those belonging to the
      // input, which existed before the layer.
      if (a.kind.is_home() && a.live_until != kOpenLifetime && (i >= b.allocations_before || input))
        closed[a.tensor].push_back(i);
    }
    // More than a hundred closed tensors, so the per-tensor loop below covers many distinct
    // stages.
    ASSERT_GT(closed.size(), 100u);
    // Every closed home open at once comes back in allocation order.
    {
      std::vector<std::size_t> reopened;
      for (const auto& [tensor, homes] : closed) reopened.insert(reopened.end(), homes.begin(), homes.end());
      std::ranges::sort(reopened);
      // The schedule is copied so that `b.schedule` keeps its closed lifetimes for the per-tensor
      // loop.
      vrk_compiler::Schedule open = b.schedule;
      std::vector<vrk_compiler::TensorId> expected;
      for (const std::size_t i : reopened) {
        open.allocations.set_lifetime(i, allocations[i].live_from, kOpenLifetime);
        expected.push_back(allocations[i].tensor);
      }
      std::vector<vrk_compiler::TensorId> found;
      for (const auto& a : unended_layer_homes(open, b.allocations_before, b.input, *b.layer, retain))
        found.push_back(a.tensor);
      // Sorting the indices makes the expected list follow allocation order, even when one
      // tensor's homes are far apart.
      EXPECT_EQ(found, expected);
    }
    for (const auto& [tensor, homes] : closed) {
      SCOPED_TRACE(tensor.value);
      std::vector<std::size_t> ends;
      for (const std::size_t i : homes) {
        // `allocations` refers to b.schedule's own allocations, so each end must be saved before
        // set_lifetime overwrites it.
        ends.push_back(allocations[i].live_until);
        b.schedule.allocations.set_lifetime(i, allocations[i].live_from, kOpenLifetime);
      }
      EXPECT_THAT(unended(), ::testing::Each(tensor));
      EXPECT_EQ(unended().size(), homes.size());
      // Restoring every end makes the next tensor's check see only its own homes reopened.
      for (std::size_t k = 0; k < homes.size(); ++k)
        b.schedule.allocations.set_lifetime(homes[k], allocations[homes[k]].live_from, ends[k]);
    }
  }
}

// The name, dtype and shape of a binding, with defaulted equality so a whole ordered list compares
// in one expectation. PrintTo makes a mismatch readable in the failure message.
struct BindingShape {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  friend bool operator==(const BindingShape&, const BindingShape&) = default;
};

void PrintTo(const BindingShape& b, std::ostream* os) {
  *os << b.name << " " << b.dtype << " [";
  for (auto v : b.shape) *os << v << ",";
  *os << "]";
}

std::vector<BindingShape> shapes(const std::vector<Binding>& bindings) {
  std::vector<BindingShape> out;
  for (const Binding& b : bindings) out.push_back({b.name, b.dtype, b.shape});
  return out;
}

TEST(EncoderLayerBindingsTest, NamesTypesAndShapesInOrder) {
  const Built b = build({});
  ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
  const std::string f8 = "f8-f143-block-scaled";
  // Output blocks of 64 columns: three Q/K/V bias rows, two MLP-up bias rows.
  EXPECT_EQ(shapes(b.host.resident_bindings), (std::vector<BindingShape>{
                                                  {"encoder_layer_00.layer_norm1.affine", "f16", {2, 64}},
                                                  {"encoder_layer_00.qkv.weight", f8, {64, 192}},
                                                  {"encoder_layer_00.qkv.bias", "f16", {3, 64}},
                                                  {"encoder_layer_00.attention_output.weight", f8, {64, 64}},
                                                  {"encoder_layer_00.attention_output.bias", "f16", {1, 64}},
                                                  {"encoder_layer_00.layer_norm2.affine", "f16", {2, 64}},
                                                  {"encoder_layer_00.mlp_up.weight", f8, {64, 128}},
                                                  {"encoder_layer_00.mlp_up.bias", "f16", {2, 64}},
                                                  {"encoder_layer_00.mlp_down.weight", f8, {128, 64}},
                                                  {"encoder_layer_00.mlp_down.bias", "f16", {1, 64}},
                                              }));
  // Only the embedding is a per-invocation input.
  EXPECT_EQ(shapes(b.host.bindings), (std::vector<BindingShape>{{"embedding", "f16", {16, 64}}}));
}

// The FP16 bits of element (row, column) of a block image.
std::uint16_t element(const std::uint8_t* block, BlockLayout layout, std::uint16_t rows, std::uint16_t columns,
                      std::uint16_t row, std::uint16_t column) {
  // A linear search over every position for the one that block_coordinates maps to (row, column).
  // The element is read as two little-endian bytes. The uint16 cast is enough for 64 × 64 = 4096
  // positions.
  for (std::uint32_t i = 0; i < std::uint32_t{rows} * columns; ++i) {
    const auto at = blocked_data::block_coordinates(layout, rows, columns, static_cast<std::uint16_t>(i));
    if (at.first == row && at.second == column) return static_cast<std::uint16_t>(block[2 * i] | block[2 * i + 1] << 8);
  }
  ADD_FAILURE() << "no element " << row << ", " << column;
  return 0xFFFF;
}

TEST(EncoderLayerBindingsTest, FusedQkvBiasAndZeroPaddingOfTheMlp) {
  // With F16 linears every weight element takes two bytes, which fixes the offsets below.
  const Built b = build({.precision = all_linears(SiglipLinearPrecision::F16())});
  ASSERT_TRUE(b.layer.has_value()) << b.layer.error().message();
  const auto offsets = binding_offsets(b.host.resident_bindings);
  const auto image = [&](const char* name) { return b.host.resident_bytes.data() + offsets.at(name); };
  const auto f16 = [](float v) { return vrk_base::f32_to_f16_bits(v); };
  const auto c16 = [](const std::uint8_t* row, std::uint16_t column) {
    // A one-row C16 image, so the offset depends only on the column.
    const std::uint32_t at = vrk_compiler::rowwise::c16_element_offset(1, 0, column);
    return static_cast<std::uint16_t>(row[at] | row[at + 1] << 8);
  };

  // Fused Q/K/V bias: column n holds projection n div 64 at n mod 64; one
  // 64-column row per projection here.
  const char* projections[] = {"q_proj", "k_proj", "v_proj"};
  for (std::uint16_t p = 0; p < 3; ++p) {
    const auto bias = model_tensor(std::string("vision_model.encoder.layers.0.self_attn.") + projections[p] + ".bias");
    for (std::uint16_t c = 0; c < 64; ++c)
      EXPECT_EQ(c16(image("encoder_layer_00.qkv.bias") + 128 * p, c), f16(bias[c])) << p << " " << c;
  }

  // MLP up: 100 features padded to 128. Its second 64-column block holds
  // features 64..99, then zeros; so does its second bias row.
  const auto fc1 = model_tensor("vision_model.encoder.layers.0.mlp.fc1.weight");
  const auto fc1_bias = model_tensor("vision_model.encoder.layers.0.mlp.fc1.bias");
  // 64 × 64 × 2 = 8192 bytes skip the first FP16 block, leaving columns 64..127. The 128 bytes on
  // the bias skip its first row in the same way.
  const std::uint8_t* up_block = image("encoder_layer_00.mlp_up.weight") + 64 * 64 * 2;
  const std::uint8_t* up_bias = image("encoder_layer_00.mlp_up.bias") + 128;
  for (std::uint16_t c = 0; c < 64; ++c) {
    const std::uint16_t n = 64 + c;
    // Column c of the second block is feature 64 + c. Features 100..127 do not exist in fc1, so
    // both the bias and the weight must be zero there.
    EXPECT_EQ(c16(up_bias, c), n < 100 ? f16(fc1_bias[n]) : 0) << n;
    for (std::uint16_t k : {0, 17, 63})
      EXPECT_EQ(element(up_block, BlockLayout::AmpB16x16, 64, 64, k, c), n < 100 ? f16(fc1[n * 64u + k]) : 0) << n;
  }
  // MLP down: 128 inner rows, of which 100..127 are zero (second 64-row block).
  const auto fc2 = model_tensor("vision_model.encoder.layers.0.mlp.fc2.weight");
  const std::uint8_t* down_block = image("encoder_layer_00.mlp_down.weight") + 64 * 64 * 2;
  for (std::uint16_t r = 0; r < 64; ++r) {
    const std::uint16_t k = 64 + r;
    for (std::uint16_t n : {0, 33, 63})
      EXPECT_EQ(element(down_block, BlockLayout::AmpB16x16, 64, 64, r, n), k < 100 ? f16(fc2[n * 100u + k]) : 0) << k;
  }
}

}  // namespace
}  // namespace vrk_runtime::siglip
