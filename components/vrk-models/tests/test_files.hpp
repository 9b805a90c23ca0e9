#pragma once

// Helpers of the model reader tests: a scratch directory per test and
// hand-made safetensors files.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vrk_testing/files.hpp"

namespace vrk_models::testing {

using vrk_testing::read_file;
using vrk_testing::write_file;

// A fresh empty directory on every call; all of them go when the test program
// ends, so helpers can hand out paths that outlive their own scope.
inline std::filesystem::path scratch_dir() {
  static vrk_testing::TempDir root("vrk-models-test");
  static unsigned next = 0;
  auto dir = root.file(std::to_string(next++));
  std::filesystem::create_directories(dir);
  return dir;
}

// 8-byte little-endian length, the header text, then the data bytes.
inline std::string safetensors_raw(const std::string& header, const std::string& data, std::uint64_t length) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out + header + data;
}
inline std::string safetensors_raw(const std::string& header, const std::string& data) {
  return safetensors_raw(header, data, header.size());
}

struct FakeTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string dtype = "F32";
};

inline std::uint64_t element_size(const std::string& dtype) { return dtype == "F32" ? 4 : dtype == "F16" ? 2 : 1; }

// A valid file whose tensors are zero-filled, in list order.
inline std::string safetensors_zero(const std::vector<FakeTensor>& tensors) {
  std::string header = "{";
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    std::uint64_t size = element_size(t.dtype);
    for (auto d : t.shape) size *= d;
    if (header.size() > 1) header += ",";
    header += fmt::format(R"("{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", t.name, t.dtype,
                          fmt::join(t.shape, ","), offset, offset + size);
    offset += size;
  }
  header += "}";
  return safetensors_raw(header, std::string(offset, '\0'));
}

}  // namespace vrk_models::testing
