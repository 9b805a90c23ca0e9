// The reports of a package whose every tile runs one static template: the
// largest record set, the largest program with its template names, and the
// host runtime of logical tile 0 with its ranges in their debug form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::error_text;

// Two instances of (exchange, add_f16) on every tile of the card; only the
// kernel's output differs between them, by 0x100.
std::vector<vrk_compiler::LoweredTileProgram> reports_template_programs() {
  const codegen_testing::Words row = {codegen_testing::kSync, 0x40A00002, codegen_testing::kReturn};
  std::vector<vrk_compiler::LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < 1472; ++tile)
    programs.push_back(codegen_testing::program(
        tile, codegen_testing::exchange(0, row), codegen_testing::compute(1, "add_f16", 0x90000, {0x91000, 0x92000}),
        codegen_testing::exchange(2, row), codegen_testing::compute(3, "add_f16", 0x90100, {0x91000, 0x92000})));
  return programs;
}

// The line of the one event with this message, from the message on.
std::string reports_event(const std::vector<std::string>& lines, std::string_view message) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (const auto at = line.find(std::string(" INFO ") + std::string(message) + " "); at != std::string::npos)
      found.push_back(line.substr(at + 6));
  EXPECT_EQ(found.size(), 1u) << message;
  return found.empty() ? std::string() : found.front();
}

TEST(PackageReportsTest, TemplatedPackage) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  const auto programs = reports_template_programs();
  const std::vector<std::vector<std::uint8_t>> objects = {packaging_testing::read_object("static_runtime"),
                                                          packaging_testing::read_object("add_f16")};
  const std::vector<StaticTemplateRegion> regions = {{"pairs", {{0, 2}, {2, 4}}}};
  vrk_base::log::Capture capture("off,vrk_runtime::packaging=info");
  const auto app = package_graph_impl(graph, objects, {}, std::span(programs), regions, 1);
  ASSERT_TRUE(app.has_value()) << error_text(app);
  const auto lines = capture.lines();

  // One record column (the output) of two instances, 0x100 apart: two
  // record words, one changed between the instances, a narrow delta. All
  // tiles are alike: the last one is reported.
  EXPECT_EQ(reports_event(lines, "largest static template record set"),
            "largest static template record set logical_tile=1471 template=\"pairs\" instances=2 record_words=2 "
            "adjacent_changed_words=1 narrow_delta_words=1");

  // Words of the program: the exchange set-up 4; the call site 9 (frame) +
  // 1 (body call) + 3 (patch 1's one stored part) + 1 (body call) + 1
  // (release); the completion jump 2; the shared exchange routine 6; the
  // body 6 (prologue) + 3 (exchange) + 5 (output from the record, two
  // constant inputs, call) + 3 (epilogue). 44 words, 176 bytes.
  // Template data: 4 x (one record word + patch 1's part of a header, a
  // mask, a flag word and a delta word) = 20 bytes. The plans: one 3-word
  // row. The host runtime: the 12-byte follower and the 1760-byte state.
  const std::string largest = reports_event(lines, "largest generated tile program uses static templates");
  EXPECT_THAT(largest, ::testing::StartsWith("largest generated tile program uses static templates logical_tile=1471 "
                                             "generated_bytes=176 template_names=[\"pairs\"] template_instances=2 "
                                             "template_record_bytes=20 support_image_bytes="));
  EXPECT_THAT(largest, ::testing::EndsWith(" exchange_plan_bytes=12 host_plan_and_state_bytes=1772"));
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("largest generated tile program breakdown"), std::string::npos);

  // Logical tile 0 has no host transfer: no first plan, packet or run table.
  // Its ranges are decimal pairs; the completion word heads the state object.
  const std::string host = reports_event(lines, "packed segmented host runtime");
  EXPECT_THAT(host, ::testing::MatchesRegex("packed segmented host runtime ranges=\\[\\([0-9]+, [0-9]+\\)(, \\([0-9]+, "
                                            "[0-9]+\\))*\\] worker_sync=0x[0-9a-f]+ completion=0x[0-9a-f]+"));
  const auto worker_sync = host.substr(host.find("worker_sync=") + 12, host.find(" completion=") - host.find("worker_sync=") - 12);
  EXPECT_THAT(host, ::testing::EndsWith(" completion=" + worker_sync));
}

}  // namespace
}  // namespace vrk_runtime
