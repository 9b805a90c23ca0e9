#include <gtest/gtest.h>

#include <algorithm>

#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/patch_storage.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime::static_codegen {
namespace {

using namespace codegen_testing;
using vrk_compiler::LoweredTileProgram;
using W = StaticTemplateRecordWord;
using P = StaticTemplatePatchValue;

constexpr std::uint32_t send(std::uint32_t field) { return 0x78000000u | (field << 3) | 1u; }
constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | cycles; }

const SymbolMap kSymbols{
    {"vrk_stack_static_worker_barrier", 0x4C100},     // via $m7: 0x18713040
    {"vrk_stack_static_complete", 0x4C200},
    {"vrk_stack_static_repeat_call", 0x4C300},
    {"vrk_stack_static_template_patch", 0x4C600},     // via $m9: 0x18913180
    {"vrk_stack_static_sample_cycle", 0x4C700},       // via $m10: 0x18A131C0
    {"vrk_stack_static_sample_cycle_next", 0x4C704},  // via $m10: 0x18A131C1
    {"vrk_stack_add_f16", 0x4D000},                   // via $m10: 0x18A13400
};

// Three instances of (exchange, compute) over phases 0-5, then one exchange
// and one kernel outside the template. The instances send from different
// word offsets; instance 1 calls another kernel; instance 2 has no command.
LoweredTileProgram layered_tile() {
  return program(9, exchange(0, {kSync, send(0x100), delay(2), kReturn}),
                 compute(1, "gelu_f16", 0x70000, {0x60000}, {0x123456}),
                 exchange(2, {kSync, delay(2), send(0x200), kReturn}),
                 compute(3, "relu_f16", 0x71000, {0x61000}, {0x123456}),
                 exchange(4, {kSync, send(0x300), delay(2), kReturn}), idle(5), exchange(6, {kSync, delay(9), kReturn}),
                 compute(7, "add_f16", 0x72000, {0x73000, 0x74000}));
}
const std::vector<StaticTemplateRegion> kLayers{{"layers", {{0, 2}, {2, 4}, {4, 6}}}};

