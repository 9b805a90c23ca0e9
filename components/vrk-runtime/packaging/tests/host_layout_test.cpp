/*
 * Tests that host bindings become page-cut file slices, phase counts, staged or in-place tile
 * transfers, a call protocol and error texts, and that resident weights sit in permanent
 * allocations. The helpers build an f16 binding from slices, a graph of 1472 tiles, and Home
 * allocations named by physical tile but stored under the logical tile that the k710 topology maps
 * to it. Each test builds a fresh graph, runs build_static_host_layout or
 * validate_resident_host_bindings, and compares the whole result or the error text. Expected
 * transfers come from to_tile, and expected host file slices from data_slice.
 */
#include "vrk_runtime/packaging/host_layout.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vrk_compiler/ids.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using vrk_package::Binding;
using vrk_package::HostSlice;
using vrk_package::RegionSlice;

using codegen_testing::error_text;

// Only the name and slices vary; every binding gets the element type "f16" and an empty third
// field.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "f16", {}, std::move(slices)};
}

// 1472 is the count of logical tiles: an allocation on logical tile 1472 is refused as out of
// range.
ExecutableGraph k710_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  return graph;
}

// Linear search of the k710 logical-to-physical table for the index that holds the physical tile;
// the topology is built once and reused. A missing tile records a non-fatal failure and yields 0,
// so the test goes on.
std::uint16_t logical_of(std::uint16_t physical) {
  static const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  const auto& table = topology.logical_to_physical();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == physical) return static_cast<std::uint16_t>(i);
  ADD_FAILURE() << "no logical tile for physical tile " << physical;
  return 0;
}

// Tests speak of physical tiles while allocations store logical ones, so the tile is translated
// here. The default lifetime runs from step 0 with no end.
vrk_compiler::Allocation home(std::uint16_t physical, std::uint32_t address, std::uint32_t size,
                              std::size_t live_from = 0, std::size_t live_until = vrk_compiler::kOpenLifetime) {
  vrk_compiler::Allocation out;
  out.tile = logical_of(physical);
  out.address = address;
  out.size = size;
  out.live_from = live_from;
  out.live_until = live_until;
  out.kind = vrk_compiler::AllocationKind::home();
  return out;
}

// The expected tile transfer: when copy is set, the data lands at address (the staging slot) and
// is copied on to copy.
StaticHostTransfer to_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                           std::optional<std::uint32_t> copy = std::nullopt) {
  return {HostDirection::ToTile, tile, address, 4096, bytes, copy};
}

// HostSlice fields are page, offset in page, file offset and size; data slices all start at offset
// 0 of page 1.
HostSlice data_slice(std::uint64_t file_offset, std::uint64_t size) { return {1, 0, file_offset, size}; }


TEST(HostSlicesTest, CutAtPageBoundaries) {
  std::vector<HostSlice> slices;
  ASSERT_TRUE(append_host_slices(slices, 4000, 50, 200).has_value());
  // 96 bytes to the end of page 0, the other 104 at the start of page 1.
  EXPECT_EQ(slices, (std::vector<HostSlice>{{0, 4000, 50, 96}, {1, 0, 146, 104}}));
  slices.clear();
  // Address 4096 is offset 0 of page 1, and one full page stays one slice.
  ASSERT_TRUE(append_host_slices(slices, 4096, 7, 4096).has_value());
  EXPECT_EQ(slices, (std::vector<HostSlice>{{1, 0, 7, 4096}}));
  // A zero-length range appends nothing.
  ASSERT_TRUE(append_host_slices(slices, 4096, 7, 0).has_value());
  EXPECT_EQ(slices.size(), 1u);
  // 0xFFFFFFF0 + 0x20 passes 2^32, so the page offset cannot be formed.
  EXPECT_EQ(error_text(append_host_slices(slices, 0xFFFFFFF0, 0, 0x20)), "host page offset overflow");
  // (2^64 − 4) + 8 passes 2^64.
  EXPECT_EQ(error_text(append_host_slices(slices, 0, std::numeric_limits<std::uint64_t>::max() - 3, 8)),
            "host file offset overflow");
}

