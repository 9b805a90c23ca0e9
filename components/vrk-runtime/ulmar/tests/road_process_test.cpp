// The executable `ulmar` as a child process: build-only runs on the bundled
// tiny model, and the failure reports of the road, whole standard error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <map>
#include <string>
#include <thread>
#include <utility>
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

struct FailureRow {
  std::string name;
  Env env;
  std::string error;  // the whole of standard error
  bool with_kit = true;
  std::filesystem::path program = kProgram;
};

class UlmarProcessTest : public ::testing::Test {
 protected:

  // The tiny model from the repository root, with the kit, build-only.
  ProcessResult run(Env env, const std::filesystem::path& program = kProgram) {
    env.emplace("BRISEL_SDK_ENABLED", kKit);
    return run_bare(std::move(env), program);
  }
  ProcessResult run_bare(const Env& env, const std::filesystem::path& program = kProgram) {
    return testing::run_process(program, kSource, env, scratch_);
  }

  // Every row refused: status 101 and the row's whole standard error; `also`,
  // when given, checks more of each row's run.
  void expect_refusals(const std::vector<FailureRow>& rows,
                       const std::function<void(const FailureRow&, const ProcessResult&)>& also = {}) {
    for (const FailureRow& row : rows) {
      SCOPED_TRACE(row.name);
      const ProcessResult result = row.with_kit ? run(row.env, row.program) : run_bare(row.env, row.program);
      EXPECT_EQ(result.status, 101);
      EXPECT_EQ(result.err, row.error);
      if (also) also(row, result);
    }
  }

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
       "Error: I/O error: No such file or directory\nCaused by: read \"" + missing_model +
           "/config.json\"\nCaused by: No such file or directory (os error 2)\n"},
      {"batch 65536", with(kBuildOnly, {{"VRK_SIGLIP_BATCH_SIZE", "65536"}}),
       "Error: SigLIP batch size exceeds u16\n"},
      {"batch 4096", with(kBuildOnly, {{"VRK_SIGLIP_BATCH_SIZE", "4096"}}),
       "Error: SigLIP flattened row count exceeds u16\n"},
      {"batch 0", with(kBuildOnly, {{"VRK_SIGLIP_BATCH_SIZE", "0"}}),
       "Error: patch-embedding GEMM shape has no feasible row blocking\n"
       "Caused by: VRK_SIGLIP_BATCH_SIZE=0: accepts 1 to 4095 images of 16 rows\n"},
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
       "Error: SafeTensors error: tensor `encoder_layer_26` not found\nCaused by: read \"" +
           (scratch_ / "no-26/reference.safetensors").string() + "\"\nCaused by: tensor `encoder_layer_26` not found\n"},
      {"MAP-only without its reference output",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", (scratch_ / "no-26/no-pooler.safetensors").string()}}),
       "Error: SafeTensors error: tensor `pooler_output` not found\nCaused by: read \"" +
           (scratch_ / "no-26/no-pooler.safetensors").string() + "\"\nCaused by: tensor `pooler_output` not found\n"},
  };
  expect_refusals(rows, [&](const FailureRow& row, const ProcessResult&) {
    if (row.name == "MAP-only without its reference output") {
      // The reference is read before any device object is built.
      for (const auto& entry : std::filesystem::directory_iterator(scratch_))
        EXPECT_NE(entry.path().filename().string().rfind("ulmar-", 0), 0u) << entry.path();
    }
    // The next row starts without this one's temporary directories.
    for (const auto& entry : std::filesystem::directory_iterator(scratch_))
      if (entry.path().filename().string().rfind("ulmar-", 0) == 0) std::filesystem::remove_all(entry.path());
  });
}

