#pragma once

// Comparing the device's FP16 outputs with the reference tensors: the two
// metrics, and the verification that ends an encoder run. The metrics by
// their plain names end the run on a failure (ulmar/fatal.hpp); their `try_`
// forms and the verification return the error instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vrk_base/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"

namespace ulmar {

// The largest |observed - expected| over expected.size() binary16 values
// read from the start of `actual` (little-endian), in f32. A strictly
// larger error replaces the worst, so a tie keeps the first index and a
// NaN expected value is never the worst. Logs "FP16 comparison
// diagnostics". Fails with
// "assertion failed: actual.len() >= expected.len() * 2" or, for an
// observed infinity or NaN, "assertion failed: observed.is_finite()".
[[nodiscard]] std::expected<float, vrk_base::Error> try_verify_linear_f16(std::span<const std::uint8_t> actual,
                                                                          std::span<const float> expected);
float verify_linear_f16(std::span<const std::uint8_t> actual, std::span<const float> expected);

// The cosine of the angle between the binary16 values of `actual` and
// `expected`, from f64 sums taken in index order over one square root of
// the product of the two norms. Fails with the length assertion,
// "assertion failed: actual.is_finite()" or
// "assertion failed: actual_norm > 0.0 && expected_norm > 0.0".
[[nodiscard]] std::expected<double, vrk_base::Error> try_cosine_similarity_f16(std::span<const std::uint8_t> actual,
                                                                               std::span<const float> expected);
double cosine_similarity_f16(std::span<const std::uint8_t> actual, std::span<const float> expected);

// What the run built and ran, as the verification needs it.
struct VerificationInputs {
  const vrk_models::SiglipVisionConfig* config = nullptr;  // the model's
  std::uint16_t sequence_length = 0;
  std::uint16_t batch_size = 0;
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;
  std::uint16_t columns = 0;
  std::uint16_t intermediate_columns = 0;
  std::uint16_t output_rows = 0;
  std::uint16_t row_block_dimension = 0;
  std::size_t layer_count = 0;
  std::uint32_t invocations = 0;
  bool detailed_diagnostics = false;  // "layer_norm2" and "mlp_gelu" were bound
  bool full_model = false;            // the main output is "pooler_output"
  bool post_layernorm_bound = false;  // "post_layernorm" was bound before the main output
  std::span<const vrk_compiler::rowwise::RowShardPlacement> norm2{};
  std::span<const vrk_compiler::BlockPlacement> mlp_gelu{};
  std::span<const vrk_compiler::rowwise::RowShardPlacement> output{};
};

struct VerificationResults {
  std::optional<float> norm2_error;
  std::optional<float> mlp_gelu_error;
  float layer_error = 0.0F;
  std::optional<double> cosine_similarity;
  float limit = 0.0F;
};

// Splits `actual` by invocation, compares every bound output of every
// invocation with its reference (stage by stage: "norm2", "mlp_gelu",
// "output", then the cosine of a full model), reads the limits only then,
// logs "SigLIP verification results", checks the limits (the first miss is
// the error) and logs "SigLIP encoder prefix passed against Hugging Face".
std::expected<VerificationResults, vrk_base::Error> verify_outputs(const VerificationInputs& inputs,
                                                                   const vrk_models::TensorArchive& reference,
                                                                   std::span<const std::uint8_t> actual);

}  // namespace ulmar
