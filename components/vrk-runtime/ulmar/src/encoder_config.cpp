// The encoder's configuration sequence: memory policy, weight storage,
// precision, resident prefix and tuning, read in that order and reported.
#include <string>

#include <fmt/format.h>

#include "ulmar/config.hpp"
#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"

namespace ulmar {
namespace {

// A u16 block size, 0 (automatic) when unset.
std::uint16_t block_size(std::string_view variable, std::string_view too_large) {
  const auto value = vrk_base::narrow<std::uint16_t>(env_u32(variable, 0));
  if (!value) fail(vrk_base::Error(std::string(too_large)));
  return *value;
}

}  // namespace

std::size_t resident_f16_layers(std::size_t layer_count) {
  const std::size_t layers =
      env_u32("VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", narrow_or_exit<std::uint32_t>(layer_count));
  check(layers <= layer_count, "resident_f16_layers <= layer_count");
  return layers;
}

SiglipEncoderTuning siglip_encoder_tuning() {
  // Field by field in declaration order: the first setting that is too large
  // is the one reported.
  return SiglipEncoderTuning{
      .gemm_row_block_rows = block_size("VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "GEMM row block rows exceed u16"),
      .automatic_gemm_row_blocks = env_u32("VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", 1) != 0,
      .row_gemm_inner_block_columns = block_size("VRK_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS",
                                                 "row-sharded GEMM inner block columns exceed u16"),
      .qkv_inner_block_columns = block_size("VRK_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "QKV inner block columns exceed u16"),
      .attention_output_inner_block_columns = block_size("VRK_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS",
                                                         "attention-output inner block columns exceed u16"),
      .mlp_up_inner_block_columns =
          block_size("VRK_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "MLP-up inner block columns exceed u16"),
      .gemm_output_block_columns =
          block_size("VRK_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "GEMM output block columns exceed u16"),
      .qkv_output_block_columns =
          block_size("VRK_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", "QKV output block columns exceed u16"),
      .attention_output_block_columns =
          block_size("VRK_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", "attention-output block columns exceed u16"),
      .mlp_up_output_block_columns =
          block_size("VRK_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", "MLP-up output block columns exceed u16"),
      .mlp_down_output_block_columns =
          block_size("VRK_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", "MLP-down output block columns exceed u16"),
      .attention_query_block_rows =
          block_size("VRK_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", "attention query block rows exceed u16"),
      .attention_key_block_rows =
          block_size("VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "attention key block rows exceed u16"),
  };
}

EncoderConfiguration configure_encoder(std::size_t layer_count) {
  EncoderConfiguration configuration{.memory = encoder_memory_policy(kEncoderDataLimit)};
  configuration.weight_storage = siglip_weight_storage();
  configuration.precision = siglip_encoder_precision(configuration.weight_storage);
  configuration.resident_f16_layers = resident_f16_layers(layer_count);
  configuration.tuning = siglip_encoder_tuning();

  const auto arenas = [](const std::vector<vrk_compiler::MemoryArena>& list) {
    return vrk_base::log::display(
        vrk_base::debug_list(list, [](const vrk_compiler::MemoryArena& arena) { return arena.debug(); }));
  };
  VRK_INFO("ulmar", "configured encoder tile-memory policy", {"transient", arenas(configuration.memory.transient)},
           {"resident", arenas(configuration.memory.resident)},
           {"weight_storage", vrk_base::log::display(vrk_runtime::siglip::debug(configuration.weight_storage))},
           {"precision", vrk_base::log::display(configuration.precision.debug())},
           {"resident_f16_layers", configuration.resident_f16_layers},
           {"tuning", vrk_base::log::display(configuration.tuning.debug())});
  return configuration;
}

SiglipEncoderPrecision layer_precision(const EncoderConfiguration& configuration, std::size_t layer) {
  return layer < configuration.resident_f16_layers ? configuration.precision
                                                   : expanded_storage_fallback(configuration.precision);
}

}  // namespace ulmar
