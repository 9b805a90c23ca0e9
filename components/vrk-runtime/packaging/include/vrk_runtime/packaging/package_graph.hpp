#pragma once

// Packaging: one compiled graph and the compiled device objects into one
// validated `Application` with a tile image for every tile of the card, the
// host bindings, the host exchange and the entry point "graph".

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vrk_compiler/tile_program.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

// The graph packaged without templates, its "graph" call run `invocations`
// times ("graph invocation count must be nonzero" for 0).
Result<vrk_package::Application> package_graph_repeated(const ExecutableGraph& graph,
                                                        std::span<const std::vector<std::uint8_t>> objects,
                                                        std::uint32_t invocations);

// The same with the phases of each template region sharing one code body
// per tile.
Result<vrk_package::Application> package_graph_repeated_with_templates(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::uint32_t invocations);

// The same for a graph whose phases have no reader after packaging: the
// lowering frees each phase's transfers or commands once they are lowered,
// so that the programs come in their place rather than on top of them.
// Leaves every phase of `graph.schedule` empty and the rest of the graph as
// it was.
Result<vrk_package::Application> package_graph_repeated_with_templates_releasing_phases(
    ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::uint32_t invocations);

// The packaging body. `profile_code` holds one sampling plan per program or
// none; `lowered_programs`, when given, are the schedule's programs in tile
// order (else the schedule is lowered here). Makes no check of its own on
// `invocations`. The graph and the objects are only read.
Result<vrk_package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const vrk_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations);

}  // namespace vrk_runtime
