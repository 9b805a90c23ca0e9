/*
 * Tests how a tile's exchange rows are planned. Each distinct row is stored once, from 0x58000.
 * Template regions fold their instances into one canonical row, with per-instance records and
 * varying plan words. Runs of exchange/compute pairs calling one kernel get a table of plan
 * addresses placed after the rows. Programs are hand-built from the codegen_testing helpers, and
 * expected addresses are worked out from rows starting on 8-byte boundaries and from 4 bytes per
 * word or table entry. Failures are checked by their exact message text.
 */
#include "vrk_runtime/static_codegen/exchange_plans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "vrk_runtime/static_codegen/templates.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using namespace codegen_testing;
using static_codegen::plan_exchange_compute_runs;
using static_codegen::same_compute_abi;
using vrk_compiler::LoweredTileProgram;

// A send of one word from the source-address field `field`, direction 1.
constexpr std::uint32_t send(std::uint32_t field) { return 0x78000000u | (field << 3) | 1u; }
constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | cycles; }

using StoredRows = std::vector<std::pair<std::uint32_t, Words>>;

// Counts the exchange steps itself, because the builder takes that count as an argument alongside
// the regions, the profile code and the invocation count.
Result<TileExchangePlans> plans_of(const LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions = {},
                                   std::span<const ProfileCode> profile = {}, std::uint32_t invocations = 1) {
  std::size_t exchanges = 0;
  for (const auto& step : program.steps) exchanges += step.exchange() ? 1 : 0;
  return build_tile_exchange_plans(program, regions, exchanges, profile, invocations);
}

// The compute and idle steps are not stored, so the end stays at 0x58000, where the first row
// lands in every other test.
TEST(ExchangePlansTest, TileWithoutExchangeStepsStoresNothing) {
  const auto program = codegen_testing::program(3, compute(0, "add_f16", 0x60000, {0x61000, 0x62000}), idle(1));
  const auto plans = plans_of(program);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  EXPECT_TRUE(plans->addresses.empty());
  EXPECT_TRUE(plans->rows.empty());
  EXPECT_TRUE(plans->compute_runs.empty());
  EXPECT_TRUE(plans->templates.empty());
  EXPECT_EQ(plans->end, 0x58000u);
}

// Each row is cut after its first kReturn, and the cut rows are then shared by content. The row at
// phase 4, epoch 1 loses its trailing 9 and becomes a, so it reuses 0x58000.
TEST(ExchangePlansTest, RowsAreCutAfterTheirReturnAndStoredOncePerTile) {
  const Words a = {kSync, delay(5), kReturn};
  const Words no_return = {kSync, delay(1)};
  const auto program = codegen_testing::program(
      0, exchange(0, {kSync, delay(5), kReturn, 7, 7}, 0), exchange(0, kIdleRow, 1), exchange(2, a, 0),
      exchange(2, kIdleRow, 1), exchange(4, no_return, 0), exchange(4, {kSync, delay(5), kReturn, 9}, 1),
      exchange(6, kIdleRow, 0));
  const auto plans = plans_of(program);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // a: 0x58000..0x5800C; idle (cut to 3 words) at 0x58010..0x5801C; the row
  // without a return, whole, at 0x58020..0x58028.
  const Words idle_cut = {0x40C00000, 0x41800001, kReturn};
  // Each row starts on an 8-byte boundary: a ends at 0x5800C, which rounds up to 0x58010, and the
  // cut idle row ends at 0x5801C, which rounds up to 0x58020.
  EXPECT_EQ(plans->rows, (StoredRows{{0x58000, a}, {0x58010, idle_cut}, {0x58020, no_return}}));
  EXPECT_EQ(plans->addresses, (Words{0x58000, 0x58010, 0x58000, 0x58010, 0x58020, 0x58000, 0x58010}));
  EXPECT_EQ(plans->end, 0x58028u);
}

