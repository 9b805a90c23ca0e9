// Placement of template data, its segments and the template size reports.

#include "vrk_runtime/packaging/template_data.hpp"

#include <gtest/gtest.h>

#include "vrk_runtime/static_codegen/testing/programs.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::error_text;
using codegen_testing::Words;
using codegen_testing::words_of;
using vrk_testing::ErrorIs;

StaticTemplateRecordWord value(std::uint32_t v) { return StaticTemplateRecordWord::value(v); }
StaticTemplateRecordWord symbol(std::string name) { return StaticTemplateRecordWord::symbol(std::move(name)); }
StaticTemplatePatchEntry delta(std::uint16_t slot, std::int16_t d) {
  return {slot, {StaticTemplatePatchValue::Delta{d}}};
}
StaticTemplatePatchEntry word(std::uint16_t slot, StaticTemplateRecordWord w) { return {slot, {std::move(w)}}; }

std::vector<StaticTemplateRecordWord> values(std::initializer_list<std::uint32_t> vs) {
  std::vector<StaticTemplateRecordWord> out;
  for (const auto v : vs) out.push_back(value(v));
  return out;
}

// Three instances of a 6-word record split after 3, two shared words, and
// patches: 1 changes a primary and a secondary slot, 2 nothing, the reset
// patch 3 a primary slot.
StaticTemplatePlan small_template() {
  StaticTemplatePlan plan;
  plan.name = "layers";
  plan.record_split = 3;
  plan.records = {values({10, 20, 30, 40, 50, 60}), values({10, 24, 30, 40, 51, 60}), values({10, 24, 30, 40, 52, 60})};
  plan.record_addresses = {0x58100, 0x58100, 0x58100};
  plan.record_secondary_addresses = {0x58200, 0x58200, 0x58200};
  plan.shared = values({7, 8});
  plan.patches = {{}, {delta(1, 4), word(4, value(51))}, {}, {delta(1, -4)}};
  plan.patch_addresses.assign(4, {0x58300, 0x58300, 0x58300, 0x58300});
  return plan;
}

TEST(TemplateDataObjectsTest, ObjectsInTemplateOrderWithTheirWords) {
  using Kind = TemplateDataObject::Kind;
  const std::vector<StaticTemplatePlan> templates = {small_template()};
  const auto objects = template_data_objects(templates);
  // Patch parts of a 6-word record split after 3: [0, 3), [3, 3), [3, 6), [6, 6).
  // A part with one change: header, mask, narrow flags, then a delta word or a whole word.
  const std::vector<TemplateDataObject> expected = {
      {Kind::RecordPrimary, 0, 0, 0, 3}, {Kind::RecordSecondary, 0, 0, 0, 3}, {Kind::Shared, 0, 0, 0, 2},
      {Kind::Patch, 0, 1, 0, 4},         {Kind::Patch, 0, 1, 1, 0},          {Kind::Patch, 0, 1, 2, 4},
      {Kind::Patch, 0, 1, 3, 0},         {Kind::Patch, 0, 2, 0, 0},          {Kind::Patch, 0, 2, 1, 0},
      {Kind::Patch, 0, 2, 2, 0},         {Kind::Patch, 0, 2, 3, 0},          {Kind::Patch, 0, 3, 0, 4},
      {Kind::Patch, 0, 3, 1, 0},         {Kind::Patch, 0, 3, 2, 0},          {Kind::Patch, 0, 3, 3, 0},
  };
  EXPECT_EQ(objects, expected);
}