// A refusal names what it refuses: a file the reader cannot read names the
// file first; a setting or a configuration field that the refusing step
// cannot name is named, with its value and what it accepts, last.
TEST_F(UlmarProcessTest, RefusalsNameTheirSubject) {
  const std::string config = read_text(kSource / "profiles/siglip/config.json");
  const auto model_with = [&](const std::string& name, const std::string& model_bytes, const std::string& eps) {
    const auto dir = scratch_ / name;
    std::filesystem::create_directories(dir);
    std::string text = config;
    text.replace(text.find("1e-06"), 5, eps);
    std::ofstream(dir / "config.json") << text;
    if (model_bytes.empty()) {
      std::filesystem::copy_file(kSource / "profiles/siglip/model.safetensors", dir / "model.safetensors");
    } else {
      std::ofstream(dir / "model.safetensors") << model_bytes;
    }
    return dir;
  };
  const auto truncated = model_with("truncated", "abc", "1e-06");
  const auto short_reference = scratch_ / "short.safetensors";
  // A header length of 100 in a file of 8 bytes.
  std::ofstream(short_reference) << std::string("d\0\0\0\0\0\0\0", 8);
  const std::string header_too_small = "Error: SafeTensors error: header too small\nCaused by: read \"";
  const std::string epsilon =
      "Error: invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon\n"
      "Caused by: config.json layer_norm_eps is ";
  const std::string takes = " in single precision: the LayerNorm kernel takes 2^-31 (about 4.66e-10) up to about 9.77e-4\n";
  std::vector<FailureRow> rows{
      {"truncated checkpoint", with(kBuildOnly, {{"VRK_SIGLIP_MODEL", truncated.string()}}),
       header_too_small + (truncated / "model.safetensors").string() + "\"\nCaused by: header too small\n"},
      {"reference without a header", with(kBuildOnly, {{"VRK_SIGLIP_REFERENCE", short_reference.string()}}),
       "Error: SafeTensors error: invalid header length\nCaused by: read \"" + short_reference.string() +
           "\"\nCaused by: invalid header length\n"},
  };
  const std::string row_block =
      "\nCaused by: VRK_SIGLIP_ROW_BLOCK_ROWS=%: accepts a row block whose shards of the 16 rows hold at least 12 rows "
      "each and fit a tile with their operands (the planner's choice is 16)\n";
  for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
           {"0", "blocked GEMM requires a row block and a tile count of at least 1"},
           {"11", "blocked GEMM requires at least 12 rows in every balanced row shard"}}) {
    std::string cause = row_block;
    cause.replace(cause.find('%'), 1, value);
    rows.push_back({"row block " + value, with(kBuildOnly, {{"VRK_SIGLIP_ROW_BLOCK_ROWS", value}}),
                    "Error: invalid graph: " + error + cause});
  }
  // Above its maximum: one shard of 1024 rows does not fit a tile.
  rows.push_back({"row block 1024 of batch 64",
                  with(kBuildOnly, {{"VRK_SIGLIP_ROW_BLOCK_ROWS", "1024"}, {"VRK_SIGLIP_BATCH_SIZE", "64"}}),
                  "Error: SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile\n"
                  "Caused by: VRK_SIGLIP_ROW_BLOCK_ROWS=1024: accepts a row block whose shards of the 1024 rows hold at "
                  "least 12 rows each and fit a tile with their operands (the planner's choice is 13)\n"});
  for (const auto& [eps, shown] : std::vector<std::pair<std::string, std::string>>{
           {"0", "0"}, {"-1e-06", "-1e-06"}, {"1e-50", "0"}, {"1e38", "1e+38"}, {"1e300", "inf"}}) {
    rows.push_back({"layer_norm_eps " + eps,
                    with(kBuildOnly, {{"VRK_SIGLIP_MODEL", model_with("eps" + eps, "", eps).string()}}),
                    epsilon + shown + takes});
  }
  expect_refusals(rows);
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
      // The count is one 20-bit immediate of every tile's program.
      {"invocations 2^20", with(kBuildOnly, {{"VRK_SIGLIP_INVOCATIONS", "1048576"}}),
       "Error: exchange schedule is not encodable: setzi operand\n"
       "Caused by: VRK_SIGLIP_INVOCATIONS=1048576: accepts 1 to 1048575\n"},
      {"no configuration image", {}, "Error: VRK_CONFIG must be set\n"},
      {"missing configuration image", {{"VRK_CONFIG", "x.cfg"}},
       "Error: read \"x.cfg\": No such file or directory (os error 2)\n"},
      {"device run without a device",
       {{"VRK_CONFIG", (kSource / "components/vrk-runtime/tests/data/siglip-4x128/config.json").string()},
        {"VRK_DEVICE", "/nonexistent/vrk0"}},
       "Error: open VRK device: No such file or directory (os error 2)\n"
       "Caused by: No such file or directory (os error 2)\n"},
  };
  expect_refusals(rows);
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

TEST_F(UlmarProcessTest, ArgumentsAreRefused) {
  for (const char* argument : {"--help", "-h", "run"}) {
    const ProcessResult result = testing::run_process(kProgram, kSource, {}, scratch_, {argument});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err,
              "Error: ulmar takes no arguments: it is configured by VRK_* environment variables, listed in the "
              "README\n");
    EXPECT_EQ(result.out, "");
  }
}

// The bundled model and reference copied into the scratch directory, where
// the run may be asked to write over them.
struct CopiedModel {
  std::filesystem::path model;
  std::filesystem::path reference;
};

CopiedModel copy_model(const std::filesystem::path& scratch) {
  const CopiedModel copy{scratch / "model", scratch / "reference.safetensors"};
  std::filesystem::create_directories(copy.model);
  for (const char* file : {"config.json", "model.safetensors"})
    std::filesystem::copy_file(kSource / "profiles/siglip" / file, copy.model / file);
  std::filesystem::copy_file(kSource / "profiles/siglip/reference-b1.safetensors", copy.reference);
  return copy;
}

std::vector<std::string> temporary_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(entry.path().string());
  return names;
}

