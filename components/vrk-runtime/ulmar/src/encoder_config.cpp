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
#include "vrk_base/try.hpp"

namespace ulmar {
namespace {

// A u16 block size, 0 (automatic) when unset.
std::expected<std::uint16_t, vrk_base::Error> block_size(std::string_view variable, std::string_view too_large) {
  // An unset variable gives 0. Text that is not a u32 fails inside try_env_u32 with that
  // function's own message rather than too_large.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t setting, try_env_u32(variable, 0));
  // Fails for anything above the u16 range: 70000 gives the too_large message, while 65535 passes.
  const auto value = vrk_base::narrow<std::uint16_t>(setting);
  if (!value) return vrk_base::failure(std::string(too_large));
  return *value;
}

}  // namespace

// The default keeps every layer in the prefix. The layer count is narrowed to u32 first, so a
// count beyond u32 fails before the environment is read.
std::expected<std::size_t, vrk_base::Error> resident_f16_layers(std::size_t layer_count) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t default_layers, vrk_base::narrow_or_error<std::uint32_t>(layer_count));
  VRK_ASSIGN_OR_RETURN(const std::size_t layers, try_env_u32("VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", default_layers));
  // The setting may lower the prefix, down to 0 for no layers, but never raise it past the layer
  // count. With 27 layers, 30 fails and 10 is kept.
  VRK_TRY(check_or_error(layers <= layer_count, "resident_f16_layers <= layer_count"));
  return layers;
}

std::expected<SiglipEncoderTuning, vrk_base::Error> siglip_encoder_tuning() {
  // Field by field in declaration order: the first setting that is too large
  // is the one reported.
  SiglipEncoderTuning tuning;
  VRK_ASSIGN_OR_RETURN(tuning.gemm_row_block_rows,
                       block_size("VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "GEMM row block rows exceed u16"));
  // Any nonzero value turns automatic row blocks on. The default 1 leaves them on when the
  // variable is unset, and only 0 turns them off.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t automatic, try_env_u32("VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", 1));
  tuning.automatic_gemm_row_blocks = automatic != 0;
  VRK_ASSIGN_OR_RETURN(
      tuning.row_gemm_inner_block_columns,
      block_size("VRK_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", "row-sharded GEMM inner block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.qkv_inner_block_columns,
                       block_size("VRK_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "QKV inner block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(
      tuning.attention_output_inner_block_columns,
      block_size("VRK_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", "attention-output inner block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.mlp_up_inner_block_columns,
                       block_size("VRK_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "MLP-up inner block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.gemm_output_block_columns,
                       block_size("VRK_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "GEMM output block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.qkv_output_block_columns,
                       block_size("VRK_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", "QKV output block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.attention_output_block_columns, block_size("VRK_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS",
                                                                         "attention-output block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.mlp_up_output_block_columns,
                       block_size("VRK_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", "MLP-up output block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.mlp_down_output_block_columns, block_size("VRK_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS",
                                                                        "MLP-down output block columns exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.attention_query_block_rows,
                       block_size("VRK_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", "attention query block rows exceed u16"));
  VRK_ASSIGN_OR_RETURN(tuning.attention_key_block_rows,
                       block_size("VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "attention key block rows exceed u16"));
  return tuning;
}

std::expected<EncoderConfiguration, vrk_base::Error> configure_encoder(std::size_t layer_count) {
  EncoderConfiguration configuration;
  // Read in this order because the precision reader takes the weight storage just read. The first
  // failure returns at once, and nothing is logged.
  VRK_ASSIGN_OR_RETURN(configuration.memory, try_encoder_memory_policy(kEncoderDataLimit));
  VRK_ASSIGN_OR_RETURN(configuration.weight_storage, siglip_weight_storage());
  VRK_ASSIGN_OR_RETURN(configuration.precision, try_siglip_encoder_precision(configuration.weight_storage));
  VRK_ASSIGN_OR_RETURN(configuration.resident_f16_layers, resident_f16_layers(layer_count));
  VRK_ASSIGN_OR_RETURN(configuration.tuning, siglip_encoder_tuning());

  const auto arenas = [](const std::vector<vrk_compiler::MemoryArena>& list) {
    return vrk_base::log::display(
        vrk_base::debug_list(list, [](const vrk_compiler::MemoryArena& arena) { return arena.debug(); }));
  };
  // Logged only once all five reads have succeeded.
  VRK_INFO("ulmar", "configured encoder tile-memory policy", {"transient", arenas(configuration.memory.transient)},
           {"resident", arenas(configuration.memory.resident)},
           {"weight_storage", vrk_base::log::display(vrk_runtime::siglip::debug(configuration.weight_storage))},
           {"precision", vrk_base::log::display(configuration.precision.debug())},
           {"resident_f16_layers", configuration.resident_f16_layers},
           {"tuning", vrk_base::log::display(configuration.tuning.debug())});
  return configuration;
}

SiglipEncoderPrecision layer_precision(const EncoderConfiguration& configuration, std::size_t layer) {
  // Layers below the prefix use the configured precision and the rest use its expanded-storage
  // fallback. With a prefix of 10, layer 9 keeps the precision and layer 10 falls back; a prefix
  // of 0 makes every layer fall back.
  return layer < configuration.resident_f16_layers ? configuration.precision
                                                   : expanded_storage_fallback(configuration.precision);
}

}  // namespace ulmar
