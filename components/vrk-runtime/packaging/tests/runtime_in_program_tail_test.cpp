// A tile whose tensors leave no free granule for its linked runtime image,
// or whose static data needs that granule, gets the image at the end of its
// program's last granule; every other tile keeps a granule for it. Host
// code that finds no room in the program tail or a free granule takes the
// rest of the image's granule, behind the image.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::compute;
using codegen_testing::error_text;
using codegen_testing::words_of;
using packaging_testing::home;
using packaging_testing::read_object;
using vrk_compiler::LoweredTileProgram;

TEST(RuntimeInProgramTailTest, PlaceAtTheEndOfTheTail) {
  struct Row {
    std::string name;
    std::size_t image_bytes;
    AddressRange program_reservation;
    std::uint32_t program_bytes;
    std::optional<AddressRange> expected;
  };
  const Row rows[] = {
      // 35576 program bytes in three granules, a 3352-byte image: 0x6C000
      // - 3352 - 256 = 0x6B1E8, down to 64 bytes.
      {"full-size row-shard tile", 3352, {0x60000, 0x6C000}, 35576, AddressRange{0x6B1C0, 0x6C000}},
      // 0x1000 + 256 bytes end the reservation at 0x5EF00, where the program ends.
      {"program ends where the image starts", 0x1000, {0x5C000, 0x60000}, 0x2F00, AddressRange{0x5EF00, 0x60000}},
      {"program one word too long", 0x1000, {0x5C000, 0x60000}, 0x2F04, std::nullopt},
      {"no room for the slack", 0x100, {0x5C000, 0x60000}, 0x3F00, std::nullopt},
      {"program fills its granules", 0x100, {0x5C000, 0x60000}, 0x4000, std::nullopt},
      {"image larger than a granule", 0x5000, {0x5C000, 0x64000}, 0x100, AddressRange{0x5EF00, 0x64000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto placed = support_image_in_program_tail(row.image_bytes, row.program_reservation, row.program_bytes);
    EXPECT_EQ(placed, row.expected);
    if (placed) {
      EXPECT_TRUE(support_in_program_tail(*placed, row.program_reservation));
    }
  }
  // A reservation of the support image's own never lies in the program's.
  EXPECT_FALSE(support_in_program_tail({0x64000, 0x68000}, {0x5C000, 0x60000}));
  EXPECT_FALSE(support_in_program_tail({0x58000, 0x5C000}, {0x5C000, 0x60000}));
}

TEST(RuntimeInProgramTailTest, ImageAtTheStartOfItsGranule) {
  struct Row {
    std::string name;
    std::size_t image_bytes;
    AddressRange support;
    std::optional<AddressRange> expected;
  };
  const Row rows[] = {
      // 0x68000 + 3352 + 256 = 0x68E18, up to 64 bytes.
      {"full-size runtime image", 3352, {0x68000, 0x6C000}, AddressRange{0x68E40, 0x6C000}},
      {"image and slack fill the granule", 0x3F00, {0x5C000, 0x60000}, std::nullopt},
      {"one granule and a half", 0x6000, {0x5C000, 0x64000}, AddressRange{0x62100, 0x64000}},
      {"reservation inside a granule", 0x100, {0x5C040, 0x60000}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto placed = support_image_at_granule_start(row.image_bytes, row.support);
    if (!row.expected) {
      EXPECT_EQ(placed, std::nullopt);
      continue;
    }
    // The image from the granule's start; the rest of the granule for host code.
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(*placed, (AddressRange{row.support.first, row.expected->first}));
    EXPECT_EQ(support_granule_end(*placed), row.expected->second);
    EXPECT_TRUE(support_linked_in_place(*placed, {0x58000, 0x5C000}));
    EXPECT_EQ(reservation_granules(*placed), row.support);
  }
  EXPECT_FALSE(support_linked_in_place({0x64000, 0x68000}, {0x5C000, 0x60000}));
}

const vrk_exchange::Topology& tail_topology() {
  static const vrk_exchange::Topology k710 = vrk_exchange::Topology::k710();
  return k710;
}

std::uint32_t tail_word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return words_of({bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4)})[0];
}

// One add on every tile, no exchanges: every program takes the granule at
// 0x58000 and every runtime image the next one, except where the test's
// tensors take that room.
// With `templated`, two adds into different outputs form a template of two
// instances, whose record and patch need a few bytes of static data.
Result<vrk_package::Application> package_adds(std::vector<vrk_compiler::Allocation> tensors, bool templated = false) {
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < 1472; ++tile)
    programs.push_back(templated ? codegen_testing::program(tile, compute(0, "add_f16", 0x90000, {0x91000, 0x92000}),
                                                            compute(1, "add_f16", 0x94000, {0x91000, 0x92000}))
                                 : codegen_testing::program(tile, compute(0, "add_f16", 0x90000, {0x91000, 0x92000})));
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  for (auto& tensor : tensors) graph.schedule.allocations.push_back(tensor);
  const std::vector<std::vector<std::uint8_t>> objects = {read_object("static_runtime"), read_object("add_f16")};
  std::vector<StaticTemplateRegion> regions;
  if (templated) regions.push_back({"adds", {{0, 1}, {1, 2}}});
  return package_graph_impl(graph, objects, {}, programs, regions, 1);
}