TEST(TemplateGoldenTest, PlansOfThreeInstances) {
  const ProfileCode profile{};
  const auto plans = build_tile_exchange_plans(layered_tile(), kLayers, 4, std::span(&profile, 1), 2);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // The normalised rows differ, so the first instance's is the canonical row.
  EXPECT_EQ(plans->rows, (std::vector<std::pair<std::uint32_t, Words>>{
                             {0x58000, {kSync, send(0), delay(2), kReturn}}, {0x58010, {kSync, delay(9), kReturn}}}));
  EXPECT_EQ(plans->addresses, (Words{0x58000, 0x58000, 0x58000, 0x58010}));
  EXPECT_EQ(plans->end, 0x5801Cu);
  ASSERT_EQ(plans->templates.size(), 1u);
  const StaticTemplatePlan& plan = plans->templates[0];
  EXPECT_EQ(plan.name, "layers");
  EXPECT_EQ(plan.instance_steps, (std::vector<IndexRange>{{0, 2}, {2, 4}, {4, 6}}));

  // Columns in order of first use: sender address, sender word, plan words
  // 1 and 2, condition, kernel, output; the input is the output - 0x10000.
  const std::vector<std::vector<W>> records{
      {W::value(0x58004), W::value(send(0x100)), W::value(send(0)), W::value(delay(2)), W::value(1),
       W::symbol("vrk_stack_gelu_f16"), W::value(0x70000)},
      {W::value(0x58008), W::value(send(0x200)), W::value(delay(2)), W::value(send(0)), W::value(1),
       W::symbol("vrk_stack_relu_f16"), W::value(0x71000)},
      {W::value(0x58004), W::value(send(0x300)), W::value(send(0)), W::value(delay(2)), W::value(0), W::value(0),
       W::value(0x70000)},
  };
  EXPECT_EQ(plan.records, records);
  EXPECT_EQ(plan.record_split, 4);
  EXPECT_EQ(plan.shared, (std::vector<W>{W::value(0x123456)}));

  const TemplateValue::Record r0{0}, r1{1}, r2{2}, r3{3}, r4{4}, r5{5}, r6{6};
  StaticTemplateExchangeStep exchange_step;
  exchange_step.sender_word_offset = 1;
  exchange_step.sender_address = {r0};
  exchange_step.sender_instruction = {r1};
  exchange_step.plan_words = {{1, {r2}}, {2, {r3}}};
  exchange_step.plan_address = {TemplateValue::Constant{0x58000}};
  exchange_step.active = {TemplateValue::Constant{1}};
  StaticTemplateComputeStep compute_step;
  compute_step.operation = "gelu_f16";
  compute_step.operands = {{r6}, {TemplateValue::RecordOffset{6, -0x10000}}, {TemplateValue::Shared{0}}};
  compute_step.kernel = {r5};
  compute_step.condition = {r4};
  EXPECT_EQ(plan.steps, (std::vector<StaticTemplateStep>{exchange_step, compute_step}));

  // Two invocations: the reset patch turns record 2 back into record 0.
  const std::vector<StaticTemplatePatch> patches{
      {},
      {{0, {P::Delta{4}}}, {1, {P::Delta{0x800}}}, {2, {W::value(delay(2))}}, {3, {W::value(send(0))}},
       {5, {W::symbol("vrk_stack_relu_f16")}}, {6, {P::Delta{0x1000}}}},
      {{0, {P::Delta{-4}}}, {1, {P::Delta{0x800}}}, {2, {W::value(send(0))}}, {3, {W::value(delay(2))}},
       {4, {P::Delta{-1}}}, {5, {W::value(0)}}, {6, {P::Delta{-0x1000}}}},
      {{1, {P::Delta{-0x1000}}}, {4, {P::Delta{1}}}, {5, {W::symbol("vrk_stack_gelu_f16")}}},
  };
  EXPECT_EQ(plan.patches, patches);

  // Provisional places from 0: primary 0..16, secondary 16..28; the parts of
  // 7 words split at 4 are 0..4, 4..4, 4..7, 7..7. Patch 1 stores 6 + 5
  // words, patch 2 6 + 5, the reset patch 4 + 5.
  EXPECT_EQ(plan.record_addresses, (Words{0, 0, 0}));
  EXPECT_EQ(plan.record_secondary_addresses, (Words{16, 16, 16}));
  using A = std::array<std::uint32_t, 4>;
  EXPECT_EQ(plan.patch_addresses, (std::vector<A>{{28, 28, 28, 28}, {28, 52, 52, 72}, {72, 96, 96, 116},
                                                  {116, 132, 132, 152}}));
  EXPECT_EQ(plan.shared_address, 0u);

  // Patch 1, part 0: slots 0-3, two deltas then two whole words.
  const Words part = template_patch_storage({0, 4}, 4, patches[1], {}).value();
  EXPECT_EQ(part, (Words{0x00010000, 0xF, 0x3, 0x08000004, delay(2), send(0)}));
  // Patch 1, part 2: secondary slots 1 and 2 (record slots 5 and 6).
  const SymbolMap kernels{{"vrk_stack_relu_f16", 0x66000}};
  EXPECT_EQ(template_patch_storage({4, 7}, 4, patches[1], kernels).value(),
            (Words{0x00010000, 0x6, 0x2, 0x00001000, 0x66000}));
}

