/*
 * Tests append_attention_pack_phase, which turns row shards of a source tensor into per-task
 * packed tensors. Each call appends an exchange phase that moves remote slices into a staging
 * window, then a compute phase with one pack command per overlap of a task and a shard, and draws
 * new tensor numbers from the caller's counter. Small builders place tasks and shards by hand. The
 * tables check argument encodings, allocations, the byte, row and address limits where packing
 * fails, and that a failure leaves the schedule untouched. A last test checks that
 * remap_attention_tensors shifts every tensor of a plan or none.
 */
#include <gtest/gtest.h>

#include <string>

#include "printers.hpp"
#include "vrk_compiler/attention/compose.hpp"

namespace vrk_compiler::attention {
namespace {

// A plan of hand-placed query tasks, enough for the packing step.
FlashAttentionPlan plan_of_tasks(std::uint16_t head_dimension, std::vector<AttentionTaskPlacement> tasks) {
  FlashAttentionPlan plan;
  plan.head_dimension = head_dimension;
  plan.tasks = std::move(tasks);
  return plan;
}

// Sets only the fields the packing tests vary; every other field of the placement keeps its
// default.
AttentionTaskPlacement task(std::uint16_t batch, std::uint16_t head, std::uint16_t row_start, std::uint16_t rows,
                            std::uint16_t tile, std::size_t query) {
  return AttentionTaskPlacement{.batch = batch,
                                .head = head,
                                .query_row_start = row_start,
                                .query_rows = rows,
                                .tile = tile,
                                .query = TensorId(query)};
}

// Every shard defaults to the same home address 0x60000, so cases with several shards on one tile
// pass distinct addresses.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                        std::size_t tensor, std::uint32_t address = 0x60000) {
  return RowShardPlacement{.tile = tile, .row_start = row_start, .rows = rows, .columns = columns,
                           .tensor = TensorId(tensor), .address = address};
}

// Returns the first allocation of the tensor whose kind has the given tag, or nullptr when there
// is none.
const Allocation* find_packed_allocation(const Schedule& s, TensorId tensor, AllocationKind::Tag tag) {
  for (const Allocation& a : s.allocations) {
    if (a.tensor == tensor && a.kind.tag() == tag) return &a;
  }
  return nullptr;
}

// One 1152-column shard holds all 16 heads of 72 columns, and each row of the table packs one
// head's slice for a single 32-row task.
TEST(AttentionPack, HeadSlicesOfA32RowShard) {
  struct Row {
    const char* name;
    std::uint16_t head;
    std::uint32_t source_offset, alias_offset;
  };
  // 16 heads of 72 columns; each slice is 80 columns x 32 rows x 2 = 5120 bytes.
  const Row rows[] = {{"head 0: panels 0 to 4", 0, 0, 0},
                      {"head 1: panels 4 to 8", 1, 8, 4 * 32 * 32},
                      {"head 15: panels 67 to 71", 15, 8, 67 * 32 * 32}};
  // Head h starts at column 72h, counted in 16-column panels of 32 rows x 32 bytes. Head 1 starts
  // at column 72, which is 4 panels plus 8 columns, so the source offset is 8 and the alias is 4 x
  // 32 x 32 bytes past the shard. Head 15 starts at column 1080, which is 67 panels plus 8
  // columns.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s{.tile_count = 4};
    // The counter starts at 100, so the packed tensor is TensorId(100) and the one pack command
    // leaves the counter at 101.
    std::size_t next = 100;
    const std::vector<RowShardPlacement> source{shard(1, 0, 32, 1152, 7)};
    const FlashAttentionPlan plan = plan_of_tasks(72, {task(0, row.head, 0, 32, 0, 50)});
    // The task is on tile 0 and the shard on tile 1, so the slice must move: phase 0 is the
    // exchange and phase 1 the compute.
    ASSERT_TRUE(append_attention_pack_phase(s, next, source, plan, AttentionPackKind::Query).has_value());
    EXPECT_EQ(next, 101u);
    ASSERT_EQ(s.phases.size(), 2u);
    const KernelCommand& c = s.phases[1].compute()->commands.at(0);
    // Going by these cases, the arguments are the shard's row count, the column offset within the
    // first panel, the source row offset with the destination row shifted above bit 10, the rows
    // copied and the task's row count.
    EXPECT_EQ(c.arguments, (std::vector<std::uint32_t>{32, row.source_offset, 0, 32, 32}));
    // The packed tensor is a home alias of source tensor 7 on the shard's tile 1, at the shard
    // address plus the head's panel offset, live from phase 0 until phase 2.
    EXPECT_EQ(*find_packed_allocation(s, TensorId(100), AllocationKind::Tag::HomeAlias),
              (Allocation{TensorId(100), 1, 0x60000 + row.alias_offset, 5120, 0, 2,
                          AllocationKind::home_alias(TensorId(7))}));
    // A transfer holds the source tile, destination tile, tensor and byte count: the 5120-byte
    // slice goes from tile 1 to the task's tile 0.
    EXPECT_EQ(s.phases[0].exchange()->transfers, (std::vector<Transfer>{{1, 0, TensorId(100), 5120}}));
    // On the receiving tile the slice lands at the start of the staging window, 0x50000, and lives
    // only through the exchange phase.
    EXPECT_EQ(*find_packed_allocation(s, TensorId(100), AllocationKind::Tag::ExchangeStaging),
              (Allocation{TensorId(100), 0, 0x50000, 5120, 0, 1, AllocationKind::exchange_staging(0)}));
  }
}

