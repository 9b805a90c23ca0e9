/*
 * Tests that allocator_memory_profile turns each schedule allocation into a named, categorized
 * region on its tile, and maps logical tiles to physical tiles. In the cases shown, a name comes
 * from the bindings whose slices overlap the allocation on the same physical tile. Without one, a
 * staging buffer is named after a reader on the same tile, and any other allocation after the
 * command that produced its tensor. Otherwise a fallback such as "tensor N home" is used. Binding
 * names are joined in an order that does not depend on which binding list holds them. Tiles
 * outside the card are rejected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vrk_runtime/profile/memory_profile.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::ComputePhase;
using vrk_compiler::ExchangePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::OpId;
using vrk_compiler::TensorId;
using vrk_package::Binding;
using vrk_package::RegionSlice;
using vrk_package::memory_profile::MemoryRegion;
using vrk_testing::ErrorIs;

using vrk_compiler::kOpenLifetime;

// By default the allocation is a home allocation whose lifetime runs from 0 and stays open.
Allocation allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                      AllocationKind kind = AllocationKind::home(), std::size_t from = 0,
                      std::size_t until = kOpenLifetime) {
  return Allocation{TensorId(tensor), tile, address, size, from, until, kind};
}

// Every binding is f16 with shape {1}; only the name and the slices vary.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "f16", {1}, std::move(slices)};
}

KernelCommand memory_command(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs,
                             std::string operation, std::map<std::string, std::string> metadata = {}) {
  KernelCommand out;
  out.tile = tile;
  out.output = TensorId(output);
  for (const auto input : inputs) out.inputs.push_back(TensorId(input));
  out.specialization = vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText::owned(operation)};
  out.metadata = std::move(metadata);
  return out;
}

std::vector<std::string> names(const vrk_package::memory_profile::TileMemory& tile) {
  std::vector<std::string> out;
  for (const auto& region : tile.regions) out.push_back(region.name);
  return out;
}

TEST(AllocationCommandName, LabelOperationAndGemmBlocks) {
  // A "label" entry replaces the operation in the name.
  EXPECT_EQ(allocation_command_name(memory_command(0, 1, {}, "add_f16")), "output of add_f16");
  EXPECT_EQ(allocation_command_name(memory_command(0, 1, {}, "add_f16", {{"label", "residual"}})),
            "output of residual");
  // For gemm_f16, the block row and the block column together give an accumulator-block name.
  EXPECT_EQ(allocation_command_name(memory_command(
                0, 1, {}, "gemm_f16", {{"label", "QKV"}, {"output_block_row", "2"}, {"output_block_column", "5"}})),
            "GEMM accumulator block (2, 5)");
  // With only the block row, the name falls back to the label.
  EXPECT_EQ(
      allocation_command_name(memory_command(0, 1, {}, "gemm_f16", {{"label", "QKV"}, {"output_block_row", "2"}})),
      "output of QKV");
  // For gemv_f16 the block keys give no block name.
  EXPECT_EQ(allocation_command_name(
                memory_command(0, 1, {}, "gemv_f16", {{"output_block_row", "2"}, {"output_block_column", "5"}})),
            "output of gemv_f16");
}

// Logical tile 1 is physical tile 2 on the K710.
ExecutableGraph two_tile_graph() {
  ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = 2;
  // Both commands output tensor 10, and the expected name comes from the first one, labelled
  // "load".
  schedule.phases.push_back(ComputePhase{
      OpId(0), {memory_command(1, 10, {}, "copy", {{"label", "load"}}), memory_command(1, 10, {}, "other")}});
  schedule.phases.push_back(ExchangePhase{});
  schedule.phases.push_back(ComputePhase{
      OpId(2),
      {memory_command(0, 30, {21}, "gelu"), memory_command(1, 31, {7, 20}, "add_f16", {{"label", "residual"}})}});
  schedule.phases.push_back(ExchangePhase{});
  // Tile 1's regions are expected in address order. Tensors 25, 26 and 27 share 0x66000, and their
  // expected order 27, 26, 25 matches sorting by live_from and then by live_until: (2, 5), (2, 9),
  // (4, 9).
  schedule.allocations = {
      allocation(10, 1, 0x60000, 0x100),                                          // produced by "load"
      allocation(11, 1, 0x61000, 0x100),                                          // the weights binding's
      allocation(12, 1, 0x62000, 0x100),                                          // alpha and zeta (twice) cover it
      allocation(13, 1, 0x63000, 0x100),                                          // slices touch it at both ends
      allocation(20, 1, 0x64000, 0x40, AllocationKind::exchange_staging(1)),      // read by "residual"
      allocation(21, 1, 0x64100, 0x40, AllocationKind::exchange_staging(1)),      // read by gelu, on tile 0
      allocation(22, 1, 0x64200, 0x40, AllocationKind::exchange_staging(3)),      // last phase
      allocation(23, 1, 0x65000, 0x40, AllocationKind::home_alias(TensorId(13))),  //
      allocation(24, 0, 0x61000, 0x100),                                          // tile 0: physical 0
      allocation(25, 1, 0x66000, 8, AllocationKind::home(), 4, 9),
      allocation(26, 1, 0x66000, 8, AllocationKind::home(), 2, 9),
      allocation(27, 1, 0x66000, 8, AllocationKind::home(), 2, 5),
  };
  // The slice covers 0x61000..0x61010 on physical tile 2, so it overlaps tensor 11 on logical tile
  // 1, not tensor 24 on tile 0 at the same address.
  graph.host_weights = {binding("weights", {{2, 0x61000, 0, 0x10}})};
  // Both zeta slices fall inside tensor 12's range, 0x62000..0x62100.
  graph.host_inputs = {binding("zeta", {{2, 0x62080, 0, 0x10}, {2, 0x62000, 0x10, 0x10}})};
  graph.host_outputs = {binding("alpha", {{2, 0x61F00, 0, 0x1000}})};  // covers 0x61F00..0x62F00
  // Ends exactly at 0x63000, starts exactly at 0x63100.
  graph.outputs = {binding("touch", {{2, 0x62F00, 0, 0x100}, {2, 0x63100, 0x100, 0x100}})};
  return graph;
}

TEST(AllocatorMemoryProfile, NamesCategoriesAndOrderOfEveryAllocation) {
  const auto profile = allocator_memory_profile(two_tile_graph());
  ASSERT_TRUE(profile) << profile.error().message();
  // Base plus size is 0xE8000.
  EXPECT_EQ(profile->memory_base, 0x4C000u);
  EXPECT_EQ(profile->memory_size, 0x9C000u);
  ASSERT_EQ(profile->tiles.size(), 2u);
  EXPECT_EQ(profile->tiles[0].logical_tile, 0u);
  EXPECT_EQ(profile->tiles[0].physical_tile, 0u);
  EXPECT_EQ(profile->tiles[1].logical_tile, 1u);
  EXPECT_EQ(profile->tiles[1].physical_tile, 2u);
  // The weights binding lies on physical tile 2, not on logical tile 0's memory.
  EXPECT_EQ(names(profile->tiles[0]), (std::vector<std::string>{"tensor 24 home"}));
  // Tensor 20 is read by "residual" on its own tile. Tensor 21 is read only by gelu on tile 0, not
  // on its tile 1, so its name falls back. Tensor 22 has no reader.
  EXPECT_EQ(names(profile->tiles[1]), (std::vector<std::string>{
                                          "output of load",
                                          "weights",
                                          "alpha, zeta",
                                          "tensor 13 home",
                                          "input to residual",
                                          "tensor 21 staging for phase 1",
                                          "tensor 22 staging for phase 3",
                                          "tensor 23 alias of 13",
                                          "tensor 27 home",
                                          "tensor 26 home",
                                          "tensor 25 home",
                                      }));
  // Index 4 is tensor 20, the fifth region by address on tile 1.
  const MemoryRegion& staging = profile->tiles[1].regions[4];
  EXPECT_EQ(staging, (MemoryRegion{.address = 0x64000,
                                   .size = 0x40,
                                   .category = "exchange_staging",
                                   .name = "input to residual",
                                   .tensor = 20,
                                   .live_from = 0,
                                   .live_until = kOpenLifetime}));
  EXPECT_EQ(profile->tiles[1].regions[7].category, "home_alias");
  EXPECT_EQ(profile->tiles[1].regions[0].category, "home");

  const int fd = ::memfd_create("memory", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto written = profile->write(fd);
  EXPECT_TRUE(written) << written.error().message();
}

TEST(AllocatorMemoryProfile, BindingOrderDoesNotChangeTheName) {
  auto graph = two_tile_graph();
  // Zeta moves into the outputs list, yet the joined name stays the same.
  std::swap(graph.host_inputs, graph.outputs);
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->tiles[1].regions[2].name, "alpha, zeta");
}

// The allocation is [0x70000, 0x70010). The long slice [0x50000, 0x90000) starts before both short
// slices, and the second short slice ends exactly at 0x70000, so only "long" overlaps.
TEST(AllocatorMemoryProfile, AnEarlyLongSliceIsFoundPastLaterShortOnes) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {allocation(1, 0, 0x70000, 0x10)};
  graph.host_inputs = {binding("long", {{0, 0x50000, 0, 0x40000}}),
                       binding("short", {{0, 0x60000, 0, 0x10}, {0, 0x6FFF0, 0, 0x10}})};
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->tiles[0].regions[0].name, "long");
}

TEST(AllocatorMemoryProfile, SizesSaturateAtTheTopOfTheAddressSpace) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // The allocation end and the 2^40-byte slice both pass the 32-bit top. The test expects them to
  // be capped rather than wrapped, so the two still overlap.
  graph.schedule.allocations = {allocation(1, 0, 0xFFFFFFF0u, 0x100)};
  graph.host_inputs = {binding("huge", {{0, 0xFFFFFF00u, 0, std::uint64_t{1} << 40}})};
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->tiles[0].regions[0].name, "huge");
}

TEST(AllocatorMemoryProfile, TilesOffTheCardFail) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // The same index 1472 is rejected as a physical tile in a binding slice, and, once tile_count
  // reaches 1473, as a logical tile.
  graph.host_outputs = {binding("late", {{1472, 0x60000, 0, 4}})};
  EXPECT_THAT(allocator_memory_profile(graph),
              ErrorIs("binding late has a slice on physical tile 1472 outside the card"));
  graph.host_outputs.clear();
  graph.schedule.tile_count = 1473;
  EXPECT_THAT(allocator_memory_profile(graph), ErrorIs("logical tile 1472 is out of range"));
}

TEST(AllocationProfileName, TheSingleAllocationFormAgreesWithTheProfile) {
  const auto graph = two_tile_graph();
  // Maps a tile and tensor pair to the name of its producing command.
  const OutputNames outputs = {{TileTensor{1, TensorId(10)}, "output of load"}};
  const std::vector<std::string> bound = {"a", "b"};
  // Bound names take precedence and are joined with ", ". With none, the producer map names tensor
  // 10, and staging allocations get the same names as in the full profile.
  EXPECT_EQ(allocation_profile_name(graph, graph.schedule.allocations[0], bound, outputs), "a, b");
  EXPECT_EQ(allocation_profile_name(graph, graph.schedule.allocations[0], {}, outputs), "output of load");
  EXPECT_EQ(allocation_profile_name(graph, graph.schedule.allocations[4], {}, outputs), "input to residual");
  EXPECT_EQ(allocation_profile_name(graph, graph.schedule.allocations[5], {}, outputs),
            "tensor 21 staging for phase 1");
  EXPECT_EQ(allocation_profile_name(graph, graph.schedule.allocations[6], {}, outputs),
            "tensor 22 staging for phase 3");
}

}  // namespace
}  // namespace vrk_runtime
