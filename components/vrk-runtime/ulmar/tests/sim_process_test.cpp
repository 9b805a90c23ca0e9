// The road on the simulated card that executes the tile images (`ulmar-sim`)
// as a child process: the bundled tiny model and the committed 4x128 model
// run, verify against their references and report; failures that come after
// the device run keep their order. Each run is checked on every count it
// shows, so that few runs cover the modes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <capnp/serialize.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "process_support.hpp"
#include "profile.capnp.h"
#include "vrk_testing/files.hpp"

namespace ulmar {
namespace {

using testing::ProcessResult;
using testing::read_text;
using Env = std::map<std::string, std::string>;

const std::filesystem::path kSource = ULMAR_SOURCE_DIR;
const std::filesystem::path kSimProgram = ULMAR_SIM_EXECUTABLE;
const std::filesystem::path kProgram = ULMAR_EXECUTABLE;
const std::string kKit = ULMAR_KIT_ROOT;
const std::string kModel4x128 = (kSource / "components/vrk-runtime/tests/data/siglip-4x128").string();


Env model_4x128(Env env) {
  env.emplace("VRK_SIGLIP_MODEL", kModel4x128);
  env.emplace("VRK_SIGLIP_REFERENCE", kModel4x128 + "/reference-b1.safetensors");
  return env;
}

Env with_recording(Env env, const std::filesystem::path& path) {
  env["VRK_SIM_HOST_WRITES"] = path.string();
  return env;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A cycle profile as the report writer wrote it: every tile of the card,
// each with samples whose cycles never run backwards, and with a graph
// profile one sample per region, the regions in order.
void expect_profile(const std::filesystem::path& path, const std::vector<std::string>& regions) {
  const std::string bytes = read_text(path);
  ASSERT_FALSE(bytes.empty()) << path;
  ASSERT_EQ(bytes.size() % sizeof(capnp::word), 0u);
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~std::uint64_t{0} / 16;
  capnp::FlatArrayMessageReader reader(words.asPtr(), options);
  const auto profile = reader.getRoot<vrk_package::profile_capnp::Profile>();
  EXPECT_EQ(profile.getClockHz(), 1500000000u);
  ASSERT_EQ(profile.getTiles().size(), 1472u);
  for (const auto tile : profile.getTiles()) {
    ASSERT_GT(tile.getSamples().size(), 0u) << tile.getPhysicalTile();
    if (!regions.empty()) {
      ASSERT_EQ(tile.getSamples().size(), regions.size()) << tile.getPhysicalTile();
      for (std::size_t i = 0; i < regions.size(); ++i)
        ASSERT_EQ(std::string(tile.getSamples()[i].getStep().getOperation().cStr()), regions[i])
            << tile.getPhysicalTile();
    }
    std::uint32_t last = 0;
    for (const auto sample : tile.getSamples()) {
      ASSERT_LE(last, sample.getStartCycle()) << tile.getPhysicalTile();
      ASSERT_LE(sample.getStartCycle(), sample.getEndCycle()) << tile.getPhysicalTile();
      last = sample.getEndCycle();
    }
  }
}

// One run of a table: what it sets and what it must show. A row without an
// error passes.
struct Row {
  std::string name;
  Env env;
  std::vector<std::string> lines = {};    // parts of standard output, each present
  std::string profile = {};               // the profile file's name in the scratch directory, or none
  std::vector<std::string> regions = {};  // a graph profile's regions, in order
  std::string error = {};                 // a failing run's whole standard error
  std::vector<std::pair<std::string, double>> bounds = {};  // a passing run's logged errors and their bounds
  std::filesystem::path program = kSimProgram;
};

// "embedding", then the five stages of each of `layers` layers.
std::vector<std::string> sim_graph_profile_regions(std::size_t layers) {
  std::vector<std::string> regions{"embedding"};
  for (std::size_t layer = 0; layer < layers; ++layer)
    for (const char* stage : {"norm1_qkv", "attention", "attention_output", "norm2_mlp_up", "mlp_down"})
      regions.push_back("encoder_layer_0" + std::to_string(layer) + "." + stage);
  return regions;
}

const std::string kSuccess = "INFO SigLIP encoder prefix passed against Hugging Face ";
const std::string kMapSuccess = "INFO SigLIP MAP verification result ";

class UlmarSimProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "VRKCFG1\0" and a record count of 0: nothing to replay.
    config_ = scratch_ / "empty.vrkcfg";
    std::ofstream(config_, std::ios::binary).write("VRKCFG1\0\0\0\0\0", 12);
  }

