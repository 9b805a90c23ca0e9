/*
 * Tests how a float matrix is turned into host-loaded A16 row shards, and how `projection_blocks`
 * takes one projection out of a fused GEMM output. `append_host_a16_matrix` and its arena form
 * split the rows into balanced shards. Each shard goes on the tile with the least resident load
 * among those with room in an arena, as a Home allocation that lives for the whole program. The
 * half-precision bytes and a `row_shard_binding` are added to a `HostTensorSet`. The four-tile
 * fixture has known loads, so the expected tile, address and tensor of each shard can be traced.
 * The refusal cases compare the schedule and host set against fresh copies to show what a failure
 * leaves behind.
 */
#include "vrk_runtime/siglip/host_a16.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrk_base/half.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::BlockPlacement;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::MemoryArena;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_compiler::rowwise::RowShardPlacement;
using vrk_testing::ErrorIs;

// A 64 KiB window per tile; shards land at its top, so an 18432-byte (0x4800) shard starts at
// 0x70000 - 0x4800 = 0x6B800.
constexpr MemoryArena kArena{0x60000, 0x70000};

// Four tiles: tile 0 holds 2048 resident bytes, tile 1 is full of transient
// data (no resident load, but no room), tiles 2 and 3 hold 256 resident bytes.
Schedule loaded_tiles() {
  Schedule s;
  s.tile_count = 4;
  // Fields read tensor, tile, address, size, live_from, live_until, kind; tile 1's entry fills the
  // whole arena but lives only from 2 to 5, so it adds no resident load yet leaves no room.
  s.allocations = {
      {TensorId(3), 0, 0x60000, 2048, 0, kOpenLifetime, AllocationKind::home()},
      {TensorId(9), 1, 0x60000, 0x10000, 2, 5, AllocationKind::home()},
      {TensorId(4), 2, 0x60000, 256, 0, kOpenLifetime, AllocationKind::home()},
      {TensorId(5), 3, 0x60000, 256, 0, kOpenLifetime, AllocationKind::home()},
  };
  return s;
}

// Values are `i % 2048`, so each is an integer below 2048 and survives the half-precision round
// trip exactly.
std::vector<float> matrix(std::uint16_t rows, std::uint16_t columns) {
  std::vector<float> values(std::size_t{rows} * columns);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 2048);
  return values;
}

TEST(HostA16MatrixTest, OneShardOnTheLeastLoadedTileWithRoom) {
  Schedule s = loaded_tiles();
  HostTensorSet host;
  const auto values = matrix(12, 768);
  auto shards = append_host_a16_matrix_in_arenas(s, "probe", values, 12, 768, 12, std::span(&kArena, 1), host);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  // 12 x 768 x 2 = 18432 = 0x4800 bytes at the top of tile 2 (tied with 3).
  EXPECT_EQ(*shards, (std::vector<RowShardPlacement>{{2, 0, 12, 768, TensorId(10), 0x6B800}}));
  // The shard's allocation is appended after the four fixture entries and no phase is added, as
  // the next lines check.
  ASSERT_EQ(s.allocations.size(), 5u);
  EXPECT_EQ(s.allocations.back(), (Allocation{TensorId(10), 2, 0x6B800, 18432, 0, kOpenLifetime, AllocationKind::home()}));
  EXPECT_TRUE(s.phases.empty());
  ASSERT_EQ(host.bindings.size(), 1u);
  EXPECT_EQ(host.bindings[0], row_shard_binding("probe", 12, 768, *shards));
  EXPECT_EQ(host.bytes.size(), 18432u);
  EXPECT_TRUE(host.resident_bindings.empty());
}

TEST(HostA16MatrixTest, EachPlacedShardCountsTowardItsTile) {
  Schedule s = loaded_tiles();
  HostTensorSet host;
  const auto values = matrix(12, 768);
  // A row block of 5 caps shards at 5 rows; 12 rows need ceil(12 / 5) = 3 shards, balanced to 4
  // rows each, each at 0x70000 - 0x1800 = 0x6E800.
  auto shards = append_host_a16_matrix(s, "probe", values, 12, 768, 5, kArena.base, kArena.limit, host);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  // Three shards of 4 rows (6144 = 0x1800 bytes): tile 2 (256), then tile 3
  // (256 < 6400), then tile 0 (2048 < 6400); tile 1 is skipped throughout.
  EXPECT_EQ(*shards, (std::vector<RowShardPlacement>{{2, 0, 4, 768, TensorId(10), 0x6E800},
                                                     {3, 4, 4, 768, TensorId(11), 0x6E800},
                                                     {0, 8, 4, 768, TensorId(12), 0x6E800}}));
}

