#pragma once

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"

namespace vrk_compiler {

// Plans a whole matrix product on `config.tile_count` otherwise empty tiles: a
// private schedule numbering its tensors from 0 (left, right, output blocks,
// accumulators, expanded right blocks, output pieces, in consecutive ranges)
// and the placement of every left, right and output block. Output blocks are
// computed in waves of at most one block per tile; each wave walks the inner
// dimension in batches of exchange/compute phase pairs and ends with an
// evacuation exchange and a copy phase. Pure: reads only the configuration.
CompileResult<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config);

// The same plan with its tensors numbered from `first_tensor` on, as
// remap_gemm_tensors(plan, first_tensor) would number them (block placement
// still follows the numbers from 0): a plan for a schedule whose tensors take
// the numbers below is built numbered rather than renumbered in a pass over
// all of it. A largest number past the range of TensorId is refused ("GEMM
// tensor ID overflow").
CompileResult<BlockedGemmPlan> plan_blocked_gemm_numbered_from(BlockedGemmConfig config, std::size_t first_tensor);

}  // namespace vrk_compiler
