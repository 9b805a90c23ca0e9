#include "ulmar/patch_embedding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "support.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/log.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_testing/matchers.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::BlockPlacement;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_runtime::blocked_data::BlockLayout;
using vrk_testing::ErrorIs;
using vrk_testing::IsOkAndHolds;

// ---- patch_value ----

vrk_models::SiglipVisionConfig small_config() {
  vrk_models::SiglipVisionConfig config;
  config.num_channels = 2;
  config.patch_size = 2;
  config.image_size = 5;  // a grid of 2 x 2 patches; the fifth row and column are never read
  config.hidden_size = 16;
  return config;
}

TEST(PatchValueTest, ChannelThenRowThenColumn) {
  const auto config = small_config();
  std::vector<float> pixels(2 * 5 * 5);
  std::iota(pixels.begin(), pixels.end(), 0.0F);  // pixel (c, y, x) holds its index (c * 5 + y) * 5 + x
  const struct {
    const char* name;
    std::uint16_t patch;
    std::uint16_t inner;
    float expected;
  } rows[] = {
      // patch 0, element 0: (0, 0, 0)
      {"origin", 0, 0, 0.0F},
      // patch 1 lies at patch row 0, column 1; element 3 is (0, 1, 1) inside it: pixel (0, 1, 3) = 8
      {"second patch", 1, 3, 8.0F},
      // patch 3 at (1, 1); element 5 = channel 1, offset (0, 1): pixel (1, 2, 3) = (5 + 2) * 5 + 3 = 38
      {"second channel", 3, 5, 38.0F},
      // patch 2 at (1, 0); element 7 = channel 1, offset (1, 1): pixel (1, 3, 1) = (5 + 3) * 5 + 1 = 41
      {"last element", 2, 7, 41.0F},
      // 2 x 2 x 2 = 8 elements: from 8 on the inner dimension is padding
      {"padding", 0, 8, 0.0F},
      {"far padding", 3, 639, 0.0F},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(try_patch_value(pixels, config, row.patch, row.inner), IsOkAndHolds(row.expected));
  }
}

TEST(PatchValueTest, GuardsFail) {
  auto config = small_config();
  const std::vector<float> pixels(2 * 5 * 5, 1.0F);
  // A short image is not read past its end: patch 3, element 7 is pixel
  // (1, 3, 3) at (5 + 3) * 5 + 3 = 43.
  EXPECT_THAT(try_patch_value(std::span(pixels).first(40), config, 3, 7),
              ErrorIs("index out of bounds: the len is 40 but the index is 43"));
  config.image_size = 1;
  EXPECT_THAT(try_patch_value(pixels, config, 0, 0), ErrorIs("assertion failed: patch_grid > 0"));
  EXPECT_EXIT(patch_value(pixels, config, 0, 0), ::testing::ExitedWithCode(101),
              error_report("assertion failed: patch_grid > 0"));
  config.patch_size = 0;  // no patch element at all: everything is padding
  EXPECT_THAT(try_patch_value(pixels, config, 0, 0), IsOkAndHolds(0.0F));
  config.patch_size = std::uint64_t{1} << 33;
  EXPECT_THAT(try_patch_value(pixels, config, 0, 0), ErrorIs("arithmetic overflow: patch_size * patch_size"));
}

// ---- the add phase and the transition base ----

BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                     std::uint16_t column_start, std::uint16_t columns) {
  BlockPlacement placement;
  placement.tensor = TensorId(tensor);
  placement.tile = tile;
  placement.address = 0x90000;
  placement.block_row = row_start / 16;
  placement.block_column = column_start / 64;
  placement.row_start = row_start;
  placement.rows = rows;
  placement.column_start = column_start;
  placement.columns = columns;
  return placement;
}

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_until = 1) {
  return Allocation{TensorId(tensor), tile, address, size, 0, live_until, AllocationKind::home()};
}

