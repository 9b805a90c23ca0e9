// Entry stub, patched runtime copies, segment assembly and the completed
// package.

#include "vrk_runtime/packaging/tile_image.hpp"

#include <gtest/gtest.h>

#include "vrk_runtime/packaging/link.hpp"
#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::error_text;
using codegen_testing::Words;
using codegen_testing::words_of;
using packaging_testing::read_object;
using vrk_testing::ErrorIs;

// Reads one 32-bit word at a byte offset by handing four bytes to words_of, so it decodes bytes
// the same way the tests decode stubs and blobs.
std::uint32_t image_word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return words_of({bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4)})[0];
}

// Links at base 0x5C000 into the single region [0x5C000, 0x60000), keeping the runtime's symbols
// for the given profiling mode. A failed link records a test failure and returns an empty image,
// so the caller's later assertions fail too.
vrk_elf::LinkedImage link_runtime(const std::vector<std::vector<std::uint8_t>>& objects, bool profiled) {
  auto image = vrk_elf::link(objects, {.image_base = 0x5C000,
                                       .regions = {{0x5C000, 0x60000}},
                                       .entry_symbol = "vrk_stack_static_start",
                                       .retained_symbols = runtime_symbols(profiled, false),
                                       .externals = {}});
  EXPECT_TRUE(image.has_value()) << image.error().message();
  return image ? *image : vrk_elf::LinkedImage{};
}

// The expected patched words below come from these values: logical tile 5 gives 5 x 8 = 40 and
// physical tile 9 gives (9 + 1) x 8 = 80.
const RuntimePatchValues kValues{.program_base = 0x60000,
                                 .logical_tile = 5,
                                 .physical_tile = 9,
                                 .worker_sync_address = 0x5A000,
                                 .staging_address = 0x50180,
                                 .completion_address = 0x5A000};

TEST(EntryStubTest, JumpsToTheImageEntry) {
  vrk_elf::LinkedImage image;
  image.entry = 0x5C040;
  const auto stub = entry_stub(image);
  ASSERT_TRUE(stub.has_value()) << error_text(stub);
  // setzi $m0, 0x5C040 = 0x19000000 | 0x5C040; br $m0 = 0x43000000.
  EXPECT_EQ(words_of(*stub), (Words{0x1905C040, 0x43000000}));

  // 0x5C040 fits in the setzi operand, but 0x100000 is one past the largest 20-bit value, so the
  // stub cannot encode it.
  image.entry = 0x100000;
  const auto far = entry_stub(image);
  ASSERT_FALSE(far.has_value());
  EXPECT_THAT(far, ErrorIs("exchange schedule is not encodable: setzi operand"));
}

TEST(PatchedSupportCodeTest, EveryPatchPointGetsItsTileValue) {
  const auto image = link_runtime({read_object("static_runtime")}, true);
  struct Row {
    const char* symbol;
    std::uint32_t value;
  };
  const std::vector<Row> rows = {
      {"vrk_stack_static_program_address", 0x60000},
      {"vrk_stack_static_worker_sync_context_base", 40},  // logical 5 x 8
      {"vrk_stack_static_worker_base", 0x5A0E0},          // state object + 0xE0
      {"vrk_stack_static_prng_seed_base", 80},            // (physical 9 + 1) x 8
      {"vrk_stack_static_host_staging_address", 0x50180},
      {"vrk_stack_static_completion_address", 0x5A000},
      {"vrk_stack_static_sample_worker_base", 0x5A0E0},
      {"vrk_stack_static_sample_next_worker_base", 0x5A0E0},
  };
  // Both modes patch the same image, which was linked with the profiled symbols, so the sample
  // patch points exist in both runs.
  for (const bool profiled : {false, true}) {
    SCOPED_TRACE(profiled ? "profiled" : "unprofiled");
    const auto code = patched_support_code(image, kValues, profiled);
    ASSERT_TRUE(code.has_value()) << error_text(code);
    ASSERT_EQ(code->size(), image.bytes.size());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.symbol);
      // Each symbol in the table must be in the linked image, because the optional is dereferenced
      // without a check.
      const std::size_t offset = *symbol_offset(image, row.symbol);
      const std::uint32_t before = image_word_at(image.bytes, offset);
      const bool sample = std::string_view(row.symbol).find("sample") != std::string_view::npos;
      // Only the low 20 bits take the tile value and the upper 12 bits stay as linked; for
      // example, worker_sync_context_base becomes (before & 0xFFF00000) | 40. Sample points stay
      // unchanged when the package is not profiled.
      const std::uint32_t expected = sample && !profiled ? before : (before & 0xFFF00000) | row.value;
      EXPECT_EQ(image_word_at(*code, offset), expected);
      EXPECT_EQ(before >> 24, 0x19u);  // a setzi
    }
  }
}

