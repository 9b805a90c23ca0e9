#pragma once

#include <cstddef>
#include <cstdint>

#include "vrk_compiler/attention/config.hpp"
#include "vrk_compiler/error.hpp"

namespace vrk_compiler::attention {

// The quantities that the checked configuration fixes before anything is placed.
struct FlashAttentionBlocking {
  std::uint16_t query_sequence_length = 0;  // effective: the key length when configured as 0
  std::uint16_t head_dimension = 0;
  std::size_t head_count = 0;  // (sequence, head) pairs
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;  // tasks per (sequence, head)
  std::size_t task_count = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t maximum_key_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;  // key blocks per (sequence, head)
  std::uint16_t key_block_columns = 0;
};

// Checks the configuration and chooses the blocking; fails with the
// configuration's `Graph` errors.
CompileResult<FlashAttentionBlocking> block_flash_attention(const FlashAttentionConfig& config);

}  // namespace vrk_compiler::attention
