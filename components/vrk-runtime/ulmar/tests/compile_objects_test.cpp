// compile_objects through a kit whose tools record their command lines and
// then run the stand-in kit's tools.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_objects_support.hpp"
#include "support.hpp"
#include "ulmar/device_objects.hpp"
#include "vrk_elf/link.hpp"
#include "vrk_elf/object.hpp"
#include "vrk_testing/files.hpp"
#include "vrk_testing/matchers.hpp"

namespace {

using vrk_testing::ErrorIs;

namespace fs = std::filesystem;
using ulmar::ObjectBuild;
using ulmar::testing::attention_plan;
using ulmar::testing::error_report;
using ulmar::testing::schedule_of;
using ulmar::testing::variant_16_32_16_64;
using ulmar::testing::ScopedEnv;
using vrk_compiler::Schedule;
using vrk_compiler::attention::FlashAttentionPlan;

// The kit that the recording tools forward to after logging their run.
const fs::path kit_root = ULMAR_KIT_ROOT;

// A kit root whose two tools append their name and arguments (tab-separated,
// one run per line) to a log and then run the stand-in kit's tool, or fail.
class RecordingKit {
 public:
  // With failing_compiler the compiler script records its run and then exits 1. The objdump script
  // always forwards, so extraction can only fail through the forwarded tool.
  RecordingKit(const fs::path& root, bool failing_compiler = false) : root_(root), log_(root / "runs.log") {
    fs::create_directories(root / "bin");
    // Forwarding "$@" quoted passes every argument to the real tool unchanged.
    write_tool("qelc", failing_compiler ? "exit 1" : "exec '" + (kit_root / "bin/qelc").string() + "' \"$@\"");
    write_tool("qel-objdump", "exec '" + (kit_root / "bin/qel-objdump").string() + "' \"$@\"");
  }

  const fs::path& root() const { return root_; }

  // The recorded runs, tool name first.
  std::vector<std::vector<std::string>> runs() const {
    // A log that was never written opens as a failed stream and gives no runs. Each line is split
    // on tabs into the tool name and then its arguments.
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> words;
      std::stringstream fields(line);
      for (std::string word; std::getline(fields, word, '\t');) words.push_back(word);
      out.push_back(words);
    }
    return out;
  }