// Resident bytes summed over a list long enough to be split: tile 1's
// 99995 single bytes, spread over the list, just outweigh tile 0's one block.
TEST(HostA16MatrixTest, ResidentLoadCountsEveryAllocationOfALongList) {
  Schedule s;
  s.tile_count = 4;
  // Outside the arena: they weigh but take no room there.
  std::vector<Allocation> list{{TensorId(1), 0, 0x10000, 99990, 0, kOpenLifetime, AllocationKind::home()},
                               {TensorId(2), 2, 0x10000, 100000, 0, kOpenLifetime, AllocationKind::home()},
                               {TensorId(3), 3, 0x10000, 100000, 0, kOpenLifetime, AllocationKind::home()}};
  for (std::size_t i = 0; i < 99995; ++i)
    list.push_back({TensorId(4 + i), 1, 0x10000, 1, 0, kOpenLifetime, AllocationKind::home()});
  s.allocations = std::move(list);
  HostTensorSet host;
  const auto values = matrix(12, 768);
  auto shards = append_host_a16_matrix(s, "probe", values, 12, 768, 12, kArena.base, kArena.limit, host);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(shards->size(), 1u);
  // Tile 0 weighs 99990 bytes against tile 1's 99995 and the 100000 of tiles 2 and 3, so it wins
  // only if all 99995 entries of tile 1 are counted.
  EXPECT_EQ(shards->front().tile, 0);
}

TEST(HostA16MatrixTest, BalancedSplitOfTenRows) {
  Schedule s = loaded_tiles();
  HostTensorSet host;
  const auto values = matrix(10, 16);
  auto shards = append_host_a16_matrix(s, "x", values, 10, 16, 4, kArena.base, kArena.limit, host);
  ASSERT_TRUE(shards.has_value());
  ASSERT_EQ(shards->size(), 3u);
  // Ten rows in blocks of at most 4 give three shards; the extra row goes to the front shard,
  // giving 4, 3, 3.
  const std::uint16_t starts[] = {0, 4, 7}, rows[] = {4, 3, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*shards)[i].row_start, starts[i]);
    EXPECT_EQ((*shards)[i].rows, rows[i]);
  }
}

TEST(HostA16MatrixTest, ByteImageIsA16PerShard) {
  Schedule s;
  s.tile_count = 1;
  HostTensorSet host;
  // Value r x 32 + c at (r, c): exact in half precision.
  const auto values = matrix(2, 32);
  ASSERT_TRUE(append_host_a16_matrix(s, "x", values, 2, 32, 2, kArena.base, kArena.limit, host).has_value());
  std::vector<float> read;
  // Each value is two little-endian bytes of an IEEE half, decoded back to float here.
  for (std::size_t i = 0; i < host.bytes.size(); i += 2)
    read.push_back(vrk_base::f16_bits_to_f32(static_cast<std::uint16_t>(host.bytes[i] | host.bytes[i + 1] << 8)));
  std::vector<float> expected;
  // The expected order is 16-column panels in turn, each holding every row of the shard with its
  // 16 columns contiguous, so (1, 0) follows (0, 15).
  for (int panel : {0, 16})
    for (int row : {0, 1})
      for (int column = panel; column < panel + 16; ++column) expected.push_back(static_cast<float>(row * 32 + column));
  EXPECT_EQ(read, expected);
}

TEST(HostA16MatrixTest, RefusalsChangeNothing) {
  const auto values = matrix(12, 48);
  struct Row {
    std::string name;
    std::uint16_t columns;
    std::size_t value_count;
    std::vector<MemoryArena> arenas;
    std::uint16_t rows = 12, row_block = 12;
  } table[] = {
      {"columns not a multiple of 16", 40, 12 * 40, {kArena}},
      {"no arena", 48, 12 * 48, {}},
      {"one value short", 48, 12 * 48 - 1, {kArena}},
      {"no rows", 48, 0, {kArena}, 0},
      {"no row block", 48, 12 * 48, {kArena}, 12, 0},
  };
  // Each case starts from a fresh fixture and an empty host set, so the equalities below show that
  // a refusal changes neither.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Schedule s = loaded_tiles();
    HostTensorSet host;
    // Taking `first(value_count)` of the same values lets the "one value short" case pass 575
    // values for a 12 x 48 matrix.
    auto result = append_host_a16_matrix_in_arenas(s, "probe", std::span(values).first(row.value_count), row.rows,
                                                   row.columns, row.row_block, row.arenas, host);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("host A16 matrix has incompatible dimensions or data"));
    EXPECT_EQ(s, loaded_tiles());
    EXPECT_EQ(host, HostTensorSet{});
  }
}

