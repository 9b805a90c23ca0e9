/*
 * Tests the FP16 affine LayerNorm append and its fused residual-add form. The plain form places
 * the scale and bias rows once on an owner tile chosen among the input tiles, and stages copies
 * into the other input tiles through an appended exchange phase. It then appends one compute phase
 * with a normalise command per row shard, each homing its output in the transient arena. The tests
 * pin down tensor numbering, addresses, lifetimes, the epsilon encoding, the exchange-window limit
 * and the owner choice. Rejected input appends nothing, while an allocation failure keeps what was
 * already appended.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "support.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"

namespace vrk_compiler::rowwise {
namespace {

using namespace testing;

// Default policy: one 64 KiB resident arena at 0x60000 and one 64 KiB transient arena directly
// above it.
MemoryPolicy policy(MemoryArena resident = {0x60000, 0x70000}, MemoryArena transient = {0x70000, 0x80000}) {
  MemoryPolicy p;
  p.resident = {resident};
  p.transient = {transient};
  return p;
}

// The data window 0x1000 to 0x2000 is validated but never used for placement.
AppendAffineLayerNormConfig config(float epsilon = 1e-6F) {
  return AppendAffineLayerNormConfig{.data_base = 0x1000, .data_limit = 0x2000, .epsilon_bits = std::bit_cast<std::uint32_t>(epsilon)};
}

// Expected plain command: its arguments are rows, columns and the epsilon word, its inputs are the
// shard tensor then the scale row, and row_start, rows and columns are repeated as decimal strings
// in the metadata.
KernelCommand plain_command(std::uint16_t tile, std::size_t output, std::size_t input, std::size_t scale,
                            std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns, std::uint32_t epsilon) {
  return KernelCommand{.tile = tile,
                       .output = TensorId(output),
                       .inputs = {TensorId(input), TensorId(scale)},
                       .arguments = {rows, columns, epsilon},
                       .specialization = SpecializationKey{"layer_norm_affine_f16", {rows, columns}, 6, "normalize", 8},
                       .metadata = {{"label", "affine LayerNorm"},
                                    {"row_start", std::to_string(row_start)},
                                    {"rows", std::to_string(rows)},
                                    {"columns", std::to_string(columns)}}};
}

TEST(AffineLayerNorm, PlacesTheParametersOnceStagesThemAndNormalisesEveryShard) {
  Schedule s = empty_schedule(4);
  s.phases.push_back(ComputePhase{OpId(0), {}});
  // Tile 0 holds resident data, so the parameters go to tile 1, the lower of
  // the two empty input tiles.
  s.allocations.push_back(home(41, 0, 0x60000, 0x100));
  // Inputs sit on tiles 0 to 2 with 4, 4 and 3 rows of 32 columns, each tensor on its own tile.
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 32, 30, 0x1000), shard(1, 4, 4, 32, 31, 0x1000),
                                                shard(2, 8, 3, 32, 32, 0x1000)};

  auto result = append_affine_layer_norm_f16_with_memory_policy(s, input, config(1e-6F), policy());
  ASSERT_EQ(message_of(result), "ok");
  // Largest tensor 41: scale 42, bias 43, outputs 44 onwards. The two 64-byte
  // rows sit at the top of the resident arena: 0x70000 - 128 = 0x6FF80.
  EXPECT_EQ(result->affine, (std::vector<RowShardPlacement>{shard(1, 0, 1, 32, 42, 0x6FF80),
                                                             shard(1, 1, 1, 32, 43, 0x6FFC0)}));
  // Outputs sit at the bottom of the transient arena, one per tile, so all start at 0x70000: 4 x
  // 32 x 2 = 256 bytes, and 192 for the 3-row shard.
  EXPECT_EQ(result->output, (std::vector<RowShardPlacement>{shard(0, 0, 4, 32, 44, 0x70000),
                                                             shard(1, 4, 4, 32, 45, 0x70000),
                                                             shard(2, 8, 3, 32, 46, 0x70000)}));
  // The two parameter homes come first, then for each shard its staged copies (unless it is on the
  // owner) and its output. Staging starts at phase 1, the exchange, and outputs at phase 2, the
  // compute. Tile 1 owns the rows, so shard 1 has no staging.
  EXPECT_EQ(allocations_from(s, 1), (std::vector<Allocation>{
                                        home(42, 1, 0x6FF80, 64),
                                        home(43, 1, 0x6FFC0, 64),
                                        staging(42, 0, 0x50000, 64, 1),
                                        staging(43, 0, 0x50040, 64, 1),
                                        home(44, 0, 0x70000, 256, 2),
                                        home(45, 1, 0x70000, 256, 2),
                                        staging(42, 2, 0x50000, 64, 1),
                                        staging(43, 2, 0x50040, 64, 1),
                                        home(46, 2, 0x70000, 192, 2),
                                    }));
  ASSERT_EQ(s.phases.size(), 3u);
  // The exchange sends scale then bias from the owner, tile 1, to each other input tile in shard
  // order.
  EXPECT_EQ(exchange_at(s, 1).transfers,
            (std::vector<Transfer>{Transfer{1, 0, TensorId(42), 64}, Transfer{1, 0, TensorId(43), 64},
                                   Transfer{1, 2, TensorId(42), 64}, Transfer{1, 2, TensorId(43), 64}}));
  const ComputePhase& compute = compute_at(s, 2);
  // Phase 0 already holds op 0, so the appended exchange is at index 1 and the compute phase is op
  // 2 at index 2.
  EXPECT_EQ(compute.op, OpId(2));
  // 1e-6 x 2^30 = 1073.74 -> 1074. The commands name only the scale row.
  EXPECT_EQ(compute.commands, (std::vector<KernelCommand>{plain_command(0, 44, 30, 42, 0, 4, 32, 1074),
                                                          plain_command(1, 45, 31, 42, 4, 4, 32, 1074),
                                                          plain_command(2, 46, 32, 42, 8, 3, 32, 1074)}));
  // The appended homes and staging copies pass the schedule's own allocation check.
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
}

// The epsilon word is epsilon x 2^30 rounded half away from zero and must lie between 1 and
// 0xFFFFF.
TEST(AffineLayerNorm, EpsilonWord) {
  struct Row {
    const char* name;
    float epsilon;
    std::optional<std::uint32_t> word;
  };
  // 2^-31 x 2^30 = 0.5 rounds up to 1, while 2^-32 gives 0.25, which rounds to 0 and is rejected.
  // 2^-10 gives 2^20, one past 0xFFFFF. Zero of either sign, negatives, infinity and NaN are
  // rejected as well.
  const Row rows[] = {
      {"1e-6", 1e-6F, 1074},
      {"1e-5", 1e-5F, 10737},  // 10737.42
      {"2^-31 rounds half away from zero", std::ldexp(1.0F, -31), 1},
      {"largest word", 1048575.0F * std::ldexp(1.0F, -30), 0xFFFFF},
      {"2^-10 gives 0x100000", 0.0009765625F, std::nullopt},
      {"2^-32 rounds to 0", std::ldexp(1.0F, -32), std::nullopt},
      {"zero", 0.0F, std::nullopt},
      {"negative zero", -0.0F, std::nullopt},
      {"negative", -1e-6F, std::nullopt},
      {"saturating", 1e10F, std::nullopt},
      {"infinity", std::numeric_limits<float>::infinity(), std::nullopt},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = empty_schedule(1);
    // One 2 x 16 shard on the only tile: the exchange lands at index 0 and the compute phase at
    // index 1.
    auto result = append_affine_layer_norm_f16_with_memory_policy(s, {{shard(0, 0, 2, 16, 1, 0x1000)}},
                                                                  config(row.epsilon), policy());
    if (row.word) {
      ASSERT_EQ(message_of(result), "ok");
      EXPECT_EQ(compute_at(s, 1).commands[0].arguments, (std::vector<std::uint32_t>{2, 16, *row.word}));
    } else {
      EXPECT_EQ(message_of(result),
                "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
    }
  }
}

// Starting from a baseline that passes, each row changes one thing; on failure the schedule must
// stay empty.
TEST(AffineLayerNorm, InvalidInputChangesNothing) {
  const std::vector<RowShardPlacement> baseline = {shard(0, 0, 2, 16, 1, 0x1000), shard(1, 2, 2, 16, 2, 0x1000)};
  struct Row {
    const char* name;
    void (*mutate)(std::vector<RowShardPlacement>&, AppendAffineLayerNormConfig&, MemoryPolicy&);
    std::string message;
  };
  const std::string incompatible =
      "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
  // The reversed window sets the limit to 8, below the 0x1000 base. The last two rows pass
  // validation and fail in the allocator: an empty transient list makes the policy invalid, and a
  // 0x20-byte resident arena cannot hold the parameters.
  const Row rows[] = {
      {"baseline", [](auto&, auto&, auto&) {}, "ok"},
      {"no shards", [](auto& in, auto&, auto&) { in.clear(); }, incompatible},
      {"zero columns", [](auto& in, auto&, auto&) { in[0].columns = in[1].columns = 0; }, incompatible},
      {"columns not a multiple of 16", [](auto& in, auto&, auto&) { in[0].columns = in[1].columns = 24; },
       incompatible},
      {"unequal columns", [](auto& in, auto&, auto&) { in[1].columns = 32; }, incompatible},
      {"tile outside the schedule", [](auto& in, auto&, auto&) { in[1].tile = 4; }, incompatible},
      {"unaligned shard", [](auto& in, auto&, auto&) { in[1].address = 0x1004; }, incompatible},
      {"unaligned data base", [](auto&, auto& c, auto&) { c.data_base = 0x1004; }, incompatible},
      {"empty data window", [](auto&, auto& c, auto&) { c.data_limit = c.data_base; }, incompatible},
      {"reversed data window", [](auto&, auto& c, auto&) { c.data_limit = 8; }, incompatible},
      {"no transient arena", [](auto&, auto&, auto& p) { p.transient.clear(); },
       "SRAM allocation failed: invalid tile-memory policy"},
      {"no room for the parameters", [](auto&, auto&, auto& p) { p.resident = {{0x60000, 0x60020}}; },
       "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<RowShardPlacement> input = baseline;
    AppendAffineLayerNormConfig c = config();
    MemoryPolicy p = policy();
    row.mutate(input, c, p);
    Schedule s = empty_schedule(4);
    auto result = append_affine_layer_norm_f16_with_memory_policy(s, input, c, p);
    EXPECT_EQ(message_of(result), row.message);
    // A success appends, so only failures are checked for an untouched schedule.
    if (!result) {
      EXPECT_TRUE(s.phases.empty());
      EXPECT_TRUE(s.allocations.empty());
    }
  }
}

// Both shards on tile 2 make it the owner, so nothing is staged and the exchange phase stays
// empty.
TEST(AffineLayerNorm, ShardsOnTheOwnersTileReadTheParametersAtHome) {
  Schedule s = empty_schedule(4);
  const std::vector<RowShardPlacement> input = {shard(2, 0, 2, 16, 1, 0x1000), shard(2, 2, 3, 16, 2, 0x2000)};
  // The inputs have no allocations here: scale 1, bias 2, outputs 3 and 4.
  auto result = append_affine_layer_norm_f16_with_memory_policy(s, input, config(), policy());
  ASSERT_EQ(message_of(result), "ok");
  ASSERT_EQ(s.phases.size(), 2u);
  EXPECT_TRUE(exchange_at(s, 0).transfers.empty());
  // Two outputs on one tile: disjoint buffers.
  EXPECT_EQ(allocations_from(s, 2),
            (std::vector<Allocation>{home(3, 2, 0x70000, 64, 1), home(4, 2, 0x70040, 96, 1)}));
}

// Only resident-arena homes live before the compute phase at index 1 count. Tile 1 has 16 such
// bytes. Tile 2's homes are transient, start at phase 1 or are never live, so tile 2 counts 0 like
// tile 3, and the lower of the two wins.
TEST(AffineLayerNorm, TheOwnerIsTheInputTileWithTheLeastResidentDataBeforeTheComputePhase) {
  Schedule s = empty_schedule(4);
  s.allocations = {
      home(10, 1, 0x60000, 16, 0, 1),           // counts: resident arena, live before phase 1
      home(11, 2, 0x70000, 0x1000, 0),          // transient arena: does not count
      home(12, 2, 0x60000, 0x1000, 1),          // live only from the compute phase on
      home(13, 2, 0x60000, 0x1000, 0, 0),       // never live
  };
  const std::vector<RowShardPlacement> input = {shard(3, 0, 2, 16, 1, 0), shard(1, 2, 2, 16, 2, 0),
                                                shard(2, 4, 2, 16, 3, 0)};
  auto result = append_affine_layer_norm_f16_with_memory_policy(s, input, config(), policy());
  ASSERT_EQ(message_of(result), "ok");
  EXPECT_EQ(result->affine[0].tile, 2);
  EXPECT_EQ(result->affine[1].tile, 2);
}

// Two runs that differ only in the data window produce equal results and equal schedules, so the
// window never reaches an address.
TEST(AffineLayerNorm, TheDataWindowIsOnlyChecked) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 2, 16, 1, 0), shard(1, 2, 2, 16, 2, 0)};
  Schedule a = empty_schedule(2);
  Schedule b = empty_schedule(2);
  AppendAffineLayerNormConfig far = config();
  far.data_base = 0xE0000;
  far.data_limit = 0xE8000;
  auto in_a = append_affine_layer_norm_f16_with_memory_policy(a, input, config(), policy());
  auto in_b = append_affine_layer_norm_f16_with_memory_policy(b, input, far, policy());
  ASSERT_EQ(message_of(in_a), "ok");
  EXPECT_EQ(in_a, in_b);
  EXPECT_EQ(a, b);
}

// Staged rows go from 0x50000 and must fit a 0x8000-byte window: 8192 columns give two 16384-byte
// rows, exactly 32768 bytes.
TEST(AffineLayerNorm, StagedParameterRowsMustFitTheExchangeWindow) {
  const MemoryPolicy wide = policy({0x60000, 0x70000}, {0x88000, 0xE8000});
  {
    SCOPED_TRACE("8192 columns: the two rows fill the window exactly");
    Schedule s = empty_schedule(2);
    auto result = append_affine_layer_norm_f16_with_memory_policy(
        s, {{shard(0, 0, 1, 8192, 1, 0), shard(1, 1, 1, 8192, 2, 0)}}, config(), wide);
    ASSERT_EQ(message_of(result), "ok");
    // Bias row (tensor 2) staged right behind the scale row.
    EXPECT_EQ(s.allocations[4], staging(2, 1, 0x54000, 16384, 0));
  }
  {
    SCOPED_TRACE("8208 columns staged");
    Schedule s = empty_schedule(2);
    auto result = append_affine_layer_norm_f16_with_memory_policy(
        s, {{shard(0, 0, 1, 8208, 1, 0), shard(1, 1, 1, 8208, 2, 0)}}, config(), wide);
    // Each row is 8208 x 2 = 16416 bytes, so both take 32832 bytes, past the 32768-byte window,
    // and the failure comes before any allocation.
    EXPECT_EQ(message_of(result), "invalid graph: LayerNorm parameter rows of 8208 columns exceed the exchange window");
    EXPECT_TRUE(s.allocations.empty());
  }
  {
    SCOPED_TRACE("8208 columns on one tile");
    Schedule s = empty_schedule(2);
    // A single shard on the owner tile stages nothing, so the window limit never applies.
    auto result = append_affine_layer_norm_f16_with_memory_policy(s, {{shard(1, 0, 1, 8208, 1, 0)}}, config(), wide);
    EXPECT_EQ(message_of(result), "ok");
  }
}

TEST(AffineLayerNorm, AnOutputThatDoesNotFitLeavesWhatWasAppendedButNoPhase) {
  Schedule s = empty_schedule(2);
  // Tile 0 owns the parameters; tile 1 has room for its first output only.
  const std::vector<RowShardPlacement> input = {shard(1, 0, 2, 16, 1, 0), shard(1, 2, 4, 16, 2, 0x100),
                                                shard(0, 6, 1, 16, 3, 0)};
  // Tiles 0 and 1 hold no resident data, so tile 0, the lower, owns the parameters. Tile 1's
  // 128-byte transient arena takes the 64-byte first output, but the 4 x 16 x 2 = 128-byte second
  // output does not fit in the 64 left.
  auto result = append_affine_layer_norm_f16_with_memory_policy(s, input, config(),
                                                                policy({0x60000, 0x70000}, {0x70000, 0x70080}));
  EXPECT_EQ(message_of(result), "SRAM allocation failed: no arena can hold a 128-byte SRAM allocation");
  // Beside the text: the output shard's tensor, its tile and what the arena held.
  ASSERT_FALSE(result.has_value());
  // With no allocations beforehand the parameters are tensors 1 and 2 and outputs start at 3, so
  // the second output is tensor 4.
  EXPECT_EQ(result.error().shortfall(), (SramShortfall{"tensor 4", 1, 128, {{0x70000, 0x70080, 64, 64}}}));
  EXPECT_TRUE(s.phases.empty());
  EXPECT_EQ(s.allocations.size(), 5u);  // parameters, then shard 0's staging pair and output
}

TEST(AffineLayerNorm, TheFusedFormIsThePlainFormWithTheAddedShardInserted) {
  const std::vector<RowShardPlacement> residual = {shard(0, 0, 2, 16, 1, 0x1000), shard(1, 2, 3, 16, 2, 0x1000)};
  // Matched by tile, row_start, rows and columns, not by position.
  const std::vector<RowShardPlacement> right = {shard(1, 2, 3, 16, 12, 0x2000), shard(0, 0, 2, 16, 11, 0x2000)};
  Schedule plain = empty_schedule(2);
  Schedule fused = empty_schedule(2);
  auto plain_result = append_affine_layer_norm_f16_with_memory_policy(plain, residual, config(), policy());
  // Equal results show that the added shards change neither tensor numbering nor placement.
  auto fused_result = append_add_affine_layer_norm_f16_with_memory_policy(fused, residual, right, config(), policy());
  ASSERT_EQ(message_of(fused_result), "ok");
  EXPECT_EQ(plain_result, fused_result);

  // What the SigLIP builders do to fold a residual add into the plain form.
  const std::vector<TensorId> added = {TensorId(11), TensorId(12)};
  // Commands follow residual order, so added[i] pairs with residual shard i, and the added tensor
  // goes between the shard and the scale row.
  ComputePhase& compute = *plain.phases[1].compute();
  for (std::size_t i = 0; i < compute.commands.size(); ++i) {
    KernelCommand& command = compute.commands[i];
    ASSERT_EQ(command.inputs.size(), 2u);
    command.inputs.insert(command.inputs.begin() + 1, added[i]);
    SpecializationKey key = command.specialization;
    key.operation = "add_layer_norm_affine_f16";
    key.role = "add-and-normalize";
    command.specialization = key;
    command.metadata["label"] = "fused residual add and LayerNorm";
  }
  EXPECT_EQ(plain, fused);
  // Tile 1's command reads residual tensor 2, added tensor 12, then scale row tensor 1; the scale
  // is numbered 1 because neither schedule has allocations.
  EXPECT_EQ(compute_at(fused, 1).commands[1].inputs,
            (std::vector<TensorId>{TensorId(2), TensorId(12), TensorId(1)}));
}

// In each row some residual shard lacks a right shard on its tile with equal row_start, rows and
// columns, or there are no residual shards at all; every case fails before allocating.
TEST(AffineLayerNorm, FusedFormNeedsAColocatedShardOfTheSameShapeForEveryResidualShard) {
  const RowShardPlacement r0 = shard(0, 0, 2, 16, 1, 0x1000);
  const RowShardPlacement r1 = shard(1, 2, 2, 16, 2, 0x1000);
  struct Row {
    const char* name;
    std::vector<RowShardPlacement> residual;
    std::vector<RowShardPlacement> right;
  };
  const Row rows[] = {
      {"no residual shards", {}, {}},
      {"unequal lengths", {r0, r1}, {shard(0, 0, 2, 16, 11, 0)}},
      {"on another tile with the same rows", {r0, r1}, {shard(0, 0, 2, 16, 11, 0), shard(0, 2, 2, 16, 12, 0)}},
      {"other rows", {r0, r1}, {shard(0, 0, 2, 16, 11, 0), shard(1, 2, 3, 16, 12, 0)}},
      {"other columns", {r0, r1}, {shard(0, 0, 2, 16, 11, 0), shard(1, 2, 2, 32, 12, 0)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = empty_schedule(2);
    EXPECT_EQ(message_of(append_add_affine_layer_norm_f16_with_memory_policy(s, row.residual, row.right, config(),
                                                                               policy())),
              "invalid graph: fused residual LayerNorm requires matching colocated row shards");
    EXPECT_TRUE(s.allocations.empty());
  }
}

}  // namespace
}  // namespace vrk_compiler::rowwise
