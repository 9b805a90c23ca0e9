// The device sources through the system's own toolchain and linker: every
// object is built via the kernel cache with the stand-in kit, checked, built
// again as cache hits, and linked into one tile image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "process.hpp"
#include "vrk_base/log.hpp"
#include "vrk_elf/link.hpp"
#include "vrk_elf/object.hpp"
#include "vrk_elf/toolchain.hpp"
#include "vrk_kit/assembler.hpp"
#include "vrk_kit/testing/device_builds.hpp"
#include "vrk_testing/env.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path link_kit_root = ULMAR_KIT_ROOT;
const fs::path link_device_dir = ULMAR_DEVICE_DIR;

bool is_patch_point(const std::string& name) {
  return name.find("_address") != std::string::npos || name.ends_with("_base");
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
}

std::uint32_t word_at(const vrk_elf::LinkedImage& image, std::uint32_t address) {
  for (const auto& s : image.segments) {
    if (address < s.address || address - s.address + 4 > s.size) continue;
    const auto at = s.offset + (address - s.address);
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(image.bytes.at(at + i)) << (8 * i);
    return w;
  }
  ADD_FAILURE() << "address 0x" << std::hex << address << " lies in no segment";
  return 0;
}

class DeviceLink : public ::testing::Test {
 protected:
  vrk_testing::TempDir dir_{"vrk-kit-device-link"};
  // The kernel cache in a private directory for one test.
  vrk_testing::ScopedEnv cache_{{"VRK_KERNEL_CACHE", (dir_.path() / "cache").string()}};
  vrk_elf::Toolchain toolchain_ = vrk_elf::Toolchain::from_sdk(link_kit_root);
  std::vector<kit_test::DeviceBuild> builds_ = kit_test::device_builds();

  // The link tests take their objects from one kernel cache kept in the build
  // tree, so only the first of them to run builds the device sources (each
  // test is its own process); the key hashes the sources, flags and tools, so
  // a changed kit or source is built again. The cold build and its cache hits
  // are the first test's subject, in its private cache.
  std::vector<std::vector<std::uint8_t>> build_all() {
    vrk_testing::ScopedEnv shared{{"VRK_KERNEL_CACHE", ULMAR_DEVICE_LINK_CACHE}};
    std::vector<std::vector<std::uint8_t>> objects;
    for (const auto& b : builds_) {
      auto artifact = toolchain_.compile(link_device_dir / b.source, dir_.path() / "out", b.name, b.flags);
      if (!artifact) {
        ADD_FAILURE() << b.name << ": " << artifact.error().message();
        return {};
      }
      objects.push_back(vrk_testing::read_bytes(artifact->object));
    }
    return objects;
  }
};

TEST_F(DeviceLink, EveryObjectBuildsThroughTheCacheAndPassesTheCheck) {
  vrk_base::log::Capture first("debug");
  std::set<fs::path> entries;
  for (const auto& b : builds_) {
    SCOPED_TRACE(b.name);
    auto artifact = toolchain_.compile(link_device_dir / b.source, dir_.path() / "out", b.name, b.flags);
    ASSERT_TRUE(artifact) << artifact.error().message();
    entries.insert(artifact->object.parent_path());
    auto summary = artifact->inspect();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->architecture, "Tavrel");
    for (const auto& name : b.symbols)
      EXPECT_TRUE(std::binary_search(summary->defined_symbols.begin(), summary->defined_symbols.end(), name))
          << name;
  }
  EXPECT_EQ(entries.size(), builds_.size()) << "every build has its own cache entry";
  EXPECT_EQ(count_lines(first.lines(), "compiling kernel"), builds_.size());

  vrk_base::log::Capture second("debug");
  for (const auto& b : builds_) {
    auto artifact = toolchain_.compile(link_device_dir / b.source, dir_.path() / "other-out", b.name, b.flags);
    ASSERT_TRUE(artifact) << b.name << ": " << artifact.error().message();
  }
  const auto lines = second.lines();
  EXPECT_EQ(count_lines(lines, "using cached kernel artifact"), builds_.size());
  EXPECT_EQ(count_lines(lines, "compiling kernel"), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "other-out")) << "a hit creates no output directory";
}

TEST_F(DeviceLink, RuntimeAndKernelsLinkIntoOneTileImage) {
  const auto objects = build_all();
  ASSERT_EQ(objects.size(), builds_.size());

  vrk_elf::LinkOptions options;
  options.image_base = 0x4C010;
  options.entry_symbol = "vrk_stack_static_start";
  std::vector<std::string> patch_points;
  for (const auto& b : builds_)
    for (const auto& name : b.symbols) {
      if (is_patch_point(name)) patch_points.push_back(name);
      else if (name.rfind("vrk_stack_", 0) == 0 && name != options.entry_symbol) options.retained_symbols.push_back(name);
    }
  auto image = vrk_elf::link(objects, options);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->entry, image->symbols.at("vrk_stack_static_start"));
  EXPECT_EQ(word_at(*image, image->entry) & vrk_kit::native_opcode_mask, vrk_kit::native_opcode);
  for (const auto& name : options.retained_symbols) {
    ASSERT_TRUE(image->symbols.contains(name)) << name;
    EXPECT_EQ(word_at(*image, image->symbols.at(name)) & vrk_kit::native_opcode_mask, vrk_kit::native_opcode)
        << name;
  }
  for (const auto& name : patch_points) {
    ASSERT_TRUE(image->symbols.contains(name)) << name;
    EXPECT_EQ(word_at(*image, image->symbols.at(name)) & 0xFF000000u, 0x19000000u) << name << " is a setzi word";
  }
  // The GEMM entries call copy_u64; the link patched the call's target.
  const auto gemm = image->symbols.at("vrk_stack_gemm_f16_init_rows_16_inner_64_output_64");
  const auto copy = image->symbols.at("vrk_stack_copy_u64");
  bool found_call = false;
  for (std::uint32_t a = gemm; a < gemm + 256 && !found_call; a += 4)
    found_call |= word_at(*image, a) == (0x18A00000u | (copy >> 2));
  EXPECT_TRUE(found_call);
}

