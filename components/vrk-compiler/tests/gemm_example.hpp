#pragma once

#include "vrk_compiler/blocked_gemm.hpp"

namespace vrk_compiler::gemm_testing {

// The worked example: 256 x 768 x 768 FP16 with 64 x 64 blocks on 1472 tiles,
// data in [0x10000, 0x50000), profile metadata kept.
inline BlockedGemmConfig example_gemm() {
  return BlockedGemmConfig{.rows = 256,
                           .inner_dimension = 768,
                           .columns = 768,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = 1472,
                           .data_base = 0x10000,
                           .data_limit = 0x50000,
                           .data_type = GemmDataType::F16(),
                           .retain_profile_metadata = true};
}

}  // namespace vrk_compiler::gemm_testing