// An output that names a file the run reads, or another output, is refused
// before anything is written, naming both paths; /dev/null never clashes.
TEST_F(UlmarProcessTest, OutputsThatWouldReplaceAnInputOrEachOtherAreRefused) {
  const CopiedModel copy = copy_model(scratch_);
  const Env model{{"VRK_SIGLIP_MODEL", copy.model.string()}, {"VRK_SIGLIP_REFERENCE", copy.reference.string()}};
  const std::string checkpoint = copy.model.string() + "/model.safetensors";
  std::filesystem::create_symlink(copy.reference, scratch_ / "link.safetensors");
  std::filesystem::create_directories(scratch_ / "sub");
  const auto image = scratch_ / "device.cfg";
  std::ofstream(image) << "VRKCFG1";
  const std::string before_checkpoint = read_text(checkpoint);
  const std::string before_reference = read_text(copy.reference);
  const std::vector<FailureRow> rows{
      {"package over the checkpoint", with(with(kBuildOnly, model), {{"VRK_SIGLIP_PACKAGE_OUTPUT", checkpoint}}),
       "Error: VRK_SIGLIP_PACKAGE_OUTPUT \"" + checkpoint + "\" is the model checkpoint \"" + checkpoint +
           "\", which the run reads\n"},
      {"input bytes over the configuration, spelled otherwise",
       with(with(kBuildOnly, model), {{"VRK_SIGLIP_INPUT_OUTPUT", copy.model.string() + "/./config.json"}}),
       "Error: VRK_SIGLIP_INPUT_OUTPUT \"" + copy.model.string() + "/./config.json\" is the model configuration \"" +
           copy.model.string() + "/config.json\", which the run reads\n"},
      {"memory profile through a link to the reference",
       with(with(kBuildOnly, model), {{"VRK_MEMORY_PROFILE_OUTPUT", (scratch_ / "link.safetensors").string()}}),
       "Error: VRK_MEMORY_PROFILE_OUTPUT \"" + (scratch_ / "link.safetensors").string() + "\" is the reference \"" +
           copy.reference.string() + "\", which the run reads\n"},
      {"two outputs on one new file",
       with(with(kBuildOnly, model), {{"VRK_SIGLIP_PACKAGE_OUTPUT", (scratch_ / "out.bin").string()},
                                      {"VRK_MEMORY_PROFILE_OUTPUT", (scratch_ / "sub/../out.bin").string()}}),
       "Error: VRK_SIGLIP_PACKAGE_OUTPUT \"" + (scratch_ / "out.bin").string() + "\" and VRK_MEMORY_PROFILE_OUTPUT \"" +
           (scratch_ / "sub/../out.bin").string() + "\" name the same file\n"},
      {"package over the configuration image of a device run",
       with(model, {{"VRK_CONFIG", image.string()}, {"VRK_SIGLIP_PACKAGE_OUTPUT", image.string()}}),
       "Error: VRK_SIGLIP_PACKAGE_OUTPUT \"" + image.string() + "\" is the VRK_CONFIG \"" + image.string() +
           "\", which the run reads\n"},
  };
  expect_refusals(rows, [&](const FailureRow&, const ProcessResult& result) {
    // Refused before any work: not even the log of the model's index.
    EXPECT_EQ(result.out.find("loaded SigLIP vision weight index"), std::string::npos);
    EXPECT_EQ(read_text(checkpoint), before_checkpoint);
    EXPECT_EQ(read_text(copy.reference), before_reference);
    EXPECT_EQ(read_text(image), "VRKCFG1");
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "out.bin"));
  });
  const ProcessResult devices = run(with(with(kBuildOnly, model), {{"VRK_SIGLIP_PACKAGE_OUTPUT", "/dev/null"},
                                                                   {"VRK_MEMORY_PROFILE_OUTPUT", "/dev/null"},
                                                                   {"VRK_SIGLIP_INPUT_OUTPUT", "/dev/null"}}));
  EXPECT_EQ(devices.status, 0) << devices.err;
}