  // `ulmar-sim` from the repository root, with the kit and an empty
  // configuration image.
  ProcessResult run(Env env, const std::filesystem::path& program = kSimProgram) {
    env.emplace("BRISEL_SDK_ENABLED", kKit);
    env.emplace("VRK_CONFIG", config_.string());
    return testing::run_process(program, kSource, env, scratch_);
  }

  // A run of `row` that passes: exit 0, nothing on standard error, the
  // success line last, every expected line, and the profile asked for.
  void expect_passes(Row row, ProcessResult& result) {
    if (!row.profile.empty()) row.env["VRK_PROFILE_OUTPUT"] = (scratch_ / row.profile).string();
    result = run(row.env, row.program);
    ASSERT_EQ(result.status, 0) << result.err << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(contains(result.last_line(), kSuccess)) << result.last_line();
    for (const std::string& line : row.lines) EXPECT_TRUE(contains(result.out, line)) << line;
    if (!row.profile.empty()) expect_profile(scratch_ / row.profile, row.regions);
  }

  // Every row refused: status 101 and the row's whole standard error; `also`,
  // when given, checks more of each row's run.
  void expect_refusals(const std::vector<Row>& rows, const std::function<void(const ProcessResult&)>& also = {}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const ProcessResult result = run(row.env, row.program);
      EXPECT_EQ(result.status, 101);
      EXPECT_EQ(result.err, row.error);
      if (also) also(result);
    }
  }

  vrk_testing::TempDir scratch_dir_{"ulmar-sim-process"};
  const std::filesystem::path& scratch_ = scratch_dir_.path();
  std::filesystem::path config_;
};

