#include <gtest/gtest.h>

#include <string>

#include "printers.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/free_region.hpp"

namespace vrk_compiler::attention {
namespace {

const std::vector<MemoryArena> kGatherArenas{{0x60000, 0x80000}};

// A finished attention: the task outputs of `heads` heads over blocks of
// query rows, task i on tile i with its output home at 0x70000.
struct Finished {
  Schedule schedule;
  FlashAttentionPlan plan;
};

Finished finished(std::uint16_t tile_count, std::uint16_t head_dimension, std::uint16_t heads,
                  std::vector<std::pair<std::uint16_t, std::uint16_t>> blocks, std::uint16_t batches = 1) {
  Finished f;
  f.schedule.tile_count = tile_count;
  f.schedule.phases.emplace_back(ComputePhase{.op = OpId(0)});
  f.plan.head_dimension = head_dimension;
  std::size_t tensor = 1;
  for (std::uint16_t batch = 0; batch < batches; ++batch) {
    for (std::uint16_t head = 0; head < heads; ++head) {
      for (const auto& [start, rows] : blocks) {
        const auto tile = static_cast<std::uint16_t>(f.plan.tasks.size());
        AttentionTaskPlacement t{.batch = batch, .head = head, .query_row_start = start, .query_rows = rows,
                                 .tile = tile};
        t.output = TensorId(tensor++);
        t.output_address = 0x70000;
        f.plan.tasks.push_back(t);
        f.schedule.allocations.push_back(Allocation{t.output, tile, 0x70000,
                                                    std::uint32_t{rows} * head_dimension * 2, 0, 1,
                                                    AllocationKind::home()});
      }
    }
  }
  return f;
}

TEST(AttentionGather, TwoQueryBlocksOfAMapHead) {
  // 12 query rows in two blocks of 6, 16 heads of 72 columns.
  Finished f = finished(64, 72, 16, {{0, 6}, {6, 6}});
  auto shards = append_flash_attention_to_a16_row_shards_in_arenas(f.schedule, f.plan, kGatherArenas);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(shards->size(), 2u);
  EXPECT_EQ((*shards)[0], (RowShardPlacement{0, 0, 6, 1152, TensorId(33), 0x60000}));
  EXPECT_EQ((*shards)[1], (RowShardPlacement{1, 6, 6, 1152, TensorId(34), 0x60000}));
  ASSERT_EQ(f.schedule.phases.size(), 3u);
  // Task 0 (head 0) is local to shard 0, task 1 (head 0) to shard 1.
  EXPECT_EQ(f.schedule.phases[1].exchange()->transfers.size(), 30u);
  // The outputs stay until the gather's last phase.
  EXPECT_EQ(f.schedule.allocations[0].live_until, 3u);
  EXPECT_TRUE(f.schedule.validate_allocations().has_value());
}

TEST(AttentionGather, RemoteOutputsOfLaterPassesStayClear) {
  // Two sequences, 2 heads of 256 columns over one 33-row block: 16896 bytes
  // per head, one head per pass. Head 1 of sequence 0 lies on tile 1, where
  // sequence 1's shard goes; it is sent only in the second pass, after the
  // first pass has written that shard.
  Finished f = finished(8, 256, 2, {{0, 33}}, 2);
  auto shards = append_flash_attention_to_a16_row_shards_in_arenas(f.schedule, f.plan, {{{0x70000, 0x80000}}});
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(f.schedule.phases.size(), 1u + 4);
  const AttentionTaskPlacement& remote = f.plan.tasks[1];
  ASSERT_EQ(remote.tile, 1);
  EXPECT_EQ(f.schedule.phases[3].exchange()->transfers,
            (std::vector<Transfer>{{1, 0, remote.output, 16896}, {3, 1, f.plan.tasks[3].output, 16896}}));
  // The outputs stay until the last gather phase; the shard on tile 1 goes after them.
  EXPECT_EQ(f.schedule.allocations[1].live_until, 5u);
  EXPECT_EQ((*shards)[1].tile, 1);
  EXPECT_EQ((*shards)[1].address, 0x70000u + 16896);
  auto valid = f.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
}

TEST(AttentionGather, Failures) {
  struct Row {
    const char* name;
    Finished input;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  const CompileError requires_arena =
      CompileError::graph("attention output gather requires tasks and an aligned SRAM arena");
  Finished one = finished(8, 16, 1, {{0, 4}});
  Finished no_tasks = one;
  no_tasks.plan.tasks.clear();
  Finished missing_head = finished(8, 16, 2, {{0, 4}, {4, 4}});
  missing_head.plan.tasks.erase(missing_head.plan.tasks.begin() + 3);
  Finished twice = finished(8, 16, 2, {{0, 4}});
  twice.plan.tasks[1].head = 0;
  twice.plan.tasks.push_back(twice.plan.tasks[1]);
  twice.plan.tasks.back().head = 1;
  Finished rows = finished(8, 16, 1, {{0, 4}});
  rows.plan.tasks[0].batch = 1;
  rows.plan.tasks[0].query_row_start = 65534;
  // The first shard fits on tile 0; tile 1's arena is taken.
  Finished second_without_room = finished(8, 16, 1, {{0, 4}, {4, 4}});
  second_without_room.schedule.allocations.push_back(
      Allocation{TensorId(3), 1, 0x60000, 0x80, 0, kOpenLifetime, AllocationKind::home()});
  const Row table[] = {
      {"no tasks", no_tasks, kGatherArenas, requires_arena},
      {"no arena", one, {}, requires_arena},
      {"unaligned arena", one, {{0x60000, 0x80000}, {0x88004, 0x90000}}, requires_arena},
      {"empty arena", one, {{0x60000, 0x60000}}, requires_arena},
      {"hidden size", finished(8, 32768, 2, {{0, 1}}), kGatherArenas,
       CompileError::graph("attention hidden size overflow")},
      // 3 heads of 72 columns: 216 is not a whole number of panels.
      {"columns not a multiple of 16", finished(8, 72, 3, {{0, 4}}), kGatherArenas,
       CompileError::graph("attention output columns must be divisible by 16, not 216")},
      {"row index", rows, kGatherArenas, CompileError::graph("attention output row index overflow")},
      {"missing head", missing_head, kGatherArenas,
       CompileError::graph("attention output has incomplete head coverage")},
      {"head twice", twice, kGatherArenas, CompileError::graph("attention output has incomplete head coverage")},
      {"more groups than tiles", finished(40, 16, 1, {{0, 4}, {4, 4}, {8, 4}}, 15), kGatherArenas,
       CompileError::graph("attention output needs more row-shard destination tiles")},
      // 33 rows x 512 columns x 2 = 33792 bytes of one head.
      {"head beyond the window",
       finished(8, 512, 1, {{0, 33}}),
       {{0x60000, 0xE8000}},
       CompileError::graph("one attention head row shard is 33792 bytes, larger than the exchange window")},
      {"empty rows", finished(8, 16, 1, {{0, 0}}), kGatherArenas,
       CompileError::graph("attention output has an empty head row shard")},
      {"head dimension 0", finished(8, 0, 1, {{0, 4}}), kGatherArenas,
       CompileError::graph("attention output has an empty head row shard")},
      {"no room",
       finished(8, 16, 1, {{0, 4}}),
       {{0x60000, 0x60040}},
       CompileError::memory("no arena can hold a 128-byte SRAM allocation")},
      {"second shard without room", second_without_room, {{0x60000, 0x60080}},
       CompileError::memory("no arena can hold a 128-byte SRAM allocation")},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    Finished f = row.input;
    auto shards = append_flash_attention_to_a16_row_shards_in_arenas(f.schedule, f.plan, row.arenas);
    ASSERT_FALSE(shards.has_value());
    EXPECT_EQ(shards.error(), row.error);
    // The task outputs keep their lifetimes (the homes of shards placed
    // before the failure may stay), and no phase is appended.
    const AllocationList& before = row.input.schedule.allocations;
    ASSERT_GE(f.schedule.allocations.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(f.schedule.allocations[i], before[i]) << i;
    EXPECT_EQ(f.schedule.phases.size(), 1u);
  }
}

TEST(AttentionGather, ShardsGoAroundWhatOutlivesTheGathersFirstComputePhase) {
  // Four 128-byte shards on tiles 0..3; the gather's first compute phase is 2.
  Finished f = finished(8, 16, 1, {{0, 4}, {4, 4}, {8, 4}, {12, 4}});
  struct Existing {
    std::uint16_t tile;
    std::uint32_t address;
    std::uint32_t size;
    std::size_t live_from;
    std::size_t live_until;
  };
  const Existing before[] = {
      {0, 0x60000, 0x100, 0, kOpenLifetime},  // the whole program
      {1, 0x60000, 0x100, 0, kOpenLifetime},  // ended at phase 2 below, after the indexes have seen it
      {2, 0x60000, 0x100, 4, kOpenLifetime},  // starts after the gather's first phase
      {3, 0x60000, 0x80, 0, 3},               // ends inside the gather
      {3, 0x60080, 0x80, 1, 2},               // ends before the gather computes
  };
  // Reading the occupancy before and after the appends leaves the schedule's indexes behind the list.
  ASSERT_EQ(occupied_intervals_by_tile(f.schedule, 2, kOpenLifetime, 0x60000, 0x80000)[0].size(), 0u);
  std::size_t tensor = 100;
  for (const Existing& h : before) {
    f.schedule.allocations.push_back(Allocation{TensorId(tensor++), h.tile, h.address, h.size, h.live_from,
                                                h.live_until, AllocationKind::home()});
  }
  ASSERT_EQ(occupied_intervals_by_tile(f.schedule, 2, kOpenLifetime, 0x60000, 0x80000)[1].size(), 1u);
  const std::size_t closed = f.plan.tasks.size() + 1;
  ASSERT_EQ(f.schedule.allocations[closed].tile, 1);
  f.schedule.allocations.set_lifetime(closed, 0, 2);

  auto shards = append_flash_attention_to_a16_row_shards_in_arenas(f.schedule, f.plan, kGatherArenas);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  std::vector<std::uint32_t> addresses;
  for (const RowShardPlacement& shard : *shards) addresses.push_back(shard.address);
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x60100, 0x60000, 0x60100, 0x60080}));
  auto valid = f.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
}

// The group checks run before any shard is placed.
TEST(AttentionGather, MoreGroupsThanTilesFailBeforeAnyShardIsPlaced) {
  Finished f = finished(40, 16, 1, {{0, 4}, {4, 4}, {8, 4}}, 15);
  const std::size_t before = f.schedule.allocations.size();
  auto shards = append_flash_attention_to_a16_row_shards_in_arenas(f.schedule, f.plan, kGatherArenas);
  ASSERT_FALSE(shards.has_value());
  EXPECT_EQ(f.schedule.allocations.size(), before);
  EXPECT_EQ(f.schedule.phases.size(), 1u);
}

}  // namespace
}  // namespace vrk_compiler::attention
