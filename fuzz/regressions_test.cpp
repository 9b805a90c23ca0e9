// Replays every committed fuzz regression input through the fuzz targets'
// entry points; an oracle failure or a sanitizer report ends the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FuzzRegressions, EveryCommittedInputPassesItsTarget) {
  const std::filesystem::path root = ULMAR_FUZZ_REGRESSIONS;
  ulmar_fuzz::quiet_logging();
  std::size_t replayed = 0;
  for (const auto& target : ulmar_fuzz::kTargets) {
    const auto directory = root / target.name;
    if (!std::filesystem::is_directory(directory)) continue;
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
      SCOPED_TRACE(input.string());
      const auto bytes = read_file(input);
      EXPECT_EQ(target.run(bytes), 0);
      ++replayed;
    }
  }
  // Every directory under the root names a target.
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(std::any_of(std::begin(ulmar_fuzz::kTargets), std::end(ulmar_fuzz::kTargets),
                            [&](const auto& target) { return target.name == name; }))
        << name;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
