// `scripts/run` as a child process. A copy of the script in a scratch
// repository, with a stand-in build tool and a stand-in `ulmar-sim` that
// reports what it was started with, shows which variables the script sets
// and which it passes through. The real script runs the real `ulmar-sim`
// only when the release tree `build/` is up to date (as after
// `scripts/setup`), so that no test waits for a release build.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "vrk_testing/files.hpp"

namespace ulmar {
namespace {

using testing::ProcessResult;
using testing::read_text;
using Env = std::map<std::string, std::string>;

const std::filesystem::path kRunScriptSource = ULMAR_SOURCE_DIR;

void write_run_script_standin(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

// The environment a stand-in printed with `env -0`.
Env run_script_standin_environment(const std::string& text) {
  Env env;
  std::istringstream in(text);
  for (std::string entry; std::getline(in, entry, '\0');) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return env;
}

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_run_script_standin(repo_ / "scripts/run", read_text(kRunScriptSource / "scripts/run"));
    // A configured tree: the script only builds its two targets.
    std::filesystem::create_directories(repo_ / "build");
    std::ofstream(repo_ / "build/build.ninja") << "";
    write_run_script_standin(bin_ / "cmake",
                             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (scratch_ / "cmake.txt").string() + "'\n");
    // Its directory, then its environment; the status is the caller's choice.
    write_run_script_standin(
        repo_ / "build/ulmar-sim",
        "#!/bin/sh\npwd > '" + (scratch_ / "pwd.txt").string() + "'\nenv -0 > '" + (scratch_ / "env.txt").string() +
            "'\necho 'stand-in output'\necho 'stand-in error' >&2\nexit \"${STANDIN_STATUS:-0}\"\n");
  }

  ProcessResult run(Env env) {
    env.emplace("PATH", bin_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    return testing::run_process(repo_ / "scripts/run", scratch_, env, scratch_);
  }

  Env child_environment() const { return run_script_standin_environment(read_text(scratch_ / "env.txt")); }

  vrk_testing::TempDir scratch_dir_{"run-script"};
  const std::filesystem::path& scratch_ = scratch_dir_.path();
  const std::filesystem::path repo_ = scratch_ / "repo";
  const std::filesystem::path bin_ = scratch_ / "bin";
};

TEST_F(RunScriptTest, SetsOnlyTheKitAndTheConfigurationAndPassesTheRestThrough) {
  const std::string model = "components/vrk-runtime/tests/data/siglip-4x128";
  const Env caller{{"VRK_SIGLIP_MODEL", model},
                   {"VRK_SIGLIP_REFERENCE", model + "/reference-b1.safetensors"},
                   {"VRK_SIGLIP_LAYER_COUNT", "4"},
                   {"VRK_SIGLIP_FULL_MODEL", "1"},
                   {"VRK_SIGLIP_WEIGHT_STORAGE", ""},
                   {"VRK_LOG", "debug"}};
  const ProcessResult result = run(caller);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "stand-in output\n");
  EXPECT_EQ(result.err, "stand-in error\n");
  EXPECT_EQ(read_text(scratch_ / "cmake.txt"), "--build build --target ulmar-sim vrk_kit\n");
  // The repository root, as the script's shell names it.
  std::string pwd = read_text(scratch_ / "pwd.txt");
  ASSERT_TRUE(pwd.ends_with("\n"));
  pwd.pop_back();
  const std::filesystem::path root = pwd;
  EXPECT_EQ(std::filesystem::canonical(root), std::filesystem::canonical(repo_));

