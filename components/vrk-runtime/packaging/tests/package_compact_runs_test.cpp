// A package without templates whose tiles run compact exchange/compute
// runs, with a resident weight and an input staged through the slot, an
// input in place and an output, for one and for three invocations.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::error_text;
using codegen_testing::Words;

// Maps a logical tile to its physical number through the K710 topology, which is built once on
// first use; the optional is dereferenced unchecked, so callers pass only logical tiles the
// topology knows, here 0 to 1471.
std::uint32_t compact_runs_physical(std::uint16_t logical) {
  static const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  return *topology.physical(logical);
}

// Two (exchange, add_f16) pairs on every tile; odd tiles sit the second
// epoch out.
std::vector<vrk_compiler::LoweredTileProgram> compact_runs_programs() {
  // One three-word row serves as the first exchange of every tile and the second exchange of even
  // tiles, so the only difference between tiles is whether the second epoch is idle.
  const Words row = {codegen_testing::kSync, 0x40A00002, codegen_testing::kReturn};
  std::vector<vrk_compiler::LoweredTileProgram> programs;
  // Builds one program per logical tile, 1472 in all, each with steps 0 to 3 alternating exchange
  // and compute, and both computes given identical add_f16 arguments, so the two pairs can fold
  // into one compact run of two iterations.
  for (std::uint16_t tile = 0; tile < 1472; ++tile)
    programs.push_back(codegen_testing::program(
        tile, codegen_testing::exchange(0, row), codegen_testing::compute(1, "add_f16", 0x90000, {0x91000, 0x92000}),
        codegen_testing::exchange(2, tile % 2 ? codegen_testing::kIdleRow : row),
        codegen_testing::compute(3, "add_f16", 0x90000, {0x91000, 0x92000})));
  return programs;
}

// Binding of `size` bytes of u8 held in one slice on the physical tile of `logical`, read from
// file offset 0; the shape is `size` narrowed to 32 bits.
vrk_package::Binding compact_runs_binding(std::string name, std::uint16_t logical, std::uint32_t address,
                                          std::uint64_t size) {
  return {std::move(name), "u8", {static_cast<std::uint32_t>(size)},
          {{.tile = compact_runs_physical(logical), .tile_address = address, .file_offset = 0, .size = size}}};
}

// The graph carries no phases, only the tile count, the allocations and the host bindings; each
// home repeats the logical tile, address and size of the weight, staged input or result binding,
// and the in-place input at 0x50200 has no home.
ExecutableGraph compact_runs_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  graph.schedule.allocations.push_back(packaging_testing::home(1, 10, 0x70000, 0x1000));
  graph.schedule.allocations.push_back(packaging_testing::home(2, 20, 0x71000, 0x100));
  graph.schedule.allocations.push_back(packaging_testing::home(3, 40, 0x72000, 0x40));
  graph.host_weights = {compact_runs_binding("weight", 10, 0x70000, 0x1000)};
  graph.host_inputs = {compact_runs_binding("staged", 20, 0x71000, 0x100),
                       compact_runs_binding("in_place", 30, 0x50200, 0x80)};
  graph.host_outputs = {compact_runs_binding("result", 40, 0x72000, 0x40)};
  return graph;
}

// Reads the 32-bit word at byte `offset` through words_of on a four-byte slice; `offset + 4` must
// not pass the end of `bytes`.
std::uint32_t compact_runs_word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return codegen_testing::words_of({bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4)})[0];
}

TEST(PackageCompactRunsTest, RunTablesAndCallSitesWhereThePlansPutThem) {
  const auto programs = compact_runs_programs();
  const std::vector<std::vector<std::uint8_t>> objects = {packaging_testing::read_object("static_runtime"),
                                                          packaging_testing::read_object("add_f16")};
  // Both invocation counts must give the same run layout, since the run iterates over the two
  // pairs of one invocation and the count shows up only in the host call and the plans.
  for (const std::uint32_t invocations : {1u, 3u}) {
    SCOPED_TRACE(invocations);
    const ExecutableGraph graph = compact_runs_graph();
    // The lowered programs are handed in directly, with no profile and no templates, so packaging
    // skips lowering and must produce the run tables built here.
    const auto app = package_graph_impl(graph, objects, {}, std::span(programs), {}, invocations);
    ASSERT_TRUE(app.has_value()) << error_text(app);
    ASSERT_EQ(app->tiles.size(), 1472u);
    std::vector<std::string> calls;
    for (const auto& call : app->host_exchange.calls) calls.push_back(call.name);
    EXPECT_EQ(calls, (std::vector<std::string>{"initialize", "graph"}));
    EXPECT_EQ(app->host_exchange.calls.back().invocations, invocations);

    for (const std::uint16_t logical : {0, 1, 10, 20, 30, 40, 1471}) {
      SCOPED_TRACE(logical);
      // The plans are rebuilt here from the same program, the same exchange count of 2 and the
      // same invocation count, so they must match, word for word, what packaging stored in the
      // tile image.
      const auto plans = build_tile_exchange_plans(programs[logical], {}, 2, {}, invocations);
      ASSERT_TRUE(plans.has_value()) << error_text(plans);
      ASSERT_EQ(plans->compute_runs.size(), 1u);
      const ExchangeComputeRun& run = plans->compute_runs[0];
      EXPECT_EQ(run.iterations, 2u);
      // The idle plan of an odd tile's second epoch has bit 0 clear.
      EXPECT_EQ(run.table_entries[1] & 1, logical % 2 ? 0u : 1u);

      const std::uint32_t physical = compact_runs_physical(logical);
      const auto memory = app->tile_image(physical);
      ASSERT_TRUE(memory.has_value()) << memory.error().message();
      for (const auto& [address, words] : plans->rows)
        for (std::size_t w = 0; w < words.size(); ++w)
          EXPECT_EQ(compact_runs_word(*memory, address - 0x4C010 + 4 * w), words[w]);
      for (std::size_t w = 0; w < run.table_entries.size(); ++w)
        EXPECT_EQ(compact_runs_word(*memory, run.table_address - 0x4C010 + 4 * w), run.table_entries[w]);

      // The program's call site: setzi $m2, 2 iterations; setzi $m3, the
      // table; the output and the two inputs; then the kernel's address and
      // the call of the run routine.
      const auto tile = std::ranges::find(app->tiles, physical, &vrk_package::TileImage::physical_tile);
      ASSERT_NE(tile, app->tiles.end());
      // The table address is ORed into the low bits of the setzi, so the pattern matches only
      // while that address fits the 20-bit immediate.
      const Words expected_start = {0x19200002, 0x19300000 | run.table_address, 0x19490000, 0x19591000, 0x19692000};
      bool found = false;
      for (const vrk_package::Segment& segment : tile->segments) {
        // Flags 5 mark the code segments; the data segments are skipped so that table or plan
        // words cannot fake a match.
        if (segment.flags != 5) continue;
        const Words code = codegen_testing::words_of(app->blobs.at(segment.blob).bytes);
        const auto at = std::ranges::search(code, expected_start);
        // Two words must follow the matched start, the kernel's setzi and the call, or the match
        // is ignored.
        if (at.empty() || code.end() - at.end() < 2) continue;
        found = true;
        EXPECT_EQ(*(at.end()) >> 20, 0x197u);     // setzi $m7, the kernel
        EXPECT_EQ(*(at.end() + 1) >> 20, 0x189u);  // call via $m9
      }
      EXPECT_TRUE(found);
    }
  }
}

}  // namespace
}  // namespace vrk_runtime