 private:
  void write_tool(const std::string& name, const std::string& then) {
    const fs::path path = root_ / "bin" / name;
    // The script prints the tool name, then each argument after a tab, then a newline, and appends
    // the line with >>. Runs from every call therefore build up in one log, in execution order,
    // before the `then` command runs.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; "
                        << "printf '\\n'; } >> '" << log_.string() << "'\n"
                        << then << "\n";
    // Owner read, write and execute lets the shell run the script through its #! line.
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path root_;
  fs::path log_;
};

// Keeps only the runs whose first word is `tool`; relative order is preserved.
std::vector<std::vector<std::string>> runs_of(const std::vector<std::vector<std::string>>& runs,
                                              const std::string& tool) {
  std::vector<std::vector<std::string>> out;
  for (const auto& run : runs)
    if (run.at(0) == tool) out.push_back(run);
  return out;
}

// Every kernel operation the compiler emits, GEMM names specialised (rows 16
// for small and large), attention names of variant q16_32_k16_64.
Schedule full_schedule() {
  std::vector<std::string> operations = {
      "add_f16", "add_bias_f16_c16", "relayout_f16_c16_to_a16", "reblock_f16_c16_to_a16", "reblock_f16_a16_to_a16",
      "gelu_f16_c16_to_a16", "layer_norm_affine_f16", "add_layer_norm_affine_f16", "attention_pack_query_f16",
      "attention_pack_key_f16", "attention_pack_value_f16", "attention_unpack_head_f16", "expand_f8_f143_to_f16",
      "quantize_a16_to_a32_f143", "quantize_reblock_a16_to_a32_f143", "copy_u64"};
  // Three families, two steps and two row sizes give 12 GEMM names.
  for (const char* family : {"gemm_f16", "gemm_f16_f8w", "gemm_f8"})
    for (const char* step : {"init", "accumulate"})
      for (const char* rows : {"small", "large"})
        operations.push_back(std::string(family) + "_" + step + "_" + rows + "_rows");
  const std::string suffix = variant_16_32_16_64.suffix();
  // This adds four attention init names. The loop below adds 2 by 2 softmax names and 2 by 4 merge
  // names, and one conversion name follows it.
  for (const char* kind : {"qk", "pv"})
    for (const char* rows : {"small", "large"})
      operations.push_back(std::string("attention_") + kind + "_init_" + rows + "_rows_" + suffix);
  for (const char* query : {"small", "large"}) {
    for (const char* key : {"small", "large"})
      operations.push_back(std::string("attention_softmax_") + query + "_query_" + key + "_key_f16_" + suffix);
    for (const char* block : {"single", "initial", "middle", "final"})
      operations.push_back(std::string("attention_merge_") + query + "_query_" + block + "_block_f16_" + suffix);
  }
  operations.push_back("attention_f32_to_f16_" + suffix);

  Schedule schedule = schedule_of(operations);
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
  // returns a value.
  EXPECT_TRUE(ulmar::try_specialize_gemm_row_operations(schedule, {0, 1}).has_value());
  return schedule;
}

std::size_t index_of(const std::vector<ObjectBuild>& builds, const std::string& name) {
  for (std::size_t i = 0; i < builds.size(); ++i)
    if (builds[i].name == name) return i;
  // After recording the failure it returns 0, so the caller's lookup still has an index to use.
  ADD_FAILURE() << "no build " << name;
  return 0;
}

class CompileObjects : public ::testing::Test {
 protected:
  // Declared first so that temporary_ and env_, which are built from its path, see it already
  // created.
  vrk_testing::TempDir scratch_{"ulmar-devobj"};
  fs::path temporary_ = scratch_.path() / "tmp";
  // Each test gets its own kernel cache and temporary directory, so cache hits from one test
  // cannot reach another.
  ScopedEnv env_{{"VRK_KERNEL_CACHE", (scratch_.path() / "cache").string()}, {"TMPDIR", temporary_.string()}};
  // The two plans are identical. compile_objects refuses plans that disagree, as the death test
  // below shows.
  std::vector<FlashAttentionPlan> plans_ = {attention_plan(72, 80, 64), attention_plan(72, 80, 64)};

