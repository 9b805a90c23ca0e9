#pragma once

// Device objects that the build assembles with the stand-in kit for these
// tests: the static tile runtime, kernels, and a runtime without sample
// patch points.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vrk_runtime::packaging_testing {

inline std::vector<std::uint8_t> read_object(const std::string& name) {
  const std::string path = std::string(ULMAR_PACKAGING_OBJECT_DIR) + "/" + name + ".o";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vrk_runtime::packaging_testing
