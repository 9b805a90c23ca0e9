#include "ulmar/road.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using vrk_runtime::siglip::SiglipEncoderPrecision;
using vrk_runtime::siglip::SiglipLinearPrecision;
using ::testing::ExitedWithCode;

const SiglipEncoderPrecision kA{SiglipLinearPrecision::F16(), SiglipLinearPrecision::F16(),
                                SiglipLinearPrecision::F16(), SiglipLinearPrecision::F16()};
const SiglipEncoderPrecision kB{SiglipLinearPrecision::F143Expanded(), SiglipLinearPrecision::F143Expanded(),
                                SiglipLinearPrecision::F143Expanded(), SiglipLinearPrecision::F143Expanded()};

struct Layer {
  SiglipEncoderPrecision precision;
  bool fused = false;
  std::size_t phases = 0;
};

// The groups of layers appended one after another from phase 10 on, as the
// road's loop forms them.
std::vector<LayerTemplateGroup> grouped(const std::vector<Layer>& layers) {
  std::vector<LayerTemplateGroup> groups;
  std::size_t start = 10;
  for (const Layer& layer : layers) {
    group_layer(groups, layer.precision, layer.fused, IndexRange{start, start + layer.phases});
    start += layer.phases;
  }
  return groups;
}

TEST(TemplateGroupsTest, TemplatesOfEveryGroupOfSeveralLayersNumberedAmongAllGroups) {
  struct Row {
    std::string name;
    std::vector<Layer> layers;
    std::vector<StaticTemplateRegion> expected;
  };
  const std::vector<Row> rows{
      {"equal lengths then a longer layer",
       {{kA, true, 40}, {kA, true, 40}, {kA, true, 40}, {kA, true, 42}},
       {{"siglip_encoder_layer_0", {{10, 50}, {50, 90}, {90, 130}}}}},
      {"a precision change drops the single first group",
       {{kA, true, 40}, {kB, true, 40}, {kB, true, 40}},
       {{"siglip_encoder_layer_1", {{50, 90}, {90, 130}}}}},
      {"the unfused first layer opens its own group",
       {{kA, false, 40}, {kA, true, 40}, {kA, true, 40}, {kA, true, 42}},
       {{"siglip_encoder_layer_1", {{50, 90}, {90, 130}}}}},
      {"one layer", {{kA, false, 40}}, {}},
      {"full-size road: layer 0 unfused, the last layer keeps its add",
       [] {
         std::vector<Layer> layers{{kA, false, 40}};
         for (int i = 1; i < 26; ++i) layers.push_back({kA, true, 38});
         layers.push_back({kA, true, 40});
         return layers;
       }(),
       [] {
         std::vector<IndexRange> ranges;
         for (std::size_t i = 0; i < 25; ++i) ranges.push_back({50 + 38 * i, 88 + 38 * i});
         return std::vector<StaticTemplateRegion>{{"siglip_encoder_layer_1", ranges}};
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(template_regions(grouped(row.layers)), row.expected);
  }
}

TEST(TemplateGroupsTest, GroupsKeepTheirPrecisionAndFusion) {
  const auto groups = grouped({{kA, false, 40}, {kA, true, 40}, {kB, true, 40}});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (LayerTemplateGroup{kA, false, {{10, 50}}}));
  EXPECT_EQ(groups[1], (LayerTemplateGroup{kA, true, {{50, 90}}}));
  EXPECT_EQ(groups[2], (LayerTemplateGroup{kB, true, {{90, 130}}}));
}

TEST(ProfileRegionsTest, ClosingRegionOnlyWhenTheStagesEndEarly) {
  struct Row {
    std::string name;
    std::size_t phase_count;
    bool full_model;
    std::vector<StaticProfileRegion> expected;
  };
  const std::vector<StaticProfileRegion> stages{{"embedding", {0, 5}}, {"encoder_layer_00.mlp_down", {5, 9}}};
  const std::vector<Row> rows{
      {"stages reach the end", 9, false, stages},
      {"encoder prefix with phases after the stages", 12, false,
       {stages[0], stages[1], {"output", {9, 12}}}},
      {"full model", 30, true, {stages[0], stages[1], {"post_norm_map_head", {9, 30}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto regions = stages;
    close_profile_regions(regions, row.phase_count, row.full_model);
    EXPECT_EQ(regions, row.expected);
  }
}

TEST(OutputNamesTest, MainOutputNamesTheLastLayerWithTwoDigitsAtLeast) {
  const std::vector<std::pair<std::size_t, std::string>> rows{
      {1, "encoder_layer_00"}, {3, "encoder_layer_02"}, {12, "encoder_layer_11"}, {101, "encoder_layer_100"}};
  for (const auto& [count, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encoder_output_name(count), name);
  }
}

TEST(OutputNamesTest, DiagnosticOutputsComeBeforeTheMainOutput) {
  using Names = std::vector<std::string>;
  // One layer, batch 1.
  EXPECT_EQ(output_binding_names(true, false, "encoder_layer_00"),
            (Names{"layer_norm2", "mlp_gelu", "encoder_layer_00"}));
  // One layer, batch 2.
  EXPECT_EQ(output_binding_names(false, false, "encoder_layer_00"), (Names{"encoder_layer_00"}));
  EXPECT_EQ(output_binding_names(false, true, "pooler_output"), (Names{"post_layernorm", "pooler_output"}));
  EXPECT_EQ(output_binding_names(true, true, "pooler_output"),
            (Names{"layer_norm2", "mlp_gelu", "post_layernorm", "pooler_output"}));
}

TEST(OutputNamesDeathTest, NoLayerHasNoName) {
  EXPECT_EXIT(encoder_output_name(0), ExitedWithCode(101), error_report("assertion failed: layer_count >= 1"));
}

}  // namespace
}  // namespace ulmar
