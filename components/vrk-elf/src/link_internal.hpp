#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vrk_elf/reader.hpp"
#include "vrk_elf/error.hpp"

namespace vrk_elf {

// (object index, section index)
using SectionKey = std::pair<std::size_t, std::size_t>;

struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The sections reachable from the roots through relocations.
std::expected<std::set<SectionKey>, ElfError> reachable_sections(std::span<const reader::Object> objects,
                                                                 std::span<const std::string> roots);

// The placed section of one (object, section) pair.
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placed,
                                                        std::size_t object_index, std::size_t section_index);

}  // namespace vrk_elf
