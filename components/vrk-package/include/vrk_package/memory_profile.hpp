#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vrk_package/error.hpp"

namespace vrk_package::memory_profile {

// One allocated region of tile memory.
struct MemoryRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string category;  // "home", "home_alias", "exchange_staging"
  std::string name;
  std::optional<std::uint64_t> tensor;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;  // exclusive; the largest value: to the end

  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;

  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

// How the compiled program uses each tile's memory.
struct MemoryProfile {
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;

  // Writes the memory profile file to `fd`, which this call takes over and closes.
  std::expected<void, PackageError> write(int fd) const;

  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

}  // namespace vrk_package::memory_profile