TEST(PatchedSupportCodeTest, SamplePatchPointsOnlyForProfiledPackages) {
  // This object has no sample symbols: unprofiled patching succeeds, and profiled patching fails
  // on the first missing sample symbol.
  const auto image = link_runtime({read_object("runtime_without_samples")}, true);
  EXPECT_TRUE(patched_support_code(image, kValues, false).has_value());
  const auto profiled = patched_support_code(image, kValues, true);
  ASSERT_FALSE(profiled.has_value());
  EXPECT_THAT(profiled, ErrorIs("static runtime has no vrk_stack_static_sample_worker_base symbol"));
}

TEST(PatchedSupportCodeTest, ValuesBeyondTwentyBitsFail) {
  const auto image = link_runtime({read_object("static_runtime")}, false);
  RuntimePatchValues values = kValues;
  // 0x100000 is the first value that does not fit in 20 bits.
  values.completion_address = 0x100000;
  const auto code = patched_support_code(image, values, false);
  ASSERT_FALSE(code.has_value());
  EXPECT_THAT(code, ErrorIs("setzi patch is outside its encoding range"));
}

class AssembleTileImageTest : public ::testing::Test {
 protected:
  // Linked once per test; parts() stores a pointer to this member, so the fixture must outlive
  // every TileImageParts it returns.
  vrk_elf::LinkedImage image_ = link_runtime({read_object("static_runtime")}, false);
  std::vector<std::uint8_t> program_ = {1, 2, 3, 4, 5, 6, 7, 8};

  // Copies kValues and sets only the two tile numbers. Those numbers are patched into the runtime,
  // so different tiles get different runtime bytes.
  TileImageParts parts(std::uint16_t logical, std::uint16_t physical) const {
    TileImageParts p;
    p.image = &image_;
    p.patch = kValues;
    p.patch.logical_tile = logical;
    p.patch.physical_tile = physical;
    p.program = program_;
    return p;
  }
};

TEST_F(AssembleTileImageTest, SegmentsInOrderWithTheirFlags) {
  vrk_package::Application app;
  TileImageParts p = parts(5, 9);
  p.plan_region = std::vector<std::uint8_t>(16, 0xAB);
  p.host_regions = {{0x5A000, std::vector<std::uint8_t>(1760, 0)}, {0x5B000, {9, 9, 9, 9}}};
  p.template_data = {{0x90000, {1, 0, 0, 0}}};
  const auto tile = assemble_tile_image(app, p);
  ASSERT_TRUE(tile.has_value()) << error_text(tile);

  EXPECT_EQ(tile->physical_tile, 9u);
  // The entry point is the stub's own address, the first segment.
  EXPECT_EQ(tile->entry_point, 0x4C010u);
  EXPECT_EQ(tile->command_address, 0u);
  EXPECT_EQ(tile->diagnostic_address, 0x5A000u);

  struct Expected {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t flags;
  };
  // Expected order: stub, each linked runtime segment, program at program_base 0x60000, plan
  // region at 0x58000, host regions in the given order, then template data.
  std::vector<Expected> expected = {{0x4C010, 8, 5}};
  for (const auto& s : image_.segments) expected.push_back({s.address, static_cast<std::uint32_t>(s.size), 5});
  expected.push_back({0x60000, 8, 5});
  expected.push_back({0x58000, 16, 7});
  expected.push_back({0x5A000, 1760, 7});  // all zero, still a segment
  expected.push_back({0x5B000, 4, 7});
  expected.push_back({0x90000, 4, 1});
  ASSERT_EQ(tile->segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = tile->segments[i];
    EXPECT_EQ(s.address, expected[i].address);
    EXPECT_EQ(s.memory_size, expected[i].size);
    EXPECT_EQ(s.file_size, expected[i].size);
    EXPECT_EQ(s.flags, expected[i].flags);
  }
  // The runtime segments share one blob of the patched bytes, at their own offsets.
  const auto& support = app.blobs.at(tile->segments[1].blob).bytes;
  // The shared blob holds the unprofiled patched bytes for this tile's own patch values.
  EXPECT_EQ(support, *patched_support_code(image_, p.patch, false));
  for (std::size_t i = 0; i < image_.segments.size(); ++i) {
    EXPECT_EQ(tile->segments[1 + i].blob, tile->segments[1].blob);
    EXPECT_EQ(tile->segments[1 + i].blob_offset, image_.segments[i].offset);
  }
  // The stub loads the image entry into $m0 with setzi and branches to it.
  EXPECT_EQ(words_of(app.blobs.at(tile->segments[0].blob).bytes),
            (Words{0x19000000 | image_.entry, 0x43000000}));
}