TEST(HostA16MatrixTest, NoTileWithRoom) {
  Schedule s = loaded_tiles();
  HostTensorSet host;
  const auto values = matrix(12, 768);
  // 0x800 = 2048 bytes is below the 18432 bytes of the single shard, so no tile qualifies, not
  // even an empty one.
  const MemoryArena small{0x60000, 0x60800};
  auto result = append_host_a16_matrix_in_arenas(s, "probe", values, 12, 768, 12, std::span(&small, 1), host);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result, ErrorIs("no tile can hold 18432 bytes for host matrix probe"));
}

TEST(HostA16MatrixTest, ShardsPlacedBeforeAFailureStay) {
  // One tile with room for one shard of 4 x 768 (6144 bytes) only.
  Schedule s;
  s.tile_count = 1;
  HostTensorSet host;
  const auto values = matrix(8, 768);
  // 0x1800 = 6144 bytes holds one 4-row shard; the second shard fails, the first allocation stays
  // in the schedule, and the host set stays empty.
  const MemoryArena one_shard{0x60000, 0x61800};
  auto result = append_host_a16_matrix_in_arenas(s, "probe", values, 8, 768, 4, std::span(&one_shard, 1), host);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result, ErrorIs("no tile can hold 6144 bytes for host matrix probe"));
  ASSERT_EQ(s.allocations.size(), 1u);
  EXPECT_EQ(s.allocations[0], (Allocation{TensorId(1), 0, 0x60000, 6144, 0, kOpenLifetime, AllocationKind::home()}));
  EXPECT_EQ(host, HostTensorSet{});
}

TEST(ProjectionBlocksTest, KeyProjectionOfAFusedOutput) {
  // Three projections of 768 columns in blocks of 64, two row blocks.
  std::vector<BlockPlacement> fused;
  // Two row blocks of 36 column blocks of 64 cover 2304 columns, three projections of 768;
  // projection 1 is block columns 12 to 23.
  for (std::uint16_t r = 0; r < 2; ++r)
    for (std::uint16_t c = 0; c < 36; ++c)
      fused.push_back(BlockPlacement{TensorId(100u + r * 36u + c), static_cast<std::uint16_t>(c % 7), 0x60000u + c, r, c,
                                     static_cast<std::uint16_t>(r * 61), 61, static_cast<std::uint16_t>(c * 64), 64});
  const auto key = projection_blocks(fused, 1, 768);
  ASSERT_EQ(key.size(), 24u);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Projection i of each row block starts 36 entries in; the expected block keeps its tile and
    // tensor but has its column index and start rebased to the projection.
    const BlockPlacement& source = fused[(i / 12) * 36 + 12 + i % 12];
    BlockPlacement expected = source;
    expected.block_column = static_cast<std::uint16_t>(i % 12);
    expected.column_start = static_cast<std::uint16_t>((i % 12) * 64);
    EXPECT_EQ(key[i], expected);
  }
  // Projection 3 would start at column 2304, past every block, so nothing is selected.
  EXPECT_TRUE(projection_blocks(fused, 3, 768).empty());
}

TEST(ProjectionBlocksTest, StraddlingBlockGoesByItsStart) {
  // Blocks of 48 columns against projections of 64: [48, 96) starts in
  // projection 0 and is dropped from projection 1; [96, 144) is kept.
  const std::vector<BlockPlacement> fused = {{TensorId(1), 0, 0, 0, 0, 0, 4, 0, 48},
                                             {TensorId(2), 0, 0, 0, 1, 0, 4, 48, 48},
                                             {TensorId(3), 0, 0, 0, 2, 0, 4, 96, 48}};
  // Projection 1 covers [64, 128); only the block starting at 96 qualifies, rebased to 96 - 64 =
  // 32.
  const auto second = projection_blocks(fused, 1, 64);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].tensor, TensorId(3));
  EXPECT_EQ(second[0].column_start, 32);
  EXPECT_EQ(second[0].block_column, 1);  // 2 - 64 / 48
}

}  // namespace
}  // namespace vrk_runtime::siglip
