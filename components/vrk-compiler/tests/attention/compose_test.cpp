#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "encoder_config.hpp"
#include "printers.hpp"
#include "row_shard_fixture.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_compiler::attention {
namespace {

using testing::encoder_config;
using testing::kArenas;
using testing::qkv_schedule;
using testing::QkvSchedule;

// Q shard k on tile k, K and V shards beside it: 81 shards of 9 x 1152 per tensor.
QkvSchedule encoder_inputs(std::uint16_t batch = 1) {
  return qkv_schedule(1472, static_cast<std::uint16_t>(81 * batch), 9, 1152,
                      [](std::uint16_t k) { return k; });
}

const Allocation* find_allocation(const Schedule& s, TensorId tensor, std::uint16_t tile, AllocationKind::Tag tag) {
  for (const Allocation& a : s.allocations) {
    if (a.tensor == tensor && a.tile == tile && a.kind.tag() == tag) return &a;
  }
  return nullptr;
}

bool overlaps(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size) {
  return a < b + b_size && b < a + a_size;
}

// No destination shard lies over a task output on the output's tile: the
// gather reads every output after the shards start to be written.
void expect_no_shard_over_a_task_output(const FlashAttentionPlan& plan, const std::vector<RowShardPlacement>& shards) {
  std::vector<std::vector<const RowShardPlacement*>> by_tile(1472);
  for (const RowShardPlacement& shard : shards) by_tile[shard.tile].push_back(&shard);
  std::size_t neighbours = 0;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    const std::uint32_t output_bytes = std::uint32_t{t.query_rows} * plan.head_dimension * 2;
    for (const RowShardPlacement* shard : by_tile[t.tile]) {
      ++neighbours;
      EXPECT_FALSE(overlaps(t.output_address, output_bytes, shard->address, std::uint32_t{shard->rows} * 1152 * 2))
          << "task of head " << t.head << " on tile " << t.tile;
    }
  }
  EXPECT_GT(neighbours, 0u);  // shards do share tiles with task outputs
}

// The encoder's attention from 81 shards per tensor, and its gather.
class EncoderComposition : public ::testing::Test {
 protected:
  struct State {
    QkvSchedule inputs;
    std::size_t entry_phases = 0;
    std::size_t entry_allocations = 0;
    FlashAttentionPlan plan;
    std::size_t composed_phases = 0;
    std::vector<RowShardPlacement> shards;
  };

  static void SetUpTestSuite() {
    state_ = new State();
    state_->inputs = encoder_inputs();
    Schedule& s = state_->inputs.schedule;
    state_->entry_phases = s.phases.size();
    state_->entry_allocations = s.allocations.size();
    auto plan = append_flash_attention_from_a16_qkv_in_arenas(s, state_->inputs.query, state_->inputs.key,
                                                              state_->inputs.value, encoder_config(), kArenas);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    state_->plan = std::move(*plan);
    state_->composed_phases = s.phases.size();
    auto shards = append_flash_attention_to_a16_row_shards_in_arenas(s, state_->plan, kArenas);
    ASSERT_TRUE(shards.has_value()) << shards.error().message();
    state_->shards = std::move(*shards);
  }
  static void TearDownTestSuite() {
    delete state_;
    state_ = nullptr;
  }
  static const State& state() { return *state_; }

 private:
  static inline State* state_ = nullptr;
};