TEST_F(AssembleTileImageTest, EqualContentSharesBlobsAndAnEmptyPlanRegionHasNoSegment) {
  vrk_package::Application app;
  const auto first = assemble_tile_image(app, parts(0, 0));
  const auto second = assemble_tile_image(app, parts(1, 1));
  ASSERT_TRUE(first.has_value()) << error_text(first);
  ASSERT_TRUE(second.has_value()) << error_text(second);
  const std::size_t runtime_segments = image_.segments.size();
  // With no plan region, host regions or template data, only these segments remain.
  ASSERT_EQ(first->segments.size(), 2 + runtime_segments);  // stub, runtime, program
  // Same stub and same program: one blob each. The runtime copies differ
  // through the tile numbers.
  EXPECT_EQ(first->segments[0].blob, second->segments[0].blob);
  EXPECT_EQ(first->segments.back().blob, second->segments.back().blob);
  EXPECT_NE(first->segments[1].blob, second->segments[1].blob);
  // Blob indices follow first appearance: stub, runtime 0, program, runtime 1.
  EXPECT_EQ(first->segments[0].blob, 0u);
  EXPECT_EQ(first->segments[1].blob, 1u);
  EXPECT_EQ(first->segments.back().blob, 2u);
  EXPECT_EQ(second->segments[1].blob, 3u);
  // Content-equal stub and program bytes are stored once across both calls into the same app, so
  // only the two runtime copies add blobs.
  EXPECT_EQ(app.blobs.size(), 4u);
}

TEST(CompleteApplicationTest, BindingsEntryPointAndTileOrder) {
  vrk_package::Application app;
  // The tiles are pushed out of physical order so that the sorting can be checked.
  for (const std::uint32_t physical : {7u, 2u, 5u}) {
    vrk_package::TileImage tile;
    tile.physical_tile = physical;
    app.tiles.push_back(tile);
  }
  ExecutableGraph graph;
  const vrk_package::Binding weight{"w", "f16", {4}, {{.tile = 2, .tile_address = 0x90000, .file_offset = 0, .size = 8}}};
  const vrk_package::Binding input{"x", "f16", {4}, {{.tile = 5, .tile_address = 0x91000, .file_offset = 0, .size = 8}}};
  const vrk_package::Binding output{"y", "f16", {4}, {{.tile = 7, .tile_address = 0x92000, .file_offset = 0, .size = 8}}};
  const vrk_package::Binding profile{"runtime-profile", "u32", {2}, {{.tile = 7, .tile_address = 0x60000, .file_offset = 0, .size = 8}}};
  graph.host_weights = {weight};
  graph.host_inputs = {input};
  graph.host_outputs = {output};
  graph.outputs = {profile};
  vrk_package::HostExchange exchange;
  exchange.startup_mark = 23;

  // The completion binding is built from tile 7 and address 0x5A000, as the expected binding below
  // shows.
  complete_application(app, graph, 7, 0x5A000, exchange);
  std::vector<std::uint32_t> order;
  for (const auto& t : app.tiles) order.push_back(t.physical_tile);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 5, 7}));
  EXPECT_EQ(app.inputs, std::vector{input});
  EXPECT_EQ(app.weights, std::vector{weight});
  const vrk_package::Binding completion{
      "runtime-completion", "u32", {1}, {{.tile = 7, .tile_address = 0x5A000, .file_offset = 0, .size = 4}}};
  // Graph outputs come first, then host outputs, then the 4-byte completion word.
  EXPECT_EQ(app.outputs, (std::vector{profile, output, completion}));
  ASSERT_EQ(app.entry_points.size(), 1u);
  // A single entry point named "graph", carrying the values 0 and 1.
  EXPECT_EQ(app.entry_points[0], (vrk_package::EntryPoint{"graph", 0, 1}));
  EXPECT_EQ(app.host_exchange, exchange);
  EXPECT_EQ(app.compiler_version, "0.1.0");
}

}  // namespace
}  // namespace vrk_runtime