  // The TMPDIR that env_ points to must exist before anything creates its per-process directory
  // inside it.
  void SetUp() override { fs::create_directories(temporary_); }
};

using CompileObjectsDeathTest = CompileObjects;

TEST(ObjectOutputDirectory, IsUlmarPidInTmpdirOrInTmp) {
  const std::string leaf = "ulmar-" + std::to_string(::getpid());
  {
    // Each ScopedEnv restores the variable when its block ends, so the second block sees TMPDIR
    // unset.
    ScopedEnv env{{"TMPDIR", "/var/scratch"}};
    EXPECT_EQ(ulmar::object_output_directory(), fs::path("/var/scratch") / leaf);
  }
  {
    ScopedEnv env{{"TMPDIR", std::nullopt}};
    EXPECT_EQ(ulmar::object_output_directory(), fs::path("/tmp") / leaf);
  }
}

// The tools record, then run the stand-in kit: the builds run in compile
// order with their exact command lines, the result holds the cache entries'
// objects in read order, those objects link into one tile image that defines
// every kernel of the schedule, and a second call runs no tool.
TEST_F(CompileObjects, BuildsAFullScheduleInCompileOrderAndReturnsLinkableObjectsInReadOrder) {
  const RecordingKit kit(scratch_.path() / "kit");
  ScopedEnv sdk{{"BRISEL_SDK_ENABLED", kit.root().string()}};
  const Schedule schedule = full_schedule();
  auto list = ulmar::device_object_builds(schedule, plans_, variant_16_32_16_64);
  ASSERT_TRUE(list) << list.error().message();

  auto objects = ulmar::compile_objects(schedule, plans_, variant_16_32_16_64);
  ASSERT_TRUE(objects) << objects.error().message();
  // 13 fixed objects, one GEMM object per family, the attention four, then
  // the expander and quantiser pairs.
  ASSERT_EQ(objects->size(), 13u + 3u + 4u + 4u);

  // Each build runs the compiler, then extracts the object and the metadata.
  const auto runs = kit.runs();
  // Each build records exactly three runs: the compiler, then extract, then metadata.
  ASSERT_EQ(runs.size(), 3 * list->builds.size());
  const fs::path sources = ulmar::device_source_directory();
  EXPECT_TRUE(fs::equivalent(sources, fs::path(ULMAR_SOURCE_DIR) / "device"));
  for (std::size_t i = 0; i < list->builds.size(); ++i) {
    const ObjectBuild& build = list->builds[i];
    SCOPED_TRACE(build.name);
    std::vector<std::string> expected = {"qelc", "--target", "vrk21"};
    // The expected compiler line adds "-O2" only when none of the build's flags starts with "-O";
    // the flags themselves follow.
    if (std::none_of(build.flags.begin(), build.flags.end(), [](const auto& f) { return f.starts_with("-O"); }))
      expected.push_back("-O2");
    expected.insert(expected.end(), build.flags.begin(), build.flags.end());
    expected.push_back((sources / build.source).string());
    expected.push_back("-o");
    const auto& qelc = runs[3 * i];
    // The last word is the compiler's output path, which the test does not predict, so it is left
    // out of the comparison and used only for its directory.
    ASSERT_EQ(qelc.size(), expected.size() + 1);
    EXPECT_EQ(std::vector(qelc.begin(), qelc.end() - 1), expected);
    // kernel.gp sits beside the compiler's output file, and both objdump runs read that same file.
    const fs::path gp = fs::path(qelc.back()).parent_path() / "kernel.gp";
    EXPECT_EQ(runs[3 * i + 1], (std::vector<std::string>{"qel-objdump", "extract", "vrk21", gp.string()}));
    EXPECT_EQ(runs[3 * i + 2], (std::vector<std::string>{"qel-objdump", "metadata", "vrk21", gp.string()}));
  }
  // Two command lines in full: no "-O" flag gets "-O2", "-O1" stays alone.
  const auto& runtime = runs.at(3 * index_of(list->builds, "runtime"));
  EXPECT_EQ(std::vector(runtime.begin(), runtime.end() - 1),
            (std::vector<std::string>{"qelc", "--target", "vrk21", "-O2", (sources / "static_runtime.S").string(), "-o"}));
  const auto& unpack = runs.at(3 * index_of(list->builds, "attention-unpack-codelet"));
  EXPECT_EQ(std::vector(unpack.begin(), unpack.end() - 1),
            (std::vector<std::string>{"qelc", "--target", "vrk21", "-O1", "-DATTENTION_HEAD_DIMENSION=72",
                                      (sources / "attention_unpack_f16.qc").string(), "-o"}));

  // The bytes are the cache entries' objects, in read order; each passes the
  // object check.
  const auto toolchain = vrk_elf::Toolchain::from_sdk(kit.root());
  // read_order maps each position in the result to an index in builds, so objects[k] is compared
  // with the cache entry of build read_order[k].
  for (std::size_t k = 0; k < list->read_order.size(); ++k) {
    const ObjectBuild& build = list->builds[list->read_order[k]];
    SCOPED_TRACE(build.name);
    // The cache entry is found again from the source path and flags alone, which are the inputs of
    // the cache key.
    auto artifact = toolchain.cached_artifact(sources / build.source, build.flags);
    ASSERT_TRUE(artifact) << artifact.error().message();
    EXPECT_EQ(objects->at(k), vrk_testing::read_bytes(artifact->object));
    auto summary = vrk_elf::inspect_object(objects->at(k));
    EXPECT_TRUE(summary) << summary.error().message();
  }

  // The toolchain made the per-process output directory and wrote nothing there.
  const fs::path output = temporary_ / ("ulmar-" + std::to_string(::getpid()));
  EXPECT_TRUE(fs::is_directory(output));
  EXPECT_TRUE(fs::is_empty(output));

  vrk_elf::LinkOptions options;
  options.image_base = 0x4C010;
  options.entry_symbol = "vrk_stack_static_start";
  // Every command of the first compute phase must survive linking, under its operation name with
  // the "vrk_stack_" prefix.
  std::set<std::string> retained;
  for (const auto& c : schedule.phases[0].compute()->commands)
    retained.insert("vrk_stack_" + c.specialization->operation.str());
  options.retained_symbols.assign(retained.begin(), retained.end());
  auto image = vrk_elf::link(*objects, options);
  ASSERT_TRUE(image) << image.error().message();
  for (const auto& name : retained) EXPECT_TRUE(image->symbols.contains(name)) << name;
  // One specialised GEMM symbol is also checked by its full name.
  EXPECT_TRUE(image->symbols.contains("vrk_stack_gemm_f8_accumulate_rows_16_inner_64_output_64"));

  // A second call is all cache hits.
  auto again = ulmar::compile_objects(schedule, plans_, variant_16_32_16_64);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *objects);
  // An unchanged run count shows that the second call started no tool.
  EXPECT_EQ(kit.runs().size(), runs.size());
}