TEST_F(DeviceLink, UnprofiledTilesDropTheSamplingRoutinesAndTheirPatchPoints) {
  const auto objects = build_all();
  ASSERT_EQ(objects.size(), builds_.size());
  vrk_elf::LinkOptions options;
  options.image_base = 0x4C010;
  options.regions = {{0x4C010, 0x50000}, {0x58000, 0x80000}};
  options.entry_symbol = "vrk_stack_static_start";
  options.retained_symbols = {"vrk_stack_add_f16", "vrk_stack_static_complete", "vrk_stack_static_host_run",
                              "vrk_stack_static_repeat_call", "vrk_stack_static_worker_barrier"};
  auto image = vrk_elf::link(objects, options);
  ASSERT_TRUE(image) << image.error().message();
  for (const char* kept : {"vrk_stack_static_program_address", "vrk_stack_static_completion_address",
                           "vrk_stack_add_f16"})
    EXPECT_TRUE(image->symbols.contains(kept)) << kept;
  for (const char* dropped : {"vrk_stack_static_sample_cycle", "vrk_stack_static_sample_worker_base",
                              "vrk_stack_static_template_patch", "vrk_stack_copy_u64",
                              "vrk_stack_gemm_f16_init_rows_16_inner_64_output_64"})
    EXPECT_FALSE(image->symbols.contains(dropped)) << dropped;
  EXPECT_LT(image->bytes.size(), 1024u);
}

// The flash-attention wrappers reach their codelets by name: linking only
// the four attention objects of variant q16_32_k16_64 and retaining only the
// wrapper entries keeps every codelet, and the word after each wrapper's
// native name is its codelet's address, whose body carries the seven
// attention dimensions in define order.
TEST_F(DeviceLink, AttentionWrappersKeepTheirCodeletsWithTheirDimensions) {
  const std::string suffix = "q16_32_k16_64";
  vrk_testing::ScopedEnv shared{{"VRK_KERNEL_CACHE", ULMAR_DEVICE_LINK_CACHE}};
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<std::string> wrapper_entries;
  for (const auto& b : builds_) {
    if (!b.name.ends_with(suffix)) continue;
    auto artifact = toolchain_.compile(link_device_dir / b.source, dir_.path() / "out", b.name, b.flags);
    ASSERT_TRUE(artifact) << b.name << ": " << artifact.error().message();
    objects.push_back(vrk_testing::read_bytes(artifact->object));
    if (b.name.starts_with("flash-attention-wrapper-"))
      for (const auto& name : b.symbols)
        if (!name.starts_with("vrk_stack_attention_f32_to_f16")) wrapper_entries.push_back(name);
  }
  ASSERT_EQ(objects.size(), 4u);
  ASSERT_EQ(wrapper_entries.size(), 12u);

  vrk_elf::LinkOptions options;
  options.image_base = 0x4C010;
  options.entry_symbol = "vrk_stack_attention_f32_to_f16_" + suffix;
  options.retained_symbols = wrapper_entries;
  auto image = vrk_elf::link(objects, options);
  ASSERT_TRUE(image) << image.error().message();

  // A native body: the word 0xFE000000 | length, the name padded to words,
  // then the body's own words.
  auto words_after_name = [&](std::uint32_t address, const std::string& name) {
    EXPECT_EQ(word_at(*image, address), vrk_kit::native_opcode | name.size()) << name;
    return address + 4 + static_cast<std::uint32_t>((name.size() + 3) / 4 * 4);
  };
  // head 72, padded 80, key block columns 64, query rows 16 and 32, key rows 16 and 64
  const std::uint32_t dimensions[] = {72, 80, 64, 16, 32, 16, 64};
  for (const auto& entry : wrapper_entries) {
    SCOPED_TRACE(entry);
    const auto codelet_name = entry + "_codelet";
    ASSERT_TRUE(image->symbols.contains(codelet_name));
    const auto codelet = image->symbols.at(codelet_name);
    EXPECT_EQ(word_at(*image, words_after_name(image->symbols.at(entry), entry)), codelet);
    // The run entry's native name is the renamed codelet class's run entry.
    const auto header = word_at(*image, codelet);
    ASSERT_EQ(header & vrk_kit::native_opcode_mask, vrk_kit::native_opcode);
    std::string run_name;
    for (std::uint32_t i = 0; i < (header & 0xFFFFu); ++i)
      run_name.push_back(static_cast<char>(word_at(*image, codelet + 4 + (i & ~3u)) >> (8 * (i & 3u))));
    EXPECT_TRUE(run_name.starts_with("__runCodelet_Attention")) << run_name;
    EXPECT_TRUE(run_name.ends_with("Q16_32K16_64")) << run_name;
    EXPECT_EQ(image->symbols.at(run_name), codelet);
    const auto body = words_after_name(codelet, run_name);
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(word_at(*image, body + 4 * i), dimensions[i]) << i;
  }
}

}  // namespace
