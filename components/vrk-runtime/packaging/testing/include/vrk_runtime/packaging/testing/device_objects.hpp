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

#include "vrk_compiler/schedule.hpp"

namespace vrk_runtime::packaging_testing {

// A home of `size` bytes at `address` on logical `tile`, open for the whole
// program.
inline vrk_compiler::Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                                     std::uint32_t size) {
  return {.tensor = vrk_compiler::TensorId(tensor),
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = 0,
          .live_until = vrk_compiler::kOpenLifetime,
          .kind = vrk_compiler::AllocationKind::home()};
}

inline std::vector<std::uint8_t> read_object(const std::string& name) {
  const std::string path = std::string(ULMAR_PACKAGING_OBJECT_DIR) + "/" + name + ".o";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vrk_runtime::packaging_testing
