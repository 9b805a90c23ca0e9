#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vrk_elf/error.hpp"

namespace vrk_elf {

// What the object check found in a device object.
struct ObjectSummary {
  std::string architecture;
  std::vector<std::string> sections;
  std::vector<std::string> defined_symbols;
  std::vector<std::string> undefined_symbols;
  std::vector<std::uint32_t> relocation_types;

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// Accepts only 32-bit little-endian ELF objects of the Tavrel machine that
// the reader can parse.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace vrk_elf