// For n ≥ 1 the counts equal 2n − 1: 1 gives 1, 5 gives 9, 0x7FFFFFFF gives 0xFFFFFFFD. 0x80000000
// is refused even though 2n − 1 would be 0xFFFFFFFF, because 2n is already 2^32.
TEST(HostTransferPhaseCountTest, Counts) {
  EXPECT_EQ(host_transfer_phase_count(0), Result<std::uint32_t>(0));
  EXPECT_EQ(host_transfer_phase_count(1), Result<std::uint32_t>(1));
  EXPECT_EQ(host_transfer_phase_count(5), Result<std::uint32_t>(9));
  EXPECT_EQ(host_transfer_phase_count(0x7FFFFFFF), Result<std::uint32_t>(0xFFFFFFFD));
  EXPECT_EQ(error_text(host_transfer_phase_count(0x80000000)), "host phase count overflow");
}

TEST(HostLayoutTest, LargeInputIsStagedThroughOneSlot) {
  ExecutableGraph graph = k710_graph();
  // 0x60000 lies above the window that ends at 0x54000, so this input cannot land in place.
  graph.host_inputs = {binding("pixels", {{6, 0x60000, 0, 10000}})};
  const auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout.has_value()) << error_text(layout);
  // 10000 = 4096 + 4096 + 1808, each staged at the slot 0x50180.
  EXPECT_EQ(layout->inputs, (std::vector<StaticHostTransfer>{to_tile(6, 0x50180, 4096, 0x60000),
                                                             to_tile(6, 0x50180, 4096, 0x61000),
                                                             to_tile(6, 0x50180, 1808, 0x62000)}));
  EXPECT_EQ(layout->staging_address, 0x50180u);
  ASSERT_EQ(layout->protocol.calls.size(), 1u);
  const vrk_package::HostCall& call = layout->protocol.calls[0];
  EXPECT_EQ(call.name, "graph");
  EXPECT_EQ(call.inputs, (std::vector<HostSlice>{data_slice(0, 4096), data_slice(4096, 4096), data_slice(8192, 1808)}));
  EXPECT_TRUE(call.outputs.empty());
  // Three transfers give 2·3 − 1 = 5 phases, as host_transfer_phase_count does.
  EXPECT_EQ(call.phases, 5u);
  EXPECT_EQ(call.invocations, 1u);

  // The slot is as long as the largest staged transfer: a Home allocation at
  // [0x51160, 0x51180) leaves [0x50180, 0x51180) too short by 32 bytes, and
  // the next free 4096 bytes start at 0x51180.
  graph.schedule.allocations.push_back(home(6, 0x51160, 0x20, 0, 3));
  const auto moved = build_static_host_layout(graph, 1);
  ASSERT_TRUE(moved.has_value()) << error_text(moved);
  // Every staged transfer uses the moved slot; only the last is checked below.
  EXPECT_EQ(moved->staging_address, 0x51180u);
  EXPECT_EQ(moved->inputs[2], to_tile(6, 0x51180, 1808, 0x62000));
}

TEST(HostLayoutTest, InputInTheWindowLandsInPlace) {
  ExecutableGraph graph = k710_graph();
  // 0x50200 + 10000 ends at 0x52910, inside the window, so nothing is staged.
  graph.host_inputs = {binding("pixels", {{6, 0x50200, 0, 10000}})};
  const auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout.has_value()) << error_text(layout);
  // The last ends at 0x52200 + 1808 = 0x52910.
  EXPECT_EQ(layout->inputs, (std::vector<StaticHostTransfer>{to_tile(6, 0x50200, 4096), to_tile(6, 0x51200, 4096),
                                                             to_tile(6, 0x52200, 1808)}));
  // With nothing staged the staging address stays 0.
  EXPECT_EQ(layout->staging_address, 0u);
}

