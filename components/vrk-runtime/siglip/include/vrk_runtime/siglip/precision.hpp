#pragma once

// The option records of the SigLIP encoder: how the linear weights are
// stored, which precision each linear computes in, and which block sizes the
// user forced. The executable builds them from its settings and logs their
// debug forms.

#include <cstdint>
#include <cstddef>
#include <ranges>
#include <span>
#include <string>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_runtime/blocked_data.hpp"

namespace vrk_runtime::siglip {

// How the encoder's linear weights are stored.
enum class SiglipWeightStorage : std::uint8_t {
  F16 = 0,   // 16-bit floats
  F143 = 1,  // the 8-bit "f143" format
};

// "F16", "F143"
std::string debug(SiglipWeightStorage storage);

// The precision of one linear layer.
class SiglipLinearPrecision {
 public:
  enum class Kind : std::uint8_t {
    F16,           // 16-bit weights, 16-bit GEMM
    F143Expanded,  // f143 weights expanded to 16 bits on the device before a 16-bit GEMM
    F143Native,    // f143 weights and f143 inputs in an 8-bit GEMM
  };

  static constexpr SiglipLinearPrecision F16() { return SiglipLinearPrecision(Kind::F16, 0); }
  static constexpr SiglipLinearPrecision F143Expanded() { return SiglipLinearPrecision(Kind::F143Expanded, 0); }
  // `activation_scale`: the power-of-two exponent by which the 16-bit
  // activations are scaled when they are quantised.
  static constexpr SiglipLinearPrecision F143Native(std::int8_t activation_scale) {
    return SiglipLinearPrecision(Kind::F143Native, activation_scale);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // Of `F143Native`; 0 for the other cases.
  constexpr std::int8_t activation_scale() const noexcept { return activation_scale_; }

  // The GEMM data type of a linear whose weight values are `values` (every
  // weight of the linear, so that one scale covers them all). `F16` reads
  // nothing.
  template <std::ranges::input_range R>
  vrk_compiler::GemmDataType gemm_data_type(const R& values) const {
    return gemm_data_type_with_scale([&] { return blocked_data::f143_scale(values); });
  }
  // The same for weights stored as native-order 32-bit floats (the bytes of
  // model tensors), every tensor of the linear at once; those in `known` are
  // not read again.
  vrk_compiler::GemmDataType gemm_data_type_of_stored(std::span<const std::span<const std::byte>> stored,
                                                      const blocked_data::KnownMagnitudes* known = nullptr) const {
    return gemm_data_type_with_scale([&] { return blocked_data::f143_scale_of_stored(stored, known); });
  }

  // "F16", "F143Expanded", "F143Native { activation_scale: -3 }"
  std::string debug() const;

  friend constexpr bool operator==(const SiglipLinearPrecision&, const SiglipLinearPrecision&) = default;

 private:
  constexpr SiglipLinearPrecision(Kind kind, std::int8_t activation_scale)
      : kind_(kind), activation_scale_(activation_scale) {}

  // `scale()` gives the weights' f143 scale; F16 never asks for it.
  template <class Scale>
  vrk_compiler::GemmDataType gemm_data_type_with_scale(Scale&& scale) const {
    switch (kind_) {
      case Kind::F16:
        break;
      case Kind::F143Expanded:
        return vrk_compiler::GemmDataType::F16F8Weights(scale());
      case Kind::F143Native:
        return vrk_compiler::GemmDataType::F8F143(activation_scale_, scale());
    }
    return vrk_compiler::GemmDataType::F16();
  }

  Kind kind_ = Kind::F16;
  std::int8_t activation_scale_ = 0;  // F143Native only
};

// The precisions of the four linears of one encoder layer. Consecutive layers
// with equal precisions are grouped by the executable.
struct SiglipEncoderPrecision {
  SiglipLinearPrecision qkv = SiglipLinearPrecision::F16();
  SiglipLinearPrecision attention_output = SiglipLinearPrecision::F16();
  SiglipLinearPrecision mlp_up = SiglipLinearPrecision::F16();
  SiglipLinearPrecision mlp_down = SiglipLinearPrecision::F16();

  // "SiglipEncoderPrecision { qkv: F16, attention_output: ..., mlp_up: ..., mlp_down: ... }"
  std::string debug() const;

  friend constexpr bool operator==(const SiglipEncoderPrecision&, const SiglipEncoderPrecision&) = default;
};

// Block-size overrides of the encoder layer; a size of 0 is not forced.
struct SiglipEncoderTuning {
  std::uint16_t gemm_row_block_rows = 0;  // non-zero also switches the automatic choice off
  bool automatic_gemm_row_blocks = false;
  std::uint16_t row_gemm_inner_block_columns = 0;  // 0: 64
  std::uint16_t qkv_inner_block_columns = 0;
  std::uint16_t attention_output_inner_block_columns = 0;
  std::uint16_t mlp_up_inner_block_columns = 0;
  std::uint16_t gemm_output_block_columns = 0;  // 0: chosen per GEMM
  std::uint16_t qkv_output_block_columns = 0;
  std::uint16_t attention_output_block_columns = 0;
  std::uint16_t mlp_up_output_block_columns = 0;
  std::uint16_t mlp_down_output_block_columns = 0;
  std::uint16_t attention_query_block_rows = 0;  // 0: the attention planner's choice
  std::uint16_t attention_key_block_rows = 0;

  // "SiglipEncoderTuning { gemm_row_block_rows: 0, automatic_gemm_row_blocks: false, ... }"
  // with all thirteen fields in declaration order.
  std::string debug() const;

  friend constexpr bool operator==(const SiglipEncoderTuning&, const SiglipEncoderTuning&) = default;
};

}  // namespace vrk_runtime::siglip
