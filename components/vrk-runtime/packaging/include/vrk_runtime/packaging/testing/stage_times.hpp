#pragma once

// Packaging with the time each of its stages took, for the benchmarks that
// weigh the stages against each other. Not for the product.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_compiler/tile_program.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::packaging_testing {

struct StageTime {
  // The stage's name, as `package_graph_impl` lists its stages.
  std::string_view name;
  std::chrono::nanoseconds elapsed{};
  // Processor time of every thread of the process over the stage: against
  // `elapsed`, how many processors the stage kept busy; across worker
  // counts, whether the stage's work grows with the workers.
  std::chrono::nanoseconds cpu{};
  // Whether the stage handed any work to oneTBB's workers, as counted while
  // it ran (`vrk_parallel::regions_started`), for the benchmarks that weigh
  // the parallel stages apart from the serial ones.
  bool parallel = false;
};

// `package_graph_impl`, appending the time of every stage it finished to
// `times`, in order: up to the failing stage when packaging fails.
Result<vrk_package::Application> package_graph_timed(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const vrk_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations, std::vector<StageTime>& times);

}  // namespace vrk_runtime::packaging_testing