TEST(PlaceTemplateDataTest, LargestFirstFromTheFirstFreeByte) {
  std::vector<StaticTemplatePlan> templates = {small_template()};
  const TemplatePlacementContext context{.allocation_ranges = {},
                                         .tile = 3,
                                         .runtime_end = 0x58000,
                                         .host_runtime_ranges = {},
                                         .program_reservation = {0x5C000, 0x60000},
                                         .support_reservation = {0x60000, 0x64000}};
  const auto placed = place_template_data(templates, context);
  ASSERT_TRUE(placed.has_value()) << error_text(placed);
  // Sizes 16 (patch 1 part 0), 16 (patch 1 part 2), 16 (patch 3 part 0),
  // 12, 12, 8, from 0x4C018, the first byte after the reserved head.
  EXPECT_EQ(*placed, (std::vector<AddressRange>{{0x4C018, 0x4C028},
                                                {0x4C028, 0x4C038},
                                                {0x4C038, 0x4C048},
                                                {0x4C048, 0x4C054},
                                                {0x4C054, 0x4C060},
                                                {0x4C060, 0x4C068}}));
  const StaticTemplatePlan& plan = templates[0];
  EXPECT_EQ(plan.record_addresses, (std::vector<std::uint32_t>{0x4C048, 0x4C048, 0x4C048}));
  EXPECT_EQ(plan.record_secondary_addresses, (std::vector<std::uint32_t>{0x4C054, 0x4C054, 0x4C054}));
  EXPECT_EQ(plan.shared_address, 0x4C060u);
  // Parts without changes take no memory: 0x4C000.
  using Parts = std::array<std::uint32_t, kTemplatePatchParts>;
  EXPECT_EQ(plan.patch_addresses[0], (Parts{0x58300, 0x58300, 0x58300, 0x58300}));  // patch 0 is never placed
  EXPECT_EQ(plan.patch_addresses[1], (Parts{0x4C018, 0x4C000, 0x4C028, 0x4C000}));
  EXPECT_EQ(plan.patch_addresses[2], (Parts{0x4C000, 0x4C000, 0x4C000, 0x4C000}));
  EXPECT_EQ(plan.patch_addresses[3], (Parts{0x4C038, 0x4C000, 0x4C000, 0x4C000}));

  // The stored record and shared words placed next to each other form one
  // segment; every stored patch part is its own.
  const auto segments = template_data_segments(templates, {});
  ASSERT_TRUE(segments.has_value()) << error_text(segments);
  ASSERT_EQ(segments->size(), 5u);
  EXPECT_EQ((*segments)[0].first, 0x4C060u);
  EXPECT_EQ(words_of((*segments)[0].second), (Words{7, 8}));
  EXPECT_EQ((*segments)[1].first, 0x4C048u);
  EXPECT_EQ(words_of((*segments)[1].second), (Words{10, 20, 30, 40, 50, 60}));
  // Patch 1 part 0: slot 1 changes by +4. Header: first slot 1, one group.
  EXPECT_EQ((*segments)[2].first, 0x4C018u);
  EXPECT_EQ(words_of((*segments)[2].second), (Words{0x00010000, 0b10, 1, 4}));
  // Patch 1 part 2: slot 4 (slot 1 of the secondary part) becomes 51.
  EXPECT_EQ((*segments)[3].first, 0x4C028u);
  EXPECT_EQ(words_of((*segments)[3].second), (Words{0x00010000 | 0, 0b10, 0, 51}));
  EXPECT_EQ((*segments)[4].first, 0x4C038u);
  EXPECT_EQ(words_of((*segments)[4].second), (Words{0x00010000, 0b10, 1, 0xFFFC}));
}

TEST(PlaceTemplateDataTest, AvoidsReservedRangesAndReportsPlacementFailures) {
  std::vector<StaticTemplatePlan> templates = {small_template()};
  // The head gap [0x4C018, 0x50000) is taken by an allocation, the host
  // runtime holds [0x58000, 0x58800): the first free byte is 0x58800.
  const std::vector<AddressRange> allocations = {{0x4C018, 0x50000}};
  const std::vector<AddressRange> host = {{0x58000, 0x58800}};
  const TemplatePlacementContext context{.allocation_ranges = allocations,
                                         .tile = 3,
                                         .runtime_end = 0x58000,
                                         .host_runtime_ranges = host,
                                         .program_reservation = {0x5C000, 0x60000},
                                         .support_reservation = {0x60000, 0x64000}};
  const auto placed = place_template_data(templates, context);
  ASSERT_TRUE(placed.has_value()) << error_text(placed);
  EXPECT_EQ(placed->front(), (AddressRange{0x58800, 0x58810}));

  const std::vector<AddressRange> everything = {{0x4C000, 0xE8000}};
  templates = {small_template()};
  const auto full = place_template_data(templates, {.allocation_ranges = everything,
                                                    .tile = 3,
                                                    .runtime_end = 0x58000,
                                                    .host_runtime_ranges = {},
                                                    .program_reservation = {},
                                                    .support_reservation = {}});
  ASSERT_FALSE(full.has_value());
  EXPECT_THAT(
      full,
      ErrorIs("no tile-memory interval can hold 16 bytes of static data on tile 3: 0 free bytes, 0-byte largest gap"));
}

