// The kit's tools as the toolchain runs them: command lines, exit statuses,
// standard streams and output files; the bootloader image; and every device
// source built with the application's flags.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "elf_view.hpp"
#include "process.hpp"
#include "vrk_kit/assembler.hpp"
#include "vrk_kit/gp.hpp"
#include "vrk_kit/testing/device_builds.hpp"

namespace {

namespace fs = std::filesystem;
using vrk_testing::read_bytes;
using kit_test::run_tool;
using vrk_testing::TempDir;
using vrk_testing::write_file;

// Tool paths come from the kit root fixed at build time, so the tests run the installed binaries.
const fs::path kit_root = ULMAR_KIT_ROOT;
const fs::path device_dir = ULMAR_DEVICE_DIR;
const fs::path qelc = kit_root / "bin" / "qelc";
const fs::path objdump = kit_root / "bin" / "qel-objdump";

// One native kernel k. Defining EXTRA adds a setzi line, so a define on the command line must
// change the object that is produced.
constexpr const char* small_source = R"(
    .section .text.k,"ax",4
    .global k
k:  .native k
#ifdef EXTRA
    setzi m0, EXTRA
#endif
    br m10
)";

// The tool's object must equal compile_source's for the same source and define, and the metadata
// must record the optimisation flag, the define and the native names. Both output streams stay
// empty on success.
TEST(Qelc, CompilesToAContainerAndKeepsStandardOutputSilent) {
  TempDir dir("vrk-kit-qelc");
  write_file(dir.path() / "k.S", small_source);
  const auto gp = dir.path() / "k.gp";
  auto r = run_tool(qelc, {"--target", "vrk21", "-O2", "-DEXTRA=7", (dir.path() / "k.S").string(), "-o", gp.string()},
                    dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty()) << r.err;

  auto container = vrk_kit::read_gp(read_bytes(gp));
  ASSERT_TRUE(container) << container.error();
  EXPECT_EQ(container->target, "vrk21");
  auto direct = vrk_kit::compile_source(small_source, {{"EXTRA", "7"}});
  ASSERT_TRUE(direct);
  EXPECT_EQ(container->elf, direct->elf);
  auto meta = nlohmann::json::parse(container->metadata);
  EXPECT_EQ(meta["optimization"], nlohmann::json::array({"-O2"}));
  EXPECT_EQ(meta["defines"][0]["name"], "EXTRA");
  EXPECT_EQ(meta["defines"][0]["value"], "7");
  EXPECT_EQ(meta["natives"], nlohmann::json::array({"k"}));
}

// The same source text under a different name, extension and directory, with arguments in another
// order, must give identical containers. The source path therefore must not reach the output.
TEST(Qelc, OutputDependsOnlyOnTheSourceBytesAndOptions) {
  TempDir dir("vrk-kit-qelc-det");
  fs::create_directories(dir.path() / "elsewhere");
  write_file(dir.path() / "a.S", small_source);
  write_file(dir.path() / "elsewhere" / "b.qc", small_source);
  auto r1 = run_tool(qelc, {"--target", "vrk21", (dir.path() / "a.S").string(), "-o", (dir.path() / "1.gp").string()},
                     dir.path());
  auto r2 = run_tool(qelc, {"-o", (dir.path() / "2.gp").string(), "--target", "vrk21",
                            (dir.path() / "elsewhere" / "b.qc").string()},
                     dir.path());
  ASSERT_EQ(r1.status, 0) << r1.err;
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(read_bytes(dir.path() / "1.gp"), read_bytes(dir.path() / "2.gp"));
}

