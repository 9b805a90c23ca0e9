// Profiled packaging: the profiled graph copy handed to the packager with
// its sampling plans and the programs it was lowered to.

#include "vrk_runtime/profile/profiled_package.hpp"

#include "vrk_base/try.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/profile/packaging.hpp"

namespace vrk_runtime {

Result<ProfiledPackage> package_graph_with_profile_options(const ExecutableGraph& graph,
                                                           std::span<const std::vector<std::uint8_t>> objects,
                                                           const ProfileSelection& selection,
                                                           std::span<const StaticTemplateRegion> templates,
                                                           std::uint32_t invocations) {
  // The profiled copy, not the input graph, is what gets packaged. It carries the sample storage
  // allocations and the extra profile output, and package_graph_impl receives the sampling code
  // and the already lowered programs alongside it.
  VRK_ASSIGN_OR_RETURN(ProfiledGraph profiled, profile_graph(graph, selection, templates));
  VRK_ASSIGN_OR_RETURN(vrk_package::Application app,
                       package_graph_impl(profiled.graph, objects, profiled.profile_code,
                                          std::span<const vrk_compiler::LoweredTileProgram>(profiled.programs),
                                          templates, invocations));
  // The layout tells the host where each tile's samples sit in the profile output and how to read
  // them back as steps.
  return ProfiledPackage{std::move(app), std::move(profiled.layout)};
}

Result<ProfiledPackage> package_graph_repeated_with_templates_profiled_regions(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::span<const StaticProfileRegion> regions,
    std::uint32_t invocations) {
  // Zero invocations are refused here, before any lowering or reservation, because the shared
  // builder does not check this itself.
  if (invocations == 0) return std::unexpected(vrk_base::Error("profiled graph invocation count must be nonzero"));
  // A Regions selection never aggregates, so every tile records one sample per boundary.
  return package_graph_with_profile_options(
      graph, objects,
      ProfileSelection{.request = ProfileSelection::Regions{{regions.begin(), regions.end()}}}, templates,
      invocations);
}

Result<ProfiledPackage> package_graph_repeated_with_templates_profiled_with_regions(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::span<const StaticProfileRegion> regions,
    ProfileGranularity granularity, std::uint32_t invocations) {
  if (invocations == 0) return std::unexpected(vrk_base::Error("profiled graph invocation count must be nonzero"));
  // The regions are always passed as a present vector, even when the span is empty, so semantic
  // annotation runs for every granularity request.
  return package_graph_with_profile_options(
      graph, objects,
      ProfileSelection{.request = ProfileSelection::Granularity{
                           .granularity = granularity,
                           .regions = std::vector<StaticProfileRegion>(regions.begin(), regions.end())}},
      templates, invocations);
}

}  // namespace vrk_runtime
