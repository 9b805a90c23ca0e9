#pragma once

#include <cstdint>
#include <vector>

#include "vrk_package/application.hpp"

namespace vrk_package::testing {

// The package that tests/data/canonical_digest.py encodes by hand; keep the
// two in step.
inline Application rich_package() {
  Application app;
  app.compiler_version = "0.1.0-test";
  app.add_blob({'a', 'b', 'c'});
  app.add_blob({});
  app.tiles.push_back(TileImage{3, 0x4C010, 0, 0x4C200,
                                {Segment{0x4C000, 0x20, 0, 0, 3, 5}, Segment{0x50000, 0x10, 1, 0, 0, 3}}});
  app.inputs.push_back(Binding{"patches", "f16", {4, 16}, {RegionSlice{3, 0x60000, 0, 64}, RegionSlice{3, 0x61000, 64, 64}}});
  app.outputs.push_back(Binding{"pooled", "f16", {1, 8}, {RegionSlice{3, 0x62000, 0, 16}}});
  app.weights.push_back(Binding{"w", "f8-f143-block-scaled", {16}, {RegionSlice{3, 0x63000, 0, 16}}});
  HostExchange& host = app.host_exchange;
  host.startup_mark = 0x1234;
  host.command_page = 1;
  host.command_offset = 8;
  host.pages = {HostPage{0, 4096}, HostPage{1, 64}};
  host.attach_order = {1, 0};
  host.calls.push_back(HostCall{"initialize", 1, 2, {}, {}, 1});
  host.calls.push_back(HostCall{"graph", 2, 5, {HostSlice{0, 0, 0, 128}}, {HostSlice{0, 128, 0, 16}}, 3});
  app.entry_points = {EntryPoint{"main", 7, 0}, EntryPoint{"sync", 9, 2}};
  app.device_config_writes = {DeviceConfigWrite{0x100, 0xDEADBEEF}, DeviceConfigWrite{0x104, 1}};
  return app;
}

// The rich package plus enough blobs for the written message to span several
// segments: incompressible, compressible and constant contents of many
// lengths (some not a multiple of a word), and repeats that deduplicate.
inline Application many_blobs_package() {
  Application app = rich_package();
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::vector<std::uint8_t>> added;
  for (unsigned b = 0; b < 40; ++b) {
    std::vector<std::uint8_t> bytes(1001 + 3000 * b);
    for (auto& byte : bytes) {
      switch (b % 4) {
        case 0: byte = static_cast<std::uint8_t>(next()); break;      // stored raw
        case 1: byte = static_cast<std::uint8_t>(next() & 7); break;  // some entropy left
        case 2: byte = static_cast<std::uint8_t>(b); break;           // constant
        default: byte = static_cast<std::uint8_t>(next() % 200); break;
      }
    }
    app.add_blob(bytes);
    added.push_back(std::move(bytes));
    if (b % 7 == 6) app.add_blob(added[b / 2]);
  }
  return app;
}

}  // namespace vrk_package::testing