TEST_F(EncoderComposition, AppendsPackingThenThePlan) {
  const State& st = state();
  const Schedule& s = st.inputs.schedule;
  const std::size_t p0 = st.entry_phases;
  ASSERT_EQ(p0, 2u);
  // Three packing pairs, then the plan's 17 phases.
  ASSERT_EQ(st.composed_phases, p0 + 6 + 17);
  for (std::size_t i = p0; i < st.composed_phases; ++i) {
    SCOPED_TRACE(i);
    const bool compute = (i - p0) % 2 == 1 || i == st.composed_phases - 1;
    ASSERT_EQ(s.phases[i].is_compute(), compute);
    if (compute) {
      EXPECT_EQ(s.phases[i].compute()->op, OpId(i));
    }
  }
  const char* packs[] = {"attention_pack_query_f16", "attention_pack_key_f16", "attention_pack_value_f16"};
  for (std::size_t step = 0; step < 3; ++step) {
    EXPECT_EQ(s.phases[p0 + 2 * step + 1].compute()->commands.front().specialization->operation, packs[step]);
  }
  EXPECT_EQ(s.phases[p0 + 7].compute()->commands.front().specialization->operation, "attention_qk_init_large_rows");
  EXPECT_EQ(s.phases[p0 + 22].compute()->commands.front().specialization->operation, "attention_f32_to_f16");

  // The plan's schedule moved into the caller's.
  EXPECT_TRUE(st.plan.schedule.phases.empty());
  EXPECT_TRUE(st.plan.schedule.allocations.empty());
  EXPECT_TRUE(st.plan.schedule.peak_sram.empty());
  EXPECT_TRUE(s.peak_sram.empty());
  // Tensors renumbered past the 243 shards.
  EXPECT_EQ(st.plan.tasks[0].query, TensorId(244));
  EXPECT_EQ(st.plan.key_values[0].key_tensor, TensorId(244 + 5 * 1296));

  // Query buffers live from the packing phase that fills them to the plan's
  // end; outputs in its last phase.
  const AttentionTaskPlacement& t0 = st.plan.tasks[0];
  const Allocation* query = find_allocation(s, t0.query, 0, AllocationKind::Tag::Home);
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->live_from, p0 + 1);
  EXPECT_EQ(query->live_until, p0 + 6 + 17);
  EXPECT_EQ(query->address, t0.query_address);
  const Allocation* output = find_allocation(s, t0.output, 0, AllocationKind::Tag::Home);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->live_from, p0 + 6 + 16);
  // Held by the gather up to its last phase.
  EXPECT_EQ(output->live_until, p0 + 6 + 17 + 2);
}

// Every packing command writes, and the plan's first exchange sends, a
// query buffer or key/value block inside its home's lifetime: a home that
// started later would leave those bytes free for another tensor while the
// packing fills them.
TEST_F(EncoderComposition, PackedHomesAreLiveWhereTheyAreWrittenAndSent) {
  const State& st = state();
  const Schedule& s = st.inputs.schedule;
  const std::size_t p0 = st.entry_phases;
  auto expect_live = [&](TensorId tensor, std::uint16_t tile, std::size_t phase) {
    const Allocation* home = find_allocation(s, tensor, tile, AllocationKind::Tag::Home);
    ASSERT_NE(home, nullptr) << "tensor " << tensor.value << " on tile " << tile;
    EXPECT_LE(home->live_from, phase) << "tensor " << tensor.value << " on tile " << tile;
    EXPECT_GT(home->live_until, phase) << "tensor " << tensor.value << " on tile " << tile;
  };
  std::size_t writes = 0;
  for (std::size_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    const std::size_t phase = p0 + 2 * step + 1;
    for (const KernelCommand& command : s.phases[phase].compute()->commands) {
      expect_live(command.output, command.tile, phase);
      ++writes;
    }
  }
  EXPECT_GT(writes, 0u);
  const ExchangePhase* first_exchange = s.phases[p0 + 6].exchange();
  ASSERT_NE(first_exchange, nullptr);
  ASSERT_FALSE(first_exchange->transfers.empty());
  for (const Transfer& transfer : first_exchange->transfers) expect_live(transfer.tensor, transfer.source_tile, p0 + 6);
}

