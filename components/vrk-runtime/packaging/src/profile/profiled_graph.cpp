// Profiled packaging up to the packager: lower once on the K710, cut every
// tile's program into profile steps, reserve each tile's sample storage at
// the top of its sample window, and expose all samples as one host output
// behind the graph's own.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/profile/packaging.hpp"

namespace vrk_runtime {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::LoweredTileProgram;
using vrk_package::ProfileStep;

// The bytes the host outputs occupy before the profile output, one binding
// after another.
Result<std::uint64_t> host_output_bytes(const std::vector<vrk_package::Binding>& outputs) {
  // The sum is where the profile output will begin, since that output is appended after these
  // bindings: bindings of 64 and 128 bytes give 192.
  std::uint64_t total = 0;
  for (const vrk_package::Binding& binding : outputs) {
    VRK_ASSIGN_OR_RETURN(const std::uint64_t size, binding_size(binding));
    // Checked addition means a total past 2^64 fails instead of wrapping to a small, wrong offset.
    const auto sum = vrk_base::checked_add(total, size);
    if (!sum) return vrk_base::failure("profile output offset overflow");
    total = *sum;
  }
  return total;
}

// One above the largest tensor of any allocation (1 without allocations).
Result<std::size_t> profile_tensor_base(const vrk_compiler::AllocationList& allocations) {
  std::size_t largest = 0;
  // Each storage tensor is numbered tensor_base + tile, so it cannot collide with any existing
  // tensor id. Allocations naming tensors 3 and 7 give a base of 8, and tile 2's storage becomes
  // tensor 10.
  for (const Allocation& allocation : allocations) largest = std::max<std::size_t>(largest, allocation.tensor.value);
  if (largest >= vrk_compiler::kLargestTensorNumber) return vrk_base::failure("profile tensor id overflow");
  return largest + 1;
}

using StepsAndBoundaries = std::pair<std::vector<ProfileStep>, std::vector<ProfileBoundary>>;

Result<StepsAndBoundaries> tile_steps(const vrk_compiler::Schedule& schedule, const LoweredTileProgram& program,
                                      const ProfileSelection& selection) {
  if (const auto* regions = std::get_if<ProfileSelection::Regions>(&selection.request)) {
    return region_profile_steps(schedule, program, regions->regions);
  }
  // Any request that is not Regions is read as a granularity request. Semantic regions, when
  // present, are then layered onto its steps in place.
  const auto& request = std::get<ProfileSelection::Granularity>(selection.request);
  auto steps = profile_steps(schedule, program, request.granularity);
  if (request.regions) {
    VRK_TRY(annotate_semantic_regions(steps.first, *request.regions));
  }
  return steps;
}

// Sample bytes of a tile: one start/end pair for the aggregate, else one
// boundary word per step and one more.
Result<std::uint32_t> profile_sample_bytes(std::size_t steps, bool aggregate) {
  // In aggregate mode a tile gets one 8-byte start/end pair, whatever its step count. Otherwise it
  // gets steps plus one 4-byte words, since N steps have N+1 boundaries: 5 steps give 6 words, or
  // 24 bytes.
  std::size_t count = 1;
  if (!aggregate) {
    const auto words = vrk_base::checked_add(steps, std::size_t{1});
    if (!words) return vrk_base::failure("profile sample count overflow");
    count = *words;
  }
  const auto bytes = vrk_base::checked_mul(count, aggregate ? std::size_t{8} : std::size_t{4});
  if (!bytes) return vrk_base::failure("profile size overflow");
  const auto narrowed = vrk_base::narrow<std::uint32_t>(*bytes);
  if (!narrowed) return vrk_base::failure(vrk_base::kNarrowingFailure);
  if (*narrowed == 0) return vrk_base::failure("profile contains no sample storage");
  return *narrowed;
}

}  // namespace

