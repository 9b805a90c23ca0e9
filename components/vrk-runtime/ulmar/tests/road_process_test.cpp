// The executable `ulmar` as a child process: build-only runs on the bundled
// tiny model, and the failure reports of the road, whole standard error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "vrk_testing/files.hpp"

namespace ulmar {
namespace {

using testing::ProcessResult;
using testing::read_text;
using Env = std::map<std::string, std::string>;

const std::filesystem::path kSource = ULMAR_SOURCE_DIR;
const std::filesystem::path kProgram = ULMAR_EXECUTABLE;
const std::string kKit = ULMAR_KIT_ROOT;

class UlmarProcessTest : public ::testing::Test {
 protected:

  // The tiny model from the repository root, with the kit, build-only.
  ProcessResult run(Env env) {
    env.emplace("BRISEL_SDK_ENABLED", kKit);
    return run_bare(std::move(env));
  }
  ProcessResult run_bare(const Env& env) { return testing::run_process(kProgram, kSource, env, scratch_); }

  vrk_testing::TempDir scratch_dir_{"ulmar-process"};
  const std::filesystem::path& scratch_ = scratch_dir_.path();
};

TEST_F(UlmarProcessTest, BuildOnlyWritesThePackageTheInputAndTheMemoryProfile) {
  const auto package = scratch_ / "app.vrkpkg";
  const auto memory = scratch_ / "memory.capnp";
  const auto input = scratch_ / "input.bin";
  const ProcessResult result = run({{"VRK_SIGLIP_BUILD_ONLY", ""},
                                    {"VRK_SIGLIP_PACKAGE_OUTPUT", package.string()},
                                    {"VRK_SIGLIP_INPUT_OUTPUT", input.string()},
                                    {"VRK_MEMORY_PROFILE_OUTPUT", memory.string()}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.last_line().find("INFO SigLIP executable built without device execution layer_count=1"),
            std::string::npos)
      << result.last_line();
  EXPECT_NE(result.out.find("wrote SigLIP allocator memory profile path=" + memory.string() + " tiles=1472"),
            std::string::npos);
  EXPECT_NE(result.out.find("accumulated SigLIP compiler state layer=0 "), std::string::npos);
  EXPECT_FALSE(read_text(package).empty());
  EXPECT_FALSE(read_text(memory).empty());

  // The same settings give the same package.
  const auto second = scratch_ / "second.vrkpkg";
  ASSERT_EQ(run({{"VRK_SIGLIP_BUILD_ONLY", ""}, {"VRK_SIGLIP_PACKAGE_OUTPUT", second.string()}}).status, 0);
  EXPECT_TRUE(read_text(package) == read_text(second));

  // Three invocations: the per-invocation bytes three times, then the
  // resident bytes once.
  const auto triple = scratch_ / "input3.bin";
  ASSERT_EQ(run({{"VRK_SIGLIP_BUILD_ONLY", ""}, {"VRK_SIGLIP_INVOCATIONS", "3"}, {"VRK_SIGLIP_INPUT_OUTPUT", triple.string()}})
                .status,
            0);
  const std::string one = read_text(input);
  const std::string three = read_text(triple);
  ASSERT_GT(three.size(), one.size());
  const std::size_t per_invocation = (three.size() - one.size()) / 2;
  ASSERT_GT(per_invocation, 0u);
  const std::string inputs = one.substr(0, per_invocation);
  EXPECT_TRUE(three == inputs + inputs + inputs + one.substr(per_invocation));

  if (std::system("command -v capnp >/dev/null 2>&1") == 0) {
    const auto schema = kSource / "components/vrk-package/schema";
    for (const auto& [file, schema_file, root] :
         {std::tuple{package, schema / "application.capnp", "Application"},
          std::tuple{memory, schema / "memory_profile.capnp", "MemoryProfile"}}) {
      SCOPED_TRACE(file.string());
      if (!std::filesystem::exists(schema_file)) continue;
      const std::string command = "capnp decode --short '" + schema_file.string() + "' " + root + " < '" +
                                  file.string() + "' > /dev/null";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  }
}

TEST_F(UlmarProcessTest, GraphProfilingPackagesProfiledRegionsWithoutWritingAProfile) {
  const auto profile = scratch_ / "profile.capnp";
  const ProcessResult result = run({{"VRK_SIGLIP_BUILD_ONLY", ""},
                                    {"VRK_PROFILE_OUTPUT", profile.string()},
                                    {"VRK_PROFILE_GRANULARITY", "graph"}});
  ASSERT_EQ(result.status, 0) << result.err;
  // "embedding" and the layer's five stages.
  EXPECT_NE(result.out.find("INFO enabled SigLIP profiling granularity=Graph regions=6"), std::string::npos)
      << result.out;
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(UlmarProcessTest, MapOnlyBuildOnly) {
  const ProcessResult result = run({{"VRK_SIGLIP_BUILD_ONLY", ""}, {"VRK_SIGLIP_MAP_ONLY", ""}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.last_line().find("INFO SigLIP MAP executable built without device execution"), std::string::npos)
      << result.last_line();
}

struct FailureRow {
  std::string name;
  Env env;
  std::string error;  // the whole of standard error
  bool with_kit = true;
};

Env with(Env base, const Env& more) {
  base.insert(more.begin(), more.end());
  return base;
}

const Env kBuildOnly{{"VRK_SIGLIP_BUILD_ONLY", ""}};

TEST_F(UlmarProcessTest, FailuresBeforePackaging) {
  const std::string missing_model = (scratch_ / "no-model").string();
  std::filesystem::create_directories(scratch_ / "no-26");
  testing::write_safetensors_without(kSource / "profiles/siglip/reference-b1.safetensors", "encoder_layer_26",
                                     scratch_ / "no-26/reference.safetensors");
  testing::write_safetensors_without(kSource / "profiles/siglip/reference-b1.safetensors", "pooler_output",
                                     scratch_ / "no-26/no-pooler.safetensors");
  const std::vector<FailureRow> rows{
      {"bad granularity before the model opens",
       {{"VRK_PROFILE_OUTPUT", "p"}, {"VRK_PROFILE_GRANULARITY", "Phase"}, {"VRK_SIGLIP_MODEL", missing_model}},
       "Error: VRK_PROFILE_GRANULARITY must be graph, phase, or step; got \"Phase\"\n"},
      {"model missing", {{"VRK_SIGLIP_MODEL", missing_model}},
       "Error: I/O error: No such file or directory\nCaused by: No such file or directory\n"},
      {"batch 65536", with(kBuildOnly, {{"VRK_SIGLIP_BATCH_SIZE", "65536"}}),
       "Error: SigLIP batch size exceeds u16\n"},
      {"batch 4096", with(kBuildOnly, {{"VRK_SIGLIP_BATCH_SIZE", "4096"}}),
       "Error: SigLIP flattened row count exceeds u16\n"},
      {"batch 0", with(kBuildOnly, {{"VRK_SIGLIP_BATCH_SIZE", "0"}}),
       "Error: patch-embedding GEMM shape has no feasible row blocking\n"},
      {"row block 65536", with(kBuildOnly, {{"VRK_SIGLIP_ROW_BLOCK_ROWS", "65536"}}),
       "Error: invalid VRK_SIGLIP_ROW_BLOCK_ROWS value \"65536\": number too large to fit in target type\n"},
      {"layers 0", with(kBuildOnly, {{"VRK_SIGLIP_LAYER_COUNT", "0"}}),
       "Error: assertion failed: layer_count >= 1 && layer_count <= num_hidden_layers\n"},
      {"layers 3 of 2", with(kBuildOnly, {{"VRK_SIGLIP_LAYER_COUNT", "3"}}),
       "Error: assertion failed: layer_count >= 1 && layer_count <= num_hidden_layers\n"},
      {"layers x", with(kBuildOnly, {{"VRK_SIGLIP_LAYER_COUNT", "x"}}),
       "Error: invalid VRK_SIGLIP_LAYER_COUNT value \"x\": invalid digit found in string\n"},
      {"full model with 1 layer", with(kBuildOnly, {{"VRK_SIGLIP_FULL_MODEL", ""}}),
       "Error: full-model execution requires every encoder layer\n"},
      {"full model with batch 2",
       with(kBuildOnly, {{"VRK_SIGLIP_FULL_MODEL", ""}, {"VRK_SIGLIP_LAYER_COUNT", "2"}, {"VRK_SIGLIP_BATCH_SIZE", "2"}}),
       "Error: batched MAP-head execution is not implemented\n"},
      {"no kit, build-only", kBuildOnly, "Error: BRISEL_SDK_ENABLED must be set\n", false},
      {"no kit, MAP-only", with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""}}), "Error: BRISEL_SDK_ENABLED must be set\n",
       false},
      {"MAP-only without its input",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", (scratch_ / "no-26/reference.safetensors").string()}}),
       "Error: SafeTensors error: tensor `encoder_layer_26` not found\n"
       "Caused by: tensor `encoder_layer_26` not found\n"},
      {"MAP-only without its reference output",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", (scratch_ / "no-26/no-pooler.safetensors").string()}}),
       "Error: SafeTensors error: tensor `pooler_output` not found\n"
       "Caused by: tensor `pooler_output` not found\n"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : std::filesystem::directory_iterator(scratch_))
      if (entry.path().filename().string().rfind("ulmar-", 0) == 0) std::filesystem::remove_all(entry.path());
    const ProcessResult result = row.with_kit ? run(row.env) : run_bare(row.env);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, row.error);
    if (row.name == "MAP-only without its reference output") {
      // The reference is read before any device object is built.
      for (const auto& entry : std::filesystem::directory_iterator(scratch_))
        EXPECT_NE(entry.path().filename().string().rfind("ulmar-", 0), 0u) << entry.path();
    }
  }
}

// Each of these builds the whole program before it fails.
TEST_F(UlmarProcessTest, FailuresFromPackagingOn) {
  const std::vector<FailureRow> rows{
      {"profile with 2 invocations",
       with(kBuildOnly, {{"VRK_PROFILE_OUTPUT", "p"},
                         {"VRK_SIGLIP_INVOCATIONS", "2"},
                         {"VRK_MEMORY_PROFILE_OUTPUT", (scratch_ / "memory-2.capnp").string()}}),
       "Error: semantic profiling currently requires one invocation\n"},
      {"invocations 0", with(kBuildOnly, {{"VRK_SIGLIP_INVOCATIONS", "0"}}),
       "Error: graph invocation count must be nonzero\n"},
      {"no configuration image", {}, "Error: VRK_CONFIG must be set\n"},
      {"missing configuration image", {{"VRK_CONFIG", "x.cfg"}},
       "Error: read \"x.cfg\": No such file or directory (os error 2)\n"},
      {"device run without a device",
       {{"VRK_CONFIG", (kSource / "components/vrk-runtime/tests/data/siglip-4x128/config.json").string()},
        {"VRK_DEVICE", "/nonexistent/vrk0"}},
       "Error: open VRK device: No such file or directory (os error 2)\n"
       "Caused by: No such file or directory (os error 2)\n"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = run(row.env);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, row.error);
  }
  // Written before packaging refused the profile.
  EXPECT_TRUE(std::filesystem::exists(scratch_ / "memory-2.capnp"));
}

// The full-size scripts make a missing model with the generator; a directory
// that holds a checkpoint without its reference (a shared model made without
// one) must stay as it is rather than get a new checkpoint.
TEST_F(UlmarProcessTest, FullSizeScriptsLeaveACheckpointWithoutReferenceAlone) {
  for (const char* script :
       {"components/vrk-runtime/ulmar/bench/full_build_only.sh", "components/vrk-runtime/ulmar/bench/full_size_sweep.sh",
        "platform/sim/bench/full_size_run.sh"}) {
    SCOPED_TRACE(script);
    const auto model = scratch_ / "model";
    std::filesystem::create_directories(model);
    std::ofstream(model / "config.json") << "{}";
    std::ofstream(model / "model.safetensors") << "checkpoint";
    const ProcessResult result =
        testing::run_process("/bin/bash", kSource, {}, scratch_, {(kSource / script).string(), model.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, model.string() +
                              " holds a checkpoint but no reference-b1.safetensors, whose \"pixel_values\" a build-only "
                              "run reads; it is left as it is (tools/siglip_fixture.py DIR --shape so400m writes both "
                              "into an empty DIR)\n");
    EXPECT_EQ(read_text(model / "model.safetensors"), "checkpoint");
    EXPECT_FALSE(std::filesystem::exists(model / "reference-b1.safetensors"));
  }
}

}  // namespace
}  // namespace ulmar
