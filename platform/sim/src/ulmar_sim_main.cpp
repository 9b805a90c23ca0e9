// The executable over the simulated K710: the same road, with the simulated
// card serving the driver for the whole run and executing the tile images
// the road loads.
//
// VRK_SIM_HOST_WRITES=FILE records every tile-to-host payload the card
// writes (tile and host offset as two little-endian u32, the byte count as
// a u32, then the bytes), so that two builds of the simulator can be shown
// to produce the same outputs byte for byte. It is an output of the run like
// the road's: refused before any work when it names a file the run reads,
// and written for every run that reaches the device, failing ones included.
// VRK_SIM_THREADS=N runs the tiles on N threads (all cores when unset; the
// outputs are the same).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ulmar/main.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/planning_heap.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_package/image_layout.hpp"
#include "vrk_sim/simulator.hpp"

namespace {

vrk_sim::Simulator* the_card = nullptr;

void put_u32(std::FILE* file, std::uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::fwrite(bytes, 1, sizeof bytes, file);
}

}  // namespace

// The loader lays out every tile image it frames through the package's
// `tile_image_layout`; the link wraps that call (see CMakeLists.txt), so the
// card learns each image's segments from the package the road loads and
// reads the bytes between them as unwritten.
using TileImageLayout = std::expected<vrk_package::ImageLayout, vrk_package::PackageError>;
extern "C" TileImageLayout __real__ZN11vrk_package17tile_image_layoutERKNS_11ApplicationEj(
    const vrk_package::Application& app, std::uint32_t physical_tile);
extern "C" TileImageLayout __wrap__ZN11vrk_package17tile_image_layoutERKNS_11ApplicationEj(
    const vrk_package::Application& app, std::uint32_t physical_tile) {
  if (the_card != nullptr) {
    const auto tile = std::ranges::find(app.tiles, physical_tile, &vrk_package::TileImage::physical_tile);
    if (tile != app.tiles.end()) the_card->describe_image(physical_tile, tile->segments);
  }
  return __real__ZN11vrk_package17tile_image_layoutERKNS_11ApplicationEj(app, physical_tile);
}

int main(int argc, char** argv) {
  ulmar::refuse_arguments(argc);
  vrk_base::run_with_planning_heap(argv);
  vrk_sim::SimConfig config{.execute_tiles = true};
  // Open only during the device run, which the road starts once every check
  // has passed.
  std::FILE* recording = nullptr;
  const ulmar::DeviceRunOutput host_writes{
      .variable = "VRK_SIM_HOST_WRITES", .attach = [&recording](int fd) {
        if (fd >= 0) {
          const int own = ::dup(fd);
          recording = own >= 0 ? ::fdopen(own, "wb") : nullptr;
          VRK_ASSERT_MSG(recording != nullptr, "VRK_SIM_HOST_WRITES names a file that cannot be written");
        } else if (recording != nullptr) {
          const bool written = std::ferror(recording) == 0 && std::fclose(recording) == 0;
          recording = nullptr;
          VRK_ASSERT_MSG(written, "the VRK_SIM_HOST_WRITES file could not be written");
        }
      }};
  const ulmar::DeviceRunOutput* device_output = nullptr;
  if (const auto path = vrk_base::settings::raw_value("VRK_SIM_HOST_WRITES"); path && !path->empty()) {
    device_output = &host_writes;
    config.machine.host_writes = [&recording](std::uint16_t tile, std::uint32_t host_offset,
                                              std::span<const std::uint8_t> bytes) {
      if (recording == nullptr) return;
      put_u32(recording, tile);
      put_u32(recording, host_offset);
      put_u32(recording, static_cast<std::uint32_t>(bytes.size()));
      std::fwrite(bytes.data(), 1, bytes.size(), recording);
    };
  }
  if (const auto threads = vrk_base::settings::raw_value("VRK_SIM_THREADS"); threads && !threads->empty()) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(threads->data(), &end, 10);
    // A setting, not an invariant: the report names the value, not a source line.
    if (*end != '\0' || count > 1024) {
      vrk_base::fatal(vrk_base::Error("VRK_SIM_THREADS is not a thread count",
                                      {"VRK_SIM_THREADS=" + vrk_base::debug_str(*threads) +
                                       ": accepts a whole number from 0 (every core) to 1024"}));
    }
    config.machine.threads = count;
  }
  vrk_sim::Simulator simulator(std::move(config));
  the_card = &simulator;
  // Nothing here reads the trace: the register accesses of some hundred
  // thousand host phases would only fill memory.
  simulator.set_trace_registers(false);
  const auto installed = simulator.install();
  ulmar::main(ulmar::Teardown::Release, device_output);
  return 0;
}