// A write that fails leaves the file it would replace as it was and no
// temporary file beside it; outputs finished before it stay.
TEST_F(UlmarProcessTest, AFailedWriteKeepsThePreviousFileAndTheFinishedOutputs) {
  const auto package = scratch_ / "app.vrkpkg";
  const auto memory = scratch_ / "memory.capnp";
  const Env outputs = with(kBuildOnly, {{"VRK_SIGLIP_PACKAGE_OUTPUT", package.string()},
                                        {"VRK_MEMORY_PROFILE_OUTPUT", memory.string()}});
  ASSERT_EQ(run(outputs).status, 0);
  const std::string previous = read_text(package);
  ASSERT_GT(previous.size(), 300000u);
  std::filesystem::remove(memory);
  // The package outgrows what the child may write (EFBIG, as a full disk
  // gives ENOSPC); the memory profile, written first, does not.
  const auto limited = [] {
    const rlimit limit{200000, 200000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
  };
  Env env = outputs;
  env.emplace("BRISEL_SDK_ENABLED", kKit);
  const ProcessResult result = testing::run_process(kProgram, kSource, env, scratch_, {}, limited);
  EXPECT_EQ(result.status, 101);
  EXPECT_TRUE(result.err.starts_with("Error: Cap'n Proto error: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\nCaused by: write \"" + package.string() +
                                   "\"\nCaused by: File too large (os error 27)\n"))
      << result.err;
  EXPECT_EQ(read_text(package), previous);
  EXPECT_FALSE(read_text(memory).empty());
  EXPECT_THAT(temporary_files_in(scratch_), ::testing::IsEmpty());
}

// The kit's tools and default bootloader, and the files of a kernel cache
// entry, are what later runs run and read: no output may replace one.
TEST_F(UlmarProcessTest, OutputsThatWouldReplaceAKitFileOrACacheEntryAreRefused) {
  const auto kit = scratch_ / "kit";
  std::filesystem::copy(kKit, kit, std::filesystem::copy_options::recursive);
  const auto cache = scratch_ / "cache";
  const auto entry = cache / std::string(64, 'a').replace(0, 6, "0123ef");
  std::filesystem::create_directories(entry);
  vrk_testing::write_file(entry / "kernel.o", "object");
  const std::string compiler = (kit / "bin/qelc").string();
  const std::string object_tool = (kit / "bin/qel-objdump").string();
  const std::string bootloader = (kit / "bin/vrk/tile_bootloader_vrk2.elf").string();
  const std::string before_compiler = read_text(compiler);
  const std::string before_bootloader = read_text(bootloader);
  const Env base = with(kBuildOnly, {{"BRISEL_SDK_ENABLED", kit.string()}, {"VRK_KERNEL_CACHE", cache.string()}});
  const auto refused = [](const std::string& output, const std::string& path, const std::string& what) {
    return "Error: " + output + " \"" + path + "\" is " + what + "\n";
  };
  const std::vector<FailureRow> rows{
      {"package over the compiler", with(base, {{"VRK_SIGLIP_PACKAGE_OUTPUT", compiler}}),
       refused("VRK_SIGLIP_PACKAGE_OUTPUT", compiler, "the kit's compiler \"" + compiler + "\", which the run runs")},
      {"input bytes over the object tool", with(base, {{"VRK_SIGLIP_INPUT_OUTPUT", object_tool}}),
       refused("VRK_SIGLIP_INPUT_OUTPUT", object_tool,
               "the kit's object tool \"" + object_tool + "\", which the run runs")},
      {"memory profile over the default bootloader, build-only",
       with(base, {{"VRK_MEMORY_PROFILE_OUTPUT", bootloader}}),
       refused("VRK_MEMORY_PROFILE_OUTPUT", bootloader,
               "the kit's default bootloader \"" + bootloader + "\", which the run reads")},
      {"package over a cached object", with(base, {{"VRK_SIGLIP_PACKAGE_OUTPUT", (entry / "kernel.o").string()}}),
       refused("VRK_SIGLIP_PACKAGE_OUTPUT", (entry / "kernel.o").string(),
               "in the kernel cache entry \"" + entry.string() + "\", which the run reads")},
      {"profile as a new file of an entry, spelled otherwise",
       with(base, {{"VRK_PROFILE_OUTPUT", (cache / "." / entry.filename() / "new.capnp").string()}}),
       refused("VRK_PROFILE_OUTPUT", (cache / "." / entry.filename() / "new.capnp").string(),
               "in the kernel cache entry \"" + entry.string() + "\", which the run reads")},
  };
  // The rows name their own kit, which run() keeps.
  expect_refusals(rows, [&](const FailureRow&, const ProcessResult& result) {
    EXPECT_EQ(result.out.find("loaded SigLIP vision weight index"), std::string::npos);
    EXPECT_EQ(read_text(compiler), before_compiler);
    EXPECT_EQ(read_text(bootloader), before_bootloader);
    EXPECT_EQ(read_text(entry / "kernel.o"), "object");
    EXPECT_FALSE(std::filesystem::exists(entry / "new.capnp"));
  });
}

// The executable is what the next run runs: no output may replace it,
// whether it names the file, a link to it or the file spelled otherwise.
TEST_F(UlmarProcessTest, OutputsThatWouldReplaceTheExecutableAreRefused) {
  const testing::ExecutableCopy copy(kProgram, scratch_);
  std::vector<FailureRow> rows;
  for (const std::string output :
       {"VRK_SIGLIP_PACKAGE_OUTPUT", "VRK_SIGLIP_INPUT_OUTPUT", "VRK_MEMORY_PROFILE_OUTPUT", "VRK_PROFILE_OUTPUT"}) {
    const std::filesystem::path& path = copy.name(rows.size());
    rows.push_back({output + " " + path.string(), with(kBuildOnly, {{output, path.string()}}),
                    copy.refusal(output, path), true, copy.path()});
  }
  expect_refusals(rows, [&](const FailureRow&, const ProcessResult& result) {
    EXPECT_EQ(result.out.find("loaded SigLIP vision weight index"), std::string::npos);
  });
  EXPECT_TRUE(copy.unchanged());
}

// An output that cannot be written is refused before any work, with the
// system's error for its path; a name of the longest length is written.
TEST_F(UlmarProcessTest, OutputsThatCannotBeWrittenAreRefusedBeforeAnyWork) {
  std::filesystem::create_symlink("loop-b", scratch_ / "loop-a");
  std::filesystem::create_symlink("loop-a", scratch_ / "loop-b");
  const auto failed = [](const std::filesystem::path& path, int code) {
    return "Error: create \"" + path.string() + "\": " + std::strerror(code) + " (os error " + std::to_string(code) +
           ")\n";
  };
  const auto missing = scratch_ / "missing/app.vrkpkg";
  const std::vector<FailureRow> rows{
      {"directory missing", with(kBuildOnly, {{"VRK_SIGLIP_PACKAGE_OUTPUT", missing.string()}}),
       failed(missing, ENOENT)},
      {"a directory", with(kBuildOnly, {{"VRK_SIGLIP_INPUT_OUTPUT", scratch_.string()}}), failed(scratch_, EISDIR)},
      {"a link loop", with(kBuildOnly, {{"VRK_MEMORY_PROFILE_OUTPUT", (scratch_ / "loop-a").string()}}),
       failed(scratch_ / "loop-a", ELOOP)},
      {"a device run's profile in a missing directory", {{"VRK_PROFILE_OUTPUT", missing.string()}},
       failed(missing, ENOENT)},
  };
  expect_refusals(rows, [&](const FailureRow&, const ProcessResult& result) {
    EXPECT_EQ(result.out.find("loaded SigLIP vision weight index"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(scratch_ / "loop-a"));
  });
  const auto longest = scratch_ / std::string(255, 'p');
  const ProcessResult written = run(with(kBuildOnly, {{"VRK_SIGLIP_PACKAGE_OUTPUT", longest.string()}}));
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_GT(read_text(longest).size(), 300000u);
}

// A package written to a pipe through /dev/fd/N (what /dev/stdout and a
// process substitution name) reaches the reader whole.
TEST_F(UlmarProcessTest, AnOutputThatIsAPipeIsWrittenInPlace) {
  const auto file = scratch_ / "app.vrkpkg";
  ASSERT_EQ(run(with(kBuildOnly, {{"VRK_SIGLIP_PACKAGE_OUTPUT", file.string()}})).status, 0);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  std::string piped;
  std::thread reader;
  Env env = with(kBuildOnly, {{"VRK_SIGLIP_PACKAGE_OUTPUT", "/dev/fd/3"}, {"BRISEL_SDK_ENABLED", kKit}});
  const ProcessResult result = testing::run_process(
      kProgram, kSource, env, scratch_, {},
      [&] {
        if (ends[0] != 3) ::close(ends[0]);
        ::dup2(ends[1], 3);
      },
      [&](pid_t) {
        ::close(ends[1]);
        reader = std::thread([&] {
          char chunk[65536];
          for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
            piped.append(chunk, static_cast<std::size_t>(n));
        });
      });
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(piped == read_text(file)) << piped.size();
}

// The package and the input bytes are one unit: when the input bytes cannot
// be written, the package keeps its previous content too.
TEST_F(UlmarProcessTest, ThePackageAndTheInputBytesAreWrittenAsOne) {
  const auto package = scratch_ / "app.vrkpkg";
  const auto input = scratch_ / "input.bin";
  vrk_testing::write_file(package, "previous package");
  vrk_testing::write_file(input, "previous input");
  // 2000 invocations make the input bytes far larger than the package: the
  // package fits what the child may write, the input bytes do not.
  const auto limited = [] {
    const rlimit limit{4000000, 4000000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
  };
  const Env env = with(kBuildOnly, {{"BRISEL_SDK_ENABLED", kKit},
                                    {"VRK_SIGLIP_INVOCATIONS", "2000"},
                                    {"VRK_SIGLIP_PACKAGE_OUTPUT", package.string()},
                                    {"VRK_SIGLIP_INPUT_OUTPUT", input.string()}});
  const ProcessResult result = testing::run_process(kProgram, kSource, env, scratch_, {}, limited);
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "Error: write \"" + input.string() + "\": File too large (os error 27)\n");
  EXPECT_EQ(read_text(package), "previous package");
  EXPECT_EQ(read_text(input), "previous input");
  EXPECT_THAT(temporary_files_in(scratch_), ::testing::IsEmpty());
}

// Every signal that ends a run by default leaves no temporary file and no
// new package beside an old input image. The input bytes go to a FIFO that
// nobody reads, so the run waits there, the package written but not yet
// renamed, until the signal comes.
TEST_F(UlmarProcessTest, AStopSignalDuringTheOutputsLeavesNoTemporaryFile) {
  const auto package = scratch_ / "app.vrkpkg";
  const auto fifo = scratch_ / "input.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                           SIGVTALRM, SIGPROF}) {
    SCOPED_TRACE(::strsignal(signal));
    bool waiting = false;
    const auto stop_once_waiting = [&](pid_t child) {
      // Up to a minute: under a sanitizer on a busy machine the build takes
      // seconds.
      for (int wait = 0; wait < 6000 && !waiting; ++wait) {
        waiting = !temporary_files_in(scratch_).empty();
        if (!waiting) ::usleep(10000);
      }
      ::kill(child, signal);
    };
    const ProcessResult result = testing::run_process(
        kProgram, kSource,
        with(kBuildOnly, {{"BRISEL_SDK_ENABLED", kKit},
                          {"VRK_SIGLIP_PACKAGE_OUTPUT", package.string()},
                          {"VRK_SIGLIP_INPUT_OUTPUT", fifo.string()}}),
        scratch_, {},
        [] {
          // SIGQUIT, SIGXCPU and SIGXFSZ would leave a core file.
          const rlimit none{0, 0};
          ::setrlimit(RLIMIT_CORE, &none);
        },
        stop_once_waiting);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(result.signal, signal);
    EXPECT_THAT(temporary_files_in(scratch_), ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(package));
  }
}

// Limits of the machine end the run with an error naming the size, never
// with an abort: an input image larger than memory before it is gathered,
// a bootloader beyond its bound before it is read whole.
TEST_F(UlmarProcessTest, InputsLargerThanTheMachineHoldsAreRefusedBySize) {
  const auto config = scratch_ / "empty.vrkcfg";
  std::ofstream(config, std::ios::binary).write("VRKCFG1\0\0\0\0\0", 12);
  const auto bootloader = scratch_ / "large.elf";
  vrk_testing::write_file(bootloader, "x");
  ASSERT_EQ(::truncate(bootloader.c_str(), (std::int64_t{16} << 20) + 1), 0);
  const ProcessResult boot = run({{"VRK_CONFIG", config.string()}, {"VRK_BOOTLOADER", bootloader.string()}});
  EXPECT_EQ(boot.status, 101);
  EXPECT_EQ(boot.err, "Error: read \"" + bootloader.string() + "\": longer than 16777216 bytes\n");

  // 64 images of 16 patches of 192 pixels in 16 bits, 1048575 times: some
  // 412 GB.
  const ProcessResult image = run({{"VRK_SIGLIP_BATCH_SIZE", "64"}, {"VRK_SIGLIP_INVOCATIONS", "1048575"}});
  EXPECT_EQ(image.status, 101);
  const std::string prefix = "Error: the host input image of ";
  ASSERT_TRUE(image.err.starts_with(prefix)) << image.err;
  const std::uint64_t size = std::stoull(image.err.substr(prefix.size()));
  EXPECT_GE(size, std::uint64_t{1048575} * 64 * 16 * 192 * 2);
  EXPECT_NE(image.err.find(" bytes is larger than this machine can hold ("), std::string::npos) << image.err;
  EXPECT_TRUE(image.err.ends_with(" bytes)\n")) << image.err;
}

// A device in place of an input file, or a FIFO in place of a mapped one, is
// refused at once, naming the file; a FIFO read whole that has no writer
// reads as empty. None of them is waited on.
TEST_F(UlmarProcessTest, InputsThatAreNotRegularFilesAreRefused) {
  const CopiedModel copy = copy_model(scratch_);
  std::filesystem::create_directories(scratch_ / "fifo-model");
  std::filesystem::copy_file(copy.model / "model.safetensors", scratch_ / "fifo-model/model.safetensors");
  ASSERT_EQ(::mkfifo((scratch_ / "fifo-model/config.json").c_str(), 0600), 0);
  std::filesystem::create_directories(scratch_ / "zero-model");
  std::filesystem::copy_file(copy.model / "config.json", scratch_ / "zero-model/config.json");
  std::filesystem::create_symlink("/dev/zero", scratch_ / "zero-model/model.safetensors");
  const auto fifo = scratch_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto not_regular = [](const std::string& path) {
    return "Error: I/O error: not a regular file\nCaused by: read \"" + path + "\"\nCaused by: not a regular file\n";
  };
  const std::vector<FailureRow> rows{
      {"FIFO configuration", with(kBuildOnly, {{"VRK_SIGLIP_MODEL", (scratch_ / "fifo-model").string()}}),
       "Error: model metadata error: parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal\nCaused by: parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal\n"},
      {"device checkpoint", with(kBuildOnly, {{"VRK_SIGLIP_MODEL", (scratch_ / "zero-model").string()}}),
       not_regular((scratch_ / "zero-model/model.safetensors").string())},
      {"FIFO reference", with(kBuildOnly, {{"VRK_SIGLIP_REFERENCE", fifo.string()}}), not_regular(fifo.string())},
      {"device configuration image", {{"VRK_CONFIG", "/dev/zero"}},
       "Error: read \"/dev/zero\": not a regular file or pipe\n"},
      {"device bootloader", {{"VRK_CONFIG", fifo.string()}, {"VRK_BOOTLOADER", "/dev/zero"}},
       "Error: read \"/dev/zero\": not a regular file or pipe\n"},
  };
  expect_refusals(rows);
}

// The bundled model and reference, copied once, and variants of them with
// one tensor changed: each call writes a model directory or reference file
// of its own.
class EditedInputs {
 public:
  // Changes a tensor's header entry and bytes.
  using Edit = std::function<void(nlohmann::json&, std::string&)>;

  explicit EditedInputs(const std::filesystem::path& scratch) : scratch_(scratch), copy_(copy_model(scratch)) {}

  std::string model_with(const std::string& name, const Edit& edit) {
    const auto model = scratch_ / ("model-" + std::to_string(next_model_++));
    std::filesystem::create_directories(model);
    std::filesystem::copy_file(copy_.model / "config.json", model / "config.json");
    testing::rewrite_safetensors(copy_.model / "model.safetensors", model / "model.safetensors",
                                 [&](const std::string& tensor, nlohmann::json& entry, std::string& bytes) {
                                   if (tensor == name) edit(entry, bytes);
                                   return true;
                                 });
    return model.string();
  }

  std::string reference_with(const std::string& name, const Edit& edit) {
    const auto reference = scratch_ / ("reference-" + std::to_string(next_reference_++) + ".safetensors");
    testing::rewrite_safetensors(copy_.reference, reference,
                                 [&](const std::string& tensor, nlohmann::json& entry, std::string& bytes) {
                                   if (tensor == name) edit(entry, bytes);
                                   return true;
                                 });
    return reference.string();
  }

 private:
  std::filesystem::path scratch_;
  CopiedModel copy_;
  int next_model_ = 0;
  int next_reference_ = 0;
};

// An F32 tensor stored as F16.
void as_half(nlohmann::json& entry, std::string& bytes) {
  entry["dtype"] = "F16";
  bytes.resize(bytes.size() / 2);
}

// Element `index` of an F32 tensor set to `stored`.
EditedInputs::Edit element(std::size_t index, float stored) {
  return [index, stored](nlohmann::json&, std::string& bytes) {
    std::memcpy(bytes.data() + 4 * index, &stored, sizeof stored);
  };
}

// The tensor's shape in the header changed to `stored`, its bytes kept.
EditedInputs::Edit with_shape(std::vector<std::uint64_t> stored) {
  return [stored](nlohmann::json& entry, std::string&) { entry["shape"] = stored; };
}

const std::string kLayer0 = "vision_model.encoder.layers.0.";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Tensors that the device cannot be given are refused by name before
// anything is staged: weights stored in a type the road does not take.
TEST_F(UlmarProcessTest, WeightsOfAnotherTypeAreRefusedByName) {
  EditedInputs inputs(scratch_);
  std::vector<FailureRow> rows;
  for (const char* tensor :
       {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight", "self_attn.v_proj.bias"}) {
    rows.push_back({tensor, with(kBuildOnly, {{"VRK_SIGLIP_MODEL", inputs.model_with(kLayer0 + tensor, as_half)}}),
                    "Error: invalid SigLIP model: " + kLayer0 + tensor + " has F16 data, expected F32\n"});
  }
  expect_refusals(rows);
}

// A weight or input value that is not finite is refused by name and element,
// on either road.
TEST_F(UlmarProcessTest, NonFiniteWeightsAndPixelsAreRefusedByName) {
  EditedInputs inputs(scratch_);
  const std::vector<FailureRow> rows{
      {"NaN weight",
       with(kBuildOnly, {{"VRK_SIGLIP_MODEL", inputs.model_with(kLayer0 + "mlp.fc1.weight", element(5, kNaN))}}),
       "Error: " + kLayer0 + "mlp.fc1.weight holds NaN at element 5\n"},
      // The layers are checked while earlier ones are planned; the report is
      // the same as when every layer was checked first.
      {"NaN weight in the last layer",
       with(kBuildOnly, {{"VRK_SIGLIP_LAYER_COUNT", "2"},
                         {"VRK_SIGLIP_MODEL",
                          inputs.model_with("vision_model.encoder.layers.1.mlp.fc2.weight", element(6, kNaN))}}),
       "Error: vision_model.encoder.layers.1.mlp.fc2.weight holds NaN at element 6\n"},
      {"infinite patch weight",
       with(kBuildOnly, {{"VRK_SIGLIP_MODEL", inputs.model_with("vision_model.embeddings.patch_embedding.weight",
                                                                element(9, -kInfinity))}}),
       "Error: vision_model.embeddings.patch_embedding.weight holds -inf at element 9\n"},
      {"infinite pixel",
       with(kBuildOnly, {{"VRK_SIGLIP_REFERENCE", inputs.reference_with("pixel_values", element(7, kInfinity))}}),
       "Error: pixel_values holds inf at element 7\n"},
      {"NaN head weight, MAP-only",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_MODEL", inputs.model_with("vision_model.head.probe", element(0, kNaN))}}),
       "Error: vision_model.head.probe holds NaN at element 0\n"},
  };
  expect_refusals(rows);
}

// Whatever the storage, a value whose 16-bit form on the device is not
// finite is refused by name and element: a weight beyond binary16 with
// 16-bit storage, a bias or LayerNorm parameter beyond binary16, or an 8-bit
// weight from 63488 up, which expands to an infinity. The largest values
// each storage keeps finite pass. A native 8-bit linear's weights are never
// expanded (the card multiplies their bytes and scales the 32-bit sum): only
// a value that is not finite is refused there.
TEST_F(UlmarProcessTest, WeightsBeyondTheirDeviceFormAreRefusedByName) {
  EditedInputs inputs(scratch_);
  std::vector<FailureRow> rows;
  rows.push_back(
      {"weight beyond binary16 with 16-bit storage",
       with(kBuildOnly,
            {{"VRK_SIGLIP_WEIGHT_STORAGE", "f16"},
             {"VRK_SIGLIP_MODEL", inputs.model_with(kLayer0 + "self_attn.q_proj.weight", element(3, 70000))}}),
       "Error: " + kLayer0 + "self_attn.q_proj.weight holds 70000 at element 3, beyond the binary16 range\n"});
  for (const auto& [name, storage, tensor, index, stored, report] :
       std::vector<std::tuple<std::string, std::string, std::string, std::size_t, float, std::string>>{
           {"8-bit v weight", "f143", kLayer0 + "self_attn.v_proj.weight", 3, 70000.0F,
            "holds 70000 at element 3, which its 8-bit storage expands to inf"},
           {"8-bit fc2 weight at the bound", "f143", kLayer0 + "mlp.fc2.weight", 1, -63488.0F,
            "holds -63488 at element 1, which its 8-bit storage expands to -inf"},
           {"LayerNorm weight", "f143", kLayer0 + "layer_norm1.weight", 2, 70000.0F,
            "holds 70000 at element 2, beyond the binary16 range"},
           {"q bias", "f143", kLayer0 + "self_attn.q_proj.bias", 0, 70000.0F,
            "holds 70000 at element 0, beyond the binary16 range"},
           {"fc1 bias rounding to infinity", "f143", kLayer0 + "mlp.fc1.bias", 4, -65520.0F,
            "holds -65520 at element 4, beyond the binary16 range"},
           {"LayerNorm bias with 16-bit storage", "f16", kLayer0 + "layer_norm2.bias", 5, 70000.0F,
            "holds 70000 at element 5, beyond the binary16 range"},
       }) {
    rows.push_back({name,
                    with(kBuildOnly, {{"VRK_SIGLIP_WEIGHT_STORAGE", storage},
                                      {"VRK_SIGLIP_MODEL", inputs.model_with(tensor, element(index, stored))}}),
                    "Error: " + tensor + " " + report + "\n"});
  }
  rows.push_back(
      {"8-bit weight in the last layer",
       with(kBuildOnly, {{"VRK_SIGLIP_LAYER_COUNT", "2"},
                         {"VRK_SIGLIP_MODEL",
                          inputs.model_with("vision_model.encoder.layers.1.mlp.fc1.weight", element(8, 1e30F))}}),
       "Error: vision_model.encoder.layers.1.mlp.fc1.weight holds 1000000000000000000000000000000 at "
       "element 8, which its 8-bit storage expands to inf\n"});
  rows.push_back({"infinite native 8-bit weight",
                  with(kBuildOnly, {{"VRK_SIGLIP_QKV_PRECISION", "f143-native"},
                                    {"VRK_SIGLIP_QKV_ACTIVATION_SCALE", "0"},
                                    {"VRK_SIGLIP_MODEL",
                                     inputs.model_with(kLayer0 + "self_attn.k_proj.weight", element(2, -kInfinity))}}),
                  "Error: " + kLayer0 + "self_attn.k_proj.weight holds -inf at element 2\n"});
  rows.push_back(
      {"head weight beyond binary16, MAP-only",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_MODEL", inputs.model_with("vision_model.head.probe", element(0, 70000))}}),
       "Error: vision_model.head.probe holds 70000 at element 0, beyond the binary16 range\n"});
  expect_refusals(rows);
  // An 8-bit weight just below 63488 (it expands to 61440), a 16-bit one of
  // 65504, also where a linear computes in 16 bits under 8-bit storage, and
  // a native 8-bit one above 63488.
  for (const auto& [name, env] : std::vector<std::pair<std::string, Env>>{
           {"8-bit weight below the bound",
            {{"VRK_SIGLIP_MODEL", inputs.model_with(kLayer0 + "self_attn.q_proj.weight", element(3, -63487.0F))}}},
           {"16-bit weight",
            {{"VRK_SIGLIP_WEIGHT_STORAGE", "f16"},
             {"VRK_SIGLIP_MODEL", inputs.model_with(kLayer0 + "mlp.fc1.weight", element(3, 65504.0F))}}},
           {"16-bit linear under 8-bit storage",
            {{"VRK_SIGLIP_QKV_PRECISION", "f16"},
             {"VRK_SIGLIP_MODEL", inputs.model_with(kLayer0 + "self_attn.k_proj.weight", element(3, 65504.0F))}}},
           {"native 8-bit weight beyond the expansion's bound",
            {{"VRK_SIGLIP_QKV_PRECISION", "f143-native"},
             {"VRK_SIGLIP_QKV_ACTIVATION_SCALE", "0"},
             {"VRK_SIGLIP_MODEL", inputs.model_with(kLayer0 + "self_attn.q_proj.weight", element(3, 64000.0F))}}},
       }) {
    SCOPED_TRACE(name);
    const ProcessResult kept = run(with(kBuildOnly, env));
    EXPECT_EQ(kept.status, 0) << kept.err;
  }
}

// References that are not finite or not of the shape the road compares, or
// the MAP-only road's input beyond binary16, are refused by name before
// anything is compared.
TEST_F(UlmarProcessTest, ReferencesTheRunCannotUseAreRefusedByName) {
  EditedInputs inputs(scratch_);
  const std::vector<FailureRow> rows{
      {"NaN pooled reference, MAP-only",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", inputs.reference_with("pooler_output", element(5, kNaN))}}),
       "Error: pooler_output holds NaN at element 5\n"},
      {"infinite post LayerNorm reference, post LayerNorm only",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_POST_NORM_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", inputs.reference_with("post_layernorm", element(9, -kInfinity))}}),
       "Error: post_layernorm holds -inf at element 9\n"},
      // The hidden state reaches the device in 16 bits.
      {"MAP input beyond binary16",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", inputs.reference_with("encoder_layer_26", element(3, 70000))}}),
       "Error: encoder_layer_26 holds 70000 at element 3, beyond the binary16 range\n"},
      // Two images' hidden states where one is expected: only the leading
      // dimension differs.
      {"MAP input of two images",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", inputs.reference_with("encoder_layer_26",
                                                                        [](nlohmann::json& entry, std::string& bytes) {
                                                                          entry["shape"] = {2, 16, 64};
                                                                          bytes += bytes;
                                                                        })}}),
       "Error: invalid SigLIP model: reference encoder_layer_26 has shape [2, 16, 64], expected [1, 16, 64]\n"},
      {"pixels of another shape",
       with(kBuildOnly, {{"VRK_SIGLIP_REFERENCE", inputs.reference_with("pixel_values", with_shape({3, 36, 36}))}}),
       "Error: invalid SigLIP model: reference pixel_values has shape [3, 36, 36], expected [1, 3, 36, 36]\n"},
      {"MAP input transposed",
       with(kBuildOnly, {{"VRK_SIGLIP_MAP_ONLY", ""},
                         {"VRK_SIGLIP_REFERENCE", inputs.reference_with("encoder_layer_26", with_shape({1, 64, 16}))}}),
       "Error: invalid SigLIP model: reference encoder_layer_26 has shape [1, 64, 16], expected [1, 16, 64]\n"},
  };
  expect_refusals(rows);
}

