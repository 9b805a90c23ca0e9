// The loader and the host session against the simulated card that executes
// tile images: what the tiles run comes from the frames alone, as on the
// card, with no package handed to the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vrk_driver/host_session.hpp"
#include "vrk_driver/loader.hpp"
#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_driver/testing/sim_fixture.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_driver_test {
namespace {

constexpr std::uint32_t kImageBase = 0x4C010;
constexpr std::uint32_t kProgram = 0x4C100;
constexpr std::uint32_t kComplete = 0x4C200;
constexpr std::uint32_t kCompletion = 0x4C400;
constexpr std::uint32_t kStaging = 0x4C800;

void put_word(Bytes& image, std::uint32_t address, std::uint32_t word) {
  std::memcpy(image.data() + (address - kImageBase), &word, 4);
}

// A native call word and the routine name behind it; returns the address of
// the words after the name.
std::uint32_t put_native(Bytes& image, std::uint32_t address, const std::string& name) {
  put_word(image, address, 0xFE000000u | static_cast<std::uint32_t>(name.size()));
  std::memcpy(image.data() + (address + 4 - kImageBase), name.data(), name.size());
  return address + 4 + static_cast<std::uint32_t>((name.size() + 3) / 4 * 4);
}

// The smallest program the static runtime runs: the start routine with its
// six patch points, then a jump to the completion routine, which stores the
// completion word. Tile `tile` leaves its number at kStaging on the way.
Bytes started_image(std::uint32_t tile) {
  Bytes image(0x4C500 - kImageBase, 0);
  const std::uint32_t patch = put_native(image, kImageBase, "vrk_stack_static_start");
  // The points packaging derives from the tile: its logical number times 8,
  // the worker base (completion word + 0xE0), physical number + 1 times 8.
  const auto topology = vrk_exchange::Topology::k710();
  const auto& physical = topology.logical_to_physical();
  const auto logical = static_cast<std::uint32_t>(std::ranges::find(physical, tile) - physical.begin());
  const std::uint32_t values[6] = {kProgram, 8 * logical, kCompletion + 0xE0, 8 * (tile + 1), kStaging, kCompletion};
  for (std::uint32_t i = 0; i < 6; ++i) put_word(image, patch + 4 * i, *vrk_exchange::encode_setzi_m(1, values[i]));
  put_word(image, kProgram, *vrk_exchange::encode_setzi_m(1, tile));
  put_word(image, kProgram + 4, *vrk_exchange::encode_setzi_m(2, kStaging));
  put_word(image, kProgram + 8, *vrk_exchange::encode_st32_m_immediate(1, 2, 15, 0));
  put_word(image, kProgram + 12, *vrk_exchange::encode_setzi_m(0, kComplete));
  put_word(image, kProgram + 16, *vrk_exchange::encode_br_m(0));
  put_native(image, kComplete, "vrk_stack_static_complete");
  return image;
}

vrk_package::Application started_package(std::uint32_t startup_mark) {
  vrk_package::Application app;
  for (std::uint32_t t = 0; t < 64; ++t) {
    Bytes image = started_image(t);
    const auto size = static_cast<std::uint32_t>(image.size());
    const std::uint64_t blob = app.add_blob(std::move(image));
    app.tiles.push_back(vrk_package::TileImage{
        .physical_tile = t,
        .entry_point = kImageBase,
        .command_address = 0,
        .diagnostic_address = kCompletion,
        .segments = {{.address = kImageBase, .memory_size = size, .blob = blob, .file_size = size}}});
  }
  app.host_exchange = two_page_exchange({}, startup_mark);
  return app;
}

TEST(ExecutingCard, TilesRunWhatTheFramesWroteWithoutAnInstalledPackage) {
  struct Row {
    std::string name;
    std::uint32_t startup_mark;  // the package's; 0: the loader ends with the batch count
    std::string load;
  };
  const std::vector<Row> rows{
      {"the runtime's startup mark", 23, "ok"},
      {"the batch count", 0, "ok"},
      {"a mark the runtime does not wait for", 7,
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Card card(vrk_sim::SimConfig{.execute_tiles = true});
    ASSERT_TRUE(card.device.initialize());
    const vrk_package::Application app = started_package(row.startup_mark);
    auto loader = vrk_driver::Loader::create(card.device, bootloader_file(1024));
    ASSERT_TRUE(loader);
    ASSERT_EQ(outcome(loader->load(app, app.host_exchange.startup_mark)), row.load);
    const vrk_sim::Machine* machine = card.sim.machine();
    ASSERT_NE(machine, nullptr);
    ASSERT_EQ(machine->physical_tiles().size(), 64u);
    if (row.load != "ok") {
      EXPECT_TRUE(machine->all_waiting(vrk_sim::TileWait::Startup));
      continue;
    }
    EXPECT_TRUE(machine->all_waiting(vrk_sim::TileWait::Session));
    auto session = vrk_driver::HostSession::create(card.device, app.host_exchange);
    ASSERT_TRUE(session);
    ASSERT_EQ(outcome(session->start()), "ok");
    for (const std::uint16_t tile : machine->physical_tiles()) {
      SCOPED_TRACE(tile);
      EXPECT_EQ(machine->tile(tile).state, 3u);
      EXPECT_EQ(card.sim.tile_word(tile, kCompletion), 1u);
      EXPECT_EQ(card.sim.tile_word(tile, kStaging), tile);
    }
    EXPECT_TRUE(machine->events().empty());
  }
}

}  // namespace
}  // namespace vrk_driver_test