// Two template instances each hold one exchange and one compute. Because regions are given, no
// compute runs are planned either.
TEST(ExchangePlansTest, IdenticalTemplateRowsShareByContentWithOtherRows) {
  // Normalising clears the template sends' source fields, which makes them
  // equal to the step of phase 0 that sends from byte 0.
  const std::vector<StaticTemplateRegion> regions{{"layers", {{1, 3}, {3, 5}}}};
  const auto program = codegen_testing::program(
      0, exchange(0, {kSync, send(0), kReturn}), exchange(1, {kSync, send(0x1234), kReturn}),
      compute(2, "add_f16", 0x60000, {0x61000, 0x62000}), exchange(3, {kSync, send(0x2345), kReturn}),
      compute(4, "add_f16", 0x60000, {0x61000, 0x62000}));
  const auto plans = plans_of(program, regions);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // After normalising, the three rows are equal, so one 3-word row serves all of them and the end
  // is 0x5800C.
  EXPECT_EQ(plans->rows, (StoredRows{{0x58000, {kSync, send(0), kReturn}}}));
  EXPECT_EQ(plans->addresses, (Words{0x58000, 0x58000, 0x58000}));
  EXPECT_EQ(plans->end, 0x5800Cu);
  EXPECT_TRUE(plans->compute_runs.empty());
  ASSERT_EQ(plans->templates.size(), 1u);
  // The sender's word offset 1 is the place of the send inside the row. The record slot keeps each
  // instance's own send word, which is not normalised.
  const auto* step = plans->templates[0].steps[0].exchange();
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->sender_word_offset, std::optional<std::uint16_t>(1));
  EXPECT_FALSE(step->sender_address.has_value());
  ASSERT_TRUE(step->sender_instruction.has_value());
  const auto& record = std::get<TemplateValue::Record>(step->sender_instruction->value);
  EXPECT_EQ(plans->templates[0].records[0][record.slot], StaticTemplateRecordWord::value(send(0x1234)));
  EXPECT_EQ(plans->templates[0].records[1][record.slot], StaticTemplateRecordWord::value(send(0x2345)));
  // No plan words are needed, because the normalised rows of the two instances match word for
  // word.
  EXPECT_TRUE(step->plan_words.empty());
}