TEST_F(EncoderComposition, RelocatedAddressesOfTileZero) {
  const FlashAttentionPlan& plan = state().plan;
  const AttentionTaskPlacement& t = plan.tasks[0];
  const AttentionKeyValuePlacement& kv = plan.key_values[0];
  // Tile 0 holds Q, K and V shard 0 (3 x 20736 bytes) from 0x60000; the
  // buffers follow largest first: key, value (15360 each), accumulator
  // (2664), weights (1800), query (1440), output (1296).
  const std::uint32_t free = 0x60000 + 3 * 20736;
  EXPECT_EQ(kv.key_address, free);
  EXPECT_EQ(kv.value_address, free + 15360);
  EXPECT_EQ(t.accumulator_address, free + 30720);
  EXPECT_EQ(t.weights_address, free + 30720 + 2664);
  EXPECT_EQ(t.query_address, free + 30720 + 2664 + 1800);
  EXPECT_EQ(t.output_address, free + 30720 + 2664 + 1800 + 1440);
  EXPECT_EQ(t.scores_address, 0x80000u);
  // Staged key blocks keep their window addresses.
  const Allocation* staged = find_allocation(state().inputs.schedule, kv.key_tensor, 1,
                                             AllocationKind::Tag::ExchangeStaging);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->address, 0x50000u);
  EXPECT_EQ(staged->live_from, 2u + 6);
}

TEST_F(EncoderComposition, PackingCommands) {
  const State& st = state();
  const Schedule& s = st.inputs.schedule;
  // Query: the task of head 1, block 0 (tile 81) takes rows 0..9 from shard 0
  // on tile 0: head 1's columns 72..143 lie in panels 4 to 8, from column 8
  // of panel 4; 80 columns x 9 rows x 2 = 1440 bytes from byte 4 x 9 x 32.
  const auto& query_commands = s.phases[3].compute()->commands;
  ASSERT_EQ(query_commands.size(), 1296u);
  const KernelCommand& c = query_commands[81];
  const AttentionTaskPlacement& t = st.plan.tasks[81];
  EXPECT_EQ(c.tile, 81);
  EXPECT_EQ(c.output, t.query);
  EXPECT_EQ(c.arguments, (std::vector<std::uint32_t>{9, 8, 0, 9, 9}));
  EXPECT_EQ(c.specialization->shape, (std::vector<std::size_t>{9, 0, 9, 9, 72}));
  EXPECT_EQ(c.specialization->role, "head-1-rows-0..9");
  EXPECT_EQ(c.specialization->worker_count, 6);
  EXPECT_EQ(c.specialization->alignment, 8u);
  EXPECT_EQ(c.metadata, (std::map<std::string, std::string>{
                            {"row_start", "0"}, {"rows", "9"}, {"destination_row_start", "0"}, {"head", "1"}}));
  const TensorId alias = c.inputs[0];
  EXPECT_EQ(c.inputs[1], alias);
  const Allocation* source = find_allocation(s, alias, 0, AllocationKind::Tag::HomeAlias);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(*source, (Allocation{alias, 0, testing::kShardBase + 4 * 9 * 32, 1440, 2, 4,
                                 AllocationKind::home_alias(st.inputs.query[0].tensor)}));
  const Allocation* staged = find_allocation(s, alias, 81, AllocationKind::Tag::ExchangeStaging);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(*staged, (Allocation{alias, 81, 0x50000, 1440, 2, 3, AllocationKind::exchange_staging(2)}));

  // Key: head 0's block 1 (rows 92..182, tile 1) starts inside shard 10 (rows 90..98).
  std::vector<const KernelCommand*> block1;
  for (const KernelCommand& k : s.phases[5].compute()->commands) {
    if (k.output == st.plan.key_values[1].key_tensor) block1.push_back(&k);
  }
  ASSERT_EQ(block1.size(), 11u);  // rows 92..98 of shard 10, shards 11 to 19, rows 180..182 of shard 20
  EXPECT_EQ(block1[0]->arguments, (std::vector<std::uint32_t>{9, 0, 2, 7, 91}));
  EXPECT_EQ(block1[0]->specialization->role, "head-0-rows-92..99");
  EXPECT_EQ(block1[1]->arguments, (std::vector<std::uint32_t>{9, 0, 0 | 7 << 10, 9, 91}));
  EXPECT_EQ(block1[10]->arguments, (std::vector<std::uint32_t>{9, 0, 0 | 88 << 10, 3, 91}));
  // Slices of 1440 bytes follow each other in the owner's window.
  const Allocation* last = find_allocation(s, block1[10]->inputs[0], 1, AllocationKind::Tag::ExchangeStaging);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->address, 0x50000u + 10 * 1440);
}