TEST(AttentionPack, RangesAcrossShardsAndSequences) {
  // A 9-row task straddling two shards, 4 rows in the first; the shard on the
  // task's own tile is read in place.
  Schedule s{.tile_count = 4};
  std::size_t next = 10;
  // Shards 1 and 2 cover rows 0..4 and 4..20 for task 0. Shard 3 covers rows 700..729, which task
  // 1's rows 720..729 need. Shard 4 starts at row 729 for the batch-1 task.
  const std::vector<RowShardPlacement> source{shard(1, 0, 4, 16, 1), shard(0, 4, 16, 16, 2), shard(2, 700, 29, 16, 3),
                                              shard(3, 729, 20, 16, 4)};
  // The second sequence's task reads from row 729 on.
  const FlashAttentionPlan plan =
      plan_of_tasks(16, {task(0, 0, 0, 9, 0, 50), task(0, 0, 720, 9, 1, 51), task(1, 0, 0, 9, 2, 52)});
  ASSERT_TRUE(append_attention_pack_phase(s, next, source, plan, AttentionPackKind::Query).has_value());
  const auto& commands = s.phases[1].compute()->commands;
  ASSERT_EQ(commands.size(), 4u);
  // Task 0 takes all 4 rows of shard 1 into its rows 0..4.
  EXPECT_EQ(commands[0].arguments, (std::vector<std::uint32_t>{4, 0, 0, 4, 9}));
  // Destination row 4 sits in bits 10 and up of the third argument, beside source row 0, which is
  // why both offsets must stay below 1024.
  EXPECT_EQ(commands[1].arguments, (std::vector<std::uint32_t>{16, 0, 0 | 4 << 10, 5, 9}));
  EXPECT_EQ(commands[1].specialization->shape, (std::vector<std::size_t>{16, 0, 5, 9, 16}));
  EXPECT_EQ(commands[1].metadata.at("destination_row_start"), "4");
  // Task 1's rows 720..729 are rows 20..29 of shard 3, which starts at row 700.
  EXPECT_EQ(commands[2].arguments, (std::vector<std::uint32_t>{29, 0, 20, 9, 9}));
  // The batch-1 task's rows 0..9 map to source rows 729..738, and its pack command runs on the
  // task's own tile 2.
  EXPECT_EQ(commands[3].specialization->role, "head-0-rows-729..738");
  EXPECT_EQ(commands[3].tile, 2);
  // Only the shards on other tiles move.
  EXPECT_EQ(s.phases[0].exchange()->transfers.size(), 3u);
  // Four pack commands and four tensor numbers: the counter moves from 10 to 14.
  EXPECT_EQ(next, 14u);
}