TEST(AdjustmentPhaseTest, BiasHomesAndAddCommands) {
  Schedule schedule;
  schedule.tile_count = 1472;
  schedule.phases.emplace_back(vrk_compiler::ComputePhase{});
  // Tile 3 holds output blocks 7 and 8 back to back from 0x88000; tile 5
  // holds block 9 higher up; tile 6 has nothing in the window.
  schedule.allocations.push_back(home(7, 3, 0x88000, 0x800));
  schedule.allocations.push_back(home(8, 3, 0x88800, 0x2000));
  schedule.allocations.push_back(home(9, 5, 0x90000, 0x800));
  schedule.allocations.push_back(home(4, 6, 0x60000, 0x800));
  const BlockPlacement output[] = {block(7, 3, 0, 16, 0, 64), block(8, 3, 16, 32, 64, 128),
                                   block(9, 5, 48, 16, 192, 64), block(4, 6, 64, 16, 0, 64)};

  const auto biases = append_adjustment_phase(schedule, output);
  ASSERT_TRUE(biases.has_value()) << biases.error().message();

  // Identifiers after the largest (9), in block order; each block's home on
  // its tile is the lowest free 8-aligned address, seeing the ones before it.
  const std::uint32_t expected_address[] = {0x8A800, 0x8B000, 0x88000, 0x88000};
  const std::uint32_t expected_bytes[] = {2048, 8192, 2048, 2048};  // rows x columns x 2
  ASSERT_EQ(biases->size(), 4u);
  ASSERT_EQ(schedule.allocations.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    BlockPlacement expected = output[i];
    expected.tensor = TensorId(10 + i);
    expected.address = expected_address[i];
    EXPECT_EQ((*biases)[i], expected);
    EXPECT_EQ(schedule.allocations[4 + i],
              home(10 + i, output[i].tile, expected_address[i], expected_bytes[i], /*live_until=*/1));
  }

  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto* add = schedule.phases[1].compute();
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->op, vrk_compiler::OpId(1));
  ASSERT_EQ(add->commands.size(), 4u);
  const auto& first = add->commands[0];
  EXPECT_EQ(first.tile, 3);
  EXPECT_EQ(first.output, TensorId(7));
  EXPECT_EQ(first.inputs, (std::vector<TensorId>{TensorId(7), TensorId(10)}));
  // 2048 bytes = 512 words = 6 x 85 + 2.
  EXPECT_EQ(first.arguments, (std::vector<std::uint32_t>{512, 85, 2}));
  EXPECT_EQ(first.specialization->operation, "add_f16");
  EXPECT_EQ(first.specialization->shape, (std::vector<std::size_t>{16, 64}));
  EXPECT_EQ(first.specialization->role, "patch-position-bias");
  EXPECT_EQ(first.specialization->alignment, 4u);
  EXPECT_EQ(first.specialization->worker_count, 6);
  // 8192 bytes = 2048 words = 6 x 341 + 2.
  EXPECT_EQ(add->commands[1].arguments, (std::vector<std::uint32_t>{2048, 341, 2}));
  EXPECT_EQ(add->commands[1].specialization->shape, (std::vector<std::size_t>{32, 128}));
  std::vector<std::pair<std::string, std::string>> metadata(add->commands[1].metadata.begin(),
                                                            add->commands[1].metadata.end());
  EXPECT_EQ(metadata, (std::vector<std::pair<std::string, std::string>>{
                          {"column_start", "64"}, {"label", "patch bias and learned position"}, {"row_start", "16"}}));
  EXPECT_TRUE(schedule.validate_allocations().has_value());
}

TEST(AdjustmentPhaseTest, FullWindowFailsWithTheSearchError) {
  Schedule schedule;
  schedule.tile_count = 1472;
  schedule.allocations.push_back(home(1, 0, 0x88000, 0xE8000 - 0x88000));
  const BlockPlacement output[] = {block(1, 0, 0, 16, 0, 64)};
  const auto biases = append_adjustment_phase(schedule, output);
  ASSERT_FALSE(biases.has_value());
  EXPECT_THAT(biases.error().message(), ::testing::StartsWith("SRAM allocation failed: "));
  EXPECT_TRUE(schedule.phases.empty());
}

TEST(TransitionBaseTest, HighestHomeEndRoundedTo32) {
  const auto staging = [](std::uint32_t address, std::uint32_t size) {
    return Allocation{TensorId(2), 0, address, size, 0, 1, AllocationKind::exchange_staging(0)};
  };
  const struct {
    const char* name;
    std::vector<Allocation> allocations;
    std::uint32_t expected;
  } rows[] = {
      {"nothing", {}, 0x88000},
      {"only below the window", {home(1, 0, 0x60000, 0x100)}, 0x88000},
      {"rounded up", {home(1, 0, 0x88000, 0x100), home(2, 9, 0x9A000, 0x12)}, 0x9A020},
      {"aligned end stays", {home(2, 9, 0x9A000, 0x20)}, 0x9A020},
      // A home starting below 0x88000 and a staging buffer are ignored even
      // when they end higher.
      {"low home ignored", {home(1, 0, 0x90000, 0x10), home(3, 1, 0x80000, 0x30000)}, 0x90020},
      {"staging ignored", {home(1, 0, 0x90000, 0x10), staging(0xA0000, 0x100)}, 0x90020},
      {"highest representable", {home(1, 0, 0xFFFFFF00, 0xE0)}, 0xFFFFFFE0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule schedule;
    schedule.tile_count = 1472;
    for (const auto& allocation : row.allocations) schedule.allocations.push_back(allocation);
    EXPECT_THAT(transition_base(schedule), IsOkAndHolds(row.expected));
  }
  Schedule schedule;
  schedule.allocations.push_back(home(1, 0, 0xFFFFFF00, 0xE1));
  EXPECT_THAT(transition_base(schedule), ErrorIs("arithmetic overflow: transition base"));
  schedule.allocations.push_back(home(1, 0, 0xFFFFFF00, 0x100));
  EXPECT_THAT(transition_base(schedule), ErrorIs("arithmetic overflow: home allocation end"));
}

}  // namespace
}  // namespace ulmar
