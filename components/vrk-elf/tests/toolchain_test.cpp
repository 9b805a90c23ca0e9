// The kit's tools are replaced by shell scripts in a temporary kit root: they
// record their arguments and behave as the files beside them say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_elf/toolchain.hpp"
#include "vrk_kit/elf32_writer.hpp"
#include "vrk_testing/env.hpp"
#include "vrk_testing/files.hpp"
#include "vrk_testing/matchers.hpp"

namespace {

using vrk_testing::ErrorIs;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using vrk_testing::read_file;
using vrk_testing::write_file;

// Lists names only, one level deep. A set makes comparisons independent of listing order.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Stub compiler. It appends "qelc", each argument on its own line, then "--" to argv.log in the
// kit root. qelc.exit makes it exit with that file's content, and qelc.kill makes it kill itself.
// Otherwise it writes "compiled" to the -o path, or "half" and then sleeps when qelc.sleep exists.
// A line goes to visible.log if kernel.gp already exists beside its output.
constexpr const char* kCompiler = R"SH(#!/bin/sh
root=$(dirname "$0")/..
{ echo qelc; printf '%s\n' "$@"; echo --; } >> "$root/argv.log"
if [ -f "$root/qelc.exit" ]; then exit "$(cat "$root/qelc.exit")"; fi
if [ -f "$root/qelc.kill" ]; then kill -KILL $$; fi
out=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-o" ]; then out="$2"; shift; fi
  shift
done
# Another process sharing the cache must not see the final name yet.
if [ -e "$(dirname "$out")/kernel.gp" ]; then echo kernel.gp >> "$root/visible.log"; fi
# A slow compiler: half its output is written when the run is stopped.
if [ -f "$root/qelc.sleep" ]; then echo "half" > "$out"; exec sleep "$(cat "$root/qelc.sleep")"; fi
echo "compiled" > "$out"
)SH";

// Stub object tool. $1 is the mode and $3 the kernel.gp path. It prints to standard output, so the
// toolchain must store that output as kernel.o or kernel.json. <mode>.exit makes it print
// "partial" and fail. The final file's name goes to visible.log if that file already exists while
// it runs.
constexpr const char* kObjectTool = R"SH(#!/bin/sh
root=$(dirname "$0")/..
{ echo qel-objdump; printf '%s\n' "$@"; echo --; } >> "$root/argv.log"
if [ -f "$root/$1.exit" ]; then echo partial; exit "$(cat "$root/$1.exit")"; fi
entry=$(dirname "$3")
case "$1" in
  extract) final="$entry/kernel.o" ;;
  metadata) final="$entry/kernel.json" ;;
esac
if [ -e "$final" ]; then echo "$(basename "$final")" >> "$root/visible.log"; fi
case "$1" in
  extract) cat "$root/object.o" ;;
  metadata) echo '{"kernel": true}' ;;
esac
)SH";

// A minimal relocatable object with one function symbol in its own text section. It is copied to
// kit/object.o for the extract stub to print.
Bytes kernel_object() {
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text.vrk_stack_add_f16",
                                   .flags = vrk_kit::shf_alloc | vrk_kit::shf_execinstr,
                                   .alignment = 4,
                                   .data = Bytes(8, 0)});
  b.add_symbol({.name = "vrk_stack_add_f16", .section = text, .type = vrk_kit::stt_func});
  return b.relocatable();
}