// Usage errors exit 2 and source or file errors exit 1, each with its reason on standard error.
// Output is removed before each run so that the existence check sees only that run's file.
TEST(Qelc, ExitStatusesNameTheReason) {
  TempDir dir("vrk-kit-qelc-exit");
  const auto src = (dir.path() / "k.S").string();
  write_file(src, small_source);
  write_file(dir.path() / "bad.S", "#error not for this build\n");
  write_file(dir.path() / "inc.S", "#include \"k.S\"\n");
  const auto out = (dir.path() / "o.gp").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* reason;
  };
  // The last case accepts two -O flags. Its empty reason matches any stderr, since find of an
  // empty string returns 0.
  const Case cases[] = {
      {{"--target", "vrk22", src, "-o", out}, 2, "unsupported target"},
      {{src, "-o", out}, 2, "missing --target"},
      {{"--target", "vrk21", src}, 2, "missing -o"},
      {{"--target", "vrk21", "-o", out}, 2, "missing source"},
      {{"--target", "vrk21", "-g", src, "-o", out}, 2, "unknown option '-g'"},
      {{"--target", "vrk21", "-D1X=2", src, "-o", out}, 2, "invalid define"},
      {{"--target", "vrk21", src, src, "-o", out}, 2, "more than one source"},
      {{"--target", "vrk21", (dir.path() / "bad.S").string(), "-o", out}, 1, "bad.S:1: #error not for this build"},
      {{"--target", "vrk21", (dir.path() / "inc.S").string(), "-o", out}, 1, "#include is not supported"},
      {{"--target", "vrk21", (dir.path() / "missing.S").string(), "-o", out}, 1, "cannot read"},
      {{"--target", "vrk21", dir.path().string(), "-o", out}, 1, "cannot read"},
      {{"--target", "vrk21", src, "-o", (dir.path() / "no" / "such" / "dir.gp").string()}, 1, "cannot write"},
      {{"--target", "vrk21", "-O3", "-Os", src, "-o", out}, 0, ""},
  };
  for (const auto& c : cases) {
    fs::remove(out);
    auto r = run_tool(qelc, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.reason << "\n" << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(fs::exists(out), c.status == 0) << c.reason << ": an output only on success";
  }
}

// extract writes the container's raw ELF to standard output. metadata writes JSON ending in a
// newline and identical across runs.
TEST(QelObjdump, ExtractsTheObjectAndTheMetadata) {
  TempDir dir("vrk-kit-objdump");
  write_file(dir.path() / "k.S", small_source);
  const auto gp = (dir.path() / "k.gp").string();
  ASSERT_EQ(run_tool(qelc, {"--target", "vrk21", (dir.path() / "k.S").string(), "-o", gp}, dir.path()).status, 0);
  auto extract = run_tool(objdump, {"extract", "vrk21", gp}, dir.path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(extract.out, vrk_kit::read_gp(read_bytes(gp))->elf);
  auto view = kit_test::view_elf(extract.out);
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.machine, 248);
  EXPECT_EQ(view.elf_class, ELFCLASS32);
  EXPECT_EQ(view.data_encoding, ELFDATA2LSB);
  EXPECT_EQ(view.type, ET_REL);

  auto metadata = run_tool(objdump, {"metadata", "vrk21", gp}, dir.path());
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  const std::string json(metadata.out.begin(), metadata.out.end());
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.back(), '\n');
  EXPECT_EQ(run_tool(objdump, {"metadata", "vrk21", gp}, dir.path()).out, metadata.out);
  auto meta = nlohmann::json::parse(json);
  EXPECT_EQ(meta["target"], "vrk21");
  EXPECT_EQ(meta["symbols"][0]["name"], "k");
}

// Each corrupted or mismatched container must fail with status 1, with nothing on standard output
// and a message on standard error. An unknown command exits 2 instead.
TEST(QelObjdump, RefusesBadContainersAndTargets) {
  TempDir dir("vrk-kit-objdump-bad");
  write_file(dir.path() / "k.S", small_source);
  const auto gp = dir.path() / "k.gp";
  ASSERT_EQ(run_tool(qelc, {"--target", "vrk21", (dir.path() / "k.S").string(), "-o", gp.string()}, dir.path()).status,
            0);
  const auto good = read_bytes(gp);
  auto truncated = good;
  truncated.resize(truncated.size() - 3);
  auto trailing = good;
  trailing.push_back(0);
  auto bad_magic = good;
  bad_magic[0] = 'X';
  // Containers that parse as a format but name another target or hold JSON that does not parse.
  auto other_target = vrk_kit::write_gp({"vrk22", {1, 2, 3}, "{}"});
  auto bad_json = vrk_kit::write_gp({"vrk21", {1, 2, 3}, "{"});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> command;  // before the path
    int status;
  };
  const Case cases[] = {
      {"truncated", truncated, {"extract", "vrk21"}, 1},
      {"trailing", trailing, {"extract", "vrk21"}, 1},
      {"magic", bad_magic, {"metadata", "vrk21"}, 1},
      {"empty", {}, {"extract", "vrk21"}, 1},
      {"container target", other_target, {"extract", "vrk21"}, 1},
      {"json", bad_json, {"metadata", "vrk21"}, 1},
      {"requested target", good, {"extract", "vrk22"}, 1},
      {"command", good, {"dump", "vrk21"}, 2},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so no earlier case's bytes remain.
    const auto path = dir.path() / "case.gp";
    write_file(path, c.bytes);
    auto args = c.command;
    args.push_back(path.string());
    auto r = run_tool(objdump, args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
    EXPECT_FALSE(r.err.empty()) << c.name;
  }
  EXPECT_EQ(run_tool(objdump, {"extract", "vrk21", (dir.path() / "missing.gp").string()}, dir.path()).status, 1);
  auto directory = run_tool(objdump, {"extract", "vrk21", dir.path().string()}, dir.path());
  EXPECT_EQ(directory.status, 1);
  EXPECT_NE(directory.err.find("cannot read"), std::string::npos) << directory.err;
  // With no path argument this is a usage error, so status 2.
  EXPECT_EQ(run_tool(objdump, {"extract", "vrk21"}, dir.path()).status, 2);
}