TEST(TemplateGoldenTest, CodeOfThreeInstancesWithSamples) {
  ProfileCode profile{0xA0000,
                      {false, false, false, false, false, false, true, false},
                      {false, true, false, true, false, true, false, true},
                      0xA0100};
  const LoweredTileProgram tile = layered_tile();
  auto plans = build_tile_exchange_plans(tile, kLayers, 4, std::span(&profile, 1), 2);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // Places chosen by template data placement.
  StaticTemplatePlan& plan = plans->templates[0];
  plan.record_addresses.assign(3, 0x9A000);
  plan.record_secondary_addresses.assign(3, 0x9A010);
  plan.shared_address = 0x9C000;
  for (std::uint32_t i = 0; i < plan.patch_addresses.size(); ++i)
    for (std::uint32_t q = 0; q < 4; ++q) plan.patch_addresses[i][q] = 0x9B000 + 0x100 * i + 0x40 * q;

  const auto bytes =
      emit(tile, kSymbols, plans->addresses, plans->compute_runs, plans->templates, {}, &profile, 0x7C000, 2);
  ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
  const Words expected{
      // 0: counter, then L = 0x7C00C
      0x22BBFFF8, 0x19000002, 0x4FB0F000,
      // 3: exchange set-up, initial sample
      0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6, 0x192A0000, 0x18A131C0,
      // 9: the instance frame: add $m11, -16; setzi $m4..$m7 (0x9A000, 0x9A010, 4, 3); st32 them
      0x22BBFFF0, 0x1949A000, 0x1959A010, 0x19600004, 0x19700003, 0x4FB4F000, 0x4FB5F001, 0x4FB6F002,
      0x4FB7F003,
      // 18: instance 0 needs no patch; call the body (0x7C108) via $m9
      0x1891F042,
      // 19: patch 1, parts 0 and 2 ($m7 = 0, 1; $m3 = the part), body
      0x19700000, 0x1939B100, 0x18913180, 0x19700001, 0x1939B180, 0x18913180, 0x1891F042,
      // 26: patch 2, body
      0x19700000, 0x1939B200, 0x18913180, 0x19700001, 0x1939B280, 0x18913180, 0x1891F042,
      // 33: the reset patch, no body; release the frame
      0x19700000, 0x1939B300, 0x18913180, 0x19700001, 0x1939B380, 0x18913180, 0x22BB0010,
      // 40: the exchange after the template: sync, its sample, barrier, plan 0x58010
      0x41800003, 0x18A131C1, 0x18713040, 0x18A16004,
      // 44: add_f16, then its sample
      0x19272000, 0x19373000, 0x19474000, 0x18A13400, 0x18A131C1,
      // 49: closing sample
      0x192A0100, 0x18A131C0,
      // 51: loop tail: brz to word 57 (0x7C0E4), jump L
      0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301F039, 0x1907C00C, 0x43000000, 0x22BB0008,
      // 58: jump vrk_stack_static_complete
      0x1904C200, 0x43000000,
      // 60: the shared exchange routine at 0x7C0F0: sync; brz $m0, 0x7C0FC;
      // barrier; setzi $m10, 0x7C104; br $m8; br $m9
      0x41800003, 0x1301F03F, 0x18713040, 0x19A7C104, 0x43800000, 0x43900000,
      // 66: the body at 0x7C108: frame copy of the record addresses and $m9
      0x22BBFFF0, 0x01B2F004, 0x01B3F005, 0x4FB2F000, 0x4FB3F001, 0x4FB9F002,
      // 72: exchange: setzi $m8, 0x58000; plan word 1 from slot 2, word 2 from slot 3
      0x19858000, 0x01B1F000, 0x0113F002, 0x4F83F001, 0x01B1F000, 0x0113F003, 0x4F83F002,
      // 79: the send word (slot 1) into $m3; brz $m3 to word 85 (0x7C154);
      // its address (slot 0) into $m8; st32 $m3, [$m8]
      0x01B1F000, 0x0113F001, 0x1331F055, 0x01B1F000, 0x0118F000, 0x4F83F000,
      // 85: plan into $m8, active (1) into $m0, call the routine via $m9
      0x19858000, 0x19000001, 0x1891F03C,
      // 88: compute: condition (slot 4 = secondary 0) into $m0, kernel (slot 5) into $m12
      0x01B1F001, 0x0110F000, 0x01B1F001, 0x011CF001,
      // 92: output (slot 6) into $m2; input = slot 6 - 0x10000 into $m3; shared word 0 into $m4
      0x01B1F001, 0x0112F002, 0x01B1F001, 0x0113F002, 0x22338000, 0x22338000, 0x1919C000, 0x0114F000,
      // 100: brz $m0 to word 103 (0x7C19C); setzi $m10, 0x7C19C; br $m12
      0x1301F067, 0x19A7C19C, 0x43C00000,
      // 103: the sample after the compute step
      0x18A131C1,
      // 104: epilogue
      0x01B9F002, 0x22BB0010, 0x43900000,
  };
  EXPECT_EQ(words_of(*bytes), expected);

  // The program read once into step lists gives the same plans and words.
  const TileSteps steps(tile);
  auto step_plans = build_tile_exchange_plans(steps, kLayers, std::span(&profile, 1), 2);
  ASSERT_TRUE(step_plans.has_value()) << error_text(step_plans);
  EXPECT_EQ(step_plans->templates.front().records, plan.records);
  EXPECT_EQ(step_plans->templates.front().steps, plan.steps);
  EXPECT_EQ(step_plans->addresses, plans->addresses);
  const auto step_bytes =
      emit(steps, kSymbols, plans->addresses, plans->compute_runs, plans->templates, {}, &profile, 0x7C000, 2);
  ASSERT_TRUE(step_bytes.has_value()) << error_text(step_bytes);
  EXPECT_EQ(words_of(*step_bytes), expected);
  EXPECT_EQ(first_generation_symbols(steps), first_generation_symbols(tile));

  // The first generation (all symbols at 0x4C010, base 0, provisional
  // places) has the same length.
  SymbolMap first = first_generation_symbols(tile);
  auto provisional = build_tile_exchange_plans(tile, kLayers, 4, std::span(&profile, 1), 2);
  const auto sized = emit(tile, first, provisional->addresses, provisional->compute_runs, provisional->templates, {},
                          &profile, 0, 2);
  ASSERT_TRUE(sized.has_value()) << error_text(sized);
  EXPECT_EQ(sized->size(), bytes->size());
}

