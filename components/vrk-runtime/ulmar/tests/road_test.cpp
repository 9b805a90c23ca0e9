/*
 * Tests the road's helpers: how encoder layers are grouped and which static template regions those
 * groups give, how profile regions are closed, how outputs are named, and the road's tail that
 * packages the graph, writes the host input image and logs the build-only event. Layer lists are
 * turned into groups by `grouped`, which hands `group_layer` one phase range after another. The
 * tail tests set the road's variables with `ScopedEnv` and pass their own packaging and event
 * lambdas. This lets them record what was called and in what order, and whether the input file
 * exists at each step.
 */
#include "ulmar/road.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../src/road_steps.hpp"
#include "support.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using ::testing::ExitedWithCode;
using testing::ScopedEnv;
using testing::TempDir;
using vrk_runtime::siglip::SiglipEncoderPrecision;
using vrk_runtime::siglip::SiglipLinearPrecision;

// All four linear precisions are F16 here and F143Expanded in `kB`, so moving from one constant to
// the other changes a layer's precision.
const SiglipEncoderPrecision kA{SiglipLinearPrecision::F16(), SiglipLinearPrecision::F16(),
                                SiglipLinearPrecision::F16(), SiglipLinearPrecision::F16()};
const SiglipEncoderPrecision kB{SiglipLinearPrecision::F143Expanded(), SiglipLinearPrecision::F143Expanded(),
                                SiglipLinearPrecision::F143Expanded(), SiglipLinearPrecision::F143Expanded()};

// One layer as the road's loop sees it: its precision, whether it is fused, and how many phases it
// takes.
struct Layer {
  SiglipEncoderPrecision precision;
  bool fused = false;
  std::size_t phases = 0;
};

