#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vrk_package/error.hpp"

namespace vrk_package {

// What a tile does in a profiled step; the values are the file's enumerants.
enum class ProfileStepKind : std::uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct ProfileMetadata {
  std::string name;
  std::string value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;

  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

// The cycle-profile report.
struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Writes the report file to `fd`, which this call takes over and closes.
  std::expected<void, PackageError> write(int fd) const;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace vrk_package
