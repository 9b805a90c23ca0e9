// The last check of packaging: each kind of static object a tensor may hit,
// the message that always names the plan region, and the first failing
// allocation in schedule order.

#include "vrk_runtime/packaging/overlap_check.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vrk_runtime {
namespace {

// Builds a home allocation for the given tensor and tile, live from step 3 to 4. Only tile,
// address and size vary across the cases.
vrk_compiler::Allocation overlap_check_allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                                                  std::uint32_t size) {
  return {.tensor = vrk_compiler::TensorId(tensor),
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = 3,
          .live_until = 4,
          .kind = vrk_compiler::AllocationKind::home()};
}

// Success prints as "ok", so each row compares a single string.
std::string overlap_check_text(const Result<void>& result) { return result ? "ok" : result.error().message(); }

// Tile 1: the runtime image at [0x64000, 0x64800) and [0x65000, 0x65100),
// the program at [0x5C000, 0x5C400), plans up to 0x58100, host runtime
// objects at [0x58100, 0x58110) and [0x4C100, 0x4C7E0), template data at
// [0x90000, 0x90020). Tile 0 has nothing but plans up to 0x58000.
struct OverlapCheckTiles {
  vrk_elf::LinkedImage image;
  std::vector<AddressRange> host = {{0x4C100, 0x4C7E0}, {0x58100, 0x58110}};
  std::vector<AddressRange> templates = {{0x90000, 0x90020}};
  std::vector<TileStaticObjects> tiles;

  // tiles[1] points at this object's own image, so the object must stay alive while its tiles are
  // checked. Tile 0 carries only a plan region ending at 0x58000.
  OverlapCheckTiles() {
    image.segments = {{.address = 0x64000, .offset = 0, .size = 0x800}, {.address = 0x65000, .offset = 0x800, .size = 0x100}};
    tiles.push_back({.runtime_end = 0x58000});
    tiles.push_back({.image = &image,
                     .program_base = 0x5C000,
                     .program_bytes = 0x400,
                     .runtime_end = 0x58100,
                     .host_runtime_ranges = host,
                     .template_record_ranges = templates});
  }
};