// The groups of layers appended one after another from phase 10 on, as the
// road's loop forms them.
std::vector<LayerTemplateGroup> grouped(const std::vector<Layer>& layers) {
  std::vector<LayerTemplateGroup> groups;
  // Ranges begin at phase 10, so the expected ranges below are offset by 10: layers of 40 and 40
  // phases give {10, 50} and {50, 90}.
  std::size_t start = 10;
  for (const Layer& layer : layers) {
    // Whether a layer joins the last group or opens a new one is up to `group_layer`. The test on
    // precision and fusion shows that a change in either opens a new group.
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
  // Each expected region is named after the index of the first layer in its group, and lists only
  // the equal-length ranges of that group. In the first row the 42-phase layer is left out and the
  // region is layer 0. In the second and third rows the lone first group gives no region, so the
  // region is layer 1. A single layer gives no region at all.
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
         // Layers 1 to 25 have 38 phases each and follow layer 0's 40 phases, so they cover phases
         // 50 to 1000.
         for (int i = 1; i < 26; ++i) layers.push_back({kA, true, 38});
         // This last layer has 40 phases rather than 38, so it is left out of the repeated ranges.
         layers.push_back({kA, true, 40});
         return layers;
       }(),
       [] {
         std::vector<IndexRange> ranges;
         // Range i is {50 + 38i, 88 + 38i}. For i = 24 that is {962, 1000}.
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
  // Both stages end at phase 9. A region closing {9, phase_count} is appended only when
  // phase_count is past 9, and it is named after whether the road runs the whole model.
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
  // The second flag adds post_layernorm, and the first adds layer_norm2 and mlp_gelu ahead of it.
  // The main name always comes last.
  EXPECT_EQ(output_binding_names(false, true, "pooler_output"), (Names{"post_layernorm", "pooler_output"}));
  EXPECT_EQ(output_binding_names(true, true, "pooler_output"),
            (Names{"layer_norm2", "mlp_gelu", "post_layernorm", "pooler_output"}));
}

TEST(OutputNamesDeathTest, NoLayerHasNoName) {
  // A layer count of zero fails the assertion, and the process exits with code 101.
  EXPECT_EXIT(encoder_output_name(0), ExitedWithCode(101), error_report("assertion failed: layer_count >= 1"));
}

// Two bytes of input for each invocation and one of weights.
vrk_runtime::siglip::HostTensorSet small_host() {
  // The two input bytes are repeated for every invocation. The single weight byte is resident and
  // is written only once.
  vrk_runtime::siglip::HostTensorSet host;
  host.bindings = {vrk_package::Binding{.name = "patches", .dtype = "u8", .shape = {2}, .slices = {}}};
  host.bytes = {1, 2};
  host.resident_bindings = {vrk_package::Binding{.name = "weight", .dtype = "u8", .shape = {1}, .slices = {}}};
  host.resident_bytes = {9};
  return host;
}

// The names of `bindings`, in order.
std::vector<std::string> names(const std::vector<vrk_package::Binding>& bindings) {
  std::vector<std::string> out;
  for (const auto& binding : bindings) out.push_back(binding.name);
  return out;
}

TEST(RoadTailTest, BuildOnlyPackagesTheRoadsGraphWritesTheInputThenLogsItsEventWithoutARun) {
  const TempDir dir("road-tail");
  const auto input_file = dir.file("input.bin");
  // Build-only mode writes the host input image to `input_file` and does no device run. The
  // package and memory-profile variables are given nullopt.
  const ScopedEnv env{{"VRK_SIGLIP_BUILD_ONLY", "1"},
                      {"VRK_SIGLIP_INPUT_OUTPUT", input_file.string()},
                      {"VRK_SIGLIP_PACKAGE_OUTPUT", std::nullopt},
                      {"VRK_MEMORY_PROFILE_OUTPUT", std::nullopt}};
  const auto host = small_host();
  // Two invocations, so the image should hold {1, 2, 1, 2} and then the resident 9.
  const auto host_input = detail::HostInputImage::make(host, 2).value();
  vrk_compiler::Schedule schedule;
  // The packaging lambda checks for 7, which shows that `road_graph` keeps the schedule it is
  // given.
  schedule.tile_count = 7;
  std::vector<std::string> steps;
  const auto run = detail::run_road_tail(
      detail::road_graph(std::move(schedule), host,
                         {vrk_package::Binding{.name = "out", .dtype = "f16", .shape = {}, .slices = {}}}),
      host_input,
      [&](vrk_runtime::ExecutableGraph& graph) -> std::expected<vrk_package::Application, vrk_base::Error> {
        steps.push_back("package");
        EXPECT_EQ(graph.schedule.tile_count, 7);
        EXPECT_EQ(names(graph.host_inputs), (std::vector<std::string>{"patches"}));
        EXPECT_EQ(names(graph.host_weights), (std::vector<std::string>{"weight"}));
        EXPECT_EQ(names(graph.host_outputs), (std::vector<std::string>{"out"}));
        // The graph has no device outputs or initial buffers. Its inputs, weights and outputs come
        // only from the host bindings.
        EXPECT_TRUE(graph.outputs.empty());
        EXPECT_TRUE(graph.initial_buffers.empty());
        return vrk_package::Application{};
      },
      [&] {
        // The input file takes its name before the road says it is done.
        steps.push_back(std::filesystem::exists(input_file) ? "event after the input" : "event before the input");
      });
  ASSERT_TRUE(run.has_value()) << run.error().report();
  // With no device run there are no outputs to return.
  EXPECT_FALSE(run->outputs.has_value());
  EXPECT_EQ(steps, (std::vector<std::string>{"package", "event after the input"}));
  // Each invocation's bytes, then the resident ones once.
  EXPECT_EQ(vrk_testing::read_bytes(input_file), (std::vector<std::uint8_t>{1, 2, 1, 2, 9}));
}

TEST(RoadTailTest, APackagingErrorReturnsBeforeAnyOutputOrEvent) {
  const TempDir dir("road-tail");
  const auto input_file = dir.file("input.bin");
  const ScopedEnv env{{"VRK_SIGLIP_BUILD_ONLY", "1"},
                      {"VRK_SIGLIP_INPUT_OUTPUT", input_file.string()},
                      {"VRK_SIGLIP_PACKAGE_OUTPUT", std::nullopt},
                      {"VRK_MEMORY_PROFILE_OUTPUT", std::nullopt}};
  const auto host = small_host();
  // A single invocation is enough, because packaging fails before the image is ever written.
  const auto host_input = detail::HostInputImage::make(host, 1).value();
  bool event = false;
  const auto run = detail::run_road_tail(
      detail::road_graph(vrk_compiler::Schedule{}, host, {}), host_input,
      [](vrk_runtime::ExecutableGraph&) -> std::expected<vrk_package::Application, vrk_base::Error> {
        return std::unexpected(vrk_base::Error("graph invocation count must be nonzero"));
      },
      [&] { event = true; });
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().report(), "Error: graph invocation count must be nonzero\n");
  EXPECT_FALSE(event);
  // The input file does not exist, so the packaging error returned before anything was written.
  EXPECT_FALSE(std::filesystem::exists(input_file));
}

