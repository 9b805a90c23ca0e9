// Retained symbols, the cached runtime links and setzi patching.

#include "vrk_runtime/packaging/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::compute;
using codegen_testing::error_text;
using codegen_testing::exchange;
using codegen_testing::idle;
using codegen_testing::kIdleRow;
using codegen_testing::program;
using packaging_testing::read_object;
using vrk_testing::ErrorIs;

// The routines every package kind keeps, in the order runtime_symbols returns them. This order is
// not sorted, so the rows below append their extras to a copy of it.
const std::vector<std::string> kAlways = {"vrk_stack_static_worker_barrier", "vrk_stack_static_complete",
                                          "vrk_stack_static_host_run", "vrk_stack_static_repeat_call"};

// runtime_symbols returns kAlways followed by the extras for each flag. The profiling pair comes
// before the template patch routine, so with both flags set the list grows by three in that order.
TEST(RuntimeSymbolsTest, RoutinesByPackageKind) {
  struct Row {
    const char* name;
    bool profiled;
    bool templated;
    std::vector<std::string> extra;
  };
  const std::vector<Row> rows = {
      {"plain", false, false, {}},
      {"profiled", true, false, {"vrk_stack_static_sample_cycle", "vrk_stack_static_sample_cycle_next"}},
      {"templated", false, true, {"vrk_stack_static_template_patch"}},
      {"both",
       true,
       true,
       {"vrk_stack_static_sample_cycle", "vrk_stack_static_sample_cycle_next", "vrk_stack_static_template_patch"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Copied per row so that appending the extras never changes the shared kAlways list.
    auto expected = kAlways;
    expected.insert(expected.end(), row.extra.begin(), row.extra.end());
    EXPECT_EQ(runtime_symbols(row.profiled, row.templated), expected);
  }
}

// With no compute steps and no compute runs, retained_symbols adds nothing and only sorts the
// runtime list. The comparison is therefore against a sorted copy rather than kAlways order.
TEST(RetainedSymbolsTest, TileWithoutComputeKeepsTheRuntimeList) {
  const auto runtime = runtime_symbols(false, false);
  const auto tile = program(3, exchange(0, kIdleRow), idle(1));
  auto sorted = runtime;
  std::ranges::sort(sorted);
  EXPECT_EQ(retained_symbols(runtime, TileExchangePlans{}, tile), sorted);
}

// Each compute step contributes its kernel under the vrk_stack_ prefix. The result is one sorted
// list of runtime and kernel symbols, so the add kernel lands ahead of every vrk_stack_static_
// routine.
TEST(RetainedSymbolsTest, KernelsOnceInByteOrderAndTheRunRoutineForCompactRuns) {
  const auto runtime = runtime_symbols(false, true);
  const auto tile = program(0, compute(0, "add_f16", 0x90000, {0x91000, 0x92000}), exchange(1, kIdleRow),
                            compute(2, "add_f16", 0x90000, {0x91000, 0x92000}),
                            compute(3, "layer_norm_affine_f16", 0x93000, {0x90000}));
  TileExchangePlans plans;
  // "vrk_stack_add_f16" sorts before "vrk_stack_static_complete"; the kernel
  // called twice appears once.
  const std::vector<std::string> without_runs = {
      "vrk_stack_add_f16",         "vrk_stack_layer_norm_affine_f16", "vrk_stack_static_complete",
      "vrk_stack_static_host_run", "vrk_stack_static_repeat_call",    "vrk_stack_static_template_patch",
      "vrk_stack_static_worker_barrier"};
  EXPECT_EQ(retained_symbols(runtime, plans, tile), without_runs);

  // One compute run is enough to retain the run routine. Its iteration count, table address and
  // empty entry list do not change which symbols are kept.
  plans.compute_runs.push_back({.start_step = 0, .iterations = 2, .table_address = 0x58100, .table_entries = {}});
  auto with_runs = without_runs;
  // Index 3 keeps the list sorted: "vrk_stack_static_exchange_compute_run" falls between
  // "vrk_stack_static_complete" and "vrk_stack_static_host_run".
  with_runs.insert(with_runs.begin() + 3, "vrk_stack_static_exchange_compute_run");
  EXPECT_EQ(retained_symbols(runtime, plans, tile), with_runs);
}

// patch_setzi_immediate rewrites the low 20 bits of the little-endian word at the offset and keeps
// its upper 12 bits. A value above 0xFFFFF, or a word that does not fit entirely inside the span,
// is rejected without writing.
TEST(PatchSetziTest, ImmediateRangeAndWordBounds) {
  // setzi $m5, 0x12345 = 0x19500000 | 0x12345, little-endian, after 4 other bytes.
  const std::vector<std::uint8_t> original = {0xAA, 0xBB, 0xCC, 0xDD, 0x45, 0x23, 0x51, 0x19};
  struct Row {
    const char* name;
    std::size_t size;  // bytes of `original` handed over
    std::size_t offset;
    std::uint32_t value;
    bool ok;
    std::vector<std::uint8_t> expected;
  };
  // Worked cases. 0xFFFFF gives 0x195FFFFF, stored as FF FF 5F 19. 0 gives 0x19500000. 0x4C010
  // gives 0x1954C010 in bytes 4..7 of the 8-byte span. With only 7 bytes handed over, the word at
  // offset 4 would need byte 7, so it is refused.
  const std::vector<Row> rows = {
      {"largest immediate", 8, 4, 0xFFFFF, true, {0xAA, 0xBB, 0xCC, 0xDD, 0xFF, 0xFF, 0x5F, 0x19}},
      {"zero keeps opcode and register", 8, 4, 0, true, {0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x50, 0x19}},
      {"value beyond 20 bits", 8, 4, 0x100000, false, original},
      {"word ending exactly at the end", 8, 4, 0x4C010, true, {0xAA, 0xBB, 0xCC, 0xDD, 0x10, 0xC0, 0x54, 0x19}},
      {"word starting 3 bytes before the end", 7, 4, 1, false, original},
      {"offset past the end", 8, 9, 1, false, original},
      // 0x45DDCCBB keeps 0x45D00000.
      {"unaligned offset", 8, 1, 0xFFFFF, true, {0xAA, 0xFF, 0xFF, 0xDF, 0x45, 0x23, 0x51, 0x19}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy per row lets a rejected row be checked for untouched bytes.
    auto code = original;
    // first(row.size) hides the trailing bytes, so bounds are judged against the handed size, not
    // against the full vector.
    const auto patched = patch_setzi_immediate(std::span(code).first(row.size), row.offset, row.value);
    EXPECT_EQ(patched.has_value(), row.ok);
    if (!patched) {
      // Value-range and bounds failures share this single message.
      EXPECT_THAT(patched, ErrorIs("setzi patch is outside its encoding range"));
    }
    // On failure the bytes must equal the original exactly, so a rejected patch writes nothing at
    // all.
    EXPECT_EQ(code, row.expected);
  }
}

// symbol_offset turns a symbol address into a byte offset in image.bytes. It takes the address
// minus its segment's address, plus that segment's file offset. Segments are half-open, and an
// absent symbol has its own error.
TEST(SymbolOffsetTest, OffsetInsideTheContainingSegment) {
  vrk_elf::LinkedImage image;
  image.bytes.resize(0x40);
  image.segments = {{.address = 0x5C000, .offset = 0, .size = 0x20}, {.address = 0x5C100, .offset = 0x20, .size = 0x20}};
  // "gap" sits at the first segment's end and "after" at the second's end, so both land on
  // excluded end bounds.
  image.symbols = {{"first", 0x5C004}, {"second", 0x5C11C}, {"gap", 0x5C020}, {"after", 0x5C120}};
  struct Row {
    const char* name;
    std::string symbol;
    std::string outcome;  // the offset as text, or the error
  };
  const std::vector<Row> rows = {
      {"first segment", "first", "4"},
      {"second segment: 0x20 + 0x1C", "second", "60"},
      {"between segments", "gap", "gap is outside linked image segments"},
      {"one past the last byte", "after", "after is outside linked image segments"},
      {"missing", "vrk_stack_static_worker_base", "static runtime has no vrk_stack_static_worker_base symbol"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto offset = symbol_offset(image, row.symbol);
    // A success is printed as a decimal offset, so both outcomes compare as one string.
    EXPECT_EQ(offset ? std::to_string(*offset) : offset.error().message(), row.outcome);
  }
}

class RuntimeLinkTest : public ::testing::Test {
 protected:
  // The runtime object and the add_f16 kernel object, read anew for each test. The tests link only
  // against these two.
  std::vector<std::vector<std::uint8_t>> objects_ = {read_object("static_runtime"), read_object("add_f16")};
};

// preliminary_links builds one image per distinct retained list and keys the cache by that list.
// Five tiles carrying two lists therefore yield two entries.
TEST_F(RuntimeLinkTest, PreliminaryLinkOncePerDistinctList) {
  const auto runtime = runtime_symbols(false, false);
  const auto plain = retained_symbols(runtime, {}, program(0, exchange(0, kIdleRow)));
  const auto adding = retained_symbols(runtime, {}, program(1, compute(0, "add_f16", 0x90000, {0x91000})));
  const std::vector<RetainedSymbols> tiles = {plain, adding, plain, adding, plain};

  const auto cache = preliminary_links(objects_, tiles);
  ASSERT_TRUE(cache.has_value()) << error_text(cache);
  ASSERT_EQ(cache->size(), 2u);
  const auto& adding_image = cache->at(adding);
  // The preliminary image starts at the stub address and keeps the kernel
  // only where the tile calls it.
  EXPECT_EQ(adding_image.base, 0x4C010u);
  EXPECT_EQ(adding_image.segments.front().address, 0x4C010u);
  EXPECT_TRUE(adding_image.symbols.contains("vrk_stack_add_f16"));
  EXPECT_FALSE(cache->at(plain).symbols.contains("vrk_stack_add_f16"));
  // The entry is vrk_stack_static_start even though that symbol is not among the retained runtime
  // symbols.
  EXPECT_EQ(adding_image.entry, adding_image.symbols.at("vrk_stack_static_start"));
}

// final_links keys its cache by the pair of regions and retained list. Three tiles with two
// distinct region sets give two images, each based at the start of its first region.
TEST_F(RuntimeLinkTest, FinalLinkOncePerRegionsAndList) {
  const auto runtime = runtime_symbols(false, false);
  const auto plain = retained_symbols(runtime, {}, program(0, exchange(0, kIdleRow)));
  const ExecutableRegions low = {{0x5C000, 0x60000}, {0x64000, 0x80000}};
  const ExecutableRegions high = {{0x64000, 0x80000}};
  const std::vector<ExecutableRegions> regions = {low, high, low};
  const std::vector<RetainedSymbols> tiles = {plain, plain, plain};

  const auto cache = final_links(objects_, regions, tiles);
  ASSERT_TRUE(cache.has_value()) << error_text(cache);
  ASSERT_EQ(cache->size(), 2u);
  EXPECT_EQ(cache->at({low, plain}).base, 0x5C000u);
  EXPECT_EQ(cache->at({high, plain}).base, 0x64000u);
  // Every segment of each image lies at or above the start of the first region in its key.
  for (const auto& [key, image] : *cache)
    for (const auto& segment : image.segments) EXPECT_GE(segment.address, key.first.front().first);
}

// A kernel with no object makes the preliminary link fail with a message naming the prefixed
// symbol. A tile with an empty region list makes the final link fail.
TEST_F(RuntimeLinkTest, LinkFailures) {
  const auto runtime = runtime_symbols(false, false);
  const auto missing_kernel = retained_symbols(runtime, {}, program(0, compute(0, "no_such_kernel", 0x90000, {})));
  const std::vector<RetainedSymbols> tiles = {missing_kernel};
  const auto preliminary = preliminary_links(objects_, tiles);
  ASSERT_FALSE(preliminary.has_value());
  EXPECT_NE(preliminary.error().message().find("vrk_stack_no_such_kernel"), std::string::npos)
      << preliminary.error().message();

  const auto plain = retained_symbols(runtime, {}, program(0, exchange(0, kIdleRow)));
  // A single tile whose executable region list is empty.
  const std::vector<ExecutableRegions> no_region = {{}};
  const std::vector<RetainedSymbols> plain_tiles = {plain};
  const auto final_image = final_links(objects_, no_region, plain_tiles);
  ASSERT_FALSE(final_image.has_value());
  EXPECT_THAT(final_image, ErrorIs("tile has no executable region"));
}

}  // namespace
}  // namespace vrk_runtime
