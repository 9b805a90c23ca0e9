#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vrk_testing/env.hpp"
#include "vrk_testing/files.hpp"

namespace ulmar::testing {

// A death-test pattern matching exactly `report` as the whole of standard
// error (POSIX extended syntax, anchored at both ends).
inline std::string exact_stderr(std::string_view report) {
  std::string pattern = "^";
  for (char c : report) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// The pattern of the failure report "Error: {message}".
inline std::string error_report(std::string_view message) {
  return exact_stderr("Error: " + std::string(message) + "\n");
}

using vrk_testing::ScopedEnv;
using vrk_testing::TempDir;

struct F32Tensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::vector<float> values;
};

// A safetensors file of F32 tensors, in list order: the 8-byte little-endian
// header length, the JSON header, then the little-endian data.
inline void write_safetensors(const std::filesystem::path& path, const std::vector<F32Tensor>& tensors) {
  std::string header = "{";
  std::string data;
  for (const auto& tensor : tensors) {
    if (header.size() > 1) header += ",";
    header += fmt::format(R"("{}":{{"dtype":"F32","shape":[{}],"data_offsets":[{},{}]}})", tensor.name,
                          fmt::join(tensor.shape, ","), data.size(), data.size() + 4 * tensor.values.size());
    for (float value : tensor.values) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
  }
  header += "}";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((std::uint64_t{header.size()} >> (8 * i)) & 0xFF));
  out += header + data;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace ulmar::testing