TEST(AttentionPack, Failures) {
  struct Row {
    const char* name;
    std::uint16_t head_dimension;
    std::vector<RowShardPlacement> source;
    std::vector<AttentionTaskPlacement> tasks;
    CompileError error;
  };
  // The row-offset cases cross the 10-bit fields. A 1025-row task puts its third shard at
  // destination row 1024, and a task starting at row 1024 of one shard reads from source row 1024.
  // The window case stages five 8192-byte slices from 0x50000, one slice past the window's end.
  const Row rows[] = {
      {"rows missing", 16, {shard(1, 0, 4, 16, 1)}, {task(0, 0, 0, 9, 0, 50)},
       CompileError::graph("attention rows 0..9 have only 4 source rows")},
      {"rows covered twice", 16, {shard(1, 0, 9, 16, 1), shard(2, 0, 9, 16, 2)}, {task(0, 0, 0, 9, 0, 50)},
       CompileError::graph("attention rows 0..9 have only 18 source rows")},
      // 5 rows twice add up to the 10 rows of the task, of which 5 are there.
      {"half covered twice", 16, {shard(1, 0, 5, 16, 1), shard(2, 0, 5, 16, 2)}, {task(0, 0, 0, 10, 0, 50)},
       CompileError::graph("attention rows 0..10 have only 5 source rows")},
      // 80 columns x 110 rows x 2 = 17600 bytes, even in place.
      {"slice beyond one transfer", 72, {shard(0, 0, 110, 1152, 1)}, {task(0, 0, 0, 110, 0, 50)},
       CompileError::graph("attention source shard is 17600 bytes, larger than one exchange transfer")},
      {"destination row 1024", 16, {shard(0, 0, 512, 16, 1), shard(0, 512, 512, 16, 2), shard(0, 1024, 1, 16, 3)},
       {task(0, 0, 0, 1025, 0, 50)},
       CompileError::graph("attention pack block-local row offset exceeds 10-bit ABI")},
      {"source row 1024", 16, {shard(0, 0, 1100, 16, 1)}, {task(0, 0, 1024, 9, 0, 50)},
       CompileError::graph("attention pack block-local row offset exceeds 10-bit ABI")},
      // Five remote slices of 64 columns x 64 rows x 2 = 8192 bytes.
      {"window full", 64,
       {shard(1, 0, 64, 64, 1), shard(1, 64, 64, 64, 2, 0x62000), shard(1, 128, 64, 64, 3, 0x64000),
        shard(1, 192, 64, 64, 4, 0x66000), shard(1, 256, 64, 64, 5, 0x68000)},
       {task(0, 0, 0, 320, 0, 50)},
       CompileError::memory("attention packing exhausts tile 0 exchange window")},
      {"source address", 16, {shard(1, 0, 9, 32, 1, 0xFFFFFFF0)}, {task(0, 1, 0, 9, 0, 50)},
       CompileError::memory("attention source address overflow")},
      {"query row index", 16, {shard(1, 0, 9, 16, 1)}, {task(0, 0, 0, 9, 0, 50), task(65535, 0, 0, 9, 0, 51)},
       CompileError::graph("attention query row index overflow")},
  };
  // Each case builds a fresh schedule, so the empty-phase check sees only what the failing call
  // left behind.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s{.tile_count = 4};
    std::size_t next = 100;
    const FlashAttentionPlan plan = plan_of_tasks(row.head_dimension, row.tasks);
    auto packed = append_attention_pack_phase(s, next, row.source, plan, AttentionPackKind::Query);
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error(), row.error);
    // A failing step appends no phase.
    EXPECT_TRUE(s.phases.empty());
  }
}