// The cache key hashes the tools, so a kit root without them fails at the
// first build.
TEST_F(CompileObjects, AKitRootWithoutToolsEndsTheBuildsWithTheIoError) {
  // The directory exists but has no bin directory, so the tools that the cache key hashes cannot
  // be read.
  fs::create_directories(scratch_.path() / "empty-kit");
  ScopedEnv sdk{{"BRISEL_SDK_ENABLED", (scratch_.path() / "empty-kit").string()}};
  auto objects = ulmar::compile_objects(schedule_of({"add_f16"}), plans_, variant_16_32_16_64);
  ASSERT_FALSE(objects);
  EXPECT_THAT(objects, ErrorIs("I/O error: No such file or directory"));
}

// The two specialised groups on their own: one build per GEMM key in key
// order, and the attention four in build order, each artifact the cache entry
// of its build.
TEST_F(CompileObjects, GemmVariantsAndTheAttentionVariantBuildOnTheirOwn) {
  const RecordingKit kit(scratch_.path() / "kit");
  const auto toolchain = vrk_elf::Toolchain::from_sdk(kit.root());
  const fs::path sources = ulmar::device_source_directory();
  const fs::path output = scratch_.path() / "out";
  // first_run is the number of compiler runs logged before this group. A build's flags are the
  // words just before the last three: the source, "-o" and the output path.
  auto expect_built = [&](const std::vector<vrk_elf::KernelArtifact>& artifacts,
                          const std::vector<ObjectBuild>& builds, std::size_t first_run) {
    ASSERT_EQ(artifacts.size(), builds.size());
    const auto compiler_runs = runs_of(kit.runs(), "qelc");
    ASSERT_EQ(compiler_runs.size(), first_run + builds.size());
    for (std::size_t i = 0; i < builds.size(); ++i) {
      SCOPED_TRACE(builds[i].name);
      EXPECT_EQ(artifacts[i], *toolchain.cached_artifact(sources / builds[i].source, builds[i].flags));
      const auto& run = compiler_runs[first_run + i];
      EXPECT_EQ(std::vector(run.end() - 3 - builds[i].flags.size(), run.end() - 3), builds[i].flags);
    }
  };

  const Schedule schedule = schedule_of({"gemm_f16_f8w_init_rows_4_inner_64_output_64", "add_f16",
                                         "gemm_f16_accumulate_rows_16_inner_64_output_64",
                                         "gemm_f16_f8w_accumulate_rows_4_inner_64_output_64"});
  // Three GEMM names give two builds: the f16_f8w init and accumulate names share one key. The
  // builds come out in key order, with gemm_f16 first.
  auto gemms = ulmar::compile_gemm_row_variants(toolchain, output, schedule);
  ASSERT_TRUE(gemms) << gemms.error().message();
  expect_built(*gemms,
               {ulmar::gemm_variant_build({"gemm_f16", 16, 64, 64}), ulmar::gemm_variant_build({"gemm_f16_f8w", 4, 64, 64})},
               0);

  auto attention = ulmar::compile_attention_variant(toolchain, output, plans_[0], variant_16_32_16_64);
  ASSERT_TRUE(attention) << attention.error().message();
  // The attention builds start at compiler run 2, after the two GEMM builds.
  expect_built(*attention, ulmar::attention_variant_builds(plans_[0], variant_16_32_16_64), 2);

  // An output of 65536 columns is refused when the build list is formed, not by a compiler
  // failure.
  auto invalid = ulmar::compile_gemm_row_variants(
      toolchain, output, schedule_of({"gemm_f8_init_rows_16_inner_64_output_65536"}));
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid, ErrorIs("invalid GEMM output operation gemm_f8_init_rows_16_inner_64_output_65536"));
}

