#pragma once

// Helpers of the model reader tests: a scratch directory per test and
// hand-made safetensors files.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vrk_models::testing {

inline std::filesystem::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("vrk_models_{}_{}_{}", ::getpid(), info->test_suite_name(), info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Removes this process's scratch directories when the test program ends.
class ScratchCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::string prefix = fmt::format("vrk_models_{}_", ::getpid());
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ignored))
      if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove_all(entry.path(), ignored);
  }
};
inline ::testing::Environment* const kScratchCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