// Each case sits just inside a limit that a Failures case crosses: 103 rows fit one transfer,
// destination row 1023 fits 10 bits, and four slices fill 0x50000..0x58000 exactly.
TEST(AttentionPack, LimitsThatStillPass) {
  struct Row {
    const char* name;
    std::uint16_t head_dimension;
    std::vector<RowShardPlacement> source;
    std::vector<AttentionTaskPlacement> tasks;
  };
  const Row rows[] = {
      // 80 x 103 x 2 = 16480 bytes.
      {"103-row slice", 72, {shard(1, 0, 103, 1152, 1)}, {task(0, 0, 0, 103, 0, 50)}},
      {"destination row 1023", 16, {shard(0, 0, 512, 16, 1), shard(0, 512, 511, 16, 2), shard(0, 1023, 1, 16, 3)},
       {task(0, 0, 0, 1024, 0, 50)}},
      // Four remote 8192-byte slices end exactly at 0x58000.
      {"window exactly full", 64,
       {shard(1, 0, 64, 64, 1), shard(1, 64, 64, 64, 2, 0x62000), shard(1, 128, 64, 64, 3, 0x64000),
        shard(1, 192, 64, 64, 4, 0x66000)},
       {task(0, 0, 0, 256, 0, 50)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s{.tile_count = 4};
    std::size_t next = 100;
    const FlashAttentionPlan plan = plan_of_tasks(row.head_dimension, row.tasks);
    auto packed = append_attention_pack_phase(s, next, row.source, plan, AttentionPackKind::Query);
    // The streamed message is only evaluated when the expectation fails, so error() is read only
    // when no value is present.
    EXPECT_TRUE(packed.has_value()) << packed.error().message();
  }
}

// Key and value packing follow the key/value placements instead of the query tasks, and write into
// each placement's key or value tensor.
TEST(AttentionPack, KeyAndValueBlocks) {
  Schedule s{.tile_count = 4};
  std::size_t next = 100;
  FlashAttentionPlan plan;
  plan.head_dimension = 16;
  plan.key_values.push_back(AttentionKeyValuePlacement{.batch = 1, .head = 0, .key_row_start = 3, .key_rows = 5,
                                                       .tile = 2, .key_tensor = TensorId(60),
                                                       .value_tensor = TensorId(61)});
  plan.key_values.push_back(AttentionKeyValuePlacement{.batch = 0, .head = 0, .key_row_start = 0, .key_rows = 8,
                                                       .tile = 3, .key_tensor = TensorId(62),
                                                       .value_tensor = TensorId(63)});
  // Sequences of 8 key rows: batch 1's rows 3..8 are source rows 11..16.
  const std::vector<RowShardPlacement> source{shard(1, 0, 16, 16, 1)};
  ASSERT_TRUE(append_attention_pack_phase(s, next, source, plan, AttentionPackKind::Value).has_value());
  const auto& commands = s.phases[1].compute()->commands;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].output, TensorId(61));
  EXPECT_EQ(commands[0].specialization->operation, "attention_pack_value_f16");
  // The arguments are 16 shard rows, column 0, source row 11, and 5 rows copied into a 5-row
  // block.
  EXPECT_EQ(commands[0].arguments, (std::vector<std::uint32_t>{16, 0, 11, 5, 5}));
  EXPECT_EQ(commands[1].output, TensorId(63));
  // A second call appends after the first two phases, so its compute phase is phases[3] and
  // carries OpId(3), matching its phase index.
  ASSERT_TRUE(append_attention_pack_phase(s, next, source, plan, AttentionPackKind::Key).has_value());
  EXPECT_EQ(s.phases[3].compute()->commands[0].specialization->operation, "attention_pack_key_f16");
  EXPECT_EQ(s.phases[3].compute()->commands[0].output, TensorId(60));
  EXPECT_EQ(s.phases[3].compute()->op, OpId(3));
}

// Plans a small configuration, shifts its tensors by 1, then checks that bases near the top of the
// tensor range fail without touching the plan.
TEST(AttentionRemap, ShiftsEveryTensorOrNothing) {
  FlashAttentionConfig config{.batch_size = 1, .sequence_length = 64, .hidden_size = 32, .attention_heads = 2,
                              .tile_count = 8, .data_base = 0x88000, .data_limit = 0xE8000};
  auto planned = plan_flash_attention(config);
  ASSERT_TRUE(planned.has_value());
  FlashAttentionPlan plan = *planned;
  ASSERT_TRUE(remap_attention_tensors(plan, 1).has_value());
  EXPECT_EQ(plan.tasks[0].query, TensorId(1));
  EXPECT_EQ(plan.schedule.allocations[0].tensor, TensorId(1));
  const KernelCommand& qk = plan.schedule.phases[1].compute()->commands[0];
  // Command outputs move by the same base as the task tensors.
  EXPECT_EQ(qk.output, TensorId(planned->schedule.phases[1].compute()->commands[0].output.value + 1));
  EXPECT_EQ(qk.inputs[1].value, plan.key_values[0].key_tensor.value);
  const FlashAttentionPlan before = plan;
  // Both bases overflow once the plan's tensor numbers are added to them; the plan must still
  // equal the copy taken before.
  for (const std::size_t base : {kLargestTensorNumber - 3, SIZE_MAX - 3}) {
    EXPECT_EQ(remap_attention_tensors(plan, base).error(), CompileError::graph("attention tensor ID overflow"));
    EXPECT_EQ(plan, before);
  }
}

}  // namespace
}  // namespace vrk_compiler::attention
