// The recording of the card's host writes (VRK_SIM_HOST_WRITES) as the
// simulated card's executables write it, run as child processes: a write
// that fails ends the run as the road's own outputs do, and ulmar-sim-mutant,
// ulmar-sim with one word of its package changed, records what ulmar-sim
// records but for what that word changes, failing runs included.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
const std::filesystem::path kSimProgram = ULMAR_SIM_EXECUTABLE;
const std::filesystem::path kMutantProgram = ULMAR_SIM_MUTANT_EXECUTABLE;
const std::string kKit = ULMAR_KIT_ROOT;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One payload of a recording: tile, host offset and byte count as
// little-endian u32, then the bytes.
struct Payload {
  std::uint32_t tile = 0;
  std::uint32_t host_offset = 0;
  std::string bytes;
  bool operator==(const Payload&) const = default;
};

// The payloads of a recording, or nothing when one is cut off.
std::optional<std::vector<Payload>> whole_payloads(const std::string& recording) {
  const auto u32_at = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(recording[at + i]);
    return value;
  };
  std::vector<Payload> payloads;
  std::size_t at = 0;
  while (at < recording.size()) {
    if (recording.size() - at < 12) return std::nullopt;
    Payload payload{u32_at(at), u32_at(at + 4), {}};
    const std::size_t count = u32_at(at + 8);
    at += 12;
    if (recording.size() - at < count) return std::nullopt;
    payload.bytes = recording.substr(at, count);
    at += count;
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

class SimHostWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "VRKCFG1\0" and a record count of 0: nothing to replay.
    config_ = scratch_ / "empty.vrkcfg";
    std::ofstream(config_, std::ios::binary).write("VRKCFG1\0\0\0\0\0", 12);
  }

  // `program` on the bundled tiny model, from the repository root, with the
  // kit and an empty configuration image.
  ProcessResult run(const std::filesystem::path& program, Env env) {
    env.emplace("BRISEL_SDK_ENABLED", kKit);
    env.emplace("VRK_CONFIG", config_.string());
    return testing::run_process(program, kSource, env, scratch_);
  }

  vrk_testing::TempDir scratch_dir_{"ulmar-sim-host-writes"};
  const std::filesystem::path& scratch_ = scratch_dir_.path();
  std::filesystem::path config_;
};

// The recording fails as the input image, the road's own output of raw
// bytes, does: the file named, then the system's error.
TEST_F(SimHostWritesTest, AFailedWriteEndsTheRunAsTheRoadsOutputsDo) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* variable : {"VRK_SIGLIP_INPUT_OUTPUT", "VRK_SIM_HOST_WRITES"}) {
    SCOPED_TRACE(variable);
    const ProcessResult result = run(kSimProgram, {{variable, "/dev/full"}});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "Error: write \"/dev/full\": No space left on device (os error 28)\n");
  }
}

// Without a mutation the mutant's run is ulmar-sim's, byte for byte. With
// one, the run fails the verification after the device run, and its
// recording is whole: the same payloads at the same places, some of them
// holding other bytes.
TEST_F(SimHostWritesTest, TheMutantDiffersFromUlmarSimOnlyByItsChange) {
  const auto recorded = [&](const std::filesystem::path& program, Env env, const std::string& name) {
    env["VRK_SIM_HOST_WRITES"] = (scratch_ / name).string();
    return run(program, env);
  };
  ProcessResult result = recorded(kSimProgram, {}, "plain.bin");
  ASSERT_EQ(result.status, 0) << result.err;
  result = recorded(kMutantProgram, {}, "unchanged.bin");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string plain = read_text(scratch_ / "plain.bin");
  EXPECT_TRUE(read_text(scratch_ / "unchanged.bin") == plain);
  const auto expected = whole_payloads(plain);
  ASSERT_TRUE(expected);
  ASSERT_FALSE(expected->empty());

  result = recorded(kMutantProgram, {{"VRK_MUTANT", "qk_init_output"}}, "mutant.bin");
  EXPECT_EQ(result.status, 101);
  EXPECT_TRUE(contains(result.err, "mutant qk_init_output: tile 0 word 0x")) << result.err;
  EXPECT_TRUE(contains(result.err, "Error: norm2 max error ")) << result.err;
  const auto mutant = whole_payloads(read_text(scratch_ / "mutant.bin"));
  ASSERT_TRUE(mutant) << "a payload is cut off";
  ASSERT_EQ(mutant->size(), expected->size());
  bool differs = false;
  for (std::size_t i = 0; i < expected->size(); ++i) {
    EXPECT_EQ((*mutant)[i].tile, (*expected)[i].tile) << i;
    EXPECT_EQ((*mutant)[i].host_offset, (*expected)[i].host_offset) << i;
    EXPECT_EQ((*mutant)[i].bytes.size(), (*expected)[i].bytes.size()) << i;
    differs = differs || (*mutant)[i] != (*expected)[i];
  }
  EXPECT_TRUE(differs);
}

// The mutant reads the card's settings as ulmar-sim does, and its own
// before any work.
TEST_F(SimHostWritesTest, TheMutantRefusesSettingsBeforeAnyWork) {
  struct Row {
    std::string name;
    Env env;
    std::string error;
  };
  const std::vector<Row> rows{
      {"threads x",
       {{"VRK_SIM_THREADS", "x"}},
       "Error: VRK_SIM_THREADS is not a thread count\n"
       "Caused by: VRK_SIM_THREADS=\"x\": accepts a whole number from 0 (every core) to 1024\n"},
      {"class",
       {{"VRK_MUTANT", "qk_output"}},
       "Error: VRK_MUTANT names no mutant class\n"
       "Caused by: VRK_MUTANT=\"qk_output\": accepts qk_init_output, unpack_head_output, softmax_input, "
       "bias_add_input, bias_add_bias, expand_block_scale, each also after \"record_\"\n"},
      {"instance",
       {{"VRK_MUTANT", "softmax_input"}, {"VRK_MUTANT_INSTANCE", "-1"}},
       "Error: invalid VRK_MUTANT_INSTANCE value \"-1\": invalid digit found in string\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = run(kMutantProgram, row.env);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, row.error);
    EXPECT_FALSE(contains(result.out, "SigLIP")) << result.out;
  }
}

}  // namespace
}  // namespace ulmar
