#pragma once

// What a profiled package measures and where its samples land: the
// granularity, the named regions, each tile's profile steps with the
// lowered steps after which its supervisor takes a sample, and the place of
// each tile's sample words in the host result bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vrk_compiler/schedule.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_package/profile.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

// How finely cycles are sampled: one start/end pair per tile for the whole
// graph, one step per compute phase (and a synchronization and an exchange
// step per lowered exchange step), or one step per lowered step.
class ProfileGranularity {
 public:
  enum Value : std::uint8_t { Graph = 0, Phase = 1, Step = 2 };

  constexpr ProfileGranularity(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

  // `Graph` whenever VRK_PROFILE_AGGREGATE exists (with any value); else
  // VRK_PROFILE_GRANULARITY "graph", "phase" (also when unset or not text) or
  // "step"; any other text fails with "VRK_PROFILE_GRANULARITY must be graph,
  // phase, or step; got {value:?}".
  static Result<ProfileGranularity> from_environment();

  constexpr Value value() const noexcept { return value_; }
  // "Graph", "Phase", "Step".
  std::string_view text() const noexcept;

  friend constexpr bool operator==(ProfileGranularity, ProfileGranularity) = default;

 private:
  Value value_;
};

// A named, half-open range of schedule phases.
struct StaticProfileRegion {
  std::string name;
  IndexRange phases;

  friend bool operator==(const StaticProfileRegion&, const StaticProfileRegion&) = default;
};

// The profile request of the packager: a granularity, with regions that only
// name the region of every step, or one step per region, the regions
// partitioning the phases.
struct ProfileSelection {
  struct Granularity {
    ProfileGranularity granularity = ProfileGranularity::Phase;
    std::optional<std::vector<StaticProfileRegion>> regions;
  };
  struct Regions {
    std::vector<StaticProfileRegion> regions;
  };
  std::variant<Granularity, Regions> request;
};

// The samples a tile takes around one lowered step: right after its exchange
// synchronization, and after the step has finished.
struct ProfileBoundary {
  bool after_sync = false;
  bool after_step = false;

  friend bool operator==(const ProfileBoundary&, const ProfileBoundary&) = default;
};

// One tile's place in the profile output. In the boundary form the tile
// holds steps + 1 words and step i runs from word i to word i + 1; in the
// pair form (the whole-graph aggregate) step i runs from word 2i to 2i + 1.
struct ProfileTileLayout {
  std::uint32_t physical_tile = 0;
  std::size_t file_offset = 0;  // of the tile's words in the profile output
  std::vector<vrk_package::ProfileStep> steps;
  bool boundary_samples = true;

  friend bool operator==(const ProfileTileLayout&, const ProfileTileLayout&) = default;
};

// Where every tile's samples lie in the host result bytes of a run of the
// package it came with.
struct ProfileLayout {
  std::size_t output_offset = 0;         // of the profile output in the host result
  std::vector<ProfileTileLayout> tiles;  // logical tile order

  // The report of a run's host result: raw u32 little-endian counter values
  // per step, no difference taken. Fails with "profile output offset exceeds
  // host result", "profile sample size overflow" or "profile tile range
  // exceeds host result"; nothing partial is returned.
  Result<vrk_package::ProfileReport> decode(std::span<const std::uint8_t> output, std::uint64_t clock_hz) const;

  friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

// A tile's profile steps at a granularity, and one boundary per lowered step.
// `Graph` appends nothing: the packager adds the aggregate step.
std::pair<std::vector<vrk_package::ProfileStep>, std::vector<ProfileBoundary>> profile_steps(
    const vrk_compiler::Schedule& schedule, const vrk_compiler::LoweredTileProgram& program,
    ProfileGranularity granularity);

// One step per region, closed after the last lowered step before the
// region's end. The regions must partition the schedule's phases.
Result<std::pair<std::vector<vrk_package::ProfileStep>, std::vector<ProfileBoundary>>> region_profile_steps(
    const vrk_compiler::Schedule& schedule, const vrk_compiler::LoweredTileProgram& program,
    std::span<const StaticProfileRegion> regions);

// Adds "semantic_region" = the name of the region (taken as sorted by phase)
// that holds each step's phase; fails with "profile phase {} is outside the
// semantic regions" for the first step outside them. The steps change only
// on success.
Result<void> annotate_semantic_regions(std::vector<vrk_package::ProfileStep>& steps,
                                       std::span<const StaticProfileRegion> regions);

// The synchronization and the exchange step of lowered exchange step
// `step_index`, with its two sample flags set; `compact` drops the exchange
// step's per-transfer entries.
void append_exchange_profile(const vrk_compiler::Schedule& schedule, const vrk_compiler::LoweredTileProgram& program,
                             std::vector<vrk_package::ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact);

}  // namespace vrk_runtime