// SIGTERM or SIGINT while a kernel compiles leaves no temporary file in the
// kernel cache, and the run still ends by that signal.
TEST_F(UlmarProcessTest, ASignalDuringAKernelBuildLeavesNoTemporaryFileInTheCache) {
  const auto kit = scratch_ / "slow-kit";
  std::filesystem::copy(kKit, kit, std::filesystem::copy_options::recursive);
  // A compiler that has written half its output when it is stopped. It
  // sleeps far longer than the wait below so that a loaded machine cannot
  // let it finish before the signal comes.
  std::filesystem::remove(kit / "bin/qelc");
  std::ofstream(kit / "bin/qelc") << "#!/bin/sh\n"
                                     "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
                                     "echo half > \"$out\"\n"
                                     "exec sleep 120\n";
  std::filesystem::permissions(kit / "bin/qelc", std::filesystem::perms::owner_all);
  const auto cache = scratch_ / "cache";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove_all(cache);
    bool writing = false;
    const auto stop_once_writing = [&](pid_t child) {
      // Up to a minute: under a sanitizer on a busy machine the run takes
      // seconds to reach its first kernel build.
      for (int wait = 0; wait < 6000 && !writing; ++wait) {
        writing = std::filesystem::exists(cache) && !temporary_files_in(cache).empty();
        if (!writing) ::usleep(10000);
      }
      ::kill(child, signal);
    };
    const ProcessResult result = testing::run_process(
        kProgram, kSource,
        with(kBuildOnly, {{"BRISEL_SDK_ENABLED", kit.string()}, {"VRK_KERNEL_CACHE", cache.string()}}), scratch_, {},
        {}, stop_once_writing);
    EXPECT_TRUE(writing);
    EXPECT_EQ(result.signal, signal);
    EXPECT_THAT(temporary_files_in(cache), ::testing::IsEmpty());
  }
}