// The window ends at 0x54000: data ending exactly there stays in place, and data ending even 4
// bytes later, or far above, is staged.
TEST(HostLayoutTest, StagingLimit) {
  struct Row {
    const char* name;
    std::uint32_t address;
    std::uint32_t bytes;
    std::optional<std::uint32_t> copy;
  };
  const std::vector<Row> rows = {
      {"ends exactly at 0x54000", 0x53000, 4096, std::nullopt},
      {"ends at 0x54004", 0x53004, 4096, 0x53004},
      {"high address", 0xFFFFE000, 4096, 0xFFFFE000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutableGraph graph = k710_graph();
    graph.host_weights = {binding("w", {{6, row.address, 0, row.bytes}})};
    const auto layout = build_static_host_layout(graph, 1);
    ASSERT_TRUE(layout.has_value()) << error_text(layout);
    ASSERT_EQ(layout->weights.size(), 1u);
    EXPECT_EQ(layout->weights[0].copy_destination, row.copy);
    // A staged transfer reports the slot 0x50180 as its tile address; an in-place one reports its
    // own address.
    EXPECT_EQ(layout->weights[0].tile_address, row.copy ? 0x50180u : row.address);
  }
}

// One slot address serves every staging tile, so a conflict on any one of them moves it for all.
TEST(HostLayoutTest, StagingTilesShareOneSlot) {
  ExecutableGraph graph = k710_graph();
  graph.host_weights = {binding("a", {{6, 0x60000, 0, 4096}}), binding("b", {{70, 0x70000, 0, 512}})};
  // Only tile 70 has something at the bottom of the slot range; both move.
  graph.schedule.allocations.push_back(home(70, 0x50180, 0x20));
  const auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout.has_value()) << error_text(layout);
  EXPECT_EQ(layout->weights, (std::vector<StaticHostTransfer>{to_tile(6, 0x501A0, 4096, 0x60000),
                                                              to_tile(70, 0x501A0, 512, 0x70000)}));
  EXPECT_EQ(layout->staging_address, 0x501A0u);
}

TEST(HostLayoutTest, StreamsAdvanceByBindingSize) {
  ExecutableGraph graph = k710_graph();
  // The first binding's data covers bytes 0-100 and 200-300 of the stream.
  graph.host_outputs = {binding("a", {{6, 0x60000, 0, 100}, {6, 0x60100, 200, 100}}),
                        binding("b", {{6, 0x61000, 0, 8}})};
  const auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout.has_value()) << error_text(layout);
  ASSERT_EQ(layout->protocol.calls.size(), 1u);
  EXPECT_EQ(layout->protocol.calls[0].outputs,
            (std::vector<HostSlice>{data_slice(0, 100), data_slice(200, 100), data_slice(300, 8)}));
  // Outputs are not staged: the second slice of a reads straight from 0x60100 with no copy, though
  // it lies above the window.
  EXPECT_EQ(layout->outputs[1], (StaticHostTransfer{HostDirection::ToHost, 6, 0x60100, 4096, 100, std::nullopt}));
}

