/*
 * Renders the SigLIP weight storage, linear and encoder precisions and encoder tuning as debug
 * strings. Enumerations print as their enumerator names. Structs are built field by field through
 * `DebugStruct`, and nested precisions call their own `debug()`. A value that matches no
 * enumerator aborts through `VRK_UNREACHABLE` instead of printing.
 */
#include "vrk_runtime/siglip/precision.hpp"

#include <fmt/format.h>

#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_runtime::siglip {

std::string debug(SiglipWeightStorage storage) {
  switch (storage) {
    case SiglipWeightStorage::F16:
      return "F16";
    case SiglipWeightStorage::F143:
      return "F143";
  }
  // This is reached only by a value outside every enumerator, such as an integer cast into the
  // enum, because each enumerator returns above.
  VRK_UNREACHABLE("SiglipWeightStorage");
}

std::string SiglipLinearPrecision::debug() const {
  switch (kind_) {
    case Kind::F16:
      return "F16";
    case Kind::F143Expanded:
      return "F143Expanded";
    case Kind::F143Native:
      // Only `F143Native` carries a parameter, so it alone prints as a struct, with its activation
      // scale formatted through fmt.
      return vrk_base::DebugStruct("F143Native").field("activation_scale", fmt::to_string(activation_scale_)).finish();
  }
  VRK_UNREACHABLE("SiglipLinearPrecision");
}

std::string SiglipEncoderPrecision::debug() const {
  return vrk_base::DebugStruct("SiglipEncoderPrecision")
      .field("qkv", qkv.debug())
      .field("attention_output", attention_output.debug())
      .field("mlp_up", mlp_up.debug())
      .field("mlp_down", mlp_down.debug())
      .finish();
}

std::string SiglipEncoderTuning::debug() const {
  // `n` turns each 16-bit tuning value into decimal text. The one boolean field prints as the
  // literal "true" or "false".
  const auto n = [](std::uint16_t value) { return fmt::to_string(value); };
  return vrk_base::DebugStruct("SiglipEncoderTuning")
      .field("gemm_row_block_rows", n(gemm_row_block_rows))
      .field("automatic_gemm_row_blocks", automatic_gemm_row_blocks ? "true" : "false")
      .field("row_gemm_inner_block_columns", n(row_gemm_inner_block_columns))
      .field("qkv_inner_block_columns", n(qkv_inner_block_columns))
      .field("attention_output_inner_block_columns", n(attention_output_inner_block_columns))
      .field("mlp_up_inner_block_columns", n(mlp_up_inner_block_columns))
      .field("gemm_output_block_columns", n(gemm_output_block_columns))
      .field("qkv_output_block_columns", n(qkv_output_block_columns))
      .field("attention_output_block_columns", n(attention_output_block_columns))
      .field("mlp_up_output_block_columns", n(mlp_up_output_block_columns))
      .field("mlp_down_output_block_columns", n(mlp_down_output_block_columns))
      .field("attention_query_block_rows", n(attention_query_block_rows))
      .field("attention_key_block_rows", n(attention_key_block_rows))
      .finish();
}

}  // namespace vrk_runtime::siglip