Result<ProfiledGraph> profile_graph(const ExecutableGraph& graph, const ProfileSelection& selection,
                                    std::span<const StaticTemplateRegion> templates) {
  // Lowering happens once, against the K710 topology. The same topology later maps each logical
  // tile to its physical id.
  const auto topology = vrk_exchange::Topology::k710();
  VRK_ASSIGN_OR_RETURN(auto programs, graph.schedule.lower_tile_programs(topology));
  // Step-code room is checked only when no static templates are given; with templates the check is
  // skipped.
  if (templates.empty()) {
    VRK_TRY(check_step_code_room(graph.schedule, programs));
  }
  // This is read from the graph's own outputs before the profile binding is appended below. It is
  // therefore the byte offset of the first sample in the host output.
  VRK_ASSIGN_OR_RETURN(const std::uint64_t output_offset, host_output_bytes(graph.host_outputs));

  ProfiledGraph out{.graph = graph, .profile_code = {}, .programs = {}, .layout = {}};
  out.profile_code.reserve(programs.size());
  out.layout.tiles.reserve(programs.size());
  std::vector<vrk_package::RegionSlice> slices;
  slices.reserve(programs.size());
  std::uint64_t file_offset = 0;

  const auto* granular = std::get_if<ProfileSelection::Granularity>(&selection.request);
  // Only a granularity request at Graph granularity collapses a tile to one aggregate sample. A
  // Regions request always records one sample per boundary.
  const bool aggregate = granular && granular->granularity == ProfileGranularity::Graph;
  VRK_ASSIGN_OR_RETURN(const std::size_t tensor_base, profile_tensor_base(out.graph.schedule.allocations));
  // Sample storage must lie inside the profile storage window, aligned, and is placed at the high
  // end of the free space.
  const vrk_compiler::MemoryConstraint window{.base = kProfileStorageBase,
                                              .limit = kProfileStorageLimit,
                                              .alignment = kProfileStorageAlignment,
                                              .placement = vrk_compiler::MemoryPlacement::High};

  for (const LoweredTileProgram& program : programs) {
    VRK_ASSIGN_OR_RETURN(auto tile, tile_steps(graph.schedule, program, selection));
    auto& [steps, boundaries] = tile;
    if (aggregate) {
      ProfileStep whole;
      whole.operation = "graph";
      whole.kind = vrk_package::ProfileStepKind::Compute;
      steps.push_back(std::move(whole));
    }
    VRK_ASSIGN_OR_RETURN(const std::uint32_t size, profile_sample_bytes(steps.size(), aggregate));
    // Free space is sought on this tile for the entire schedule, from 0 to the open lifetime,
    // because samples are written throughout the run.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t address,
                         vrk_compiler::find_free_region(out.graph.schedule, program.tile, size, 0,
                                                        vrk_compiler::kOpenLifetime, window));
    VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(program.tile));
    // The storage is recorded as a home allocation over the whole lifetime, so anything placed on
    // this tile afterwards avoids the sample storage.
    out.graph.schedule.allocations.push_back(Allocation{.tensor = vrk_compiler::TensorId(tensor_base + program.tile),
                                                        .tile = program.tile,
                                                        .address = address,
                                                        .size = size,
                                                        .live_from = 0,
                                                        .live_until = vrk_compiler::kOpenLifetime,
                                                        .kind = AllocationKind::home()});

    ProfileCode code;
    code.initial = address;
    code.after_sync.reserve(boundaries.size());
    code.after_step.reserve(boundaries.size());
    std::size_t flags = 0;
    for (const ProfileBoundary& boundary : boundaries) {
      code.after_sync.push_back(boundary.after_sync);
      code.after_step.push_back(boundary.after_step);
      flags += std::size_t{boundary.after_sync} + std::size_t{boundary.after_step};
    }
    // Every step but the aggregate closes at exactly one sample.
    if (!aggregate && flags != steps.size()) {
      // A mismatch means step cutting and boundary cutting disagree. That is an internal
      // inconsistency, so the process stops rather than returning an error.
      vrk_base::fatal(vrk_base::Error(fmt::format("profile boundary count {} differs from {} steps on tile {}", flags,
                                                  steps.size(), program.tile)));
    }
    // In the aggregate pair, the start sample sits at address and the end sample in the following
    // word.
    if (aggregate) code.aggregate_end = address + 4;
    out.profile_code.push_back(std::move(code));

    slices.push_back(vrk_package::RegionSlice{physical, address, file_offset, size});
    out.layout.tiles.push_back(ProfileTileLayout{.physical_tile = physical,
                                                 .file_offset = static_cast<std::size_t>(file_offset),
                                                 .steps = std::move(steps),
                                                 .boundary_samples = !aggregate});
    // Every size is a multiple of 4 (4-byte words or an 8-byte pair), so the total divides evenly
    // into u32 words below.
    file_offset += size;
  }

  const auto words = vrk_base::narrow<std::uint32_t>(file_offset / 4);
  if (!words) return vrk_base::failure(vrk_base::kNarrowingFailure);
  out.graph.host_outputs.push_back(vrk_package::Binding{"runtime-profile", "u32", {*words}, std::move(slices)});
  const auto offset = vrk_base::narrow<std::size_t>(output_offset);
  if (!offset) return vrk_base::failure(vrk_base::kNarrowingFailure);
  out.layout.output_offset = *offset;
  // The lowered programs travel with the result, so packaging uses the same lowering the steps and
  // boundaries were cut from.
  out.programs = std::move(programs);
  return out;
}

}  // namespace vrk_runtime