TEST(TemplateGoldenTest, IdenticalInstancesNeedNoRecord) {
  const auto tile = program(0, exchange(0, {kSync, delay(2), kReturn}), compute(1, "add_f16", 0x60000, {0x61000}),
                            exchange(2, {kSync, delay(2), kReturn}), compute(3, "add_f16", 0x60000, {0x61000}));
  const std::vector<StaticTemplateRegion> regions{{"same", {{0, 2}, {2, 4}}}};
  const auto plans = build_tile_exchange_plans(tile, regions, 2, {}, 1);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  const StaticTemplatePlan& plan = plans->templates.at(0);
  EXPECT_EQ(plan.records, (std::vector<std::vector<W>>(2)));
  EXPECT_EQ(plan.record_split, 0);
  EXPECT_EQ(plan.patches, (std::vector<StaticTemplatePatch>(2)));  // one invocation: no reset patch
  const auto bytes = emit(tile, kSymbols, plans->addresses, {}, plans->templates, {}, nullptr, 0x7C000, 1);
  ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
  const Words words = words_of(*bytes);
  // Set-up 4, call site 9 + 2 body calls + 1, completion 2, routine 6, body
  // 6 + exchange (setzi $m8, setzi $m0, call) 3 + compute (setzi x2, call) 3 + epilogue 3.
  ASSERT_EQ(words.size(), 4u + 12 + 2 + 6 + 15);
  // The frame holds two zero-word parts at place 0.
  EXPECT_EQ((Words{words.begin() + 4, words.begin() + 9}),
            (Words{0x22BBFFF0, 0x19400000, 0x19500000, 0x19600000, 0x19700000}));
  EXPECT_EQ(words[13], 0x18900000u | (0x7C060 >> 2));  // body call right after the frame
}

// Seven operands and a varying kernel: the kernel's address stays in $m12.
TEST(TemplateCodeTest, VaryingKernelWithSevenOperands) {
  StaticTemplatePlan plan;
  plan.records = {{W::symbol("vrk_stack_a")}, {W::symbol("vrk_stack_b")}};
  plan.record_split = 1;
  StaticTemplateComputeStep step;
  step.operation = "a";
  for (std::uint32_t j = 0; j < 7; ++j) step.operands.push_back({TemplateValue::Constant{0x60000 + j}});
  step.kernel = {TemplateValue::Record{0}};
  plan.steps = {step};
  TileCode code;
  ASSERT_TRUE(emit_static_template_body(code, plan, {}, 0x7C000, 0x7D000, true, std::nullopt).has_value());
  const Words expected{
      0x22BBFFF0, 0x01B2F004, 0x01B3F005, 0x4FB2F000, 0x4FB3F001, 0x4FB9F002,
      0x01B1F000, 0x011CF000,  // the kernel (slot 0) into $m12
      0x19260000, 0x19360001, 0x19460002, 0x19560003, 0x19660004, 0x19760005, 0x19860006,  // $m2..$m8
      0x19A7D044,  // setzi $m10, 0x7D044 (word 17, two words ahead)
      0x43C00000,  // br $m12
      0x01B9F002, 0x22BB0010, 0x43900000,
  };
  EXPECT_EQ(code.words, expected);
}