// The message always names the allocation tile's range from 0x58000 to runtime_end, here
// 0x58000..0x58100, whichever object was hit. It then gives the allocation's half-open range.
TEST(OverlapCheckTest, EveryStaticObjectAndTheMessageNamingThePlanRegion) {
  const OverlapCheckTiles statics;
  struct Row {
    const char* name;
    std::uint32_t address;
    std::uint32_t size;
    std::string expected;  // "ok", or the allocation's range in the message
  };
  // Overlap rows cross by one or a few bytes. For example, 0x57F00 + 0x101 reaches 0x58001 and
  // hits the plan region's first byte, and 0x4C000 + 0x101 reaches the host range's first byte. Ok
  // rows only touch a boundary: 0x64800 + 0x800 ends exactly at 0x65000.
  const std::vector<Row> rows = {
      {"runtime image segment", 0x650F0, 0x20, "0x650f0..0x65110"},
      {"between the image segments", 0x64800, 0x800, "ok"},
      {"generated program", 0x5C3FC, 0x8, "0x5c3fc..0x5c404"},
      {"touching the program's end", 0x5C400, 0x100, "ok"},
      {"plan region", 0x57F00, 0x101, "0x57f00..0x58001"},
      {"touching the plan region's start", 0x57F00, 0x100, "ok"},
      {"host plan", 0x5810F, 0x1, "0x5810f..0x58110"},
      {"host runtime state", 0x4C000, 0x101, "0x4c000..0x4c101"},
      {"template data", 0x9001F, 0x10, "0x9001f..0x9002f"},
      {"free memory", 0x90020, 0x1000, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<vrk_compiler::Allocation> allocations = {overlap_check_allocation(77, 1, row.address, row.size)};
    const std::string expected =
        row.expected == "ok" ? "ok" : "static runtime 0x58000..0x58100 overlaps tensor 77 on tile 1 at " + row.expected;
    EXPECT_EQ(overlap_check_text(check_static_overlaps(allocations, statics.tiles)), expected);
  }
}

// 5000 allocations alternate between tiles 0 and 1 at 0x90100..0x90500, clear of every object.
// Clashes are placed at index 3001 (program), 4500 (image) and 4999 (plan region). The error names
// 3001, the earliest in vector order.
TEST(OverlapCheckTest, FirstFailingAllocationInScheduleOrder) {
  const OverlapCheckTiles statics;
  std::vector<vrk_compiler::Allocation> allocations;
  for (std::size_t i = 0; i < 5000; ++i)
    allocations.push_back(overlap_check_allocation(i, static_cast<std::uint16_t>(i % 2), 0x90100 + 0x10 * (i % 64), 0x10));
  allocations[3001] = overlap_check_allocation(3001, 1, 0x5C000, 0x10);
  allocations[4500] = overlap_check_allocation(4500, 1, 0x64000, 0x10);
  allocations[4999] = overlap_check_allocation(4999, 1, 0x57FF0, 0x20);
  EXPECT_EQ(overlap_check_text(check_static_overlaps(allocations, statics.tiles)),
            "static runtime 0x58000..0x58100 overlaps tensor 3001 on tile 1 at 0x5c000..0x5c010");
  // Keeping only the first 3000 drops all three clashes.
  allocations.resize(3000);
  EXPECT_EQ(overlap_check_text(check_static_overlaps(allocations, statics.tiles)), "ok");
}

// The check against a direct test of every object of the tile, on random
// tiles whose objects touch, nest, overlap and are sometimes empty.
TEST(OverlapCheckTest, AgreesWithTestingEveryObject) {
  // The fixed seed keeps all 200 rounds reproducible.
  std::mt19937 rng(11);
  // small(limit) lies in [0, limit). Scaled by 16, it gives starts within 0x58000..0x581F0 and
  // sizes up to 48 bytes, including zero.
  const auto small = [&](std::uint32_t limit) { return static_cast<std::uint32_t>(rng() % limit); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    vrk_elf::LinkedImage image;
    for (std::uint32_t s = small(3); s > 0; --s)
      image.segments.push_back({.address = 0x58000 + 16 * small(32), .offset = 0, .size = 16 * small(4)});
    std::vector<AddressRange> host, templates;
    for (std::uint32_t s = small(4); s > 0; --s) {
      const std::uint32_t start = 0x58000 + 16 * small(32);
      host.emplace_back(start, start + 16 * small(3));
    }
    for (std::uint32_t s = small(4); s > 0; --s) {
      const std::uint32_t start = 0x58000 + 16 * small(32);
      templates.emplace_back(start, start + 16 * small(3));
    }
    const TileStaticObjects tile{.image = &image,
                                 .program_base = 0x58000 + 16 * small(32),
                                 .program_bytes = 16 * small(3),
                                 .runtime_end = 0x58000 + 16 * small(4),
                                 .host_runtime_ranges = host,
                                 .template_record_ranges = templates};
    // The reference list holds every object as a half-open pair, with the plan region starting at
    // 0x58000.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> objects;
    for (const auto& segment : image.segments) objects.emplace_back(segment.address, segment.address + segment.size);
    objects.emplace_back(tile.program_base, tile.program_base + tile.program_bytes);
    objects.emplace_back(0x58000, tile.runtime_end);
    for (const auto& [start, stop] : host) objects.emplace_back(start, stop);
    for (const auto& [start, stop] : templates) objects.emplace_back(start, stop);
    for (int a = 0; a < 20; ++a) {
      // Addresses run from 0x57FF0 to 0x58228 in 8-byte steps, straddling object edges. Sizes are
      // 0, 8, 16 or 24.
      const std::uint32_t address = 0x57FF0 + 8 * small(72);
      const std::uint32_t size = 8 * small(4);
      bool expected = false;
      // An empty object counts here only when the allocation strictly spans its point, matching
      // the empty-segment rows of the next test.
      for (const auto& [start, stop] : objects) expected = expected || (address < stop && start < address + size);
      const std::vector<vrk_compiler::Allocation> allocations = {overlap_check_allocation(5, 0, address, size)};
      // A one-tile span, with the allocation on tile 0. The check must fail exactly when the
      // reference finds an overlap.
      EXPECT_EQ(!check_static_overlaps(allocations, std::span(&tile, 1)), expected)
          << std::hex << address << "+" << size;
    }
  }
}

// Zero-size segments and programs are points that only a spanning allocation hits. Tile 1's
// program end is 0xFFFFFF00 + 0x100, which is 2^32.
TEST(OverlapCheckTest, EmptyObjectsAndProgramOverflow) {
  vrk_elf::LinkedImage image;
  image.segments = {{.address = 0x64000, .offset = 0, .size = 0}};
  std::vector<TileStaticObjects> tiles = {
      {.image = &image, .program_base = 0x70000, .program_bytes = 0, .runtime_end = 0x58000},
      {.program_base = 0xFFFFFF00u, .program_bytes = 0x100, .runtime_end = 0x58000}};
  struct Row {
    const char* name;
    vrk_compiler::Allocation allocation;
    std::string expected;
  };
  // The last row is also on tile 2, yet reports address overflow, so that check runs before the
  // tile count. The first row names 0x58000..0x58000 because tile 0's plan region is empty.
  const std::vector<Row> rows = {
      {"around an empty segment", overlap_check_allocation(3, 0, 0x63FF0, 0x20),
       "static runtime 0x58000..0x58000 overlaps tensor 3 on tile 0 at 0x63ff0..0x64010"},
      {"ending at an empty segment", overlap_check_allocation(3, 0, 0x63FF0, 0x10), "ok"},
      {"starting at an empty program", overlap_check_allocation(3, 0, 0x70000, 0x10), "ok"},
      {"program end past 32 bits", overlap_check_allocation(4, 1, 0x1000, 0x10),
       "generated tile program address overflow"},
      {"tile outside the schedule", overlap_check_allocation(4, 2, 0x1000, 0x10),
       "allocation tile exceeds schedule tile count"},
      {"allocation end past 32 bits", overlap_check_allocation(4, 2, 0xFFFFFFF0u, 0x20), "allocation address overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<vrk_compiler::Allocation> allocations = {row.allocation};
    EXPECT_EQ(overlap_check_text(check_static_overlaps(allocations, tiles)), row.expected);
  }
}

}  // namespace
}  // namespace vrk_runtime