// Each test gets a fresh scratch root holding a kit with both stubs, object.o and a source file.
// VRK_KERNEL_CACHE points into the same root, so no test touches a shared cache.
class ToolchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    kit_ = root_ / "kit";
    fs::create_directories(kit_ / "bin");
    write_file(kit_ / "bin" / "qelc", kCompiler);
    write_file(kit_ / "bin" / "qel-objdump", kObjectTool);
    // The stubs are started as programs, so they need the execute bit; owner_all gives the owner
    // read, write and execute.
    fs::permissions(kit_ / "bin" / "qelc", fs::perms::owner_all);
    fs::permissions(kit_ / "bin" / "qel-objdump", fs::perms::owner_all);
    write_file(kit_ / "object.o", kernel_object());
    fs::create_directories(root_ / "src");
    source_ = root_ / "src" / "add_f16.S";
    write_file(source_, "add_f16:\n  ret\n");
    cache_ = root_ / "cache";
    environment_.set("VRK_KERNEL_CACHE", cache_.string());
  }

  // from_sdk only joins paths, so building a Toolchain on every call costs nothing and checks
  // nothing.
  vrk_elf::Toolchain toolchain() const { return vrk_elf::Toolchain::from_sdk(kit_); }

  std::expected<vrk_elf::KernelArtifact, vrk_elf::ElfError> compile(const std::vector<std::string>& flags = {},
                                                                   const std::string& out = "out") const {
    // Output goes to root_/out by default. The tests below show that the artifacts themselves end
    // up in the cache entry.
    return toolchain().compile(source_, root_ / out, "add-f16", flags);
  }

  // The recorded runs, one list of words per run (tool name first).
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream log(read_file(kit_ / "argv.log"));
    std::vector<std::string> current;
    // A run ends at its "--" line. Words after the last "--" belong to a run that never finished
    // and are dropped.
    for (std::string line; std::getline(log, line);) {
      if (line == "--") {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }

  // fs::remove with no error code argument returns false instead of failing when the log is
  // already absent.
  void clear_runs() const { fs::remove(kit_ / "argv.log"); }

  std::string key(const std::vector<std::string>& flags, const fs::path& source) const {
    // cached_artifact only computes the entry's paths; later tests call it before anything is
    // built. The key is the entry directory's name.
    auto artifact = toolchain().cached_artifact(source, flags);
    EXPECT_TRUE(artifact) << artifact.error().message();
    // On failure this records a test failure and returns an empty string, so the comparisons still
    // run.
    return artifact ? artifact->gp.parent_path().filename().string() : std::string();
  }

  vrk_testing::ScopedEnv environment_;
  vrk_testing::TempDir scratch_{"vrk-elf-test"};
  fs::path root_, kit_, source_, cache_;
};

TEST(ToolchainFromSdk, TakesBothToolsFromTheBinDirectoryWithoutChecking) {
  const auto toolchain = vrk_elf::Toolchain::from_sdk("/nonexistent/kit");
  // The tool paths are formed by joining, without checking that the kit exists, and the target
  // defaults to vrk21.
  EXPECT_EQ(toolchain.qelc, fs::path("/nonexistent/kit/bin/qelc"));
  EXPECT_EQ(toolchain.qel_objdump, fs::path("/nonexistent/kit/bin/qel-objdump"));
  EXPECT_EQ(toolchain.target, "vrk21");
}

TEST_F(ToolchainTest, RunsTheThreeToolsWithTheirExactCommandLines) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> options;  // what the compiler gets before the source
  };
  // The compiler gets -O2 first unless some flag begins with a capital "-O". In that case the
  // flags pass through in their order.
  const Case cases[] = {
      {{}, {"-O2"}},
      {{"-O1", "-DVARIANT=1"}, {"-O1", "-DVARIANT=1"}},
      {{"-DVARIANT=1", "-O3"}, {"-DVARIANT=1", "-O3"}},
      {{"-o2", "-DX"}, {"-O2", "-o2", "-DX"}},  // only a capital O replaces the default
  };
  for (const Case& c : cases) {
    clear_runs();
    auto artifact = compile(c.flags);
    ASSERT_TRUE(artifact) << artifact.error().message();
    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), 3u);
    std::vector<std::string> expected = {"qelc", "--target", "vrk21"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    expected.push_back(source_.string());
    expected.push_back("-o");
    // The compiler writes a private name beside "kernel.gp" (keeping its
    // extension), renamed into place once complete.
    const fs::path written(recorded[0].back());
    EXPECT_EQ(written.parent_path(), artifact->gp.parent_path());
    EXPECT_THAT(written.filename().string(), ::testing::MatchesRegex("\\.tmp-[0-9]+-[0-9]+-kernel\\.gp"));
    EXPECT_EQ(std::vector(recorded[0].begin(), recorded[0].end() - 1), expected);
    // Both objdump runs get the final kernel.gp path, so kernel.gp is renamed into place before
    // extraction starts.
    EXPECT_EQ(recorded[1], (std::vector<std::string>{"qel-objdump", "extract", "vrk21", artifact->gp.string()}));
    EXPECT_EQ(recorded[2], (std::vector<std::string>{"qel-objdump", "metadata", "vrk21", artifact->gp.string()}));
  }
}