  const Env child = child_environment();
  for (const auto& [name, value] : caller) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(child.contains(name));
    EXPECT_EQ(child.at(name), value);
  }
  // The two variables the caller left unset, and no other of the system's.
  EXPECT_EQ(child.at("BRISEL_SDK_ENABLED"), (root / "build/platform/kit/root").string());
  EXPECT_EQ(child.at("VRK_CONFIG"), (root / "build/run/empty.vrkcfg").string());
  EXPECT_EQ(read_text(child.at("VRK_CONFIG")), std::string("VRKCFG1\0\0\0\0\0", 12));
  for (const auto& [name, value] : child) {
    if (!name.starts_with("VRK_") && !name.starts_with("BRISEL_")) continue;
    EXPECT_TRUE(caller.contains(name) || name == "BRISEL_SDK_ENABLED" || name == "VRK_CONFIG") << name;
  }
}

TEST_F(RunScriptTest, KeepsTheCallersKitConfigurationAndStatus) {
  struct Row {
    std::string name;
    Env env;
  };
  const std::vector<Row> rows{
      {"both set", {{"BRISEL_SDK_ENABLED", "/opt/kit"}, {"VRK_CONFIG", "/etc/card.vrkcfg"}, {"STANDIN_STATUS", "101"}}},
      {"both set empty", {{"BRISEL_SDK_ENABLED", ""}, {"VRK_CONFIG", ""}, {"STANDIN_STATUS", "3"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = run(row.env);
    EXPECT_EQ(result.status, std::stoi(row.env.at("STANDIN_STATUS")));
    EXPECT_EQ(result.out, "stand-in output\n");
    const Env child = child_environment();
    EXPECT_EQ(child.at("BRISEL_SDK_ENABLED"), row.env.at("BRISEL_SDK_ENABLED"));
    EXPECT_EQ(child.at("VRK_CONFIG"), row.env.at("VRK_CONFIG"));
    EXPECT_FALSE(std::filesystem::exists(repo_ / "build/run/empty.vrkcfg"));
  }
}

// The release tree is up to date when its build tool has nothing to do for
// the script's two targets.
bool run_script_release_tree_is_current() {
  const std::filesystem::path build = kRunScriptSource / "build";
  if (!std::filesystem::exists(build / "build.ninja")) return false;
  if (std::system("command -v ninja >/dev/null 2>&1") != 0) return false;
  const std::string command = "ninja -C '" + build.string() + "' -n ulmar-sim vrk_kit 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  return ::pclose(pipe) == 0 && text.find("ninja: no work to do.") != std::string::npos;
}

TEST(RunScriptOnTheReleaseTree, RunsTheBundledModelAndAnotherOne) {
  if (!run_script_release_tree_is_current())
    GTEST_SKIP() << "build/ is not configured or not up to date (scripts/setup)";
  vrk_testing::TempDir scratch{"run-script-release"};
  const std::string model = "components/vrk-runtime/tests/data/siglip-4x128";
  struct Row {
    std::string name;
    Env env;
    std::vector<std::string> parts;  // parts of the success event
  };
  const std::vector<Row> rows{
      {"defaults",
       {},
       {" patch_grid=4 discarded_pixels=4 batch_size=1 sequence_length=16 rows=16 inner=192 ", " layer_count=1 ",
        "full_model=false"}},
      {"the committed four-layer model, whole",
       {{"VRK_SIGLIP_MODEL", model},
        {"VRK_SIGLIP_REFERENCE", model + "/reference-b1.safetensors"},
        {"VRK_SIGLIP_LAYER_COUNT", "4"},
        {"VRK_SIGLIP_FULL_MODEL", "1"}},
       {" patch_grid=5 discarded_pixels=2 batch_size=1 sequence_length=25 rows=25 inner=640 ", " layer_count=4 ",
        "full_model=true"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result =
        testing::run_process(kRunScriptSource / "scripts/run", scratch.path(), row.env, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err << result.out;
    const std::vector<std::string> lines = result.out_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("INFO SigLIP verification results "), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find("INFO SigLIP encoder prefix passed against Hugging Face "), std::string::npos)
        << lines.back();
    for (const std::string& part : row.parts) EXPECT_NE(lines.back().find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace ulmar