// A runtime image at the start of a granule that it shares with host code
// ([0x60000, 0x61800) of the granule [0x60000, 0x64000)): data never shares a
// granule with code, so the free bytes after the image are not offered and
// the data goes to the next granule, the only other free memory.
TEST(PlaceTemplateDataTest, KeepsOutOfTheRuntimeImagesGranule) {
  std::vector<StaticTemplatePlan> templates = {small_template()};
  const std::vector<AddressRange> allocations = {{0x4C018, 0x5C000}, {0x68000, 0xE8000}};
  const TemplatePlacementContext context{.allocation_ranges = allocations,
                                         .tile = 3,
                                         .runtime_end = 0x58000,
                                         .host_runtime_ranges = {},
                                         .program_reservation = {0x5C000, 0x60000},
                                         .support_reservation = {0x60000, 0x61800}};
  const auto placed = place_template_data(templates, context);
  ASSERT_TRUE(placed.has_value()) << error_text(placed);
  EXPECT_EQ(placed->front(), (AddressRange{0x64000, 0x64010}));
  for (const AddressRange& range : *placed) {
    EXPECT_GE(range.first, 0x64000u);
    EXPECT_LE(range.second, 0x68000u);
  }
}

TEST(PlaceTemplateDataTest, TileWithoutTemplatesPlacesNothing) {
  std::vector<StaticTemplatePlan> none;
  const auto placed = place_template_data(none, {.allocation_ranges = {},
                                                 .tile = 0,
                                                 .runtime_end = 0x58000,
                                                 .host_runtime_ranges = {},
                                                 .program_reservation = {},
                                                 .support_reservation = {}});
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(placed->empty());
  const auto segments = template_data_segments(none, {});
  ASSERT_TRUE(segments.has_value());
  EXPECT_TRUE(segments->empty());
}

// A record of 130 words, all in the primary part ([0, 96) and [96, 130)),
// whose patch changes slots 0, 37 and 40 of part 0 and three slots of part 1.
StaticTemplatePlan wide_template() {
  StaticTemplatePlan plan;
  plan.name = "wide";
  plan.record_split = 130;
  std::vector<StaticTemplateRecordWord> record;
  for (std::uint32_t i = 0; i < 130; ++i) record.push_back(value(0x1000 + i));
  plan.records = {record, record};
  plan.record_addresses = {0x90000, 0x90000};
  plan.record_secondary_addresses = {0x4C000, 0x4C000};
  plan.shared = values({1, 2});
  plan.shared_address = 0x8FFF8;  // ends where the record starts
  plan.patches = {{},
                  {delta(0, 1), delta(37, -3), word(40, symbol("vrk_stack_add_f16")), delta(100, 5), delta(101, 6),
                   delta(102, 7)}};
  plan.patch_addresses = {{0x4C000, 0x4C000, 0x4C000, 0x4C000}, {0x91000, 0x92000, 0x4C000, 0x4C000}};
  return plan;
}

