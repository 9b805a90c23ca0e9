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

}  // namespace vrk_compiler
