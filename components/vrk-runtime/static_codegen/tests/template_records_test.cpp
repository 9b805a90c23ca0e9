#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "vrk_runtime/static_codegen/patch_storage.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime::static_codegen {
namespace {

using codegen_testing::error_text;
using codegen_testing::Words;
using W = StaticTemplateRecordWord;

TemplateValue constant(std::uint32_t v) { return {TemplateValue::Constant{v}}; }
TemplateValue record(std::uint16_t slot) { return {TemplateValue::Record{slot}}; }
TemplateValue offset(std::uint16_t slot, std::int32_t o) { return {TemplateValue::RecordOffset{slot, o}}; }
TemplateValue shared(std::uint16_t slot) { return {TemplateValue::Shared{slot}}; }

TEST(TemplateRecordsTest, ValuesEqualInAllInstances) {
  TemplateRecords records(3);
  EXPECT_EQ(records.values(Words{0xFFFFF, 0xFFFFF, 0xFFFFF}).value(), constant(0xFFFFF));
  EXPECT_EQ(records.values(Words{0x100000, 0x100000, 0x100000}).value(), shared(0));
  EXPECT_EQ(records.values(Words{0x200000, 0x200000, 0x200000}).value(), shared(1));
  EXPECT_EQ(records.values(Words{0x100000, 0x100000, 0x100000}).value(), shared(0));
  EXPECT_EQ(records.shared_words(), (std::vector<W>{W::value(0x100000), W::value(0x200000)}));
  EXPECT_EQ(records.rows(), (std::vector<std::vector<W>>(3)));
}

TEST(TemplateRecordsTest, ColumnsAndAffineColumns) {
  TemplateRecords three(3);
  EXPECT_EQ(three.values(Words{0x70000, 0x71000, 0x72000}).value(), record(0));
  // Two adds of -0x8000 cost less than three record words.
  EXPECT_EQ(three.values(Words{0x60000, 0x61000, 0x62000}).value(), offset(0, -0x10000));
  EXPECT_EQ(three.values(Words{0x70000, 0x71000, 0x72000}).value(), record(0));
  // -0x60000 needs 12 adds: a new column, which takes over the offsets.
  EXPECT_EQ(three.values(Words{0x10000, 0x11000, 0x12000}).value(), record(1));
  EXPECT_EQ(three.values(Words{0x18000, 0x19000, 0x1A000}).value(), offset(1, 0x8000));
  // Instance 0 apart by more than an i32 from the column's.
  EXPECT_EQ(three.values(Words{0xF0010000, 0xF0011000, 0xF0012000}).value(), record(2));
  EXPECT_EQ(three.rows()[1], (std::vector<W>{W::value(0x71000), W::value(0x11000), W::value(0xF0011000)}));

  TemplateRecords two(2);
  EXPECT_EQ(two.values(Words{0x70000, 0x71000}).value(), record(0));
  EXPECT_EQ(two.values(Words{0x60000, 0x61000}).value(), record(1));  // 2 adds are not below 2 instances
}

TEST(TemplateRecordsTest, WordColumnsAreFoundByValuesButHaveNoOffsets) {
  TemplateRecords records(3);
  const std::vector<W> kernels{W::symbol("vrk_stack_a"), W::symbol("vrk_stack_b"), W::value(0)};
  EXPECT_EQ(records.words(kernels).value(), record(0));
  EXPECT_EQ(records.words(kernels).value(), record(0));
  EXPECT_EQ(records.words(std::vector<W>(3, W::symbol("vrk_stack_a"))).value(), shared(0));
  EXPECT_EQ(records.words(std::vector<W>(3, W::value(5))).value(), shared(1));  // not a constant
  const std::vector<W> numbers{W::value(0x70000), W::value(0x71000), W::value(0x72000)};
  EXPECT_EQ(records.words(numbers).value(), record(1));
  EXPECT_EQ(records.values(Words{0x70000, 0x71000, 0x72000}).value(), record(1));
  EXPECT_EQ(records.values(Words{0x60000, 0x61000, 0x62000}).value(), record(2));
}

TEST(TemplateRecordsTest, SlotsBeyondSixteenBitsFail) {
  TemplateRecords records(2);
  for (std::uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(records.push_column(std::vector<W>(2, W::value(i))).value(), i);
  EXPECT_EQ(error_text(records.push_column(std::vector<W>(2, W::value(1)))),
            "out of range integral type conversion attempted");
  EXPECT_EQ(error_text(records.values(Words{1, 2})), "out of range integral type conversion attempted");
  EXPECT_EQ(records.rows()[0].size(), 65536u);

  TemplateRecords shared_words(2);
  for (std::uint32_t i = 0; i < 65536; ++i) ASSERT_TRUE(shared_words.shared(W::value(i)).has_value());
  EXPECT_EQ(error_text(shared_words.shared(W::value(70000))), "out of range integral type conversion attempted");
}

// Slots follow the order of first use, whatever the maps' layout after growth.
TEST(TemplateRecordsTest, SlotsFollowFirstUseAcrossShuffledInsertions) {
  std::vector<Words> columns;
  for (std::uint32_t i = 0; i < 2000; ++i) columns.push_back({i * 7919u % 100003u, i * 104729u % 100019u + 1});
  std::mt19937 random(11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::ranges::shuffle(columns, random);
    TemplateRecords records(2);
    std::vector<TemplateValue> first;
    for (const Words& column : columns) first.push_back(records.values(column).value());
    for (std::size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(records.values(columns[i]).value(), first[i]);
    // Every new column got the next slot.
    std::uint16_t next = 0;
    for (const TemplateValue& value : first)
      if (const auto* r = std::get_if<TemplateValue::Record>(&value.value)) {
        EXPECT_EQ(r->slot, next++);
      }
  }
}

TEST(TemplateRecordsTest, AddImmediateSteps) {
  const std::pair<std::int32_t, std::size_t> rows[] = {
      {0, 0},          {1, 1},      {32767, 1},  {32768, 2},     {-32768, 1},
      {-32769, 2},     {-0x10000, 2}, {0x10000, 3}, {std::numeric_limits<std::int32_t>::min(), 65536},
      {std::numeric_limits<std::int32_t>::max(), 65539},
  };
  for (const auto& [o, steps] : rows) EXPECT_EQ(add_immediate_steps(o), steps) << o;
}

TEST(TemplatePatchTest, ChangedSlotsBecomeDeltasOrWords) {
  const std::vector<W> previous{W::value(1),   W::value(0xFFFFFFFF), W::symbol("a"), W::value(10),
                                W::value(100000), W::value(100),     W::value(7),    W::symbol("c")};
  const std::vector<W> next{W::value(1),   W::value(0),   W::symbol("b"),  W::value(10),
                            W::value(140000), W::value(90), W::symbol("c"), W::value(7)};
  const StaticTemplatePatch expected{
      {1, {W::value(0)}},                             // 0 - 0xFFFFFFFF does not fit 16 bits
      {2, {W::symbol("b")}},                          // symbols are whole words
      {4, {W::value(140000)}},                        // +40000 does not fit 16 bits
      {5, {StaticTemplatePatchValue::Delta{-10}}},
      {6, {W::symbol("c")}},
      {7, {W::value(7)}},
  };
  EXPECT_EQ(template_record_patch(previous, next).value(), expected);
  EXPECT_TRUE(template_record_patch(next, next).value().empty());
}

// Planning takes its patches from the columns: they must be the patches of
// the records, the reset patch included.
TEST(TemplatePatchTest, RecordsPatchesArePatchesOfTheirRows) {
  TemplateRecords records(4);
  ASSERT_TRUE(records.values(Words{0x70000, 0x70010, 0x70000, 0x90000}).has_value());     // deltas, one too far
  ASSERT_TRUE(records.values(Words{0xFFFFFFFF, 0, 0xFFFFFFFF, 5}).has_value());           // wraps: whole words
  ASSERT_TRUE(records.values(Words{0x12345678, 0x12345678, 0x12345679, 0x12345678}).has_value());
  ASSERT_TRUE(records.words(std::vector<W>{W::symbol("vrk_stack_a"), W::value(0), W::symbol("vrk_stack_b"),
                                           W::symbol("vrk_stack_a")})
                  .has_value());
  ASSERT_TRUE(records.words(std::vector<W>{W::value(3), W::symbol("vrk_stack_a"), W::value(3), W::value(9)})
                  .has_value());
  ASSERT_TRUE(records.push_column(std::vector<W>{W::value(1), W::value(2), W::value(0x80001), W::value(1)})
                  .has_value());
  const auto rows = records.rows();
  ASSERT_EQ(rows.front().size(), 6u);
  std::vector<StaticTemplatePatch> expected{{}};
  for (std::size_t i = 1; i < rows.size(); ++i) expected.push_back(template_record_patch(rows[i - 1], rows[i]).value());
  EXPECT_EQ(records.patches(false).value(), expected);
  expected.push_back(template_record_patch(rows.back(), rows.front()).value());
  EXPECT_EQ(records.patches(true).value(), expected);
  EXPECT_EQ(expected[1].size(), 5u);  // every column but the third changes from instance 0 to 1
}

TEST(TemplatePatchTest, PatchRanges) {
  using R = std::array<IndexRange, 4>;
  EXPECT_EQ(template_patch_ranges(100, 50), (R{{{0, 32}, {32, 50}, {50, 82}, {82, 100}}}));
  EXPECT_EQ(template_patch_ranges(10, 5), (R{{{0, 5}, {5, 5}, {5, 10}, {10, 10}}}));
  EXPECT_EQ(template_patch_ranges(0, 0), (R{{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}));
  // A one-slot range's first piece is empty: 32 x ceil(0 / 32) = 0.
  EXPECT_EQ(template_patch_ranges(3, 2), (R{{{0, 2}, {2, 2}, {2, 2}, {2, 3}}}));
  EXPECT_EQ(template_patch_ranges(2, 1), (R{{{0, 0}, {0, 1}, {1, 1}, {1, 2}}}));
}

StaticTemplatePatch deltas_at(std::initializer_list<std::uint16_t> slots) {
  StaticTemplatePatch patch;
  for (const std::uint16_t slot : slots) patch.push_back({slot, {StaticTemplatePatchValue::Delta{1}}});
  return patch;
}

TEST(TemplatePatchTest, GroupSpans) {
  EXPECT_EQ(template_patch_group_span({0, 40}, deltas_at({3, 35})), (IndexRange{0, 40}));
  EXPECT_EQ(template_patch_group_span({0, 40}, deltas_at({35})), (IndexRange{32, 40}));
  EXPECT_EQ(template_patch_group_span({50, 82}, deltas_at({10, 51, 90})), (IndexRange{0, 32}));
  EXPECT_EQ(template_patch_group_span({50, 150}, deltas_at({120})), (IndexRange{64, 96}));
  EXPECT_EQ(template_patch_group_span({0, 40}, deltas_at({40, 41})), std::nullopt);
  EXPECT_EQ(template_patch_group_span({5, 5}, deltas_at({5})), std::nullopt);
}

// A part is applied exactly when it has stored words: at the range's ends,
// with entries only before or after it, and with none at all.
TEST(TemplatePatchTest, ChangesInsideAPartAreThoseItStores) {
  struct Row {
    IndexRange slots;
    std::vector<std::uint16_t> changed;
    bool changes;
  };
  const std::vector<Row> rows = {
      {{0, 40}, {3, 35}, true},   {{0, 40}, {0}, true},       {{0, 40}, {39}, true},  {{0, 40}, {40, 41}, false},
      {{50, 82}, {10, 49}, false}, {{50, 82}, {10, 90}, false}, {{50, 82}, {10, 81, 90}, true},
      {{5, 5}, {5}, false},        {{0, 40}, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.changed));
    StaticTemplatePatch patch;
    for (const std::uint16_t slot : row.changed) patch.push_back({slot, {StaticTemplatePatchValue::Delta{1}}});
    EXPECT_EQ(template_patch_changes(row.slots, patch), row.changes);
    EXPECT_EQ(template_patch_storage_words_range(row.slots, patch) != 0, row.changes);
  }
}

TEST(PatchStorageTest, TwoGroupsOfDeltas) {
  // Slots 0, 37 and 40 of a 64-slot part: span 0..64, two groups; slot 37 is
  // bit 5 and slot 40 bit 8 of the second mask.
  const StaticTemplatePatch patch{{0, {StaticTemplatePatchValue::Delta{5}}},
                                  {37, {StaticTemplatePatchValue::Delta{-2}}},
                                  {40, {StaticTemplatePatchValue::Delta{7}}}};
  const Words expected{
      0x00020000,  // first slot 0, G = 2
      0x00000001,  // group 0: slot 0
      0x00000120,  // group 1: slots 37 and 40
      0x00000007,  // three narrow changes
      0xFFFE0005,  // 5, then -2 in the upper half
      0x00000007,  // 7, nothing in the upper half
  };
  EXPECT_EQ(template_patch_storage({0, 64}, 64, patch, {}).value(), expected);
  EXPECT_EQ(template_patch_storage_words_range({0, 64}, patch), expected.size());

  const StaticTemplatePatch two{{0, {StaticTemplatePatchValue::Delta{5}}}, {40, {StaticTemplatePatchValue::Delta{7}}}};
  EXPECT_EQ(template_patch_storage({0, 64}, 64, two, {}).value(), (Words{0x00020000, 0x1, 0x100, 0x3, 0x00070005}));
}

TEST(PatchStorageTest, SecondaryPartWithWholeWords) {
  // Split 10, part 10..60: changes at 45, 50, 52 are 35, 40, 42 into the
  // part, so the span is 32..50 and covers slots 42..60, one group. Slot 42
  // is slot 32 of the secondary record part.
  const StaticTemplatePatch patch{{3, {StaticTemplatePatchValue::Delta{1}}},
                                  {45, {W::value(0x12345678)}},
                                  {50, {W::symbol("vrk_stack_gelu_f16")}},
                                  {52, {StaticTemplatePatchValue::Delta{-1}}}};
  const SymbolMap symbols{{"vrk_stack_gelu_f16", 0x61230}};
  const Words expected{
      0x00010020,  // first slot 32 of the secondary part, G = 1
      0x00000508,  // bits 3, 8, 10
      0x00000004,  // the third change is narrow
      0x0000FFFF,  // -1
      0x12345678,
      0x00061230,  // the symbol's address
  };
  EXPECT_EQ(template_patch_storage({10, 60}, 10, patch, symbols).value(), expected);
  EXPECT_EQ(template_patch_storage_words_range({10, 60}, patch), expected.size());
  EXPECT_EQ(error_text(template_patch_storage({10, 60}, 10, patch, {})),
            "static template references missing vrk_stack_gelu_f16");
  EXPECT_EQ(error_text(template_patch_storage({60, 70}, 10, patch, symbols)),
            "nonempty static template patch has no group span");
  EXPECT_EQ(template_patch_storage_words_range({60, 70}, patch), 0u);
}

TEST(PatchStorageTest, NarrowFlagsSpanWords) {
  StaticTemplatePatch patch;
  for (std::uint16_t slot = 0; slot < 40; ++slot) patch.push_back({slot, {StaticTemplatePatchValue::Delta{1}}});
  const auto storage = template_patch_storage({0, 64}, 64, patch, {}).value();
  // Header, 2 masks, 2 flag words, 20 delta words.
  ASSERT_EQ(storage.size(), 25u);
  EXPECT_EQ(template_patch_storage_words_range({0, 64}, patch), 25u);
  EXPECT_EQ((Words{storage.begin(), storage.begin() + 5}), (Words{0x20000, 0xFFFFFFFF, 0xFF, 0xFFFFFFFF, 0xFF}));
  EXPECT_TRUE(std::all_of(storage.begin() + 5, storage.end(), [](std::uint32_t w) { return w == 0x00010001; }));
}

TEST(PatchStorageTest, ResolvesRecordWords) {
  const SymbolMap symbols{{"vrk_stack_add_f16", 0x64000}};
  EXPECT_EQ(resolve_template_word(W::value(9), {}).value(), 9u);
  EXPECT_EQ(resolve_template_word(W::symbol("vrk_stack_add_f16"), symbols).value(), 0x64000u);
  EXPECT_EQ(error_text(resolve_template_word(W::symbol("vrk_stack_x"), symbols)),
            "static template references missing vrk_stack_x");
}

TEST(TemplateCodeTest, ValueLoads) {
  struct Row {
    const char* name;
    TemplateValue value;
    std::uint16_t split;
    Words words;
  };
  const Row rows[] = {
      {"constant", constant(0x1234), 0, {0x19501234}},  // setzi $m5, 0x1234
      // ld32 $m1, [$m11 + $m15 + 0]; ld32 $m5, [$m1 + $m15 + 2]
      {"primary", record(2), 3, {0x01B1F000, 0x0115F002}},
      // ld32 $m1, [$m11 + $m15 + 1]; ld32 $m5, [$m1 + $m15 + 4 - 3]
      {"secondary", record(4), 3, {0x01B1F001, 0x0115F001}},
      // two adds of -0x8000
      {"negative offset", offset(0, -0x10000), 1, {0x01B1F000, 0x0115F000, 0x22558000, 0x22558000}},
      // 0x7FFF + 0x7FFF + 2
      {"positive offset", offset(0, 0x10000), 1, {0x01B1F000, 0x0115F000, 0x22557FFF, 0x22557FFF, 0x22550002}},
      // setzi $m1, 0x70000; ld32 $m5, [$m1 + $m15 + 3]
      {"shared", shared(3), 1, {0x19170000, 0x0115F003}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TileCode code;
    ASSERT_TRUE(emit_template_value(code, row.value, 5, 0x70000, row.split).has_value());
    EXPECT_EQ(code.words, row.words);
  }
  TileCode code;
  EXPECT_EQ(error_text(emit_template_value(code, record(5000), 5, 0x70000, 0)),
            "exchange schedule is not encodable: ld32 operand");
}

TEST(TemplateCodeTest, SharedExchangeRoutine) {
  TileCode code;
  ASSERT_TRUE(emit_static_template_exchange(code, 0x4C100, 0x60000).has_value());
  const Words expected{
      0x41800003,  // sync
      0x13018003,  // brz $m0, 0x6000C (the setzi)
      0x18713040,  // call 0x4C100 via $m7
      0x19A60014,  // setzi $m10, 0x60014 (the word after br $m8)
      0x43800000,  // br $m8
      0x43900000,  // br $m9
  };
  EXPECT_EQ(code.words, expected);
}

}  // namespace
}  // namespace vrk_runtime::static_codegen