// Checks the shipped bootloader image through the independent reader rather than through the kit's
// own code.
TEST(Bootloader, HasOneLoadableSegmentAtTheSecondaryLoaderAddress) {
  auto view = kit_test::view_elf(read_bytes(kit_root / "bin" / "vrk" / "tile_bootloader_vrk2.elf"));
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.machine, 248);
  EXPECT_EQ(view.elf_class, ELFCLASS32);
  EXPECT_EQ(view.data_encoding, ELFDATA2LSB);
  EXPECT_EQ(view.type, ET_EXEC);
  int loadable = 0;
  for (const auto& s : view.segments) {
    // Program headers that are not PT_LOAD or that occupy no memory are ignored, so only segments
    // that really load are counted.
    if (s.type != PT_LOAD || s.memory_size == 0) continue;
    ++loadable;
    EXPECT_EQ(s.address, 0x4C000u);
    EXPECT_GT(s.file_size, 0u);
    EXPECT_LE(s.file_size, 4096u);
  }
  EXPECT_EQ(loadable, 1);
  const auto* text = view.section(".text.bootloader");
  ASSERT_NE(text, nullptr);
  // The bootloader's text starts with a native word, like any kernel.
  EXPECT_EQ(text->word(0) & vrk_kit::native_opcode_mask, vrk_kit::native_opcode);
}