TEST_F(ToolchainTest, MissFillsTheEntryAndHitRunsNoTool) {
  std::optional<vrk_elf::KernelArtifact> first;
  {
    // A miss logs exactly two lines at debug level: one before compiling and one once the artifact
    // exists.
    vrk_base::log::Capture capture("debug");
    auto artifact = compile();
    ASSERT_TRUE(artifact) << artifact.error().message();
    first = *artifact;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("compiling kernel source=" + source_.string() + " name=add-f16 target=vrk21"));
    EXPECT_THAT(lines[1], HasSubstr("kernel artifact created object=" + first->object.string() +
                                    " metadata=" + first->metadata.string()));
  }
  const fs::path entry = first->gp.parent_path();
  EXPECT_EQ(entry.parent_path(), cache_);
  // 64 lowercase hex digits are the width of a SHA-256 digest.
  EXPECT_THAT(entry.filename().string(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(first->object, entry / "kernel.o");
  EXPECT_EQ(first->metadata, entry / "kernel.json");
  EXPECT_EQ(entries_of(entry), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"}));
  EXPECT_EQ(read_file(first->object), read_file(kit_ / "object.o"));
  EXPECT_EQ(read_file(first->metadata), "{\"kernel\": true}\n");
  // The output directory is created but left empty, since the artifacts live only in the cache
  // entry.
  EXPECT_TRUE(fs::is_directory(root_ / "out"));
  EXPECT_TRUE(fs::is_empty(root_ / "out"));

  clear_runs();
  vrk_base::log::Capture capture("debug");
  // A different output directory and name still hit the same entry, because neither goes into the
  // key. On a hit the output directory is not even created.
  auto second = toolchain().compile(source_, root_ / "other-out", "another-name", {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(kit_ / "argv.log")) << "a cache hit ran a tool";
  EXPECT_FALSE(fs::exists(root_ / "other-out"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The hit's log line carries the new name, not the one stored with the entry.
  EXPECT_THAT(lines[0], HasSubstr("DEBUG using cached kernel artifact source=" + source_.string() + " name=another-name"));
}

TEST_F(ToolchainTest, EntryFilesAppearUnderTheirNamesOnlyWhenComplete) {
  auto artifact = compile();
  ASSERT_TRUE(artifact) << artifact.error().message();
  // No tool ran while the file it produces already had its final name.
  EXPECT_FALSE(fs::exists(kit_ / "visible.log")) << read_file(kit_ / "visible.log");
  EXPECT_EQ(read_file(artifact->gp), "compiled\n");
  EXPECT_EQ(read_file(artifact->object), read_file(kit_ / "object.o"));
  EXPECT_EQ(entries_of(artifact->gp.parent_path()), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"}));
}

TEST_F(ToolchainTest, KeyFollowsSourceBytesFlagsAndToolIdentity) {
  const std::string base = key({"-DA", "-DB"}, source_);
  EXPECT_EQ(key({"-DA", "-DB"}, source_), base);
  // Flag order is part of the key, and the default -O2 hashes the same as an explicit -O2.
  EXPECT_NE(key({"-DB", "-DA"}, source_), base);
  EXPECT_NE(key({"-DA", "-DC"}, source_), base);
  EXPECT_EQ(key({}, source_), key({"-O2"}, source_));
  EXPECT_NE(key({}, source_), key({"-O1"}, source_));

  // Moving the source keeps the key; one changed byte changes it.
  const fs::path moved = root_ / "moved.S";
  fs::copy_file(source_, moved);
  EXPECT_EQ(key({"-DA", "-DB"}, moved), base);
  // The file moved elsewhere with the same bytes keeps the key. Changing the last byte from \n to
  // \r changes it.
  write_file(moved, "add_f16:\n  ret\r");
  EXPECT_NE(key({"-DA", "-DB"}, moved), base);

  // A new modification time of either tool, with the same contents.
  for (const char* tool : {"qelc", "qel-objdump"}) {
    const std::string before = key({"-DA", "-DB"}, source_);
    const fs::path path = kit_ / "bin" / tool;
    // Only the modification time changes, by 10 seconds, and that alone must give a new key.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
    EXPECT_NE(key({"-DA", "-DB"}, source_), before) << tool;
  }
}

std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned length = 0;
  // EVP_Digest hashes in one call and sets length to 32 for SHA-256.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Lowercase hex, two digits per byte, matching the entry names.
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The low `bytes` bytes of value, lowest first. For example, le(1, 4) is 01 00 00 00.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

TEST_F(ToolchainTest, KeyIsTheDigestOfTheDocumentedByteLayout) {
  // qelc is reached through a symbolic link with a dot-dot component; its
  // modification time lies before 1970, which counts as zero.
  fs::create_directories(root_ / "links");
  fs::create_symlink(kit_ / "bin" / "qelc", root_ / "links" / "qelc");
  // A time 100 seconds before the epoch. The key counts it as 0 seconds and 0 nanoseconds, so the
  // layout below uses le(0, 8) + le(0, 4).
  const struct timespec before_1970[2] = {{-100, 5}, {-100, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (kit_ / "bin" / "qelc").c_str(), before_1970, 0), 0);
  const struct timespec known[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (kit_ / "bin" / "qel-objdump").c_str(), known, 0), 0);
  // The compiler path goes through links/.. and a symbolic link. Since the expected layout uses
  // canonical paths, the key must hash the resolved kit/bin/qelc.
  vrk_elf::Toolchain toolchain{root_ / "src" / ".." / "links" / "qelc", kit_ / "bin" / "qel-objdump", "vrk21"};

  const fs::path compiler = fs::canonical(kit_ / "bin" / "qelc");
  const fs::path object_tool = fs::canonical(kit_ / "bin" / "qel-objdump");
  // 26 bytes, including the terminating NUL. Target, source bytes and each flag are likewise ended
  // by a NUL.
  std::string layout("vrk-stack-kernel-cache-v1\0", 26);
  layout += std::string("vrk21\0", 6);
  layout += read_file(source_) + std::string(1, '\0');
  layout += std::string("-DX\0", 4);  // no "-O" flag: the default comes first
  // Puts "-O2\0" before the 4 bytes of "-DX\0", because the default flag comes first.
  layout.insert(layout.size() - 4, std::string("-O2\0", 4));
  // Each tool adds its canonical path with no separator, then its size (8 bytes), seconds (8
  // bytes) and nanoseconds (4 bytes), all little-endian.
  layout += compiler.string() + le(fs::file_size(compiler), 8) + le(0, 8) + le(0, 4);
  layout += object_tool.string() + le(fs::file_size(object_tool), 8) + le(1700000000, 8) + le(123456789, 4);

  auto artifact = toolchain.cached_artifact(source_, std::vector<std::string>{"-DX"});
  ASSERT_TRUE(artifact) << artifact.error().message();
  EXPECT_EQ(artifact->gp, cache_ / hex_sha256(layout) / "kernel.gp");
}

TEST_F(ToolchainTest, ToolFailuresNameTheRun) {
  struct Case {
    const char* trigger;  // file in the kit root
    const char* content;
    std::string error;
  };
  const Case cases[] = {
      {"qelc.exit", "2", "tool failed: qelc exited with exit status: 2"},
      {"qelc.kill", "", "tool failed: qelc exited with signal: 9 (SIGKILL)"},
      {"extract.exit", "1", "tool failed: qel-objdump extract exited with exit status: 1"},
  };
  for (const Case& c : cases) {
    write_file(kit_ / c.trigger, c.content);
    // Each case also uses the trigger's name as a flag. That gives it its own key, so no entry
    // cached by another case is reused.
    auto artifact = compile({c.trigger});  // a flag of its own: a fresh entry
    // The trigger is removed before any assertion can end the test, so it cannot affect a later
    // compile.
    fs::remove(kit_ / c.trigger);
    ASSERT_FALSE(artifact) << c.trigger;
    EXPECT_EQ(artifact.error().kind(), vrk_elf::ElfError::Kind::Tool);
    EXPECT_THAT(artifact, ErrorIs(c.error));
    // Nothing half-written is left under a final name, nor any private file.
    const auto entry = toolchain().cached_artifact(source_, std::vector<std::string>{c.trigger})->gp.parent_path();
    // Only kernel.gp may remain, and the entry may also be empty. For the extract failure,
    // kernel.gp was already in place before extract ran.
    for (const auto& name : entries_of(entry)) EXPECT_EQ(name, "kernel.gp") << c.trigger;
  }
}

TEST_F(ToolchainTest, FailedMetadataDumpKeepsTheObjectAndRebuildsNextTime) {
  write_file(kit_ / "metadata.exit", "3");
  auto failed = compile();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed, ErrorIs("tool failed: qel-objdump metadata exited with exit status: 3"));
  const auto artifact = *toolchain().cached_artifact(source_, {});
  // kernel.gp and kernel.o stay, with no kernel.json, and no private file is left.
  EXPECT_EQ(entries_of(artifact.gp.parent_path()), (std::set<std::string>{"kernel.gp", "kernel.o"}));

  fs::remove(kit_ / "metadata.exit");
  clear_runs();
  ASSERT_TRUE(compile());
  // All three tools run again, so an entry without its metadata counts as a miss.
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(ToolchainTest, ObjectsThatFailTheCheckAreRebuilt) {
  write_file(kit_ / "object.o", "this is not an object");
  auto failed = compile();
  ASSERT_FALSE(failed);
  // The extracted object is checked before it is returned. An object that fails the check is
  // refused, yet stays in the entry.
  EXPECT_THAT(failed, ErrorIs("link error: kernel object is not little-endian ELF32"));
  const auto artifact = *toolchain().cached_artifact(source_, {});
  EXPECT_EQ(read_file(artifact.object), "this is not an object");  // the entry stays on disk

  write_file(kit_ / "object.o", kernel_object());
  clear_runs();
  auto rebuilt = compile();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  // The next compile runs all three tools again, so an entry whose object failed the check is not
  // used as a hit.
  EXPECT_EQ(runs().size(), 3u);
  auto summary = rebuilt->inspect();
  ASSERT_TRUE(summary);
  EXPECT_THAT(summary->defined_symbols, ElementsAre("vrk_stack_add_f16"));
}

TEST_F(ToolchainTest, MissingOrUnstartableToolsAreIoErrors) {
  // The key needs both tools: even a cached kernel fails without them.
  ASSERT_TRUE(compile());
  // A kit with no tools. The key needs both tools' metadata, so even a source cached above fails.
  const auto empty = vrk_elf::Toolchain::from_sdk(root_ / "empty-kit");
  auto missing = empty.compile(source_, root_ / "out", "add-f16", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, ErrorIs("I/O error: No such file or directory"));
  // The causes name what was done, then the system's error.
  EXPECT_THAT(missing.error().source_chain(),
              ElementsAre("find tool \"" + (root_ / "empty-kit" / "bin" / "qelc").string() + "\"",
                          "No such file or directory (os error 2)"));

  // A tool that exists but cannot be executed never looks like an exit
  // status of 127.
  fs::permissions(kit_ / "bin" / "qelc", fs::perms::owner_read | fs::perms::owner_write);
  // The execute bit has been removed from qelc. -DFRESH gives a new key, so the compiler must
  // really be started. The failure must be an Io error, not the shell's exit status 127.
  clear_runs();
  auto unstartable = compile({"-DFRESH"});
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().kind(), vrk_elf::ElfError::Kind::Io);
  EXPECT_THAT(unstartable, ErrorIs("I/O error: Permission denied"));
  EXPECT_THAT(unstartable.error().source_chain(),
              ElementsAre("start \"" + (kit_ / "bin" / "qelc").string() + "\"", "Permission denied (os error 13)"));

  // A missing source fails while its bytes are being read, and the cause names that read.
  auto no_source = toolchain().compile(root_ / "missing.S", root_ / "out", "add-f16", {});
  ASSERT_FALSE(no_source);
  EXPECT_THAT(no_source, ErrorIs("I/O error: No such file or directory"));
  EXPECT_THAT(no_source.error().source_chain(),
              ElementsAre("read \"" + (root_ / "missing.S").string() + "\"", "No such file or directory (os error 2)"));
}

// Searches the whole tree and returns full paths, so a failure message shows where each file was
// found.
std::vector<std::string> temporary_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".tmp-")) names.push_back(entry.path().string());
  return names;
}

// A build stopped by SIGINT or SIGTERM leaves none of its temporary files in
// the cache and still ends by that signal.
TEST_F(ToolchainTest, ASignalDuringABuildRemovesItsTemporaryFiles) {
  // The compiler writes "half" to its private file and then sleeps 2 seconds, giving time to
  // signal mid-build.
  write_file(kit_ / "qelc.sleep", "2");
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // Each round starts with no cache, so the wait loop can only see this round's private file.
    fs::remove_all(cache_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs the build. _exit skips the child's copies of the fixture's destructors, which
    // would otherwise delete the parent's scratch directory.
    if (child == 0) {
      (void)compile();
      ::_exit(0);
    }
    // Stopped once the compiler has begun to write.
    bool writing = false;
    // Polls at most 400 times, 10 ms apart, about 4 seconds in all.
    for (int wait = 0; wait < 400 && !writing; ++wait) {
      writing = fs::exists(cache_) && !temporary_files_in(cache_).empty();
      if (!writing) ::usleep(10000);
    }
    EXPECT_TRUE(writing);
    ::kill(child, signal);
    // The child must end by the signal itself, not by _exit(0). The toolchain therefore has to
    // re-raise the signal after removing its files.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_THAT(temporary_files_in(cache_), ::testing::IsEmpty());
  }
}

// Temporary files that a killed run left in an entry go when the entry is
// next built, but only those of a process that is gone and an hour old.
TEST_F(ToolchainTest, StaleTemporaryFilesOfGoneProcessesGoWhenTheEntryIsBuilt) {
  // A forked child that is reaped at once, so its pid names a process that is gone.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto artifact = toolchain().cached_artifact(source_, {});
  ASSERT_TRUE(artifact);
  const fs::path entry = artifact->gp.parent_path();
  fs::create_directories(entry);
  // Two hours back, older than the one-hour limit.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const std::string stale = fmt::format(".tmp-{}-0-kernel.gp", gone);
  const std::string young = fmt::format(".tmp-{}-1-kernel.o", gone);
  const std::string running = fmt::format(".tmp-{}-2-kernel.json", ::getpid());
  const std::string other = "notes.txt";
  // Only stale matches all three conditions: a .tmp- name, a gone process and an old file. young
  // is recent, running belongs to this process and other lacks the .tmp- prefix, so those three
  // remain.
  for (const std::string& name : {stale, young, running, other}) write_file(entry / name, "x");
  for (const std::string& name : {stale, running, other}) fs::last_write_time(entry / name, old);

  ASSERT_TRUE(compile());
  const std::set<std::string> left = entries_of(entry);
  EXPECT_FALSE(left.contains(stale));
  EXPECT_TRUE(left.contains(young));
  EXPECT_TRUE(left.contains(running));
  EXPECT_TRUE(left.contains(other));
}

TEST(DescribeWaitStatus, UsesTheSystemWording) {
  struct Case {
    int status;
    const char* text;
  };
  // The exit code sits in bits 8..15 and a signal in the low 7 bits. 0x80 marks a core dump.
  // Signal 40 is printed without a name.
  const Case cases[] = {
      {0, "exit status: 0"},
      {2 << 8, "exit status: 2"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {40, "signal: 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(vrk_elf::describe_wait_status(c.status), c.text);
}

TEST(KernelCacheRoot, FollowsTheEnvironmentInOrder) {
  vrk_testing::ScopedEnv guard;
  using Env = std::optional<std::string>;
  struct Case {
    Env cache, xdg, home, tmpdir;
    std::string root;
  };
  // Lookup order: VRK_KERNEL_CACHE as given, even when empty or relative, then XDG_CACHE_HOME,
  // HOME, TMPDIR and finally /tmp. A variable set to an empty string counts as set and yields a
  // relative path.
  const Case cases[] = {
      {"/cache/root", "/xdg", "/home/u", "/t", "/cache/root"},
      {"", "/xdg", "/home/u", "/t", ""},
      {"relative/root", std::nullopt, std::nullopt, std::nullopt, "relative/root"},
      {std::nullopt, "/xdg", "/home/u", "/t", "/xdg/vrk-stack/kernels"},
      {std::nullopt, "", "/home/u", "/t", "vrk-stack/kernels"},  // set, even when empty
      {std::nullopt, std::nullopt, "/home/u", "/t", "/home/u/.cache/vrk-stack/kernels"},
      {std::nullopt, std::nullopt, std::nullopt, "/t", "/t/vrk-stack-kernels"},
      {std::nullopt, std::nullopt, std::nullopt, "", "vrk-stack-kernels"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/vrk-stack-kernels"},
  };
  for (const Case& c : cases) {
    // As the cases show, nullopt means the variable is absent for that case. Each variable is set
    // again for every case, so none leaks into the next.
    guard.set("VRK_KERNEL_CACHE", c.cache);
    guard.set("XDG_CACHE_HOME", c.xdg);
    guard.set("HOME", c.home);
    guard.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(vrk_elf::kernel_cache_root(), fs::path(c.root));
  }
}

}  // namespace
