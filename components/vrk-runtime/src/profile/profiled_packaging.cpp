// The profiled packaging entry points: the profile request checked and
// turned into the packager's inputs, then the packager over the copy.

#include "vrk_base/try.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/profile/packaging.hpp"

namespace vrk_runtime {
namespace {

using Packaged = std::pair<vrk_package::Application, ProfileLayout>;

// A zero invocation count is rejected.
Result<void> check_invocations(std::uint32_t invocations) {
  if (invocations == 0) return std::unexpected(vrk_base::Error("profiled graph invocation count must be nonzero"));
  return {};
}

}  // namespace

// The packager runs over the graph that profile_graph rewrites for the selection, with its profile
// code and lowered programs, never over the original graph. The layout is returned beside the
// application, and either step's error is returned unchanged. This function does not check the
// invocation count; both wrappers below do.
Result<Packaged> package_graph_with_profile_options(const ExecutableGraph& graph,
                                                    std::span<const std::vector<std::uint8_t>> objects,
                                                    const ProfileSelection& selection,
                                                    std::span<const StaticTemplateRegion> templates,
                                                    std::uint32_t invocations) {
  VRK_ASSIGN_OR_RETURN(ProfiledGraph profiled, profile_graph(graph, selection));
  VRK_ASSIGN_OR_RETURN(vrk_package::Application app,
                       package_graph_impl(profiled.graph, objects, profiled.profile_code,
                                          std::span<const vrk_compiler::LoweredTileProgram>(profiled.programs),
                                          templates, invocations));
  // The layout is moved out only after packaging has succeeded.
  return Packaged{std::move(app), std::move(profiled.layout)};
}

Result<Packaged> package_graph_repeated_with_templates_profiled_regions(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::span<const StaticProfileRegion> regions,
    std::uint32_t invocations) {
  // The check runs before profiling, so a zero count fails without any profiling work.
  VRK_TRY(check_invocations(invocations));
  // This selection is by regions alone; the span is copied into the selection's own vector.
  const ProfileSelection selection{ProfileSelection::Regions{{regions.begin(), regions.end()}}};
  return package_graph_with_profile_options(graph, objects, selection, templates, invocations);
}

Result<Packaged> package_graph_repeated_with_templates_profiled_with_regions(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::span<const StaticProfileRegion> regions,
    ProfileGranularity granularity, std::uint32_t invocations) {
  VRK_TRY(check_invocations(invocations));
  // This selection combines the granularity with a copy of the given regions.
  const ProfileSelection selection{
      ProfileSelection::Granularity{granularity, std::vector<StaticProfileRegion>(regions.begin(), regions.end())}};
  return package_graph_with_profile_options(graph, objects, selection, templates, invocations);
}

}  // namespace vrk_runtime