TEST(TemplateCodeTest, BodyFailures) {
  StaticTemplatePlan plan;
  plan.records = {{}, {}};
  StaticTemplateComputeStep compute_step;
  compute_step.operation = "missing_f16";
  compute_step.operands = {{TemplateValue::Constant{1}}, {TemplateValue::Constant{2}}};
  StaticTemplateExchangeStep far_word;
  far_word.plan_words = {{5000, {TemplateValue::Constant{1}}}};
  StaticTemplateExchangeStep sender;
  sender.sender_word_offset = 1;
  sender.sender_instruction = {TemplateValue::Constant{1}};
  struct Row {
    const char* name;
    StaticTemplateStep step;
    std::uint32_t base;
    const char* message;
  };
  const Row rows[] = {
      {"kernel symbol", compute_step, 0x7D000, "static runtime has no vrk_stack_missing_f16 symbol"},
      {"plan word past the store offset", far_word, 0x7D000, "exchange schedule is not encodable: st32 operand"},
      {"forward branch past 21 bits", sender, 0x1FFFF0, "exchange schedule is not encodable: brz operand"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    plan.steps = {row.step};
    TileCode code;
    EXPECT_EQ(error_text(emit_static_template_body(code, plan, {}, 0x7C000, row.base, true, std::nullopt)),
              row.message);
  }
}

// Helpers for calling the planner directly: plan inputs as the exchange
// stage would give them, without senders.
struct PlanInputs {
  Words addresses;
  std::vector<Words> rows;
  std::vector<std::optional<StaticPlanPatch>> patches;
};

std::vector<std::span<const std::uint32_t>> spans_of(const std::vector<Words>& rows) {
  return {rows.begin(), rows.end()};
}

PlanInputs inputs_of(const LoweredTileProgram& tile) {
  PlanInputs inputs;
  for (const auto& step : tile.steps) {
    if (!step.exchange()) continue;
    inputs.addresses.push_back(0x58000 + 16 * static_cast<std::uint32_t>(inputs.addresses.size()));
    inputs.rows.push_back(words_of(step.exchange()->row));
    inputs.patches.push_back(std::nullopt);
  }
  return inputs;
}

Result<std::vector<StaticTemplatePlan>> plan(const LoweredTileProgram& tile,
                                             const std::vector<StaticTemplateRegion>& regions,
                                             std::uint32_t cursor = 0) {
  const PlanInputs inputs = inputs_of(tile);
  return plan_static_templates(tile, inputs.addresses, spans_of(inputs.rows), inputs.patches, regions, cursor, true);
}

// Pairs of (exchange, compute) phases.
LoweredTileProgram pairs(std::size_t count) {
  LoweredTileProgram tile;
  for (std::uint32_t i = 0; i < count; ++i) {
    append(tile, exchange(2 * i, {kSync, delay(1), kReturn}));
    append(tile, compute(2 * i + 1, "add_f16", 0x60000 + 0x1000 * i, {0x61000}));
  }
  return tile;
}

TEST(TemplatePlanningTest, Failures) {
  struct Row {
    const char* name;
    LoweredTileProgram (*tile)();
    std::vector<StaticTemplateRegion> regions;
    std::uint32_t cursor;
    const char* message;
  };
  const std::vector<StaticTemplateRegion> two{{"t", {{0, 2}, {2, 4}}}};
  const std::vector<StaticTemplateRegion> two_single{{"t", {{0, 1}, {1, 2}}}};
  const Row rows[] = {
      {"one instance", [] { return pairs(2); }, {{"solo", {{0, 2}}}}, 0, "template solo requires at least two instances"},
      {"empty phase range", [] { return pairs(2); }, {{"t", {{0, 0}, {0, 2}}}}, 0,
       "static template phase range is empty"},
      {"phases without steps", [] { return pairs(2); }, {{"t", {{0, 2}, {10, 12}}}}, 0,
       "static template phase range does not map to contiguous tile steps"},
      {"overlapping instances", [] { return pairs(3); }, {{"t", {{0, 2}, {1, 3}}}}, 0,
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"a gap between instances", [] { return pairs(3); }, {{"t", {{0, 2}, {3, 5}}}}, 0,
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"instances out of order", [] { return pairs(2); }, {{"t", {{2, 4}, {0, 2}}}}, 0,
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"a region inside the previous one", [] { return pairs(4); },
       {{"first", {{0, 2}, {2, 4}}}, {"second", {{3, 5}, {5, 7}}}}, 0,
       "template second instances must be ordered, contiguous, and non-overlapping"},
      {"phase counts", [] { return pairs(3); }, {{"t", {{0, 2}, {2, 5}}}}, 0,
       "template t instances have different phase counts"},
      {"steps out of phase order",
       [] {
         return program(0, exchange(0, {kSync, kReturn}), compute(1, "a", 1, {2}), compute(0, "a", 1, {2}),
                        exchange(2, {kSync, kReturn}), compute(3, "a", 1, {2}));
       },
       two, 0, "static template steps are not ordered by phase"},
      {"epoch counts",
       [] {
         return program(0, exchange(0, {kSync, kReturn}), exchange(0, {kSync, kReturn}, 1), compute(1, "a", 1, {2}),
                        exchange(2, {kSync, kReturn}), compute(3, "a", 1, {2}));
       },
       two, 0, "template t changes exchange epoch count in phase 0"},
      {"phase kinds",
       [] {
         return program(0, exchange(0, {kSync, kReturn}), compute(1, "a", 1, {2}), compute(2, "a", 1, {2}),
                        compute(3, "a", 1, {2}));
       },
       two, 0, "template t changes phase kind in phase 0"},
      {"an exchange phase without steps in one instance",
       [] { return program(0, exchange(0, {kSync, kReturn}), compute(1, "a", 1, {2}), compute(3, "a", 1, {2})); },
       two, 0, "template t changes phase kind in phase 0"},
      // The first layer's norm takes two inputs, the later ones also the
      // deferred residual.
      {"layer norm with a fused residual",
       [] {
         return program(0, compute(0, "layer_norm_affine_f16", 1, {2, 3}),
                        compute(1, "add_layer_norm_affine_f16", 1, {2, 3, 4}),
                        compute(2, "add_layer_norm_affine_f16", 1, {2, 3, 4}));
       },
       {{"layers", {{0, 1}, {1, 2}, {2, 3}}}}, 0, "template layers changes compute ABI in phase 0 call 0"},
      {"arguments differ in number",
       [] { return program(0, compute(0, "a", 1, {2}, {1}), compute(1, "a", 1, {2}, {1, 2})); }, two_single, 0,
       "template t changes compute ABI in phase 0 call 0"},
      {"a command without inputs", [] { return program(0, compute(0, "a", 1, {}), compute(1, "a", 1, {})); },
       two_single, 0, "template t has unsupported compute ABI in phase 0 call 0"},
      {"eight operands",
       [] {
         return program(0, compute(0, "a", 1, {1, 2, 3, 4, 5}, {6, 7, 8}),
                        compute(1, "a", 1, {1, 2, 3, 4, 5}, {6, 7, 8}));
       },
       two_single, 0, "template t has unsupported compute ABI in phase 0 call 0"},
      {"plan word index past 16 bits",
       [] {
         Words wide0(65536, delay(1)), wide1(65536, delay(1));
         wide0.push_back(delay(2));
         wide1.push_back(delay(3));
         return program(0, exchange(0, wide0), exchange(1, wide1));
       },
       two_single, 0, "out of range integral type conversion attempted"},
      // 0xFFFFFFFE cannot be rounded up to a word.
      {"record place past 32 bits", [] { return pairs(2); }, two, 0xFFFFFFFE,
       "static template record address overflow"},
      // Two columns (plan address, output): the record fills 0xFFFFFFF0 to
      // 0xFFFFFFF8, and patch 1's first stored part (4 words) passes 32 bits.
      {"patch place past 32 bits", [] { return pairs(2); }, two, 0xFFFFFFF0,
       "static template patch address overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_text(plan(row.tile(), row.regions, row.cursor)), row.message);
  }
}

TEST(TemplatePlanningTest, PlanInputFailures) {
  const LoweredTileProgram tile = pairs(2);
  const std::vector<StaticTemplateRegion> regions{{"t", {{0, 2}, {2, 4}}}};
  struct Row {
    const char* name;
    void (*change)(PlanInputs&);
    const char* message;
  };
  const Row rows[] = {
      {"extra address", [](PlanInputs& in) { in.addresses.push_back(0x58100); },
       "unused exchange plan while planning static templates"},
      {"extra row", [](PlanInputs& in) { in.rows.push_back({}); },
       "unused exchange plan row while planning static templates"},
      {"extra patch", [](PlanInputs& in) { in.patches.push_back(std::nullopt); },
       "unused exchange plan patch while planning static templates"},
      {"extra address and row", [](PlanInputs& in) { in.addresses.push_back(1), in.rows.push_back({}); },
       "unused exchange plan while planning static templates"},
      {"missing row", [](PlanInputs& in) { in.rows.pop_back(); }, "template exchange has no normalized row"},
      {"missing address", [](PlanInputs& in) { in.addresses.pop_back(); }, "template exchange has no plan address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlanInputs inputs = inputs_of(tile);
    row.change(inputs);
    EXPECT_EQ(error_text(plan_static_templates(tile, inputs.addresses, spans_of(inputs.rows), inputs.patches, regions,
                                               0, true)),
              row.message);
  }
}

TEST(TemplatePlanningTest, ResetPatchOnlyWhenCyclic) {
  const LoweredTileProgram tile = pairs(3);
  const std::vector<StaticTemplateRegion> regions{{"t", {{0, 2}, {2, 4}, {4, 6}}}};
  const PlanInputs inputs = inputs_of(tile);
  for (const bool cyclic : {false, true}) {
    SCOPED_TRACE(cyclic);
    const auto plans =
        plan_static_templates(tile, inputs.addresses, spans_of(inputs.rows), inputs.patches, regions, 0, cyclic);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    EXPECT_EQ(plans->at(0).patches.size(), cyclic ? 4u : 3u);
    EXPECT_EQ(plans->at(0).patch_addresses.size(), plans->at(0).patches.size());
    EXPECT_TRUE(plans->at(0).patches[0].empty());
  }
}

TEST(TemplatePlanningTest, ProvisionalPlacesContinueAcrossTemplates) {
  const LoweredTileProgram tile = pairs(4);
  const std::vector<StaticTemplateRegion> regions{{"a", {{0, 2}, {2, 4}}}, {"b", {{4, 6}, {6, 8}}}};
  const auto plans = plan(tile, regions, 0x10);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  // Each template has two columns (plan address, output), split 1: the
  // parts are 0..0, 0..1, 1..1 and 1..2, and patch 1 and the reset patch
  // store 4 words in parts 1 and 3 each: 0x10 + 8 + 2 x 32 = 0x58.
  EXPECT_EQ(plans->at(0).record_addresses, (Words{0x10, 0x10}));
  EXPECT_EQ(plans->at(0).record_secondary_addresses, (Words{0x14, 0x14}));
  using A = std::array<std::uint32_t, 4>;
  EXPECT_EQ(plans->at(0).patch_addresses, (std::vector<A>{{0x18, 0x18, 0x18, 0x18}, {0x18, 0x18, 0x28, 0x28},
                                                          {0x38, 0x38, 0x48, 0x48}}));
  EXPECT_EQ(plans->at(1).record_addresses, (Words{0x58, 0x58}));
  EXPECT_EQ(plans->at(1).record_secondary_addresses, (Words{0x5C, 0x5C}));
  EXPECT_EQ(plans->at(1).instance_steps, (std::vector<IndexRange>{{4, 6}, {6, 8}}));
}

TEST(TemplateProfileTest, SampledTemplatesMustHaveEqualBoundaries) {
  const LoweredTileProgram tile = pairs(2);
  const std::vector<StaticTemplateRegion> regions{{"t", {{0, 2}, {2, 4}}}};
  const ProfileCode marker{};
  const auto plans = build_tile_exchange_plans(tile, regions, 2, std::span(&marker, 1), 1);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  const auto generate = [&](std::vector<bool> after_sync, std::vector<bool> after_step) {
    const ProfileCode profile{0xA0000, std::move(after_sync), std::move(after_step), 0xA0100};
    return emit(tile, kSymbols, plans->addresses, {}, plans->templates, {}, &profile, 0x7C000, 1);
  };
  // Phase and step granularity sample after every exchange's sync.
  EXPECT_EQ(error_text(generate({true, false, true, false}, {false, true, false, true})),
            "static templates cannot profile exchange sync boundaries");
  EXPECT_EQ(error_text(generate({false, false, false, false}, {false, true, false, false})),
            "static template instances have different profile boundaries");
  // Graph granularity: start and end samples only.
  EXPECT_TRUE(generate({false, false, false, false}, {false, false, false, false}).has_value());
  EXPECT_TRUE(generate({false, false, false, false}, {false, true, false, true}).has_value());
}

TEST(TemplateProfileTest, BodiesWithOtherStepCountsThanTheFirstInstance) {
  // Instance 0: two commands, then an idle phase; instance 1: one command,
  // then two. Both have three steps; the body has four.
  const auto tile = program(0, compute(0, "a", 0x60000, {1}), compute(0, "a", 0x60004, {1}), idle(1),
                            compute(2, "a", 0x60008, {1}), compute(3, "a", 0x6000C, {1}), compute(3, "a", 0x60010, {1}));
  const std::vector<StaticTemplateRegion> regions{{"t", {{0, 2}, {2, 4}}}};
  const ProfileCode marker{};
  const auto plans = build_tile_exchange_plans(tile, regions, 0, std::span(&marker, 1), 1);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  ASSERT_EQ(plans->templates.at(0).steps.size(), 4u);
  const SymbolMap symbols = first_generation_symbols(tile);
  const ProfileCode sampled{0xA0000, std::vector<bool>(6, false), {false, false, true, false, false, true}, 0xA0100};
  EXPECT_EQ(error_text(emit(tile, symbols, plans->addresses, {}, plans->templates, {}, &sampled, 0x7C000, 1)),
            "static template instances have different profile boundaries");
  const ProfileCode graph{0xA0000, std::vector<bool>(6, false), std::vector<bool>(6, false), 0xA0100};
  const auto bytes = emit(tile, symbols, plans->addresses, {}, plans->templates, {}, &graph, 0x7C000, 1);
  ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
  // No next-cycle sample anywhere: only the initial and closing samples.
  const Words words = words_of(*bytes);
  EXPECT_EQ(std::ranges::count(words, 0x18000000u | (10u << 20) | (0x4C010u >> 2)), 2 + 4);  // 2 samples, 4 kernels
}

TEST(TemplateProfileTest, InstancesOfOtherStepCountsSampleNowhereOrFail) {
  // Instance 0: a command, then an idle phase (two steps); instance 1: one
  // command, then two (three steps), as when a layer's products land on
  // another tile.
  const auto tile = program(0, compute(0, "a", 0x60000, {1}), idle(1), compute(2, "a", 0x60008, {1}),
                            compute(3, "a", 0x6000C, {1}), compute(3, "a", 0x60010, {1}));
  const std::vector<StaticTemplateRegion> regions{{"t", {{0, 2}, {2, 4}}}};
  const ProfileCode marker{};
  const auto plans = build_tile_exchange_plans(tile, regions, 0, std::span(&marker, 1), 1);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  ASSERT_EQ(plans->templates.at(0).instance_steps, (std::vector<IndexRange>{{0, 2}, {2, 5}}));
  const SymbolMap symbols = first_generation_symbols(tile);
  const auto generate = [&](std::vector<bool> after_step) {
    const ProfileCode profile{0xA0000, std::vector<bool>(5, false), std::move(after_step), 0xA0100};
    return emit(tile, symbols, plans->addresses, {}, plans->templates, {}, &profile, 0x7C000, 1);
  };
  // Only the start and closing samples: generation goes on.
  const auto bytes = generate(std::vector<bool>(5, false));
  ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
  const Words words = words_of(*bytes);
  EXPECT_EQ(std::ranges::count(words, 0x18000000u | (10u << 20) | (0x4C010u >> 2)), 2 + 3);  // 2 samples, 3 kernels
  // A sample inside either instance cannot be placed in the shared body.
  EXPECT_EQ(error_text(generate({false, true, false, false, false})),
            "static template instances have different profile boundaries");
  EXPECT_EQ(error_text(generate({false, false, false, false, true})),
            "static template instances have different profile boundaries");
}

}  // namespace
}  // namespace vrk_runtime::static_codegen
