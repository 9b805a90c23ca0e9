#pragma once

// The profiled packaging entry points: the graph packaged with every tile's
// sampling plan and the "runtime-profile" output, and the layout that decodes
// a run's samples.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/profile/layout.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

using ProfiledPackage = std::pair<vrk_package::Application, ProfileLayout>;

// `profile_graph`, then the packager over the profiled copy with its
// sampling plans and the programs lowered there. The caller's graph is only
// read.
Result<ProfiledPackage> package_graph_with_profile_options(const ExecutableGraph& graph,
                                                           std::span<const std::vector<std::uint8_t>> objects,
                                                           const ProfileSelection& selection,
                                                           std::span<const StaticTemplateRegion> templates,
                                                           std::uint32_t invocations);

// One profile step per region; the regions partition the phases. Fails with
// "profiled graph invocation count must be nonzero" for 0 before any work.
Result<ProfiledPackage> package_graph_repeated_with_templates_profiled_regions(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::span<const StaticProfileRegion> regions,
    std::uint32_t invocations);

// Steps at `granularity`, each named by the region that holds its phase;
// the same invocation check.
Result<ProfiledPackage> package_graph_repeated_with_templates_profiled_with_regions(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::span<const StaticProfileRegion> regions,
    ProfileGranularity granularity, std::uint32_t invocations);

}  // namespace vrk_runtime