TEST_F(EncoderComposition, GatherIntoEightyOneShards) {
  const State& st = state();
  const Schedule& s = st.inputs.schedule;
  ASSERT_EQ(st.shards.size(), 81u);
  // One pass of all 16 heads: 32768 / 1296 = 25 heads would fit.
  ASSERT_EQ(s.phases.size(), st.composed_phases + 2);
  for (std::size_t k = 0; k < 81; ++k) {
    const RowShardPlacement& shard = st.shards[k];
    ASSERT_EQ(shard.tile, k);
    ASSERT_EQ(shard.row_start, 9 * k);
    ASSERT_EQ(shard.rows, 9);
    ASSERT_EQ(shard.columns, 1152);
    ASSERT_EQ(shard.tensor.value, st.shards[0].tensor.value + k);
    const Allocation* home = find_allocation(s, shard.tensor, shard.tile, AllocationKind::Tag::Home);
    ASSERT_NE(home, nullptr);
    ASSERT_EQ(*home, (Allocation{shard.tensor, shard.tile, shard.address, 20736, st.composed_phases + 1,
                                 kOpenLifetime, AllocationKind::home()}));
  }
  const ExchangePhase& exchange = *s.phases[st.composed_phases].exchange();
  const ComputePhase& compute = *s.phases[st.composed_phases + 1].compute();
  // Only head 0 of each block is local to its shard.
  EXPECT_EQ(exchange.transfers.size(), 81u * 15);
  ASSERT_EQ(compute.commands.size(), 81u * 16);
  // Shard 5, head 3: the task on tile 3 x 81 + 5, staged at 0x50000 + 3 x 1296.
  const AttentionTaskPlacement& task = st.plan.tasks[3 * 81 + 5];
  const KernelCommand& c = compute.commands[5 * 16 + 3];
  EXPECT_EQ(c.tile, 5);
  EXPECT_EQ(c.inputs, (std::vector<TensorId>{task.output, task.output}));
  EXPECT_EQ(c.arguments, (std::vector<std::uint32_t>{9, 3 * 72}));
  EXPECT_EQ(c.specialization->operation, "attention_unpack_head_f16");
  EXPECT_EQ(c.specialization->shape, (std::vector<std::size_t>{9, 72}));
  EXPECT_EQ(c.specialization->role, "head-3-rows-45");
  EXPECT_EQ(c.metadata, (std::map<std::string, std::string>{
                            {"label", "gather attention heads"}, {"head", "3"}, {"row_start", "45"}, {"rows", "9"}}));
  const Allocation* out = nullptr;
  for (const Allocation& a : s.allocations) {
    if (a.tensor == c.output) out = &a;
  }
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, (Allocation{c.output, 5, st.shards[5].address, 20736, st.composed_phases + 1,
                              st.composed_phases + 1, AllocationKind::home()}));
  const Allocation* staged = find_allocation(s, task.output, 5, AllocationKind::Tag::ExchangeStaging);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->address, 0x50000u + 3 * 1296);
  EXPECT_EQ(staged->size, 1296u);
}

TEST_F(EncoderComposition, WholeScheduleValidatesAndNoShardCoversAnOutputItReads) {
  auto valid = state().inputs.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
  // Head 0's task k lies on destination tile k and is read in place while the
  // other heads' commands write the shard.
  expect_no_shard_over_a_task_output(state().plan, state().shards);
}

TEST_F(EncoderComposition, LowersToTilePrograms) {
  const Schedule& s = state().inputs.schedule;
  auto programs = s.lower_tile_programs(vrk_exchange::Topology::k710());
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  ASSERT_EQ(programs->size(), 1472u);
  // Every exchange phase of the attention moves data, so each tile has one
  // exchange step per exchange phase after the two phases before it.
  std::size_t exchange_phases = 0;
  for (std::size_t p = 2; p < s.phases.size(); ++p) exchange_phases += s.phases[p].is_exchange() ? 1 : 0;
  for (const LoweredTileProgram& program : *programs) {
    const auto exchanges = std::ranges::count_if(
        program.steps, [](const LoweredTileStep& step) { return step.exchange() != nullptr; });
    ASSERT_EQ(static_cast<std::size_t>(exchanges), exchange_phases) << program.tile;
  }
}