// Every device source built as the application builds it, through the
// tools themselves.
TEST(DeviceSources, AssembleWithTheApplicationsFlagsAndDefineWhatItCalls) {
  // For each build in the list: compile with qelc, extract the object with qel-objdump, then check
  // the object through libelf. stems gathers every source used, for the coverage check at the end.
  TempDir dir("vrk-kit-device");
  std::set<std::string> stems;
  for (const auto& b : kit_test::device_builds()) {
    SCOPED_TRACE(b.name);
    stems.insert(b.source);
    const auto gp = (dir.path() / (b.name + ".gp")).string();
    std::vector<std::string> args{"--target", "vrk21"};
    // -O2 is added only when the build carries no -O flag of its own, so a build's own level is
    // the one used.
    if (std::none_of(b.flags.begin(), b.flags.end(), [](const auto& f) { return f.rfind("-O", 0) == 0; }))
      args.push_back("-O2");
    args.insert(args.end(), b.flags.begin(), b.flags.end());
    args.insert(args.end(), {(device_dir / b.source).string(), "-o", gp});
    auto r = run_tool(qelc, args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto extract = run_tool(objdump, {"extract", "vrk21", gp}, dir.path());
    ASSERT_EQ(extract.status, 0) << extract.err;
    auto view = kit_test::view_elf(extract.out);
    ASSERT_TRUE(view.ok);
    for (const auto& name : b.symbols) {
      const auto* sym = view.symbol(name);
      ASSERT_NE(sym, nullptr) << name;
      EXPECT_NE(sym->section, SHN_UNDEF) << name;
      EXPECT_NE(sym->binding, STB_LOCAL) << name;
      // Kernels and routines begin with their native word; patch points
      // are setzi words.
      const auto& sec = view.sections.at(sym->section - 1);
      const auto word = sec.word(sym->value);
      // Names holding "_address" or ending in "_base" are treated as patch points; every other
      // listed symbol is treated as a kernel or routine.
      if (name.find("_address") != std::string::npos || name.ends_with("_base")) {
        EXPECT_EQ(word & 0xFF000000u, 0x19000000u) << name;
      } else {
        EXPECT_EQ(word & vrk_kit::native_opcode_mask, vrk_kit::native_opcode) << name;
      }
    }
    // No private label leaks into the symbol table.
    for (const auto& s : view.symbols)
      if (!s.name.empty()) {
        EXPECT_NE(s.binding, STB_LOCAL) << s.name;
      }
  }
  // Every stem and kind of the system's list has a source here.
  for (const char* stem : {"static_runtime.S", "add_f16.S", "add_bias_f16.S", "relayout_f16.S", "reblock_f16.S",
                           "gelu_relayout_f16.S", "layer_norm_f16.S", "layer_norm_f16.qc", "attention_pack_f16.S",
                           "attention_pack_f16.qc", "attention_unpack_f16.S", "attention_unpack_f16.qc",
                           "flash_attention_f16.S", "flash_attention_f16.qc", "gemm_f16_64_amp.S",
                           "quantize_a16_to_a32_f143.S", "quantize_a16_to_a32_f143.qc", "expand_f8_f143_to_f16.S",
                           "expand_f8_f143_to_f16.qc", "worker_support.S"}) {
    // Each listed stem must be both used by some build and present as a file.
    EXPECT_TRUE(stems.contains(stem)) << stem;
    EXPECT_TRUE(fs::is_regular_file(device_dir / stem)) << stem;
  }
}

// The build list above is the application's: the flag counts and orders of
// its specialised builds, so that every flag combination is exercised.
TEST(DeviceSources, BuildListCarriesTheApplicationsFlagCombinations) {
  const auto builds = kit_test::device_builds();
  // A missing build records a failure and returns no flags, so the size assertion that follows
  // stops the check.
  auto flags_of = [&](const std::string& name) {
    for (const auto& b : builds)
      if (b.name == name) return b.flags;
    ADD_FAILURE() << "no build " << name;
    return std::vector<std::string>{};
  };
  const auto codelet = flags_of("flash-attention-codelet-q16_32_k16_64");
  // Positions are checked as well as counts, because the order of the flags is part of what the
  // list must match.
  ASSERT_EQ(codelet.size(), 31u);
  EXPECT_EQ(codelet[7], "-DAttentionSoftmaxSmallQuerySmallKeyF16=AttentionSoftmaxSmallQuerySmallKeyF16Q16_32K16_64");
  EXPECT_EQ(codelet[30],
            "-D__runCodelet_AttentionMergeLargeQueryFinalBlockF16=__runCodelet_AttentionMergeLargeQueryFinalBlockF16Q16_"
            "32K16_64");
  const auto wrapper = flags_of("flash-attention-wrapper-q16_32_k16_64");
  ASSERT_EQ(wrapper.size(), 13u);
  EXPECT_EQ(wrapper[12], "-Dvrk_stack_attention_f32_to_f16=vrk_stack_attention_f32_to_f16_q16_32_k16_64");
  const auto qk = flags_of("attention-qk-q16_32_k16_64");
  ASSERT_EQ(qk.size(), 8u);
  EXPECT_EQ(qk[5], "-DGEMM_INIT_LARGE_SYMBOL=vrk_stack_attention_qk_init_large_rows_q16_32_k16_64");
  EXPECT_EQ(qk[6], "-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_attention_qk_accumulate_small_rows_q16_32_k16_64");
  EXPECT_EQ(flags_of("gemm_f16-rows-16-inner-64-output-64").size(), 6u);
  EXPECT_EQ(flags_of("gemm_f16_f8w-rows-4-inner-64-output-64").back(), "-DGEMM_INTERLEAVED_WEIGHTS=1");
  EXPECT_EQ(flags_of("gemm_f8-rows-16-inner-64-output-64").back(), "-DGEMM_NATIVE_FP8=1");
  EXPECT_EQ(flags_of("attention-pack-codelet").size(), 4u);
  EXPECT_EQ(flags_of("attention-unpack-codelet"), (std::vector<std::string>{"-O1", "-DATTENTION_HEAD_DIMENSION=72"}));
}

// Each of these sources compiled without its required defines must fail with status 1 and a "must
// be defined" message.
TEST(DeviceSources, SpecialisedSourcesRefuseMissingDefines) {
  TempDir dir("vrk-kit-device-missing");
  for (const char* source : {"gemm_f16_64_amp.S", "attention_pack_f16.qc", "attention_unpack_f16.qc",
                             "flash_attention_f16.qc"}) {
    auto r = run_tool(qelc, {"--target", "vrk21", (device_dir / source).string(), "-o",
                             (dir.path() / "x.gp").string()},
                      dir.path());
    EXPECT_EQ(r.status, 1) << source;
    EXPECT_NE(r.err.find("must be defined"), std::string::npos) << r.err;
  }
}

}  // namespace
