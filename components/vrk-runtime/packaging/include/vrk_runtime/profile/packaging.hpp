#pragma once

// Profiled packaging: the graph copy that carries every tile's sample
// storage and the "runtime-profile" output, the per-tile sampling plans for
// the code generator, and the layout that decodes a run's samples.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/profile/layout.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

// Sample storage lies in this window, as high as it fits, 8-byte aligned.
using vrk_base::kProfileStorageBase;
inline constexpr std::uint32_t kProfileStorageLimit = vrk_base::kTileMemoryLimit;
inline constexpr std::uint32_t kProfileStorageAlignment = 8;

// What profiled packaging hands to the packager, and the layout it returns.
struct ProfiledGraph {
  ExecutableGraph graph;  // a copy with the sample storage and "runtime-profile"
  std::vector<ProfileCode> profile_code;              // one per program
  std::vector<vrk_compiler::LoweredTileProgram> programs;  // lowered once, on the K710
  ProfileLayout layout;
};

// Everything of profiled packaging before the packager runs: the schedule
// lowered on the K710, each tile's steps and sampling plan, its sample
// storage (a `Home` allocation of tensor base + logical tile, base one above
// the largest tensor), and "runtime-profile" appended to the copy's host
// outputs, slices in logical tile order naming physical tiles. The caller's
// graph is only read.
// Without `templates` every tile's program must hold every step's code:
// a tile whose step code alone cannot fit fails at once, before the copy
// (check_step_code_room).
Result<ProfiledGraph> profile_graph(const ExecutableGraph& graph, const ProfileSelection& selection,
                                    std::span<const StaticTemplateRegion> templates = {});

}  // namespace vrk_runtime