TEST(AttentionGather, SeveralPassesKeepRemoteOutputsClear) {
  // Two sequences: 82 blocks of 18 rows (41 per sequence); 2592 bytes per
  // head and shard, 12 heads per pass, two passes.
  QkvSchedule inputs = encoder_inputs(2);
  Schedule& s = inputs.schedule;
  auto plan = append_flash_attention_from_a16_qkv_in_arenas(s, inputs.query, inputs.key, inputs.value,
                                                            encoder_config(2), kArenas);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->query_block_rows, 18);
  const std::size_t composed = s.phases.size();
  auto shards = append_flash_attention_to_a16_row_shards_in_arenas(s, *plan, kArenas);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(shards->size(), 82u);
  EXPECT_EQ((*shards)[41].row_start, 729);
  EXPECT_EQ((*shards)[41].tile, 41);
  EXPECT_EQ((*shards)[40].rows, 17);  // 729 = 32 x 18 + 9 x 17
  ASSERT_EQ(s.phases.size(), composed + 4);
  EXPECT_EQ(s.phases[composed + 1].compute()->commands.size(), 82u * 12);
  EXPECT_EQ(s.phases[composed + 3].compute()->commands.size(), 82u * 4);
  // Heads 12 to 15 are staged from the window's start in the second pass.
  const AttentionTaskPlacement& head12 = plan->tasks[12 * 41];
  const Allocation* staged = find_allocation(s, head12.output, 0, AllocationKind::Tag::ExchangeStaging);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->address, 0x50000u);
  EXPECT_EQ(staged->live_from, composed + 2);
  auto valid = s.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
  expect_no_shard_over_a_task_output(*plan, *shards);
}