// Weights get their own "initialize" call ahead of "graph"; inputs and outputs share "graph". Five
// transfers give 9 phases, and four invocations give 10. A "graph" call exists even with no inputs
// or outputs, then with 0 phases.
TEST(HostLayoutTest, CallsAndPhaseCounts) {
  struct Row {
    const char* name;
    std::size_t weights;
    std::size_t inputs;
    std::size_t outputs;
    std::uint32_t invocations;
    std::vector<std::pair<std::string, std::uint32_t>> calls;  // name, phases
  };
  const std::vector<Row> rows = {
      {"once", 0, 3, 2, 1, {{"graph", 9}}},
      {"four invocations", 0, 3, 2, 4, {{"graph", 10}}},
      {"weights", 2, 3, 2, 1, {{"initialize", 4}, {"graph", 9}}},
      {"weights only", 2, 0, 0, 1, {{"initialize", 4}, {"graph", 0}}},
      {"outputs only", 0, 0, 1, 1, {{"graph", 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutableGraph graph = k710_graph();
    for (std::size_t i = 0; i < row.weights; ++i)
      graph.host_weights.push_back(binding("w", {{6, static_cast<std::uint32_t>(0x50200 + 0x100 * i), 0, 64}}));
    for (std::size_t i = 0; i < row.inputs; ++i)
      graph.host_inputs.push_back(binding("i", {{6, static_cast<std::uint32_t>(0x51200 + 0x100 * i), 0, 64}}));
    for (std::size_t i = 0; i < row.outputs; ++i)
      graph.host_outputs.push_back(binding("o", {{6, static_cast<std::uint32_t>(0x60000 + 0x100 * i), 0, 64}}));
    const auto layout = build_static_host_layout(graph, row.invocations);
    ASSERT_TRUE(layout.has_value()) << error_text(layout);
    const vrk_package::HostExchange& protocol = layout->protocol;
    ASSERT_EQ(protocol.calls.size(), row.calls.size());
    for (std::size_t c = 0; c < row.calls.size(); ++c) {
      EXPECT_EQ(protocol.calls[c].name, row.calls[c].first);
      EXPECT_EQ(protocol.calls[c].phases, row.calls[c].second);
      EXPECT_EQ(protocol.calls[c].command, 0u);
    }
    // Only the last call, "graph", carries the requested invocation count.
    EXPECT_EQ(protocol.calls.back().invocations, row.invocations);
    if (row.weights != 0) {
      // The initialize call runs once however many invocations are asked for.
      EXPECT_EQ(protocol.calls[0].invocations, 1u);
    }
    // Every row checks the same startup mark, command page and offset, two 4096-byte pages, and
    // attach order 0, 1.
    EXPECT_EQ(protocol.startup_mark, 23u);
    EXPECT_EQ(protocol.command_page, 0u);
    EXPECT_EQ(protocol.command_offset, 0u);
    EXPECT_EQ(protocol.pages, (std::vector<vrk_package::HostPage>{{0, 4096}, {1, 4096}}));
    EXPECT_EQ(protocol.attach_order, (std::vector<std::uint32_t>{0, 1}));
  }
}

TEST(HostLayoutTest, NoBindingsGiveTheEmptyLayout) {
  const auto layout = build_static_host_layout(k710_graph(), 3);
  ASSERT_TRUE(layout.has_value()) << error_text(layout);
  // No bindings at all give a default layout, whatever the invocation count.
  EXPECT_EQ(*layout, StaticHostLayout{});
  // A binding without slices still makes the calls.
  ExecutableGraph graph = k710_graph();
  graph.host_outputs = {binding("o", {})};
  const auto empty_binding = build_static_host_layout(graph, 1);
  ASSERT_TRUE(empty_binding.has_value()) << error_text(empty_binding);
  // An empty binding still makes both pages and a "graph" call, though with 0 phases.
  EXPECT_EQ(empty_binding->protocol.pages.size(), 2u);
  ASSERT_EQ(empty_binding->protocol.calls.size(), 1u);
  EXPECT_EQ(empty_binding->protocol.calls[0].phases, 0u);
}

TEST(HostLayoutTest, Failures) {
  struct Row {
    const char* name;
    std::vector<Binding> weights;
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
    std::string expected;
  };
  // The encodable rules checked below: tile addresses 4-aligned, in-place inputs 32-aligned,
  // lengths a multiple of 4, tiles at most 4095.
  const std::string not_encodable = "host exchange address or length is not encodable";
  std::vector<RegionSlice> many;
  // 3000 back-to-back 64-byte slices, with slice 2500 cut to 6 bytes: that one slice refuses the
  // whole layout.
  for (std::uint32_t i = 0; i < 3000; ++i) many.push_back({6, 0x60000 + 64 * i, 64 * i, i == 2500 ? 6u : 64u});
  const std::vector<Row> rows = {
      {"one bad length among thousands of slices", {}, {binding("i", many)}, {}, not_encodable},
      {"output from an address that is not 4-aligned", {}, {}, {binding("o", {{6, 0x60002, 0, 64}})}, not_encodable},
      {"in-place input that is not 32-aligned", {}, {binding("i", {{6, 0x50204, 0, 64}})}, {}, not_encodable},
      {"length not a multiple of 4", {}, {binding("i", {{6, 0x50200, 0, 6}})}, {}, not_encodable},
      {"tile above 4095", {}, {}, {binding("o", {{4096, 0x60000, 0, 64}})}, not_encodable},
      {"tile beyond 16 bits", {}, {}, {binding("o", {{70000, 0x60000, 0, 64}})},
       "out of range integral type conversion attempted"},
      {"slice size beyond 32 bits", {}, {binding("i", {{6, 0x60000, 0, std::uint64_t{1} << 32}})}, {},
       "out of range integral type conversion attempted"},
      {"slice running past 32 bits of tile address", {}, {binding("i", {{6, 0xFFFFF000, 0, 8192}})}, {},
       "host transfer tile range overflow"},
      {"output running past 32 bits of tile address", {}, {}, {binding("o", {{6, 0xFFFFF000, 0, 4096}})},
       not_encodable},
      {"host slice past 64 bits", {}, {},
       {binding("o", {{6, 0x60000, std::numeric_limits<std::uint64_t>::max() - 4, 8}})}, "host file offset overflow"},
      // The first binding moves the output stream to 2^64 - 1.
      {"stream position past 64 bits", {}, {},
       {binding("a", {{6, 0x60000, std::numeric_limits<std::uint64_t>::max() - 8, 8}}),
        binding("b", {{6, 0x61000, 4, 8}})},
       "host transfer file range overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutableGraph graph = k710_graph();
    graph.host_weights = row.weights;
    graph.host_inputs = row.inputs;
    graph.host_outputs = row.outputs;
    // Each row expects an error text, so every layout here must fail.
    EXPECT_EQ(error_text(build_static_host_layout(graph, 1)), row.expected);
  }
}

TEST(HostLayoutTest, NoSlotOnTheStagingTiles) {
  ExecutableGraph graph = k710_graph();
  graph.host_inputs = {binding("i", {{6, 0x60000, 0, 4096}})};
  // Candidates from 0x53020 on end above 0x54000.
  graph.schedule.allocations.push_back(home(6, 0x50000, 0x3010, 1, 2));
  EXPECT_EQ(error_text(build_static_host_layout(graph, 1)), "no exchange-window range is available for host runtime data");
}

TEST(HostLayoutTest, InPlaceDataUnderThePacketArea) {
  // Physical tile 6 requests through tile 4 (6 AND 0x3d); tile 5 requests
  // for itself.
  struct Row {
    const char* name;
    std::vector<Binding> weights;
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
    std::string expected;
  };
  // The packet area ends at 0x50180. Data in it is refused when a later phase sends packets on
  // that tile, as target or as request tile. Data on a tile that sits out every later phase is
  // kept, and data in its own phase only has to avoid that phase's packet words.
  const std::vector<Row> rows = {
      {"a later input to the same tile", {binding("w", {{6, 0x50000, 0, 64}})}, {binding("i", {{6, 0x51000, 0, 64}})},
       {}, "host transfer to physical tile 6 at 0x50000..0x50040 overlaps the host packet area"},
      {"a later output in which the tile is the request tile", {binding("w", {{4, 0x50160, 0, 64}})}, {},
       {binding("o", {{6, 0x60000, 0, 64}})},
       "host transfer to physical tile 4 at 0x50160..0x501a0 overlaps the host packet area"},
      {"a later phase of another tile", {binding("w", {{6, 0x50020, 0, 64}})}, {binding("i", {{5, 0x51000, 0, 64}})},
       {}, "ok"},
      {"the last phase of the tile", {binding("w", {{5, 0x51000, 0, 64}})}, {binding("i", {{6, 0x50100, 0, 128}})},
       {}, "ok"},
      {"starting at the end of the packet area", {binding("w", {{6, 0x50180, 0, 64}})},
       {binding("i", {{6, 0x51000, 0, 64}})}, {}, "ok"},
      // Its own phase: the data must leave that phase's packet words alone
      // (a request tile's two words and one header on tile 5; one header at
      // 0x50008 on tile 6).
      {"its own packets on a tile that requests for itself", {binding("w", {{5, 0x50000, 0, 64}})}, {}, {},
       "host transfer to physical tile 5 at 0x50000..0x50040 overlaps the packet words of its own host phase at "
       "0x50000..0x50010"},
      {"its own packets on a target", {}, {binding("i", {{6, 0x50000, 0, 2048}})}, {},
       "host transfer to physical tile 6 at 0x50000..0x50800 overlaps the packet words of its own host phase at "
       "0x50008..0x50018"},
      {"above its own packets", {}, {binding("i", {{6, 0x50020, 0, 64}})}, {}, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutableGraph graph = k710_graph();
    graph.host_weights = row.weights;
    graph.host_inputs = row.inputs;
    graph.host_outputs = row.outputs;
    EXPECT_EQ(error_text(build_static_host_layout(graph, 1)), row.expected);
  }
}

// A resident weight slice must lie wholly within one Home allocation on its own tile that is live
// from step 0 and open-ended; alias allocations do not count.
TEST(ResidentHostBindingsTest, EachSliceInOnePermanentAllocation) {
  const auto topology = vrk_exchange::Topology::k710();
  struct Row {
    const char* name;
    std::vector<vrk_compiler::Allocation> allocations;
    RegionSlice slice;
    std::string expected;
  };
  const std::string spans = "resident host tensor w slice on physical tile 6 at 0x60f00..0x61100 has no permanent "
                            "allocation";
  std::vector<Row> rows = {
      {"inside one", {home(6, 0x60000, 0x1000)}, {6, 0x60100, 0, 0x100}, "ok"},
      {"exactly one", {home(6, 0x60000, 0x1000)}, {6, 0x60000, 0, 0x1000}, "ok"},
      {"across two adjacent", {home(6, 0x60000, 0x1000), home(6, 0x61000, 0x1000)}, {6, 0x60F00, 0, 0x200}, spans},
      // The inner allocation comes last by start; the outer one's end still counts.
      {"nested allocations", {home(6, 0x60000, 0x10000), home(6, 0x61000, 0x100)}, {6, 0x62000, 0, 0x100}, "ok"},
      {"ends before the slice", {home(6, 0x60000, 0x100)}, {6, 0x60F00, 0, 0x200}, spans},
      {"starts after the slice", {home(6, 0x61000, 0x1000)}, {6, 0x60F00, 0, 0x200}, spans},
      {"another tile", {home(7, 0x60000, 0x10000)}, {6, 0x60F00, 0, 0x200}, spans},
      {"not live from the start", {home(6, 0x60000, 0x10000, 1)}, {6, 0x60F00, 0, 0x200}, spans},
      {"not open-ended", {home(6, 0x60000, 0x10000, 0, 40)}, {6, 0x60F00, 0, 0x200}, spans},
      {"slice size beyond 32 bits", {home(6, 0x60000, 0x1000)}, {6, 0x60000, 0, std::uint64_t{1} << 32},
       "out of range integral type conversion attempted"},
      {"slice end beyond 32 bits", {home(6, 0x60000, 0x1000)}, {6, 0xFFFFFF00, 0, 0x100},
       "resident host binding address overflow"},
      {"tile beyond 16 bits", {home(6, 0x60000, 0x1000)}, {0x10006, 0x60000, 0, 0x10},
       "resident host tensor w slice on physical tile 65542 at 0x60000..0x60010 has no permanent allocation"},
  };
  // Same range as the passing "inside one" case, but the alias kind refuses it.
  vrk_compiler::Allocation alias = home(6, 0x60000, 0x10000);
  alias.kind = vrk_compiler::AllocationKind::home_alias(vrk_compiler::TensorId(3));
  rows.push_back({"alias", {alias}, {6, 0x60F00, 0, 0x200}, spans});
  // 0xFFFFFF00 + 0x200 passes 2^32; the allocation is refused although the slice lies elsewhere.
  vrk_compiler::Allocation overflowing = home(6, 0xFFFFFF00, 0x200);
  rows.push_back({"allocation end beyond 32 bits", {overflowing}, {6, 0x60F00, 0, 0x200},
                  "resident allocation address overflow"});
  vrk_compiler::Allocation off_card = home(6, 0x60000, 0x10);
  // Set directly, past the logical translation: one past the last of 1472 tiles.
  off_card.tile = 1472;
  rows.push_back({"allocation off the card", {off_card}, {6, 0x60F00, 0, 0x200}, "logical tile 1472 is out of range"});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutableGraph graph = k710_graph();
    for (const auto& allocation : row.allocations) graph.schedule.allocations.push_back(allocation);
    graph.host_weights = {binding("w", {row.slice})};
    // Inputs and outputs are not examined.
    graph.host_inputs = {binding("i", {{6, 0x90000, 0, 0x100}})};
    EXPECT_EQ(error_text(validate_resident_host_bindings(graph, topology)), row.expected);
  }
}

}  // namespace
}  // namespace vrk_runtime