TEST_F(UlmarSimProcessTest, TheTinyModelRunsAndVerifies) {
  const std::vector<Row> rows{
      {"defaults",
       {},
       {"INFO SigLIP verification results norm2_error=Some(", "image_size=36 patch_size=8 patch_grid=4 discarded_pixels=4 "
        "batch_size=1 sequence_length=16 rows=16 inner=192 columns=64 intermediate_columns=128 ",
        "layer_count=1 invocations=1 ", "full_model=false"},
       ""},
      // Three invocations of a batch of two with FP16 weights: every
      // invocation is checked, and FP16 weights keep the error far below the
      // limit.
      {"three invocations of batch 2 with FP16 weights",
       {{"VRK_SIGLIP_INVOCATIONS", "3"}, {"VRK_SIGLIP_BATCH_SIZE", "2"}, {"VRK_SIGLIP_WEIGHT_STORAGE", "f16"}},
       {"weight_storage=F16", "INFO SigLIP invocation error invocation=2 ",
        " batch_size=2 sequence_length=16 rows=32 ", " invocations=3 norm2_error=None mlp_gelu_error=None layer_error=0.00"},
       ""},
      {"full model with boundaries",
       {{"VRK_SIGLIP_LAYER_COUNT", "2"}, {"VRK_SIGLIP_FULL_MODEL", ""}, {"VRK_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""}},
       {"cosine_similarity=Some(0.99", " layer_count=2 ", "full_model=true"},
       ""},
      {"graph profile",
       {{"VRK_PROFILE_OUTPUT", "graph.capnp"}, {"VRK_PROFILE_GRANULARITY", "graph"}},
       {"INFO enabled SigLIP profiling granularity=Graph regions=6", "INFO wrote semantic SigLIP cycle profile path="},
       "graph.capnp",
       sim_graph_profile_regions(1)},
      {"phase profile",
       {{"VRK_PROFILE_OUTPUT", "phase.capnp"}, {"VRK_PROFILE_GRANULARITY", "phase"}},
       {"INFO enabled SigLIP profiling granularity=Phase regions=6", "INFO wrote semantic SigLIP cycle profile path="},
       "phase.capnp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult result;
    expect_passes(row, result);
    if (HasFatalFailure()) return;
    EXPECT_EQ(count(result.out, "INFO SigLIP verification results "), 1u);
  }
}

TEST_F(UlmarSimProcessTest, TheMapOnlyRoadRunsAndVerifies) {
  const std::vector<Row> rows{
      {.name = "MAP head", .env = {{"VRK_SIGLIP_MAP_ONLY", ""}}},
      {.name = "post LayerNorm only", .env = {{"VRK_SIGLIP_MAP_ONLY", ""}, {"VRK_SIGLIP_POST_NORM_ONLY", ""}}},
      // The road writes no cycle profile: where it would go does not matter.
      {.name = "MAP head with a cycle profile in a missing directory",
       .env = {{"VRK_SIGLIP_MAP_ONLY", ""}, {"VRK_PROFILE_OUTPUT", (scratch_ / "missing/profile.capnp").string()}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = run(row.env);
    ASSERT_EQ(result.status, 0) << result.err << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(contains(result.last_line(), kMapSuccess + "error=")) << result.last_line();
    EXPECT_TRUE(contains(result.last_line(), " limit=0.2")) << result.last_line();
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "missing"));
}

// 25 rows and a patch of 588 values: nothing is a block multiple. The
// encoder-prefix rows of several layers store the weights in FP16: with 8-bit
// weights this model's error passes the limit of 0.2 from two layers on (0.25,
// then 0.30 and 0.38), and a float64 forward pass with the same 8-bit weights
// gives the same errors, so the loss is the quantisation's; the full model's
// cosine check passes with 8-bit weights.
TEST_F(UlmarSimProcessTest, The4x128ModelRunsAndVerifies) {
  const std::vector<Row> rows{
      {"three layers: no template",
       model_4x128({{"VRK_SIGLIP_LAYER_COUNT", "3"}, {"VRK_SIGLIP_WEIGHT_STORAGE", "f16"}}),
       {"patch_grid=5 discarded_pixels=2 batch_size=1 sequence_length=25 rows=25 inner=640 ", " layer_count=3 "},
       ""},
      // Layer 0 is a group of its own, layers 1 and 2 share one template,
      // layer 3 keeps its final residual add.
      {"the full model: four layers, one template of two instances",
       model_4x128({{"VRK_SIGLIP_LAYER_COUNT", "4"}, {"VRK_SIGLIP_FULL_MODEL", ""}}),
       {"template_names=[\"siglip_encoder_layer_1\"] template_instances=2 ", "cosine_similarity=Some(0.99",
        " layer_count=4 ", "full_model=true"},
       ""},
      {"phase profile",
       model_4x128({{"VRK_PROFILE_OUTPUT", "phase.capnp"}, {"VRK_PROFILE_GRANULARITY", "phase"}}),
       {"INFO enabled SigLIP profiling granularity=Phase ", "INFO wrote semantic SigLIP cycle profile path="},
       "phase.capnp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult result;
    expect_passes(row, result);
    if (HasFatalFailure()) return;
    if (row.name.starts_with("three")) {
      EXPECT_FALSE(contains(result.out, "template_names=[\"")) << result.out;
    }
  }
}

// Every region order that the reader accepts: each region at most once.
std::vector<std::string> accepted_region_orders() {
  const std::vector<std::string> regions{"interleaved", "ordinary-high", "ordinary-low"};
  std::vector<std::string> orders;
  for (unsigned subset = 1; subset < 8; ++subset) {
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < regions.size(); ++i)
      if ((subset >> i) & 1u) chosen.push_back(regions[i]);
    do {
      std::string order;
      for (const std::string& region : chosen) order += (order.empty() ? "" : ",") + region;
      orders.push_back(order);
    } while (std::ranges::next_permutation(chosen).found);
  }
  return orders;
}

// Every accepted order of a region order variable, with the weights stored
// in 8 or 16 bits: the tiny model runs and verifies, the full 4x128 model
// plans and packages. An order that tries the interleaved region first puts
// the GEMMs' inputs where their accumulators go, or, for the resident
// orders, fills the region of the tiles where the layers pile their weights
// (four 8 KiB blocks of 16-bit weights fill it).
class UlmarRegionOrderTest : public UlmarSimProcessTest {
 protected:
  void expect_every_order_plans(const std::string& variable) {
    const std::vector<std::string> orders = accepted_region_orders();
    ASSERT_EQ(orders.size(), 15u);
    for (const char* storage : {"f143", "f16"}) {
      for (const std::string& order : orders) {
        SCOPED_TRACE(variable + "=" + order + " VRK_SIGLIP_WEIGHT_STORAGE=" + storage);
        ProcessResult result;
        expect_passes({"tiny model",
                       {{variable, order}, {"VRK_SIGLIP_WEIGHT_STORAGE", storage}},
                       {"INFO configured encoder tile-memory policy "},
                       ""},
                      result);
        const ProcessResult built = run(model_4x128({{variable, order},
                                                     {"VRK_SIGLIP_WEIGHT_STORAGE", storage},
                                                     {"VRK_SIGLIP_LAYER_COUNT", "4"},
                                                     {"VRK_SIGLIP_FULL_MODEL", ""},
                                                     {"VRK_SIGLIP_BUILD_ONLY", ""}}));
        EXPECT_EQ(built.status, 0) << built.err;
      }
    }
  }
};

TEST_F(UlmarRegionOrderTest, EveryAcceptedTransientOrderPlansTheCommittedModels) {
  expect_every_order_plans("VRK_SIGLIP_TRANSIENT_ORDER");
}

TEST_F(UlmarRegionOrderTest, EveryAcceptedResidentOrderPlansTheCommittedModels) {
  expect_every_order_plans("VRK_SIGLIP_RESIDENT_ORDER");
}

// Layers 1 and 2 share a template, whose body samples the end of each of
// their stages: "embedding" and five stages per layer, on every tile, and
// the output cut off the samples verifies.
TEST_F(UlmarSimProcessTest, AGraphProfileOfFourLayers) {
  ProcessResult result;
  expect_passes({"graph profile of four layers",
                 model_4x128({{"VRK_SIGLIP_LAYER_COUNT", "4"},
                              {"VRK_SIGLIP_WEIGHT_STORAGE", "f16"},
                              {"VRK_PROFILE_OUTPUT", "graph4.capnp"},
                              {"VRK_PROFILE_GRANULARITY", "graph"}}),
                 {"INFO enabled SigLIP profiling granularity=Graph regions=21",
                  "INFO wrote semantic SigLIP cycle profile path=", " layer_count=4 "},
                 "graph4.capnp",
                 sim_graph_profile_regions(4)},
                result);
  // Every tile plans every template: the largest program has it too.
  EXPECT_TRUE(contains(result.out, "INFO largest generated tile program uses static templates ")) << result.out;
  EXPECT_TRUE(contains(result.out, "template_names=[\"siglip_encoder_layer_1\"]")) << result.out;
}

// The value logged as `key` (`key=0.5` or `key=Some(0.5)`) on the line of
// `out` that holds `marker`; nothing when it is absent or None.
std::optional<double> logged_value(const std::string& out, const std::string& marker, const std::string& key) {
  const std::size_t line = out.find(marker);
  if (line == std::string::npos) return std::nullopt;
  const std::size_t line_end = out.find('\n', line);
  const std::size_t at = out.find(" " + key + "=", line);
  if (at == std::string::npos || at > line_end) return std::nullopt;
  std::size_t start = at + key.size() + 2;
  if (out.compare(start, 5, "Some(") == 0) start += 5;
  const std::size_t end = out.find_first_of(") \n", start);
  try {
    return std::stod(out.substr(start, end - start));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The 8-bit road (every layer's linears in f143, the executable's default)
// against "reference-b1-f143.safetensors": the same forward pass in float64
// with those weights rounded to f143 by the encoder's block scales
// (tools/siglip_fixture.py --f143-reference). Against the float references
// the quantisation alone costs 0.13 to 0.39; what is left here is the road's
// own error (FP16 activations, the kernels, the exchanges), so a fault worth
// a fraction of the quantisation's shows. Layer 0 records its GEMM tile
// rotations and the later layers replay them; the 4x128 model's layers 1 and
// 2 share a template. Measured (per tensor, in the order of the bounds): tiny
// 0.0033, 0.0034, 0.0029 (layer 0), 0.0043 (layer 1), 0.0033 (pooled);
// 4x128 0.0088 (layer 3), 0.0027 (pooled). The bounds leave a margin of
// about two for changes of summation order. The executable checks the layer
// outputs against the largest of its row's bounds itself.
TEST_F(UlmarSimProcessTest, EightBitWeightsMatchTheQuantisedForwardPass) {
  const auto tiny = [](Env env) {
    env.emplace("VRK_SIGLIP_REFERENCE", (kSource / "profiles/siglip/reference-b1-f143.safetensors").string());
    return env;
  };
  const auto model_4x128_f143 = [](Env env) {
    env.emplace("VRK_SIGLIP_REFERENCE", kModel4x128 + "/reference-b1-f143.safetensors");
    return model_4x128(env);
  };
  const std::vector<Row> rows{
      {.name = "tiny, layer 0 and its diagnostics",
       .env = tiny({}),
       .bounds = {{"norm2_error", 0.0075}, {"mlp_gelu_error", 0.0075}, {"layer_error", 0.0075}}},
      {.name = "tiny, two layers", .env = tiny({{"VRK_SIGLIP_LAYER_COUNT", "2"}}), .bounds = {{"layer_error", 0.01}}},
      {.name = "tiny, full model: pooled output",
       .env = tiny({{"VRK_SIGLIP_LAYER_COUNT", "2"}, {"VRK_SIGLIP_FULL_MODEL", ""}}),
       .bounds = {{"layer_error", 0.0075}}},
      {.name = "4x128, four layers",
       .env = model_4x128_f143({{"VRK_SIGLIP_LAYER_COUNT", "4"}}),
       .bounds = {{"layer_error", 0.02}}},
      {.name = "4x128, full model: pooled output",
       .env = model_4x128_f143({{"VRK_SIGLIP_LAYER_COUNT", "4"}, {"VRK_SIGLIP_FULL_MODEL", ""}}),
       .bounds = {{"layer_error", 0.006}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env = row.env;
    double largest = 0;
    for (const auto& [name, bound] : row.bounds) largest = std::max(largest, bound);
    env["VRK_F16_MAX_ERROR"] = std::to_string(largest);
    ProcessResult result;
    expect_passes({row.name, env, {}, ""}, result);
    if (HasFatalFailure()) return;
    for (const auto& [name, bound] : row.bounds) {
      const auto error = logged_value(result.out, "INFO SigLIP verification results ", name);
      ASSERT_TRUE(error) << name << "\n" << result.out;
      EXPECT_LE(*error, bound) << name;
    }
  }
}

// The clock rate is read only once a profile is to be decoded, after the
// device run; the profile file is created after the decoding, its path
// checked before any work.
TEST_F(UlmarSimProcessTest, FailuresAfterTheDeviceRun) {
  const std::vector<Row> rows{
      {.name = "clock rate x",
       .env = {{"VRK_PROFILE_OUTPUT", (scratch_ / "clock.capnp").string()},
               {"VRK_PROFILE_GRANULARITY", "graph"},
               {"VRK_CLOCK_HZ", "x"}},
       .error = "Error: VRK_CLOCK_HZ must be an integer\n"},
  };
  expect_refusals(rows, [](const ProcessResult& result) {
    // The device run completed; nothing after it was reported.
    EXPECT_TRUE(contains(result.out, "invoking streaming host exchange call call=\"graph\"")) << result.out;
    EXPECT_FALSE(contains(result.out, "wrote semantic SigLIP cycle profile"));
    EXPECT_FALSE(contains(result.out, "SigLIP verification results"));
  });
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "clock.capnp"));
  const ProcessResult empty = run({{"VRK_PROFILE_OUTPUT", ""}, {"VRK_PROFILE_GRANULARITY", "graph"}});
  EXPECT_EQ(empty.status, 101);
  EXPECT_EQ(empty.err, "Error: create \"\": No such file or directory (os error 2)\n");
  EXPECT_FALSE(contains(empty.out, "loaded SigLIP vision weight index"));
}

// A reference value that is not finite fails the verification by tensor and
// element, never passes it: an infinite pooled value would make the cosine
// infinite, a NaN is never the largest error.
TEST_F(UlmarSimProcessTest, ReferencesThatAreNotFiniteFailTheVerification) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto reference_with = [&](const std::string& name, std::size_t index, float stored) {
    const auto reference = scratch_ / (name + ".safetensors");
    testing::rewrite_safetensors(kSource / "profiles/siglip/reference-b1.safetensors", reference,
                                 [&](const std::string& tensor, nlohmann::json&, std::string& bytes) {
                                   if (tensor == name) std::memcpy(bytes.data() + 4 * index, &stored, sizeof stored);
                                   return true;
                                 });
    return reference.string();
  };
  const std::vector<Row> rows{
      {.name = "full model, infinite pooled value",
       .env = {{"VRK_SIGLIP_FULL_MODEL", ""},
               {"VRK_SIGLIP_LAYER_COUNT", "2"},
               {"VRK_SIGLIP_REFERENCE", reference_with("pooler_output", 3, inf)}},
       .error = "Error: pooler_output holds inf at element 3\n"},
      {.name = "encoder prefix, NaN in the layer output",
       .env = {{"VRK_SIGLIP_REFERENCE",
                reference_with("encoder_layer_00", 7, std::numeric_limits<float>::quiet_NaN())}},
       .error = "Error: encoder_layer_00 holds NaN at element 7\n"},
  };
  expect_refusals(rows, [](const ProcessResult& result) { EXPECT_FALSE(contains(result.out, kSuccess)); });
}

// Refusals of the device run's own inputs name them: the bootloader file
// that is not an ELF object, and the simulator's thread count with what it
// accepts rather than a source line of the build.
TEST_F(UlmarSimProcessTest, RefusalsOfTheRunsInputsNameThem) {
  const auto not_elf = scratch_ / "loader.elf";
  std::ofstream(not_elf) << "not an object";
  expect_refusals({
      {.name = "bootloader not ELF",
       .env = {{"VRK_BOOTLOADER", not_elf.string()}},
       .error = "Error: ELF error: not an ELF object\nCaused by: read \"" + not_elf.string() +
                "\"\nCaused by: not an ELF object\n"},
      {.name = "threads x",
       .env = {{"VRK_SIM_THREADS", "x"}},
       .error = "Error: VRK_SIM_THREADS is not a thread count\n"
                "Caused by: VRK_SIM_THREADS=\"x\": accepts a whole number from 0 (every core) to 1024\n"},
      {.name = "threads 1025",
       .env = {{"VRK_SIM_THREADS", "1025"}},
       .error = "Error: VRK_SIM_THREADS is not a thread count\n"
                "Caused by: VRK_SIM_THREADS=\"1025\": accepts a whole number from 0 (every core) to 1024\n"},
  });
}

// A limit of 0 fails the first check with the error the run measured and
// logged, shown as in the log.
TEST_F(UlmarSimProcessTest, AZeroLimitFailsWithTheMeasuredError) {
  // Each row's one line is the text before the error in the log, its error
  // the text before the error on standard error.
  const std::vector<Row> rows{
      {.name = "encoder",
       .env = {{"VRK_F16_MAX_ERROR", "0"}},
       .lines = {" norm2_error=Some("},
       .error = "Error: norm2 max error "},
      {.name = "MAP head",
       .env = {{"VRK_F16_MAX_ERROR", "0"}, {"VRK_SIGLIP_MAP_ONLY", ""}},
       .lines = {"SigLIP MAP verification result error="},
       .error = "Error: MAP max error "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = run(row.env);
    EXPECT_EQ(result.status, 101);
    const std::string& logged = row.lines.front();
    const std::size_t at = result.out.find(logged);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::size_t start = at + logged.size();
    const std::string error = result.out.substr(start, result.out.find_first_of(") \n", start) - start);
    EXPECT_GT(std::stof(error), 0.0F) << error;
    EXPECT_EQ(result.err, row.error + error + " exceeds 0\n");
  }
}

// The recording of the card's host writes is an output like the road's: it
// may not replace a file the run reads, and it is written for every run that
// reaches the device, the failing ones included, replacing the previous one.
TEST_F(UlmarSimProcessTest, TheHostWritesRecordingIsAnOutputOfEveryDeviceRun) {
  std::filesystem::create_directories(scratch_ / "model");
  for (const char* file : {"config.json", "model.safetensors"})
    std::filesystem::copy_file(kSource / "profiles/siglip" / file, scratch_ / "model" / file);
  const auto reference = scratch_ / "reference.safetensors";
  std::filesystem::copy_file(kSource / "profiles/siglip/reference-b1.safetensors", reference);
  const std::string checkpoint = (scratch_ / "model/model.safetensors").string();
  const Env copied{{"VRK_SIGLIP_MODEL", (scratch_ / "model").string()}, {"VRK_SIGLIP_REFERENCE", reference.string()}};
  const std::string before = read_text(checkpoint);
  for (const auto& [input, role] : {std::pair{checkpoint, "model checkpoint"}, std::pair{reference.string(), "reference"}}) {
    SCOPED_TRACE(role);
    Env env = copied;
    env["VRK_SIM_HOST_WRITES"] = input;
    const ProcessResult result = run(env);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "Error: VRK_SIM_HOST_WRITES \"" + input + "\" is the " + role + " \"" + input +
                              "\", which the run reads\n");
  }
  EXPECT_EQ(read_text(checkpoint), before);

  const auto passed = scratch_ / "passed.bin";
  const auto failed = scratch_ / "failed.bin";
  vrk_testing::write_file(failed, "previous recording");
  ProcessResult result = run(with_recording(copied, passed));
  ASSERT_EQ(result.status, 0) << result.err;
  // A limit of 0 fails the verification after the same device run.
  Env failing = with_recording(copied, failed);
  failing["VRK_F16_MAX_ERROR"] = "0";
  result = run(failing);
  EXPECT_EQ(result.status, 101);
  const std::string recording = read_text(passed);
  EXPECT_GT(recording.size(), 12u);
  EXPECT_TRUE(read_text(failed) == recording);
  // A configuration image that the replay refuses: the run reaches the
  // device and fails there before any host write, and its empty recording
  // replaces the previous one.
  const auto refused = scratch_ / "refused.vrkcfg";
  std::ofstream(refused, std::ios::binary).write("VRKCFG0\0\0\0\0\0", 12);
  Env refusing = with_recording(copied, failed);
  refusing["VRK_CONFIG"] = refused.string();
  vrk_testing::write_file(failed, "previous recording");
  result = run(refusing);
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "Error: invalid device data: bad configuration image\n");
  EXPECT_EQ(read_text(failed), "");
  // A run that ends before the device leaves the previous recording.
  Env build_only = with_recording(copied, failed);
  build_only["VRK_SIGLIP_BUILD_ONLY"] = "";
  vrk_testing::write_file(failed, "previous recording");
  EXPECT_EQ(run(build_only).status, 0);
  EXPECT_EQ(read_text(failed), "previous recording");
}

// No output replaces the executable that runs, also the recording, whether
// it names the file, a link to it or the file spelled otherwise: the next
// launch would find a package or a recording there.
TEST_F(UlmarSimProcessTest, OutputsThatWouldReplaceTheExecutableAreRefused) {
  const testing::ExecutableCopy copy(kSimProgram, scratch_);
  std::vector<Row> rows;
  for (const std::string output : {"VRK_SIGLIP_PACKAGE_OUTPUT", "VRK_SIGLIP_INPUT_OUTPUT", "VRK_MEMORY_PROFILE_OUTPUT",
                                   "VRK_PROFILE_OUTPUT", "VRK_SIM_HOST_WRITES"}) {
    const std::filesystem::path& path = copy.name(rows.size());
    rows.push_back({.name = output + " " + path.string(),
                    .env = {{output, path.string()}},
                    .error = copy.refusal(output, path),
                    .program = copy.path()});
  }
  expect_refusals(rows, [](const ProcessResult& result) {
    EXPECT_FALSE(contains(result.out, "loaded SigLIP vision weight index"));
  });
  EXPECT_TRUE(copy.unchanged());
}

// The configuration image and "config.json" may come through pipes (as a
// process substitution gives them), and the configuration image is read
// only as far as its header says: a longer or shorter file, or a FIFO
// without a writer, ends with the replay's refusal at once.
TEST_F(UlmarSimProcessTest, TheInputsReadWholeMayBePipesAndAreReadToTheirBound) {
  const auto piped_model = scratch_ / "piped-model";
  std::filesystem::create_directories(piped_model);
  std::filesystem::create_symlink(kSource / "profiles/siglip/model.safetensors", piped_model / "model.safetensors");
  std::filesystem::create_symlink("/dev/fd/4", piped_model / "config.json");
  const auto huge = scratch_ / "huge.vrkcfg";
  std::ofstream(huge, std::ios::binary).write("VRKCFG1\0\2\0\0\0", 12);
  ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{1} << 40), 0);
  const auto fifo = scratch_ / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Row> rows{
      {.name = "both through pipes", .env = {{"VRK_CONFIG", "/dev/fd/3"}, {"VRK_SIGLIP_MODEL", piped_model.string()}}},
      {.name = "2 records in a 1 TB file",
       .env = {{"VRK_CONFIG", huge.string()}},
       .error = "Error: invalid device data: bad configuration image size\n"},
      {.name = "a FIFO without a writer",
       .env = {{"VRK_CONFIG", fifo.string()}},
       .error = "Error: invalid device data: bad configuration image\n"},
  };
  const std::string config_json = read_text(kSource / "profiles/siglip/config.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Pipes that hold the whole content and have no writer left: the run
    // reads them to their end.
    int image[2];
    int json[2];
    ASSERT_EQ(::pipe(image), 0);
    ASSERT_EQ(::pipe(json), 0);
    ASSERT_EQ(::write(image[1], "VRKCFG1\0\0\0\0\0", 12), 12);
    ASSERT_EQ(::write(json[1], config_json.data(), config_json.size()), static_cast<ssize_t>(config_json.size()));
    ::close(image[1]);
    ::close(json[1]);
    Env env = row.env;
    env.emplace("BRISEL_SDK_ENABLED", kKit);
    env.emplace("VRK_CONFIG", config_.string());
    const ProcessResult result = testing::run_process(kSimProgram, kSource, env, scratch_, {}, [&] {
      // Out of the way of 3 and 4 first: either end may be one of them.
      const int image_end = ::fcntl(image[0], F_DUPFD, 10);
      const int json_end = ::fcntl(json[0], F_DUPFD, 10);
      ::dup2(image_end, 3);
      ::dup2(json_end, 4);
    });
    ::close(image[0]);
    ::close(json[0]);
    if (row.error.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(contains(result.last_line(), kSuccess)) << result.last_line();
    } else {
      EXPECT_EQ(result.status, 101);
      EXPECT_EQ(result.err, row.error);
    }
  }
}

// A configuration image through a pipe is read no further than its header
// allows: another file's header alone, whatever count it seems to hold, an
// image's to its size and one byte more. The rest stays in the pipe.
TEST_F(UlmarSimProcessTest, APipedConfigurationImageIsReadNoFurtherThanItsHeader) {
  const std::string beyond(4096, 'r');
  for (const auto& [header, error, read] :
       {std::tuple{std::string("VRKCFG2\0\xFF\xFF\xFF\xFF", 12), "bad configuration image", std::size_t{12}},
        std::tuple{std::string("VRKCFG1\0\1\0\0\0", 12), "bad configuration image size", std::size_t{21}}}) {
    SCOPED_TRACE(error);
    const std::string image = header + beyond;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(ends[1]);
    const Env env{{"BRISEL_SDK_ENABLED", kKit}, {"VRK_CONFIG", "/dev/fd/3"}};
    const ProcessResult result =
        testing::run_process(kSimProgram, kSource, env, scratch_, {}, [&] { ::dup2(ends[0], 3); });
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "Error: invalid device data: " + std::string(error) + "\n");
    std::string left(image.size(), '\0');
    const ssize_t got = ::read(ends[0], left.data(), left.size());
    ::close(ends[0]);
    EXPECT_EQ(got, static_cast<ssize_t>(image.size() - read));
  }
}

// The executable for the card links nothing of the simulated card.
TEST(UlmarExecutable, HoldsNoSimulatorSymbol) {
  if (std::system("command -v nm >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nm";
  const std::string command = "nm -C '" + kProgram.string() + "' | grep -c 'vrk_sim::' > /dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
  const std::string sim = "nm -C '" + kSimProgram.string() + "' | grep -c 'vrk_sim::' > /dev/null";
  EXPECT_EQ(std::system(sim.c_str()), 0);
}

}  // namespace
}  // namespace ulmar