// Here each instance is the single exchange of phase 0 or phase 1, and the third exchange lies
// outside the template.
TEST(ExchangePlansTest, VaryingTemplateRowsGetOnePaddedCanonicalRow) {
  const std::vector<StaticTemplateRegion> regions{{"layers", {{0, 1}, {1, 2}}}};
  const Words first = {kSync, delay(5), kReturn};
  const Words longer = {kSync, delay(6), delay(7), kReturn};
  const auto program = codegen_testing::program(0, exchange(0, first), exchange(1, longer), exchange(2, first));
  const auto plans = plans_of(program, regions);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // The canonical row is the first instance's, padded to the longer row; it
  // is not shared with the later identical row outside the template.
  EXPECT_EQ(plans->rows, (StoredRows{{0x58000, {kSync, delay(5), kReturn, 0}}, {0x58010, first}}));
  EXPECT_EQ(plans->addresses, (Words{0x58000, 0x58000, 0x58010}));
  EXPECT_EQ(plans->end, 0x5801Cu);
  // Plan words compare the unpadded rows, a shorter row reading 0 beyond its end.
  const auto* step = plans->templates.at(0).steps.at(0).exchange();
  ASSERT_NE(step, nullptr);
  std::vector<std::uint16_t> varying;
  for (const auto& [index, value] : step->plan_words) varying.push_back(index);
  // Traced: index 0 is kSync in both rows; index 1 holds delay(5) against delay(6); index 2 holds
  // kReturn against delay(7); index 3 reads 0 past the shorter row against kReturn.
  EXPECT_EQ(varying, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(ExchangePlansTest, OnlyTheFirstSendOfATemplateRowIsNormalised) {
  const std::vector<StaticTemplateRegion> regions{{"layers", {{0, 1}, {1, 2}}}};
  const auto program = codegen_testing::program(0, exchange(0, {kSync, send(0x100), send(0x200), kReturn}),
                                                exchange(1, {kSync, send(0x300), send(0x400), kReturn}),
                                                exchange(2, {kSync, send(0x500), kReturn}));
  const auto plans = plans_of(program, regions);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // The second send keeps its source field. Since 0x200 and 0x400 differ, it becomes the one plan
  // word, at index 2. The row outside the template is stored whole at 0x58010.
  EXPECT_EQ(plans->rows,
            (StoredRows{{0x58000, {kSync, send(0), send(0x200), kReturn}}, {0x58010, {kSync, send(0x500), kReturn}}}));
  const auto* step = plans->templates.at(0).steps.at(0).exchange();
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->sender_word_offset, std::optional<std::uint16_t>(1));
  ASSERT_EQ(step->plan_words.size(), 1u);
  EXPECT_EQ(step->plan_words[0].first, 2);
}

TEST(ExchangePlansTest, TemplateRowWithoutSendHasNoSender) {
  const std::vector<StaticTemplateRegion> regions{{"layers", {{0, 1}, {1, 2}}}};
  const auto program =
      codegen_testing::program(0, exchange(0, {kSync, delay(3), kReturn}), exchange(1, {kSync, delay(3), kReturn}));
  const auto plans = plans_of(program, regions);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  const auto* step = plans->templates.at(0).steps.at(0).exchange();
  ASSERT_NE(step, nullptr);
  EXPECT_FALSE(step->sender_word_offset.has_value());
  EXPECT_FALSE(step->sender_instruction.has_value());
  // Without a sender, no record slot is taken, so the first instance's records stay empty.
  EXPECT_TRUE(plans->templates[0].records[0].empty());
}

TEST(ExchangePlansTest, FailuresOfThePlanStage) {
  const std::vector<StaticTemplateRegion> regions{{"layers", {{0, 1}, {1, 2}}}};
  // A send whose index needs 17 bits.
  Words far_send(65536, delay(1));
  far_send.push_back(send(0x10));
  far_send.push_back(kReturn);
  struct Row {
    const char* name;
    LoweredTileProgram program;
    const char* message;
  };
  const Row rows[] = {
      {"an instance with one exchange more",
       codegen_testing::program(0, exchange(0, {kSync, kReturn}), exchange(0, {kSync, kReturn}, 1),
                                exchange(1, {kSync, kReturn})),
       "template exchange sequence is incomplete"},
      {"an instance with one exchange fewer",
       codegen_testing::program(0, exchange(0, {kSync, kReturn}), exchange(1, {kSync, kReturn}),
                                exchange(1, {kSync, kReturn}, 1)),
       "template exchange sequence is incomplete"},
      {"a send index beyond 16 bits",
       codegen_testing::program(0, exchange(0, far_send), exchange(1, far_send)),
       "out of range integral type conversion attempted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_text(plans_of(row.program, regions)), row.message);
  }
}

// Steps of a run candidate: an exchange and the add kernel on fixed operands.
LoweredTileProgram alternating(std::size_t pairs) {
  LoweredTileProgram out;
  for (std::size_t i = 0; i < pairs; ++i) {
    // Every pair uses the same row and the same kernel call on the same operands, so consecutive
    // pairs are run candidates.
    append(out, exchange(2 * i, {kSync, delay(1), kReturn}));
    append(out, compute(2 * i + 1, "add_f16", 0x60000, {0x61000, 0x62000}));
  }
  return out;
}

TEST(CompactRunsTest, RunsOfPairsCallingOneKernelGetATableAfterTheRows) {
  const auto plans = plans_of(alternating(2));
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // The shared row fills 0x58000..0x5800C; the table follows at 0x5800C.
  ASSERT_EQ(plans->compute_runs.size(), 1u);
  // The table starts at the end of the rows, 0x5800C, without rounding to 8. Each of its entries
  // is the shared plan address with bit 0 set, and two entries of 4 bytes give the end 0x58014.
  EXPECT_EQ(plans->compute_runs[0], (ExchangeComputeRun{0, 2, 0x5800C, {0x58001, 0x58001}}));
  EXPECT_EQ(plans->end, 0x58014u);
}

TEST(CompactRunsTest, IdlePlansHaveBitZeroClear) {
  auto program = alternating(3);
  // Step 2 is the second exchange, so its pair now carries the idle row while the run still spans
  // all three pairs.
  program = replaced(program, 2, exchange(2, kIdleRow));
  const auto plans = plans_of(program);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // Active row at 0x58000, idle row at 0x58010, table at 0x5801C.
  ASSERT_EQ(plans->compute_runs.size(), 1u);
  // Only the idle plan's entry keeps bit 0 clear. Three 4-byte entries from 0x5801C end at
  // 0x58028.
  EXPECT_EQ(plans->compute_runs[0], (ExchangeComputeRun{0, 3, 0x5801C, {0x58001, 0x58010, 0x58001}}));
  EXPECT_EQ(plans->end, 0x58028u);
}

struct RunCase {
  const char* name;
  LoweredTileProgram program;
  // Only these two numbers per run are compared; table addresses and entries are checked by the
  // tests above.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // (start step, iterations)
};

std::vector<RunCase> run_cases() {
  const auto ex = [](std::size_t phase) { return exchange(phase, {kSync, delay(1), kReturn}); };
  const auto add = [](std::size_t phase) { return compute(phase, "add_f16", 0x60000, {0x61000, 0x62000}); };
  std::vector<RunCase> cases;
  // One pair alone makes no run, so a run needs at least two pairs.
  cases.push_back({"single pair", alternating(1), {}});
  cases.push_back({"three pairs", alternating(3), {{0, 3}}});
  // The compute at step 1 has arguments that step 3 lacks, so no run can start at step 0; steps 2
  // to 5 then form one.
  cases.push_back({"first compute with arguments retries at the next step",
                   codegen_testing::program(0, ex(0), compute(1, "add_f16", 0x60000, {0x61000, 0x62000}, {4}), ex(2),
                                            add(3), ex(4), add(5)),
                   {{2, 2}}});
  // Steps 0 to 3 are two matching pairs, yet no run forms there. Only the pairs with two inputs,
  // starting at step 4, make a run.
  cases.push_back({"first compute with three inputs starts no run",
                   codegen_testing::program(0, ex(0), compute(1, "add_f16", 0x60000, {1, 2, 3}), ex(2),
                                            compute(3, "add_f16", 0x60000, {1, 2, 3}), ex(4), add(5), ex(6), add(7)),
                   {{4, 2}}});
  // The third compute differs from the first in one way: the run stops
  // before it, and it cannot start a run with the unchanged pair after it.
  const char* kinds[] = {"kernel", "output", "inputs", "arguments"};
  for (int k = 0; k < 4; ++k) {
    RunCase c{"", codegen_testing::program(0, ex(0), add(1), ex(2), add(3), ex(4), add(5), ex(6), add(7)), {{0, 2}}};
    c.name = kinds[k];
    c.program = replaced(c.program, 5,
                         k == 0   ? compute(5, "sub_f16", 0x60000, {0x61000, 0x62000})
                         : k == 1 ? compute(5, "add_f16", 0x60004, {0x61000, 0x62000})
                         : k == 2 ? compute(5, "add_f16", 0x60000, {0x62000, 0x61000})
                                  : compute(5, "add_f16", 0x60000, {0x61000, 0x62000}, {1}));
    cases.push_back(std::move(c));
  }
  // The idle compute at step 5 stops the run after two pairs. The pair at steps 6 and 7 is left
  // alone and too short for a run.
  cases.push_back({"an idle compute ends a run",
                   codegen_testing::program(0, ex(0), add(1), ex(2), add(3), ex(4), idle(5), ex(6), add(7)),
                   {{0, 2}}});
  // The idle compute at step 4 splits the two runs. The second run starts at step 5, one step
  // after the idle compute.
  cases.push_back({"two runs", codegen_testing::program(0, ex(0), add(1), ex(2), add(3), idle(4), ex(5), add(6), ex(7),
                                                          add(8)),
                   {{0, 2}, {5, 2}}});
  return cases;
}

TEST(CompactRunsTest, GreedyScanTable) {
  for (const RunCase& c : run_cases()) {
    SCOPED_TRACE(c.name);
    const auto plans = plans_of(c.program);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const auto& run : plans->compute_runs) found.emplace_back(run.start_step, run.iterations);
    EXPECT_EQ(found, c.runs);
  }
}

// A default-constructed ProfileCode is enough to turn runs off.
TEST(CompactRunsTest, NoRunsWithAProfileOrTemplates) {
  const ProfileCode profile{};
  const auto profiled = plans_of(alternating(4), {}, std::span(&profile, 1));
  ASSERT_TRUE(profiled.has_value()) << error_text(profiled);
  EXPECT_TRUE(profiled->compute_runs.empty());
  // Without a table, the end is that of the one shared 3-word row, 0x58000 + 12.
  EXPECT_EQ(profiled->end, 0x5800Cu);  // the end of the one stored row

  const std::vector<StaticTemplateRegion> regions{{"pairs", {{0, 2}, {2, 4}}}};
  const auto templated = plans_of(alternating(4), regions);
  ASSERT_TRUE(templated.has_value()) << error_text(templated);
  EXPECT_TRUE(templated->compute_runs.empty());
  EXPECT_EQ(templated->end, 0x5800Cu);
}

// When planning is off, the function returns no runs and gives the cursor back unchanged. The
// surplus third plan address, which fails in the enabled case below, raises no error here.
TEST(CompactRunsTest, DisabledPlanningLeavesTheCursor) {
  const Words plans = {0x58000, 0x58000, 0x58000};  // one too many: not even looked at
  const auto result = plan_exchange_compute_runs(alternating(2), plans, 0x5800C, false);
  ASSERT_TRUE(result.has_value()) << error_text(result);
  EXPECT_TRUE(result->first.empty());
  EXPECT_EQ(result->second, 0x5800Cu);
}

TEST(CompactRunsTest, Failures) {
  struct Row {
    const char* name;
    Words plans;
    std::uint32_t cursor;
    const char* message;
  };
  const Row rows[] = {
      {"more plans than exchange steps", {0x58000, 0x58000, 0x58000}, 0x5800C,
       "unused exchange plan while finding compact compute runs"},
      {"an exchange without a plan", {0x58000}, 0x5800C, "compact compute run exchange has no plan address"},
      {"a plan off a word boundary", {0x58000, 0x58002}, 0x5800C, "exchange plan address is not word aligned"},
      // 0xFFFFFFFC + 2 entries x 4 bytes passes 32 bits.
      {"a table end past 32 bits", {0x58000, 0x58000}, 0xFFFFFFFC,
       "compact exchange/compute run table address overflow"},
      {"a table start past 32 bits", {0x58000, 0x58000}, 0xFFFFFFFE,
       "compact exchange/compute run table address overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_text(plan_exchange_compute_runs(alternating(2), row.plans, row.cursor, true)), row.message);
  }
}

// Each changed command is compared both ways round, so the check must hold whichever command is
// passed first.
TEST(CompactRunsTest, SameComputeAbiComparesKernelAndOperandsOnly) {
  const auto base_step = compute(3, "add_f16", 0x60000, {0x61000, 0x62000}, {5});
  const auto& base = *base_step.steps[0].compute()->command;
  // A command with lists of its own, which a row may change.
  struct Owned {
    vrk_compiler::LoweredComputeCommand command;
    std::vector<vrk_compiler::TensorId> inputs;
    Words input_addresses;
    Words arguments;
  };
  struct Row {
    const char* name;
    void (*change)(Owned&);
    bool same;
  };
  const Row rows[] = {
      {"kernel",
       [](Owned& o) {
         vrk_compiler::SpecializationKey key = o.command.specialization;
         key.operation = vrk_compiler::KeyText::owned("sub_f16");
         o.command.specialization = key;
       },
       false},
      {"output", [](Owned& o) { o.command.output_address += 4; }, false},
      {"inputs", [](Owned& o) { o.input_addresses.pop_back(); }, false},
      {"arguments", [](Owned& o) { o.arguments[0] = 6; }, false},
      {"tensors",
       [](Owned& o) { o.command.output = vrk_compiler::TensorId(9), o.inputs = {vrk_compiler::TensorId(1)}; }, true},
      {"op and phase", [](Owned& o) { o.command.op = vrk_compiler::OpId(8), o.command.phase = 8; }, true},
      {"metadata", [](Owned& o) { o.command.metadata["label"] = "x"; }, true},
      {"shape and role",
       [](Owned& o) {
         vrk_compiler::SpecializationKey key = o.command.specialization;
         key.shape = {1, 2};
         key.role = vrk_compiler::KeyText::owned("r");
         o.command.specialization = key;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from a copy of the base command with copies of its three lists, so that each row's
    // change leaves base untouched.
    Owned other{base, {base.inputs.begin(), base.inputs.end()}, words_of(base.input_addresses), words_of(base.arguments)};
    row.change(other);
    // The command's lists are set only after the change, so each row compares what it edited.
    other.command.inputs = other.inputs;
    other.command.input_addresses = other.input_addresses;
    other.command.arguments = other.arguments;
    // Tensor ids, op, phase, metadata, shape and role are ignored. Only the kernel's operation,
    // the output address, the input addresses and the arguments count.
    EXPECT_EQ(same_compute_abi(base, other.command), row.same);
    EXPECT_EQ(same_compute_abi(other.command, base), row.same);
  }
}

// Plans do not depend on the order in which rows meet the content map: every
// distinct row is stored at the next 8-aligned place in order of first use,
// whatever its words and however often the map has grown.
TEST(ExchangePlansTest, RowsAreStoredInOrderOfFirstUse) {
  // A fixed seed keeps the rows, the shuffles and the step picks the same on every run of the
  // test.
  std::mt19937 random(7);
  std::vector<Words> distinct;
  for (std::uint32_t i = 0; i < 300; ++i) {
    Words row{kSync};
    // Each row has 1 to 5 delays between kSync and kReturn, and nothing follows the return, so
    // cutting a row never changes it.
    for (std::uint32_t k = 0; k < 1 + random() % 5; ++k) row.push_back(delay(random() % 1000));
    row.push_back(kReturn);
    if (std::ranges::find(distinct, row) == distinct.end()) distinct.push_back(row);
  }
  for (int shuffle = 0; shuffle < 3; ++shuffle) {
    SCOPED_TRACE(shuffle);
    // Each shuffle changes which rows are used first, and so the order in which the content map
    // meets them.
    std::ranges::shuffle(distinct, random);
    LoweredTileProgram program;
    for (std::size_t s = 0; s < 900; ++s)
      append(program, exchange(s, distinct[random() % distinct.size()]));
    const auto plans = plans_of(program);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);

    // A reference model: a row's first use places it at the cursor rounded up to 8, so a cursor of
    // 0x5800C gives 0x58010. The cursor then moves past the row's 4-byte words; later uses take
    // the stored address.
    std::map<Words, std::uint32_t> placed;
    std::uint32_t cursor = 0x58000;
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
      const Words row = words_of(program.steps[s].exchange()->row);
      auto [it, inserted] = placed.try_emplace(row, (cursor + 7) / 8 * 8);
      if (inserted) cursor = it->second + static_cast<std::uint32_t>(4 * row.size());
      EXPECT_EQ(plans->addresses[s], it->second);
    }
    EXPECT_EQ(plans->rows.size(), placed.size());
    // No table follows the rows, so the builder's end must equal the model's cursor after the last
    // row placed.
    EXPECT_EQ(plans->end, cursor);
  }
}

}  // namespace
}  // namespace vrk_runtime