// A device run's refusal comes back to the road after the outputs are
// written; the road's build-only event is not logged.
TEST(RoadTailTest, AnInputLargerThanTheMachineHoldsIsRefusedBeforeTheDevice) {
  // All four variables are given nullopt, so build-only mode is not set and the tail heads for a
  // device run.
  const ScopedEnv env{{"VRK_SIGLIP_BUILD_ONLY", std::nullopt},
                      {"VRK_SIGLIP_INPUT_OUTPUT", std::nullopt},
                      {"VRK_SIGLIP_PACKAGE_OUTPUT", std::nullopt},
                      {"VRK_MEMORY_PROFILE_OUTPUT", std::nullopt}};
  vrk_runtime::siglip::HostTensorSet host;
  host.bytes.assign(std::size_t{1} << 20, 0);
  // 2^20 bytes 2^32 - 1 times: about 4.5 petabytes.
  const auto host_input = detail::HostInputImage::make(host, 0xFFFFFFFF).value();
  // 2^20 × (2^32 − 1) = 2^52 − 2^20 = 4503599626321920, the figure that the refusal message
  // quotes.
  EXPECT_EQ(host_input.size(), (std::size_t{1} << 20) * 0xFFFFFFFF);
  bool event = false;
  const auto run = detail::run_road_tail(
      detail::road_graph(vrk_compiler::Schedule{}, host, {}), host_input,
      [](vrk_runtime::ExecutableGraph&) -> std::expected<vrk_package::Application, vrk_base::Error> {
        return vrk_package::Application{};
      },
      [&] { event = true; });
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().message().starts_with(
      "the host input image of 4503599626321920 bytes is larger than this machine can hold ("))
      << run.error().message();
  // The event is not logged, because the refusal ends the tail first.
  EXPECT_FALSE(event);
}

// A refusal that the invocation count leads to names the setting; others
// are left as they are.
TEST(RoadTailTest, PackagingErrorsNameAnInvocationCountBeyondTwentyBits) {
  // This wraps a fixed packaging error with the given invocation count and returns its full
  // report.
  const auto refused = [](std::uint32_t invocations) {
    return detail::with_invocations_cause<int>(std::unexpected(vrk_base::Error("program too large", {"tile 3"})),
                                               invocations)
        .error()
        .report();
  };
  // 1048575 is 2^20 − 1, inside the accepted range, so the error keeps only its own cause.
  EXPECT_EQ(refused(1048575), "Error: program too large\nCaused by: tile 3\n");
  // At 2^20 a further cause is added that names VRK_SIGLIP_INVOCATIONS and its accepted range.
  EXPECT_EQ(refused(1048576),
            "Error: program too large\nCaused by: tile 3\n"
            "Caused by: VRK_SIGLIP_INVOCATIONS=1048576: accepts 1 to 1048575\n");
  // A successful value passes through unchanged, even with an invocation count out of range.
  EXPECT_EQ(detail::with_invocations_cause(std::expected<int, vrk_base::Error>(5), 1048576), 5);
}

}  // namespace
}  // namespace ulmar
