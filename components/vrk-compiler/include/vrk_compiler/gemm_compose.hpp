#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

// What appending a GEMM to a schedule returns: the weight blocks and the C16
// output blocks after re-placement, in the plan's orders. The left blocks are
// filled and consumed by the composition itself.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right{};
  std::vector<BlockPlacement> output{};

  friend bool operator==(const AppendedBlockedGemm&, const AppendedBlockedGemm&) = default;
};

// Plans the GEMM stand-alone, rotates it over the tiles (Balanced policies),
// and re-places its blocks around `parent`'s memory in the policy's arenas:
// weight blocks as resident data (clear of every parent allocation of any
// phase, placed High), left and output blocks as transient data (clear of
// parent memory live from the parent's current phase count on, placed Low).
// Everything that hangs off a block moves with it. The plan keeps its own
// tensor and phase numbers, its tensors numbered from `first_tensor`
// (plan_blocked_gemm_numbered_from); `parent` is not modified. Refused
// first: a configuration tile count other than the parent's, and fixed child
// memory (accumulators, expansion scratch, piece sources) over parent memory
// that is still live.
CompileResult<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                            BlockedGemmConfig config,
                                                                            const MemoryPolicy& memory,
                                                                            std::size_t first_tensor = 0);

// Adds `base` to every tensor number of the plan (blocks, allocations and
// alias sources, transfers, command outputs and inputs). Nothing changes when
// a number would overflow.
CompileResult<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

// Moves every tile index of the plan by `rotation` modulo its tile count.
CompileResult<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// The rotation r (child tile s lands on (s + r) mod n) that gives the lowest
// peak of resident bytes per tile, then the most even spread (sum of squares),
// then the lowest r. Blocks on tiles outside the parent are not counted.
std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, const MemoryPolicy& memory);

// Before the splice: left blocks die with the plan's last phase, output blocks
// live from its first compute phase (a later start stays).
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// After the splice: the Home allocations of the left blocks from index
// `first` on start living at `live_from`.
void set_appended_gemm_left_start(AllocationList& allocations, std::size_t first,
                                  const std::unordered_set<TensorId>& left_tensors, std::size_t live_from);

}  // namespace vrk_compiler
