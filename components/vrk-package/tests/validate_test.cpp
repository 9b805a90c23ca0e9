/*
 * Checks Application::validate against a table of cases. Each case starts from the same small
 * valid package, applies one change and names the exact invalid-package message expected, or an
 * empty string for success. The cases pin the boundaries of each check (window ends, 32- and
 * 64-bit overflow, touching versus overlapping segments) and the order of checks: the no-tiles
 * check before device configuration writes, configuration writes before tiles, then tiles,
 * bindings and the host page table in that order. Within a stage, the first offending item in list
 * order decides the message. ReportsTheFirstFailedCheckOnly confirms the stage order by removing
 * one fault at a time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_package {
namespace {

using vrk_testing::ErrorIs;

// A small valid package: tile 7 with one 0x100-byte segment, one input
// binding on it, one host page of 8 bytes and one call.
Application valid_package() {
  Application app;
  // Tile 7's segment reads the whole 0x40-byte blob, so any nonzero blob offset or larger file
  // size runs past its end.
  app.add_blob(std::vector<std::uint8_t>(0x40, 0xAA));
  app.tiles.push_back(TileImage{7, 0x4C010, 0, 0x4C100, {Segment{0x50000, 0x100, 0, 0, 0x40, 5}}});
  // Tile 8 has no segments, yet later cases still place binding slices on it, since it counts as a
  // loaded tile.
  app.tiles.push_back(TileImage{8, 0x4C010, 0, 0x4C100, {}});
  // The slice at 0x60000 lies outside tile 7's only segment (0x50000..0x50100) and is still valid.
  // Slices are checked against the tile's memory window, not its segments.
  app.inputs.push_back(Binding{"x", "f16", {2, 2}, {RegionSlice{7, 0x60000, 0, 8}}});
  // Page 0 is 8 bytes, the size the command-offset cases rely on. Page 1 is 64 bytes, exactly
  // filled by the call's input and output slices of 32 bytes at offsets 0 and 32.
  app.host_exchange.pages = {HostPage{0, 8}, HostPage{1, 64}};
  app.host_exchange.attach_order = {1, 0};
  app.host_exchange.command_page = 0;
  app.host_exchange.command_offset = 0;
  app.host_exchange.calls.push_back(HostCall{"graph", 2, 1, {HostSlice{1, 0, 0, 32}}, {HostSlice{1, 32, 0, 32}}, 1});
  return app;
}

struct Case {
  std::string name;
  std::function<void(Application&)> change;
  std::string error;  // empty: the package is valid
};

// Fixes every field except address and memory size, so the cases below vary only placement.
Segment segment(std::uint32_t address, std::uint32_t memory_size) { return Segment{address, memory_size, 0, 0, 0, 1}; }

const std::vector<Case>& cases() {
  // The tile memory window implied by these cases runs from 0x4C000 up to 0xE8000, end excluded. A
  // 0x9C000-byte segment at 0x4C000, or an 8-byte slice at 0xE7FF8, ends exactly at 0xE8000 and
  // passes; one byte more fails. Ends are exclusive elsewhere too, so adjacent segments pass and
  // an empty segment inside another is not an overlap. Sums that overflow 32 or 64 bits are
  // rejected, never wrapped.
  static const std::vector<Case> all = {
      {"base package", [](Application&) {}, ""},
      {"no tiles, everything else wrong too",
       [](Application& a) {
         a.tiles.clear();
         // The write at 0x102 is unaligned and page 0 is duplicated, yet the missing-tiles check
         // is reported first.
         a.device_config_writes = {{0x102, 0}};
         a.host_exchange.pages.push_back(HostPage{0, 1});
       },
       "application has no tiles"},
      // Device configuration writes.
      {"config offsets 0x100 and 0x104", [](Application& a) { a.device_config_writes = {{0x100, 1}, {0x104, 2}}; },
       ""},
      {"config offset 0x102", [](Application& a) { a.device_config_writes = {{0x100, 1}, {0x102, 2}}; },
       "unaligned or duplicate device configuration write"},
      {"config offset 0x100 twice, before a tile problem",
       [](Application& a) {
         a.device_config_writes = {{0x100, 1}, {0x100, 2}};
         // Repeating tile 7 would fail the tile stage, but the duplicate write at 0x100 is found
         // first.
         a.tiles.push_back(a.tiles[0]);
       },
       "unaligned or duplicate device configuration write"},
      // Tiles and segments.
      {"duplicate physical tile", [](Application& a) { a.tiles.push_back(TileImage{7, 0, 0, 0, {}}); },
       "duplicate physical tile 7"},
      {"segment ending exactly at the window end", [](Application& a) { a.tiles[1].segments = {segment(0x4C000, 0x9C000)}; },
       ""},
      {"segment one byte beyond the window", [](Application& a) { a.tiles[1].segments = {segment(0x4C000, 0x9C001)}; },
       "invalid segment on tile 8"},
      {"segment below the window", [](Application& a) { a.tiles[1].segments = {segment(0x4BFFF, 0x10)}; },
       "invalid segment on tile 8"},
      {"segment address overflow", [](Application& a) { a.tiles[1].segments = {segment(0xFFFFFF00, 0x200)}; },
       "segment address overflow"},
      {"file size above memory size", [](Application& a) { a.tiles[0].segments[0].file_size = 0x101; },
       "invalid segment on tile 7"},
      {"missing blob", [](Application& a) { a.tiles[0].segments[0].blob = 1; }, "invalid segment on tile 7"},
      {"range beyond the blob", [](Application& a) { a.tiles[0].segments[0].blob_offset = 1; },
       "invalid segment on tile 7"},
      {"blob range sum overflows 64 bits",
       [](Application& a) { a.tiles[0].segments[0].blob_offset = ~std::uint64_t{0} - 0x10; },
       "invalid segment on tile 7"},
      {"file size 0 at the blob's end",
       [](Application& a) { a.tiles[1].segments = {Segment{0x60000, 16, 0, 0x40, 0, 1}}; }, ""},
      {"adjacent segments", [](Application& a) { a.tiles[1].segments = {segment(0x50100, 0x100), segment(0x50000, 0x100)}; },
       ""},
      {"overlapping segments",
       [](Application& a) { a.tiles[0].segments.push_back(segment(0x500F0, 0x110)); },
       "overlapping segments on tile 7: 0x50000..0x50100 and 0x500f0..0x50200"},
      {"overlap found after sorting",
       [](Application& a) {
         // The segments are listed out of address order. The 0x60000 and 0x60010 segments are not
         // neighbours in the list, so their overlap shows only after sorting by address, and the
         // message names the lower range first.
         a.tiles[1].segments = {segment(0x70000, 0x10), segment(0x60000, 0x20), segment(0x60010, 0x8)};
       },
       "overlapping segments on tile 8: 0x60000..0x60020 and 0x60010..0x60018"},
      {"bad segment before a repeated tile",
       [](Application& a) {
         a.tiles[1].segments = {segment(0x4BFFF, 0x10)};
         // The bad segment on tile 8 (index 1) precedes the repeated tile 7 (index 2), so its
         // error wins. The next case swaps the order, and the duplicate wins.
         a.tiles.push_back(TileImage{7, 0, 0, 0, {}});
       },
       "invalid segment on tile 8"},
      {"repeated tile before a bad segment",
       [](Application& a) {
         a.tiles.push_back(TileImage{7, 0, 0, 0, {}});
         a.tiles.push_back(TileImage{9, 0, 0, 0, {segment(0x4BFFF, 0x10)}});
       },
       "duplicate physical tile 7"},
      {"of many tiles, the first with a bad segment",
       [](Application& a) {
         // Appends tiles 100..3099 at indices 2..3001, so index i holds tile 98 + i. The overlap
         // at index 1900 is therefore tile 1998, and it is reported even though indices 2000 and
         // 2900 also hold bad segments.
         for (std::uint32_t tile = 100; tile < 3100; ++tile) a.tiles.push_back(TileImage{tile, 0, 0, 0, {}});
         a.tiles[2900].segments = {segment(0x4BFFF, 0x10)};
         a.tiles[1900].segments = {segment(0x60000, 0x20), segment(0x60010, 0x8)};
         a.tiles[2000].segments = {segment(0x4BFFF, 0x10)};
       },
       "overlapping segments on tile 1998: 0x60000..0x60020 and 0x60010..0x60018"},
      {"empty segment inside another", [](Application& a) { a.tiles[0].segments.push_back(segment(0x50080, 0)); }, ""},
      {"empty segment still needs a valid address", [](Application& a) { a.tiles[0].segments.push_back(segment(0x4B000, 0)); },
       "invalid segment on tile 7"},
      // Bindings.
      {"empty binding name", [](Application& a) { a.outputs.push_back(Binding{"", "f16", {}, {}}); },
       "empty or duplicate binding "},
      {"weight named like an input", [](Application& a) { a.weights.push_back(Binding{"x", "f16", {}, {}}); },
       "empty or duplicate binding x"},
      {"slice of 2^32 bytes",
       [](Application& a) { a.weights.push_back(Binding{"w", "f16", {}, {RegionSlice{7, 0x60000, 0, 1ull << 32}}}); },
       "binding w slice is too large"},
      {"slice end overflows 32 bits",
       [](Application& a) { a.weights.push_back(Binding{"w", "f16", {}, {RegionSlice{7, 0x60000, 0, 0xFFFFFFFF}}}); },
       "binding address overflow"},
      {"slice on a tile that is not loaded",
       [](Application& a) { a.outputs.push_back(Binding{"y", "f16", {}, {RegionSlice{9, 0x60000, 0, 8}}}); },
       "binding y references invalid tile memory"},
      {"slice below the window",
       [](Application& a) { a.outputs.push_back(Binding{"y", "f16", {}, {RegionSlice{7, 0x4BFF8, 0, 8}}}); },
       "binding y references invalid tile memory"},
      {"slice ending exactly at the window end, on a tile without segments",
       [](Application& a) { a.outputs.push_back(Binding{"y", "f16", {}, {RegionSlice{8, 0xE7FF8, 0, 8}}}); }, ""},
      {"slice one byte beyond the window",
       [](Application& a) { a.outputs.push_back(Binding{"y", "f16", {}, {RegionSlice{8, 0xE7FF9, 0, 8}}}); },
       "binding y references invalid tile memory"},
      // Host page table and startup protocol.
      {"duplicate page index", [](Application& a) { a.host_exchange.pages.push_back(HostPage{0, 8}); },
       "invalid host page table"},
      {"attach order names an unknown page", [](Application& a) { a.host_exchange.attach_order.push_back(2); },
       "invalid host page table"},
      {"page attached twice", [](Application& a) { a.host_exchange.attach_order = {0, 0}; }, ""},
      {"page never attached", [](Application& a) { a.host_exchange.attach_order = {1}; }, ""},
      {"no calls: any command page",
       [](Application& a) {
         a.host_exchange.calls.clear();
         // With no calls, the command page and offset are not checked, so a page that doesn't
         // exist and a large offset both pass.
         a.host_exchange.command_page = 99;
         a.host_exchange.command_offset = 1000;
       },
       ""},
      {"command word at offset 4 of an 8-byte page", [](Application& a) { a.host_exchange.command_offset = 4; }, ""},
      {"command word at offset 5 of an 8-byte page", [](Application& a) { a.host_exchange.command_offset = 5; },
       "invalid host startup protocol"},
      {"command offset overflows", [](Application& a) { a.host_exchange.command_offset = ~std::uint64_t{0} - 1; },
       "invalid host startup protocol"},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 2; }, "invalid host startup protocol"},
      // Host calls.
      {"zero invocations before bad slices",
       [](Application& a) {
         // Both faults are in the same call; the zero-invocation check runs before that call's
         // slices are checked.
         a.host_exchange.calls[0].invocations = 0;
         a.host_exchange.calls[0].inputs[0].page = 5;
       },
       "host call graph has no invocations"},
      {"input on a missing page", [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 5; },
       "host call graph references missing page"},
      {"output beyond its page", [](Application& a) { a.host_exchange.calls[0].outputs[0].size = 33; },
       "host call graph exceeds page bounds"},
      {"slice end overflows 64 bits",
       [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset = ~std::uint64_t{0}; },
       "host call graph exceeds page bounds"},
  };
  return all;
}

TEST(Validate, ChecksAndMessages) {
  for (const Case& c : cases()) {
    // Each case changes a fresh copy, so no change carries over to the next case.
    Application app = valid_package();
    c.change(app);
    const auto result = app.validate();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is, when result holds
      // an error, so error() is reached only with an error present.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else if (!result.has_value()) {
      EXPECT_EQ(result.error(), PackageError::invalid(c.error)) << c.name << ": " << result.error().message();
    } else {
      // A case that expects an error but validates successfully is also a failure.
      ADD_FAILURE() << c.name << ": expected " << c.error;
    }
  }
}

TEST(Validate, ReportsTheFirstFailedCheckOnly) {
  Application app = valid_package();
  // Blob 4 doesn't exist, the copied input repeats the name x, and page 0 appears twice: one fault
  // in each of three stages.
  app.tiles[0].segments[0].blob = 4;                 // tiles: invalid segment
  app.inputs.push_back(app.inputs[0]);              // bindings: duplicate
  app.host_exchange.pages.push_back(HostPage{0, 1});  // page table
  EXPECT_THAT(app.validate(), ErrorIs("invalid package: invalid segment on tile 7"));
  // Clearing the tile fault makes the binding fault the first one found.
  app.tiles[0].segments[0].blob = 0;
  EXPECT_THAT(app.validate(), ErrorIs("invalid package: empty or duplicate binding x"));
  app.inputs.pop_back();
  EXPECT_THAT(app.validate(), ErrorIs("invalid package: invalid host page table"));
}

}  // namespace
}  // namespace vrk_package