TEST(TemplateDataSegmentsTest, PatchStorageWordsAndRunMerging) {
  StaticTemplatePlan follower;  // one shared word right after the second patch part
  follower.name = "follower";
  follower.shared = values({0xABCD});
  follower.shared_address = 0x92014;
  const std::vector<StaticTemplatePlan> templates = {wide_template(), follower};
  const static_codegen::SymbolMap symbols = {{"vrk_stack_add_f16", 0x64020}};

  const auto segments = template_data_segments(templates, symbols);
  ASSERT_TRUE(segments.has_value()) << error_text(segments);
  ASSERT_EQ(segments->size(), 3u);

  // Shared words, then the record appended: they touch.
  EXPECT_EQ((*segments)[0].first, 0x8FFF8u);
  const Words merged = words_of((*segments)[0].second);
  ASSERT_EQ(merged.size(), 132u);
  EXPECT_EQ(merged[0], 1u);
  EXPECT_EQ(merged[2], 0x1000u);
  EXPECT_EQ(merged[131], 0x1000u + 129);

  // Part 0: span [0, 64), two groups. Masks: bit 0; slot 37 is bit 5 and slot
  // 40 bit 8 of the second group. Narrow flags 0b011 (two deltas, one word).
  // Deltas 1 and -3 share a word; the word is the symbol's address.
  EXPECT_EQ((*segments)[1].first, 0x91000u);
  EXPECT_EQ(words_of((*segments)[1].second), (Words{0x00020000, 0x1, 0x120, 0x3, 0xFFFD0001, 0x64020}));

  // Part 1 starts at slot 96 (still the primary part): one group, slots 4-6
  // of it. Three deltas: two words, the second with 0 in its upper half.
  // The next template's shared word lies right behind it and joins the run.
  EXPECT_EQ((*segments)[2].first, 0x92000u);
  EXPECT_EQ(words_of((*segments)[2].second), (Words{0x00010060, 0x70, 0x7, 0x00060005, 0x7, 0xABCD}));

  // Record words 130 + shared 2 + storage 6 + 5.
  EXPECT_EQ(template_record_bytes(templates), 4u * (130 + 2 + 6 + 5 + 1));
  EXPECT_EQ(template_instances(templates), 2u);
}

TEST(TemplateDataSegmentsTest, UnresolvedSymbolsFail) {
  const std::vector<StaticTemplatePlan> templates = {wide_template()};
  const auto segments = template_data_segments(templates, {});
  ASSERT_FALSE(segments.has_value());
  EXPECT_THAT(segments, ErrorIs("static template references missing vrk_stack_add_f16"));

  StaticTemplatePlan record_symbol = small_template();
  record_symbol.records[0][5] = symbol("vrk_stack_gemm");
  const std::vector<StaticTemplatePlan> with_record_symbol = {record_symbol};
  const auto record = template_data_segments(with_record_symbol, {});
  ASSERT_FALSE(record.has_value());
  EXPECT_THAT(record, ErrorIs("static template references missing vrk_stack_gemm"));
}

TEST(LargestTemplateRecordSetTest, CountsAndTheLastOfEqualSizes) {
  std::vector<TileExchangePlans> plans(3);
  StaticTemplatePlan a;
  a.name = "a";
  a.records = {values({1, 2, 3}), values({1, 5, 3})};
  a.shared = values({9, 9});  // 2 + 3 + 3 = 8 words
  plans[0].templates = {a};
  StaticTemplatePlan b;
  b.name = "b";
  // 3 + 3 + 2 = 8 words. Changes: 0 -> 0x20000 (too wide), x -> y (symbols),
  // then 0x20000 -> 0x20001 (narrow); the third record is shorter.
  b.records = {{value(0), symbol("x"), value(0)}, {value(0x20000), symbol("y"), value(0)}, {value(0x20001), symbol("y")}};
  plans[2].templates = {b};
  std::vector<vrk_compiler::LoweredTileProgram> programs(3);
  for (std::uint16_t i = 0; i < 3; ++i) programs[i].tile = i;

  const auto largest = largest_template_record_set(plans, programs);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(*largest, (TemplateRecordSet{.logical_tile = 2,
                                         .name = "b",
                                         .instances = 3,
                                         .record_words = 8,
                                         .adjacent_changed_words = 3,
                                         .narrow_delta_words = 1}));

  plans[2].templates.clear();
  const auto only_a = largest_template_record_set(plans, programs);
  ASSERT_TRUE(only_a.has_value());
  EXPECT_EQ(only_a->adjacent_changed_words, 1u);
  EXPECT_EQ(only_a->narrow_delta_words, 1u);

  plans[0].templates.clear();
  EXPECT_FALSE(largest_template_record_set(plans, programs).has_value());
}

}  // namespace
}  // namespace vrk_runtime
