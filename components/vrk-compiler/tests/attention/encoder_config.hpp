#pragma once

#include <cstdint>

#include "vrk_compiler/attention/config.hpp"

namespace vrk_compiler::attention::testing {

// The encoder's self-attention: 729 patches, 16 heads of 72 columns, `batch`
// sequences on the 1472 tiles of the card, in the data window
// [0x88000, 0xE8000).
inline FlashAttentionConfig encoder_config(std::uint16_t batch = 1) {
  return FlashAttentionConfig{.batch_size = batch,
                              .query_sequence_length = 0,
                              .sequence_length = 729,
                              .hidden_size = 1152,
                              .attention_heads = 16,
                              .query_block_rows = 0,
                              .key_block_rows = 0,
                              .tile_count = 1472,
                              .data_base = 0x88000,
                              .data_limit = 0xE8000};
}

}  // namespace vrk_compiler::attention::testing
