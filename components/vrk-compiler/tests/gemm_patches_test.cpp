/*
 * Exercises the blocked-GEMM schedule patches: a C16 FP16 bias add appended to output blocks, and
 * FP8 scale words written into expansion and native GEMM commands. The bias tests lay out output
 * blocks with out and with_outputs and call append_bias_f16_c16_in_arenas. They then check the
 * returned bias placements, the exchange and compute phases appended after the existing ones, each
 * command's argument words and metadata, and the home and staging allocations. The scale tests
 * build small schedules, patch a half-open phase range, and check which commands change, the
 * encoded words, the added metadata and each error message.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using Metadata = std::map<std::string, std::string>;
using vrk_testing::ErrorIs;
// Single arena for bias homes in most bias tests; its base 0x88000 is 8-byte aligned, which the
// "unaligned base" row shows is required.
const std::vector<MemoryArena> kHigh{{0x88000, 0xE8000}};

// Builds an output block at address 0x90000 whose start row and column are its block indices times
// its size; for example out(3, 4, 1, 0, 12, 64) starts at row 12 and column 0, the row_start
// checked later.
BlockPlacement out(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column,
                   std::uint16_t rows = 16, std::uint16_t columns = 64) {
  return BlockPlacement{TensorId(tensor), tile, 0x90000, block_row, block_column,
                        static_cast<std::uint16_t>(rows * block_row), rows,
                        static_cast<std::uint16_t>(columns * block_column), columns};
}

// Output blocks with homes in a schedule whose largest tensor is 9.
Schedule with_outputs(std::span<const BlockPlacement> blocks) {
  // Three empty exchange phases come first, so the bias patch appends its exchange phase at index
  // 3 and its compute phase at index 4.
  Schedule s{.tile_count = 8};
  s.phases.resize(3, Phase(ExchangePhase{}));
  for (const BlockPlacement& b : blocks) {
    // Each home takes 2 bytes per FP16 element and lives from phase 0 with an open lifetime, so
    // the blocks stay resident while the patch picks memory.
    s.allocations.push_back(
        Allocation{b.tensor, b.tile, b.address, 2u * b.rows * b.columns, 0, kOpenLifetime, AllocationKind::home()});
  }
  // Tensor 9 sits on tile 7 at the base of kHigh: it makes new bias tensors start at id 10 and
  // gives BiasAvoidsOccupiedMemory an occupied range to skip.
  s.allocations.push_back(Allocation{TensorId(9), 7, 0x88000, 8, 0, kOpenLifetime, AllocationKind::home()});
  return s;
}

TEST(BiasAdd, OwnersTransfersAndCommands) {
  // Tensor 2 is block (0, 0) on tile 3, so tile 3 owns column 0's bias and must send it to tile 4,
  // which holds block (1, 0); column 1 has only tensor 1's block on tile 5, so its bias needs no
  // transfer.
  const std::vector<BlockPlacement> blocks{out(1, 5, 0, 1), out(2, 3, 0, 0), out(3, 4, 1, 0, 12, 64)};
  Schedule s = with_outputs(blocks);
  auto biases = append_bias_f16_c16_in_arenas(s, blocks, kHigh);
  ASSERT_TRUE(biases.has_value()) << biases.error().message();
  // Column 0's owner is block (0, 0) on tile 3, column 1's block (0, 1) on tile 5.
  ASSERT_EQ(biases->size(), 2u);
  // One bias per block column: a single row as wide as the column, placed at the arena base on its
  // owner's tile, with ids in column order.
  EXPECT_EQ((*biases)[0], (BlockPlacement{TensorId(10), 3, 0x88000, 0, 0, 0, 1, 0, 64}));
  EXPECT_EQ((*biases)[1], (BlockPlacement{TensorId(11), 5, 0x88000, 0, 1, 0, 1, 64, 64}));
  ASSERT_EQ(s.phases.size(), 5u);
  // The one transfer goes from tile 3 to tile 4 and carries 64 FP16 columns, 64 x 2 = 128 bytes.
  EXPECT_EQ(s.phases[3].exchange()->transfers, (std::vector<Transfer>{{3, 4, TensorId(10), 128}}));
  const ComputePhase& compute = *s.phases[4].compute();
  // The compute phase's op id is 4 here, the same number as its phase index.
  EXPECT_EQ(compute.op, OpId(4));
  ASSERT_EQ(compute.commands.size(), 3u);
  // Commands follow the order of the input blocks, so command 0 is tensor 1's block on tile 5;
  // that tensor is both output and first input, so the bias is added in place.
  const KernelCommand& c = compute.commands[0];
  EXPECT_EQ(c.tile, 5);
  EXPECT_EQ(c.output, TensorId(1));
  EXPECT_EQ(c.inputs, (std::vector<TensorId>{TensorId(1), TensorId(11)}));
  // 16 rows, 64 columns: 16; 16 / 6 = 2 with 64 / 16 = 4 panels above; 16 mod 6 = 4.
  EXPECT_EQ(c.arguments, (std::vector<std::uint32_t>{16, 0x40002, 4}));
  EXPECT_EQ(c.specialization->operation, "add_bias_f16_c16");
  EXPECT_EQ(c.specialization->shape, (std::vector<std::size_t>{16, 64}));
  EXPECT_EQ(c.specialization->role, "blocked-bias");
  EXPECT_EQ(c.specialization->alignment, 8u);
  EXPECT_EQ(c.specialization->worker_count, 6);
  EXPECT_EQ(c.metadata, (Metadata{{"label", "blocked bias add"}, {"row_start", "0"}, {"column_start", "64"}}));
  // Tensor 3's block is block row 1 of 12-row blocks, so its row_start is 1 x 12.
  EXPECT_EQ(compute.commands[2].metadata.at("row_start"), "12");
  // Homes first (resident), then the staging record of exchange phase 3.
  const AllocationList& a = s.allocations;
  // Indices 0 to 3 hold the four homes made by with_outputs; the bias homes follow in id order.
  EXPECT_EQ(a[4], (Allocation{TensorId(10), 3, 0x88000, 128, 0, kOpenLifetime, AllocationKind::home()}));
  EXPECT_EQ(a[5], (Allocation{TensorId(11), 5, 0x88000, 128, 0, kOpenLifetime, AllocationKind::home()}));
  // The staging buffer on the receiving tile 4 starts at 0x50000, outside the arenas, and lives
  // only from exchange phase 3 to compute phase 4.
  EXPECT_EQ(a[6], (Allocation{TensorId(10), 4, 0x50000, 128, 3, 4, AllocationKind::exchange_staging(3)}));
  // The whole allocation list, old and new entries together, must still pass the schedule's own
  // check.
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

TEST(BiasAdd, SecondArgumentWord) {
  // 12 rows of 32 columns: 12 / 6 = 2, two panels, no rows left over.
  const std::vector<BlockPlacement> blocks{out(1, 0, 0, 0, 12, 32)};
  Schedule s = with_outputs(blocks);
  ASSERT_TRUE(append_bias_f16_c16_in_arenas(s, blocks, kHigh).has_value());
  // 0x20002 is 2 << 16 | 2; the third word is the leftover rows, 12 mod 6 = 0.
  EXPECT_EQ(s.phases[4].compute()->commands[0].arguments, (std::vector<std::uint32_t>{12, 0x20002, 0}));
  // Everything local: an empty exchange phase, the bias read from its home.
  EXPECT_TRUE(s.phases[3].exchange()->transfers.empty());
}

TEST(BiasAdd, BiasAvoidsOccupiedMemory) {
  const std::vector<BlockPlacement> blocks{out(1, 7, 0, 0)};
  Schedule s = with_outputs(blocks);  // tensor 9 holds [0x88000, 0x88008) of tile 7
  auto biases = append_bias_f16_c16_in_arenas(s, blocks, kHigh);
  ASSERT_TRUE(biases.has_value());
  // The bias on tile 7 goes right after tensor 9's 8 bytes, and 0x88008 keeps the 8-byte
  // alignment.
  EXPECT_EQ((*biases)[0].address, 0x88008u);
}

TEST(BiasAdd, StagingFillsTheWindowExactly) {
  // 256 blocks of 64 columns (128-byte staging each) on tile 1 of column 0,
  // whose owner is on tile 0: 256 x 128 = 32768 bytes end at 0x58000.
  std::vector<BlockPlacement> blocks{out(1, 0, 0, 0)};
  // Each of these 256 one-row blocks on tile 1 gets its own 128-byte staging buffer for the bias
  // owned by tile 0.
  for (std::uint16_t r = 1; r <= 256; ++r) blocks.push_back(out(1 + r, 1, r, 0, 1, 64));
  {
    // No phases or homes are needed here: the patch works on an empty schedule and appends its
    // phases at indices 0 and 1.
    Schedule s{.tile_count = 2};
    auto biases = append_bias_f16_c16_in_arenas(s, blocks, kHigh);
    ASSERT_TRUE(biases.has_value()) << biases.error().message();
    // The 256 buffers fill [0x50000, 0x58000) with no gap, the last one ending at the window's
    // limit.
    EXPECT_EQ(s.allocations.back().address, 0x58000u - 128);
  }
  // A 16-column block column owned by tile 0 sends 32 more bytes to tile 1.
  blocks.push_back(out(300, 0, 0, 1, 1, 16));
  // Tile 1 already holds 32768 bytes of staging; this 16-column row adds 32 more, past 0x58000, so
  // the call fails.
  blocks.push_back(out(301, 1, 1, 1, 1, 16));
  Schedule s{.tile_count = 2};
  auto failed = append_bias_f16_c16_in_arenas(s, blocks, kHigh);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed, ErrorIs("SRAM allocation failed: C16 bias staging exhausts tile 1 exchange window"));
  // On failure nothing is appended, and the schedule keeps its empty phase list.
  EXPECT_TRUE(s.phases.empty());
}

TEST(BiasAdd, Failures) {
  struct Row {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::vector<MemoryArena> arenas;
    std::string message;
  };
  const std::string invalid =
      "invalid graph: C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
  // The unaligned-base row fails even though its second arena is aligned; the missing-column row
  // has block columns 0 and 2 but not 1; the no-room arena holds 0x40 = 64 bytes, less than a
  // 64-column bias's 128.
  const Row rows[] = {
      {"no blocks", {}, kHigh, invalid},
      {"no arenas", {out(1, 0, 0, 0)}, {}, invalid},
      {"unaligned base", {out(1, 0, 0, 0)}, {{0x6C004, 0x80000}, {0x88000, 0xE8000}}, invalid},
      {"columns not a multiple of 16", {out(1, 0, 0, 0, 16, 40)}, kHigh, invalid},
      {"zero columns", {out(1, 0, 0, 0, 16, 0)}, kHigh, invalid},
      {"missing column", {out(1, 0, 0, 0), out(2, 1, 0, 2)}, kHigh,
       "invalid graph: C16 output has a missing column block"},
      // Decision: a block wider than its column's bias would be sent bytes past the bias.
      {"unequal columns in one column", {out(1, 0, 0, 0, 16, 32), out(2, 1, 1, 0, 16, 64)}, kHigh,
       "invalid graph: C16 bias add requires every output block of block column 0 to have 32 columns"},
      {"tile outside the schedule", {out(1, 9, 0, 0)}, kHigh,
       "invalid graph: C16 output block of tensor 1 lies on tile 9, outside the 8-tile schedule"},
      {"no room", {out(1, 0, 0, 0)}, {{0x88000, 0x88040}},
       "SRAM allocation failed: no arena can hold a 128-byte SRAM allocation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty 8-tile schedule, which sets the bound that the tile-9 row
    // breaks.
    Schedule s{.tile_count = 8};
    auto biases = append_bias_f16_c16_in_arenas(s, row.blocks, row.arenas);
    ASSERT_FALSE(biases.has_value());
    EXPECT_THAT(biases, ErrorIs(row.message));
    EXPECT_TRUE(s.phases.empty());
  }
}

// Decision: two blocks of one column on one tile other than the bias's get
// two staging buffers and two sends of the bias in one phase; the bias is
// not shared between the blocks of a tile.
TEST(BiasAdd, TwoBlocksOfAColumnOnOneTileReceiveTheBiasTwice) {
  const std::vector<BlockPlacement> blocks{out(1, 0, 0, 0), out(2, 1, 1, 0), out(3, 1, 2, 0)};
  Schedule s = with_outputs(blocks);
  ASSERT_TRUE(append_bias_f16_c16_in_arenas(s, blocks, kHigh).has_value());
  // Tile 1 gets one transfer per block, for tensors 2 and 3, rather than one shared copy.
  EXPECT_EQ(s.phases[3].exchange()->transfers.size(), 2u);
  // The second staging buffer follows the first: 0x50000 + 128 = 0x50080.
  EXPECT_EQ(s.allocations[s.allocations.size() - 1].address, 0x50080u);
}

// FP8 weight scales.

Schedule expansion_schedule() {
  // Compute phases sit at indices 1 and 3 between empty exchange phases; tensor 10 is expanded in
  // both, tensor 13 only in phase 3, which the range tests rely on.
  Schedule s{.tile_count = 2};
  auto expand = [](std::size_t block, bool metadata) {
    KernelCommand c;
    c.inputs = {TensorId(block), TensorId(block)};
    // Word 1 is the scale slot the patch writes; word 0 is left as it is.
    c.arguments = {4096, 0};
    c.specialization = SpecializationKey{.operation = "expand_f8_f143_to_f16"};
    // Only commands built with metadata get an "f143_scale" entry after patching; tensor 11's
    // command has none.
    if (metadata) c.metadata = {{"label", "expand FP8 weights to FP16"}};
    return c;
  };
  s.phases.emplace_back(ExchangePhase{});
  s.phases.emplace_back(ComputePhase{OpId(1), {expand(10, true), expand(11, false), expand(12, true)}});
  s.phases.emplace_back(ExchangePhase{});
  s.phases.emplace_back(ComputePhase{OpId(3), {expand(10, true), expand(13, true)}});
  return s;
}

TEST(F8WeightScales, ExpansionWords) {
  Schedule s = expansion_schedule();
  // These placements set only their tensor, which is all these calls look at here.
  const std::vector<BlockPlacement> blocks{{TensorId(10)}, {TensorId(11)}, {TensorId(12)}};
  const std::vector<std::int8_t> scales{-3, 0, -128};
  ASSERT_TRUE(set_f8_weight_block_scales_in_phases(s, 0, 4, blocks, scales).has_value());
  const auto& first = s.phases[1].compute()->commands;
  // The scale is written as its two's-complement byte: -3 becomes 253 and -128 becomes 128.
  EXPECT_EQ(first[0].arguments[1], 253u);
  EXPECT_EQ(first[0].metadata.at("f143_scale"), "-3");
  EXPECT_EQ(first[1].arguments[1], 0u);
  EXPECT_TRUE(first[1].metadata.empty());  // discarded metadata stays empty
  EXPECT_EQ(first[2].arguments[1], 128u);
  EXPECT_EQ(first[2].metadata.at("f143_scale"), "-128");
  const auto& second = s.phases[3].compute()->commands;
  EXPECT_EQ(second[0].arguments[1], 253u);  // a block used twice is patched twice
  EXPECT_EQ(second[1].arguments[1], 0u);    // not listed: untouched
  EXPECT_EQ(second[1].metadata.count("f143_scale"), 0u);
}

TEST(F8WeightScales, ExpansionFailures) {
  struct Row {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::vector<std::int8_t> scales;
    std::size_t first, last;
    std::string message;
  };
  // Ranges are half-open: a last of 4 equals the phase count and is allowed, 5 is not, and a
  // reversed range fails; ending at 3 drops phase 3, the only place tensor 13 is expanded.
  const Row rows[] = {
      {"counts differ", {{TensorId(10)}}, {1, 2}, 0, 4, "invalid graph: FP8 weight block and scale counts differ"},
      {"same tensor twice", {{TensorId(10)}, {TensorId(10)}}, {1, 1}, 0, 4,
       "invalid graph: FP8 weight block tensors are not unique"},
      {"range past the end", {{TensorId(10)}}, {1}, 0, 5,
       "invalid graph: FP8 scale patch phase range is outside the schedule"},
      {"range reversed", {{TensorId(10)}}, {1}, 3, 2,
       "invalid graph: FP8 scale patch phase range is outside the schedule"},
      {"range stops a phase early", {{TensorId(10)}, {TensorId(13)}}, {1, 1}, 0, 3,
       "invalid graph: some FP8 weight blocks have no expansion command"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = expansion_schedule();
    auto patched = set_f8_weight_block_scales_in_phases(s, row.first, row.last, row.blocks, row.scales);
    ASSERT_FALSE(patched.has_value());
    EXPECT_THAT(patched, ErrorIs(row.message));
  }
  Schedule s = expansion_schedule();
  // Cutting the arguments to one word removes the scale slot.
  s.phases[1].compute()->commands[0].arguments.resize(1);
  auto patched = set_f8_weight_block_scales_in_phases(s, 0, 4, std::vector<BlockPlacement>{{TensorId(10)}},
                                                      std::vector<std::int8_t>{1});
  ASSERT_FALSE(patched.has_value());
  EXPECT_THAT(patched, ErrorIs("invalid graph: FP8 expansion command has no scale argument"));
  // An empty range and no blocks change nothing.
  Schedule same = expansion_schedule();
  // An empty range with no blocks succeeds and leaves the schedule equal to a fresh one.
  ASSERT_TRUE(set_f8_weight_block_scales_in_phases(same, 2, 2, {}, {}).has_value());
  EXPECT_EQ(same, expansion_schedule());
}

Schedule native_schedule() {
  Schedule s{.tile_count = 2};
  // Each command multiplies tensor 1 by the given right-hand tensor; blocks are matched on that
  // second input, and word 0 is the scale slot.
  auto multiply = [](const char* operation, std::size_t right) {
    KernelCommand c;
    c.inputs = {TensorId(1), TensorId(right)};
    c.arguments = {0};
    c.specialization = SpecializationKey{.operation = KeyText::owned(operation)};
    c.metadata = {{"label", "GEMM block (0, 0) inner block 0"}};
    return c;
  };
  s.phases.emplace_back(ExchangePhase{});
  // The three commands test the filters: an FP8 GEMM on a listed block, an FP16 GEMM on the same
  // block, and an FP8 GEMM on a block that is not listed.
  s.phases.emplace_back(ComputePhase{OpId(1), {multiply("gemm_f8_init_small_rows", 10),
                                               multiply("gemm_f16_init_small_rows", 10),
                                               multiply("gemm_f8_accumulate_large_rows", 11)}});
  return s;
}

TEST(NativeF8WeightScales, ProductWords) {
  struct Row {
    const char* name;
    std::int8_t input, weight;
    std::uint32_t word;
  };
  // The word is input scale plus weight scale, kept to its low 6 bits: -2 becomes 62, 31 stays 31,
  // and -32 becomes 32, the two ends of the accepted range.
  const Row rows[] = {{"-3 + 1 = -2", -3, 1, 62}, {"31", 30, 1, 31}, {"-32", -16, -16, 32}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = native_schedule();
    ASSERT_TRUE(set_native_f8_weight_block_scales_in_phases(s, 0, 2, row.input,
                                                            std::vector<BlockPlacement>{{TensorId(10)}},
                                                            std::vector<std::int8_t>{row.weight})
                    .has_value());
    const auto& commands = s.phases[1].compute()->commands;
    EXPECT_EQ(commands[0].arguments[0], row.word);
    // The metadata keeps both scales in decimal.
    EXPECT_EQ(commands[0].metadata.at("f143_input_scale"), fmt::format("{}", row.input));
    EXPECT_EQ(commands[0].metadata.at("f143_weight_scale"), fmt::format("{}", row.weight));
    EXPECT_EQ(commands[1].arguments[0], 0u);  // not a native FP8 GEMM
    EXPECT_EQ(commands[2].arguments[0], 0u);  // its block is not listed
  }
}

TEST(NativeF8WeightScales, Failures) {
  struct Row {
    const char* name;
    std::int8_t input;
    std::vector<BlockPlacement> blocks;
    std::vector<std::int8_t> scales;
    std::size_t last;
    std::string message;
  };
  // The accepted sums run from -32 to 31, so 20 + 12 = 32 and -20 + -13 = -33 both fail with the
  // sum named; in the last row tensor 12 has no GEMM command at all.
  const Row rows[] = {
      {"product 32", 20, {{TensorId(10)}}, {12}, 2,
       "invalid graph: native FP8 product scale 32 is outside the hardware range"},
      {"product -33", -20, {{TensorId(10)}}, {-13}, 2,
       "invalid graph: native FP8 product scale -33 is outside the hardware range"},
      {"counts differ", 0, {}, {1}, 2, "invalid graph: native FP8 weight block and scale counts differ"},
      {"not unique", 0, {{TensorId(10)}, {TensorId(10)}}, {1, 2}, 2,
       "invalid graph: native FP8 weight block tensors are not unique"},
      {"range", 0, {{TensorId(10)}}, {1}, 3,
       "invalid graph: native FP8 scale patch phase range is outside the schedule"},
      {"unused block", 0, {{TensorId(10)}, {TensorId(12)}}, {1, 1}, 2,
       "invalid graph: some native FP8 weight blocks have no GEMM command"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = native_schedule();
    auto patched = set_native_f8_weight_block_scales_in_phases(s, 0, row.last, row.input, row.blocks, row.scales);
    ASSERT_FALSE(patched.has_value());
    EXPECT_THAT(patched, ErrorIs(row.message));
  }
  Schedule s = native_schedule();
  // Clearing the arguments removes word 0, the only scale slot of a native command.
  s.phases[1].compute()->commands[0].arguments.clear();
  auto patched = set_native_f8_weight_block_scales_in_phases(s, 0, 2, 0, std::vector<BlockPlacement>{{TensorId(10)}},
                                                             std::vector<std::int8_t>{1});
  ASSERT_FALSE(patched.has_value());
  EXPECT_THAT(patched, ErrorIs("invalid graph: native FP8 GEMM command has no scale argument"));
}

// Phases of tens of thousands of commands, as a GEMM has, are patched in
// runs on several threads: every command as in a short phase, and the first
// failure in command order is the one reported.
TEST(NativeF8WeightScales, LongPhases) {
  Schedule s = native_schedule();
  auto multiply = [](std::size_t right) {
    KernelCommand c;
    c.inputs = {TensorId(1), TensorId(right)};
    c.arguments = {0};
    c.specialization = SpecializationKey{.operation = "gemm_f8_accumulate_small_rows"};
    return c;
  };
  // Phase 1 keeps its three original commands ahead of 30000 new ones; phase 3 is appended after a
  // new exchange phase, giving four phases in all.
  for (const std::size_t phase : {1, 3}) {
    if (phase == 3) s.phases.emplace_back(ExchangePhase{});
    if (phase == 3) s.phases.emplace_back(ComputePhase{OpId(3), {}});
    auto& commands = s.phases[phase].compute()->commands;
    // Command c uses tensor 20 + c mod 7, so each of the 7 blocks appears many times in both
    // phases.
    for (std::size_t c = 0; c < 30000; ++c) commands.push_back(multiply(20 + c % 7));
  }
  std::vector<BlockPlacement> blocks;
  std::vector<std::int8_t> scales;
  for (std::size_t b = 0; b < 7; ++b) {
    blocks.push_back(BlockPlacement{TensorId(20 + b)});
    scales.push_back(static_cast<std::int8_t>(b));
  }
  {
    // The patch runs on a copy, so the failing call below starts from the unpatched commands.
    Schedule patched = s;
    ASSERT_TRUE(set_native_f8_weight_block_scales_in_phases(patched, 0, 4, -2, blocks, scales).has_value());
    for (const std::size_t phase : {1, 3}) {
      const auto& commands = patched.phases[phase].compute()->commands;
      // With input scale -2 and weight scale equal to the block index, each new command gets
      // (index - 2) & 0x3F: index 0 gives 62 and index 2 gives 0; phase 1's first three original
      // commands are skipped.
      for (std::size_t c = phase == 1 ? 3 : 0; c < commands.size(); ++c)
        ASSERT_EQ(commands[c].arguments[0], (static_cast<std::uint32_t>(c - (phase == 1 ? 3 : 0)) % 7 - 2) & 0x3Fu)
            << phase << " " << c;
    }
  }
  // Products out of range in two places: -33 in the later phase, 33 in the
  // earlier one.
  s.phases[3].compute()->commands[25000].inputs[1] = TensorId(40);
  // Tensor 41 gives 31 + 2 = 33 at command 20000 of phase 1; tensor 40 gives -35 + 2 = -33 at
  // command 25000 of phase 3.
  s.phases[1].compute()->commands[20000].inputs[1] = TensorId(41);
  blocks.push_back(BlockPlacement{TensorId(40)});
  scales.push_back(-35);
  blocks.push_back(BlockPlacement{TensorId(41)});
  scales.push_back(31);
  auto patched = set_native_f8_weight_block_scales_in_phases(s, 0, 4, 2, blocks, scales);
  ASSERT_FALSE(patched.has_value());
  // 33 is reported because phase 1 comes before phase 3, even though tensor 40 is listed first
  // among the blocks.
  EXPECT_THAT(patched, ErrorIs("invalid graph: native FP8 product scale 33 is outside the hardware range"));
}

}  // namespace
}  // namespace vrk_compiler