// Failures of files and tools name what was being done, then the system's
// error.
TEST_F(UlmarProcessTest, FailuresNameTheirSubject) {
  const auto kit = scratch_ / "kit";
  std::filesystem::copy(kKit, kit, std::filesystem::copy_options::recursive);
  std::filesystem::permissions(kit / "bin/qelc", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string missing = (scratch_ / "nowhere.safetensors").string();
  const std::vector<FailureRow> rows{
      {"reference missing", with(kBuildOnly, {{"VRK_SIGLIP_REFERENCE", missing}}),
       "Error: I/O error: No such file or directory\nCaused by: read \"" + missing +
           "\"\nCaused by: No such file or directory (os error 2)\n"},
      {"kit missing", with(kBuildOnly, {{"BRISEL_SDK_ENABLED", "/nonexistent-kit"}}),
       "Error: I/O error: No such file or directory\nCaused by: find tool \"/nonexistent-kit/bin/qelc\"\n"
       "Caused by: No such file or directory (os error 2)\n",
       false},
      {"compiler not executable",
       with(kBuildOnly, {{"BRISEL_SDK_ENABLED", kit.string()}, {"VRK_KERNEL_CACHE", (scratch_ / "cache").string()}}),
       "Error: I/O error: Permission denied\nCaused by: start \"" + (kit / "bin/qelc").string() +
           "\"\nCaused by: Permission denied (os error 13)\n",
       false},
  };
  expect_refusals(rows);
  EXPECT_THAT(temporary_files_in(scratch_ / "cache"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ulmar