struct TileCode {
  std::uint32_t program_base = 0;
  std::uint32_t program_end = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runtime;  // the linked image's segments
  std::uint32_t entry = 0;
  std::uint32_t state = 0;  // the runtime state object, at the completion word
};

TileCode code_of(const vrk_package::Application& app, std::uint16_t logical) {
  const std::uint16_t physical = *tail_topology().physical(logical);
  const auto tile = std::ranges::find(app.tiles, physical, &vrk_package::TileImage::physical_tile);
  EXPECT_NE(tile, app.tiles.end());
  const auto memory = app.tile_image(physical);
  EXPECT_TRUE(memory.has_value());
  TileCode code;
  code.entry = tail_word(*memory, 0) & 0xFFFFF;
  code.state = tile->diagnostic_address;
  // Segments in order: the stub, the runtime image's, the program, then data.
  std::size_t s = 1;
  for (; s < tile->segments.size() && tile->segments[s].flags == 5; ++s)
    code.runtime.emplace_back(tile->segments[s].address, tile->segments[s].address + tile->segments[s].memory_size);
  EXPECT_FALSE(code.runtime.empty());
  const auto program = code.runtime.back();
  code.runtime.pop_back();
  code.program_base = program.first;
  code.program_end = program.second;
  // The runtime's start routine reads the program base from its first patch point.
  constexpr std::size_t kFirstPatchPoint = 4 + 24;
  EXPECT_EQ(tail_word(*memory, code.entry - 0x4C010 + kFirstPatchPoint) & 0xFFFFF, code.program_base);
  return code;
}

// The program starts tile 7's first code granule and the runtime image sits
// behind it within that granule.
void expect_image_in_first_granule_tail(const TileCode& moved) {
  EXPECT_EQ(moved.program_base, 0x58000u);
  for (const auto& [start, end] : moved.runtime) {
    EXPECT_GE(start, moved.program_end);
    EXPECT_LE(end, 0x5C000u);
  }
}

TEST(RuntimeInProgramTailTest, TensorsLeaveOneGranuleForCode) {
  // Tile 5's tensors cover [0x5C000, 0x80000): its program and its runtime
  // image share the granule at 0x58000. Tile 6 keeps a granule for each.
  const auto app = package_adds({home(1, 5, 0x5C000, 0x24000)});
  ASSERT_TRUE(app.has_value()) << error_text(app);

  const TileCode shared = code_of(*app, 5);
  EXPECT_EQ(shared.program_base, 0x58000u);
  for (const auto& [start, end] : shared.runtime) {
    EXPECT_GE(start, shared.program_end);
    EXPECT_LE(end, 0x5C000u);
  }
  EXPECT_EQ(shared.runtime.front().first % kSupportTailAlignment, 0u);
  EXPECT_GE(shared.entry, shared.runtime.front().first);
  EXPECT_LT(shared.entry, 0x5C000u);

  const TileCode apart = code_of(*app, 6);
  EXPECT_EQ(apart.program_base, 0x58000u);
  EXPECT_EQ(apart.runtime.front().first, 0x5C000u);
}

TEST(RuntimeInProgramTailTest, StaticDataTakesTheGranuleTheImageLeaves) {
  // Tile 7 keeps only [0x58000, 0x60000) free of tensors: a granule for the
  // program and one for the runtime image leave the state object no room,
  // so the image moves behind the program and the state takes its granule.
  const auto app = package_adds({home(1, 7, 0x4C018, 0x4000 - 0x18), home(2, 7, 0x60000, 0x88000)});
  ASSERT_TRUE(app.has_value()) << error_text(app);
  const TileCode moved = code_of(*app, 7);
  expect_image_in_first_granule_tail(moved);
  EXPECT_EQ(moved.state, 0x5C000u);
}