TEST(AttentionRelocation, ScoreBuffersAvoidTheCallersInterleavedMemory) {
  // Arenas below and above the interleaved window, which they do not cover.
  const FlashAttentionConfig config{.batch_size = 1, .sequence_length = 64, .hidden_size = 32,
                                    .attention_heads = 2, .tile_count = 8, .data_base = 0x88000,
                                    .data_limit = 0xE8000};
  auto planned = plan_flash_attention(config);
  ASSERT_TRUE(planned.has_value());
  Schedule parent{.tile_count = 8};
  parent.phases.resize(4, Phase(ExchangePhase{}));
  // Tile 0 keeps 0x80000..0x80100 from now on; tile 1's use of it has ended.
  parent.allocations.push_back(Allocation{TensorId(1), 0, 0x80000, 0x100, 0, kOpenLifetime, AllocationKind::home()});
  parent.allocations.push_back(Allocation{TensorId(2), 1, 0x80000, 0x100, 0, 4, AllocationKind::home()});
  FlashAttentionPlan plan = *planned;
  ASSERT_TRUE(relocate_appended_attention(parent, plan, kArenas).has_value());
  EXPECT_EQ(plan.tasks[0].scores_address, 0x80100u);
  EXPECT_EQ(plan.tasks[1].scores_address, 0x80000u);
  // The other buffers go to the first arena, largest first: weights
  // ((64 x 2 + 8) x 16 = 2176), accumulator ((16 x 4 + 8) x 16 = 1152), query.
  EXPECT_EQ(plan.tasks[1].weights_address, 0x60000u);
  EXPECT_EQ(plan.tasks[1].query_address, 0x60000u + 2176 + 1152);
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.tensor == plan.tasks[0].scores) {
      EXPECT_EQ(a.address, 0x80100u);
    }
  }
  EXPECT_TRUE(plan.schedule.peak_sram.empty());

  // Failures leave the plan as it was.
  struct Row {
    const char* name;
    std::uint16_t tile_count;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  const Row rows[] = {
      {"tile counts", 9, kArenas, CompileError::graph("composed schedules have different tile counts")},
      {"no arena", 8, {}, CompileError::memory("attention relocation requires an SRAM arena")},
      {"no room", 8, {{0x60000, 0x60100}}, CompileError::memory("no arena can hold a 2176-byte SRAM allocation")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    parent.tile_count = row.tile_count;
    FlashAttentionPlan unchanged = *planned;
    auto relocated = relocate_appended_attention(parent, unchanged, row.arenas);
    ASSERT_FALSE(relocated.has_value());
    EXPECT_EQ(relocated.error(), row.error);
    EXPECT_EQ(unchanged, *planned);
  }
}

TEST(AttentionComposition, RejectsInputsBeforeTouchingTheSchedule) {
  struct Row {
    const char* name;
    void (*mutate)(QkvSchedule&, FlashAttentionConfig&);
    CompileError error;
  };
  const Row rows[] = {
      {"no query", [](QkvSchedule& in, FlashAttentionConfig&) { in.query.clear(); },
       CompileError::graph("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards")},
      {"value list shorter", [](QkvSchedule& in, FlashAttentionConfig&) { in.value.pop_back(); },
       CompileError::graph("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards")},
      {"one query row short", [](QkvSchedule& in, FlashAttentionConfig&) { in.query.back().rows = 8; },
       CompileError::graph("row-sharded query layout does not match the attention configuration")},
      {"key rows short", [](QkvSchedule& in, FlashAttentionConfig&) {
         in.key.back().rows = 8;
         in.value.back().rows = 8;
       },
       CompileError::graph("row-sharded query layout does not match the attention configuration")},
      {"query columns", [](QkvSchedule& in, FlashAttentionConfig&) { in.query[3].columns = 1136; },
       CompileError::graph("row-sharded query layout does not match the attention configuration")},
      {"value rows differ", [](QkvSchedule& in, FlashAttentionConfig&) {
         in.value[0].rows = 8;
         in.value[1].row_start = 8;
         in.value[1].rows = 10;
       },
       CompileError::graph("row-sharded K/V layouts do not match the attention configuration")},
      {"value columns", [](QkvSchedule& in, FlashAttentionConfig&) { in.value[80].columns = 1168; },
       CompileError::graph("row-sharded K/V layouts do not match the attention configuration")},
      // 3 heads of 72 columns: 216 is not a whole number of panels.
      {"columns not a multiple of 16", [](QkvSchedule& in, FlashAttentionConfig& c) {
         c.hidden_size = 216;
         c.attention_heads = 3;
         for (auto* list : {&in.query, &in.key, &in.value}) {
           for (RowShardPlacement& shard : *list) shard.columns = 216;
         }
       },
       CompileError::graph("row-sharded attention requires columns divisible by 16, not 216")},
      {"planning", [](QkvSchedule&, FlashAttentionConfig& c) { c.query_block_rows = 1; },
       CompileError::graph(
           "attention needs 11664 query tasks but only 1472 tiles are available; increase query_block_rows")},
      {"plan for fewer tiles", [](QkvSchedule&, FlashAttentionConfig& c) { c.tile_count = 1400; },
       CompileError::graph("composed schedules have different tile counts")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QkvSchedule in = encoder_inputs();
    FlashAttentionConfig config = encoder_config();
    row.mutate(in, config);
    const Schedule before = in.schedule;
    auto plan = append_flash_attention_from_a16_qkv_in_arenas(in.schedule, in.query, in.key, in.value, config,
                                                              kArenas);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), row.error);
    EXPECT_EQ(in.schedule, before);
  }
  QkvSchedule in = encoder_inputs();
  const Schedule before = in.schedule;
  auto plan = append_flash_attention_from_a16_qkv_in_arenas(in.schedule, in.query, in.key, in.value,
                                                            encoder_config(), {});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), CompileError::memory("attention relocation requires an SRAM arena"));
  EXPECT_EQ(in.schedule, before);
}

}  // namespace
}  // namespace vrk_compiler::attention