// gtest runs test suites whose names end in DeathTest before the others; the alias only renames
// the fixture.
TEST_F(CompileObjectsDeathTest, DisagreeingAttentionPlansStopBeforeTheAttentionObjects) {
  const RecordingKit kit(scratch_.path() / "kit");
  ScopedEnv sdk{{"BRISEL_SDK_ENABLED", kit.root().string()}};
  const Schedule schedule = schedule_of({"gemm_f16_init_rows_16_inner_64_output_64"});
  // The plans differ only in their second argument, which is enough to fail the shared-fields
  // assertion.
  const std::vector<FlashAttentionPlan> plans = {attention_plan(72, 80, 64), attention_plan(72, 96, 64)};
  EXPECT_THAT(ulmar::compile_objects(schedule, plans, variant_16_32_16_64),
              ErrorIs("assertion failed: attention plans share head_dimension, padded_head_dimension and "
                      "key_block_columns"));
  // Objects 1 to 13 with the one GEMM variant were built, the last of them
  // the LayerNorm wrapper.
  const auto compiler_runs = runs_of(kit.runs(), "qelc");
  // The number of compiler runs shows how far the builds got before the plan check stopped them.
  ASSERT_EQ(compiler_runs.size(), 1u + 1u + 7u);
  // The third word from the end of a compiler run is the source path.
  EXPECT_EQ(compiler_runs.back().at(compiler_runs.back().size() - 3),
            (ulmar::device_source_directory() / "layer_norm_f16.S").string());
}

TEST_F(CompileObjectsDeathTest, UnsetKitRootIsRefusedByName) {
  // std::nullopt unsets the kit-root variable for this scope.
  ScopedEnv sdk{{"BRISEL_SDK_ENABLED", std::nullopt}};
  EXPECT_THAT(ulmar::compile_objects(schedule_of({"add_f16"}), plans_, variant_16_32_16_64),
              ErrorIs("BRISEL_SDK_ENABLED must be set"));
}

TEST_F(CompileObjects, AFailingCompilerEndsTheBuildsWithTheToolError) {
  const RecordingKit kit(scratch_.path() / "kit", /*failing_compiler=*/true);
  ScopedEnv sdk{{"BRISEL_SDK_ENABLED", kit.root().string()}};
  auto objects = ulmar::compile_objects(schedule_of({"add_f16"}), plans_, variant_16_32_16_64);
  ASSERT_FALSE(objects);
  // The report carries the tool's name and its exit status.
  EXPECT_EQ(objects.error().report(), "Error: tool failed: qelc exited with exit status: 1\n");
  const auto runs = kit.runs();
  ASSERT_EQ(runs.size(), 1u) << "the first build fails; nothing else runs";
  // Only the first build ran, and its source is the static runtime.
  EXPECT_EQ(runs[0].at(runs[0].size() - 3), (ulmar::device_source_directory() / "static_runtime.S").string());
  // The per-process output directory is created even though the first build fails.
  EXPECT_TRUE(fs::is_directory(temporary_ / ("ulmar-" + std::to_string(::getpid()))));
}

}  // namespace