TEST(RuntimeInProgramTailTest, TemplateDataTakesTheGranuleTheImageLeaves) {
  // Tile 7's only data room below the exchange window holds the state object
  // exactly; the template's record and patch then need the image's granule,
  // and the host runtime is packed again around the image's new place.
  const auto app = package_adds({home(1, 7, 0x4C018 + 1760, 0x4000 - 0x18 - 1760), home(2, 7, 0x60000, 0x88000)},
                                true);
  ASSERT_TRUE(app.has_value()) << error_text(app);
  const TileCode moved = code_of(*app, 7);
  expect_image_in_first_granule_tail(moved);
  EXPECT_EQ(moved.state, 0x4C018u);
  const auto tile = std::ranges::find(app->tiles, *tail_topology().physical(7), &vrk_package::TileImage::physical_tile);
  std::vector<std::uint32_t> template_data;
  for (const vrk_package::Segment& segment : tile->segments)
    if (segment.flags == 1) template_data.push_back(segment.address);
  EXPECT_EQ(template_data, (std::vector<std::uint32_t>{0x5C010, 0x5C000}));

  // Tile 8, with room, keeps the image in a granule of its own.
  EXPECT_EQ(code_of(*app, 8).runtime.front().first, 0x5C000u);
}

// `adds` adds on every tile: a program of 8 + 16 x `adds` bytes.
Result<vrk_package::Application> package_long_adds(std::size_t adds, std::vector<vrk_compiler::Allocation> tensors) {
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    LoweredTileProgram program(tile);
    for (std::size_t a = 0; a < adds; ++a)
      codegen_testing::append(program, compute(a, "add_f16", 0x90000, {0x91000, 0x92000}));
    programs.push_back(std::move(program));
  }
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  for (auto& tensor : tensors) graph.schedule.allocations.push_back(tensor);
  const std::vector<std::vector<std::uint8_t>> objects = {read_object("static_runtime"), read_object("add_f16")};
  return package_graph_impl(graph, objects, {}, programs, {}, 1);
}

TEST(RuntimeInProgramTailTest, HostCodeTakesTheRestOfTheImageGranule) {
  // Tile 7's tensors leave code two granules, [0x58000, 0x60000): the program
  // nearly fills the first, the runtime image takes the second, and the
  // 12-byte host follower finds neither a free granule nor room in the
  // program tail, which is also too short for the image. The image then
  // starts its granule and the follower goes behind it. Tile 8, with free
  // granules, keeps today's places.
  const auto app = package_long_adds(1023, {home(1, 7, 0x60000, 0x28000)});
  ASSERT_TRUE(app.has_value()) << error_text(app);
  const TileCode shared = code_of(*app, 7);
  EXPECT_EQ(shared.program_base, 0x58000u);
  EXPECT_EQ(shared.program_end, 0x5C000u - 8);
  ASSERT_FALSE(shared.runtime.empty());
  EXPECT_EQ(shared.runtime.front().first, 0x5C000u);
  for (const auto& [start, end] : shared.runtime) EXPECT_LE(end, 0x60000u);
  // The follower, the host region of 12 bytes: behind the image on tile 7,
  // in the first free granule on tile 8.
  const auto follower = [&](std::uint16_t logical) {
    const auto tile =
        std::ranges::find(app->tiles, *tail_topology().physical(logical), &vrk_package::TileImage::physical_tile);
    const auto found = std::ranges::find(tile->segments, 12u, &vrk_package::Segment::memory_size);
    return found == tile->segments.end() ? 0u : found->address;
  };
  EXPECT_EQ(follower(7), 0x5C200u);  // 0x5C000 + 0xE8 image bytes + 256, on 64 bytes
  EXPECT_GE(follower(7), shared.runtime.back().second);
  const TileCode apart = code_of(*app, 8);
  EXPECT_EQ(apart.runtime.front().first, 0x5C000u);
  EXPECT_EQ(follower(8), 0x60000u);
}

TEST(RuntimeInProgramTailTest, NoRoomAnywhereKeepsThePlacementMessage) {
  // Tensors from 0x5C000 on and below the exchange window: the program and
  // its image share the only code granule, and the state object, which
  // never shares a granule with code, finds no room.
  const auto app = package_adds({home(1, 9, 0x4C018, 0x4000 - 0x18), home(2, 9, 0x5C000, 0x8C000)});
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(error_text(app),
            "no tile-memory gap can hold a 1760-byte static data object on tile 9: 0 free bytes, 0-byte largest gap");
}

TEST(RuntimeInProgramTailTest, SeveralTilesWithoutRoomReportTheLowest) {
  // Tiles 9 and 3 both find no room for their state object: the lower tile
  // fails the call, whatever the number of workers that pack them.
  for (const std::size_t workers : {1, 8}) {
    SCOPED_TRACE(workers);
    vrk_parallel::WorkerLimit limit(workers);
    const auto app = package_adds({home(1, 9, 0x4C018, 0x4000 - 0x18), home(2, 9, 0x5C000, 0x8C000),
                                   home(3, 3, 0x4C018, 0x4000 - 0x18), home(4, 3, 0x5C000, 0x8C000)});
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(error_text(app),
              "no tile-memory gap can hold a 1760-byte static data object on tile 3: 0 free bytes, 0-byte largest gap");
  }
}

}  // namespace
}  // namespace vrk_runtime
