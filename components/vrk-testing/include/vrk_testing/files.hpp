#pragma once

// Scratch directories and whole-file reads and writes for tests.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrk_testing {

// A fresh directory below the system's temporary directory (TMPDIR when
// set), removed with everything in it when the object goes.
class TempDir {
 public:
  // `tag` appears in the directory's name, to tell whose leftovers are whose.
  explicit TempDir(std::string_view tag = "vrk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// Creates or replaces the file with exactly these bytes; a failure fails the
// running test.
void write_file(const std::filesystem::path& path, std::string_view bytes);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace vrk_testing
