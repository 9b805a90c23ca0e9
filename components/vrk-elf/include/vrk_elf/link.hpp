#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vrk_elf/error.hpp"

namespace vrk_elf {

struct LinkOptions {
  // The start of the only region when `regions` is empty; otherwise logged only.
  std::uint32_t image_base = 0;
  // Executable regions [start, end); the linker sorts them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  // Addresses supplied from outside; they win over the objects' definitions
  // in the result's symbol map and resolve undefined references.
  std::map<std::string, std::uint32_t> externals;
};

struct LinkedSegment {
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;

  friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

// Links the sections reachable from the entry and retained symbols into one
// tile image.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options);

}  // namespace vrk_elf
