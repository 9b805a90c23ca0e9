// The verification that ends an encoder run: each bound output of each
// invocation against its reference, then the limits.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "ulmar/host_orders.hpp"
#include "ulmar/values.hpp"
#include "ulmar/verification.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {
namespace {

// Each f16 value takes two bytes, so f16_bytes sizes output regions as rows times columns times
// this.
constexpr std::size_t kF16ValueBytes = 2;

// A reference tensor of its expected shape, refused when it holds a value
// that is not finite: a NaN expected value is never the largest error, so
// it would pass any limit unnoticed, and an infinite one makes the cosine
// infinite.
std::expected<std::vector<float>, vrk_base::Error> reference_tensor(const vrk_models::TensorArchive& reference,
                                                                    std::string_view name,
                                                                    const std::vector<std::uint64_t>& shape) {
  // A missing tensor, or one that cannot be read with the requested shape, returns its error here,
  // before any comparison runs. The finiteness check then returns its own error the same way.
  VRK_ASSIGN_OR_RETURN(auto values, vrk_models::reference_tensor_f32(reference, name, shape));
  VRK_TRY(refuse_unusable_values(name, vrk_models::F32View(std::as_bytes(std::span(values))), false));
  return values;
}

// Concatenates `times` whole copies in order. For example, {a, b} repeated 3 times gives {a, b, a,
// b, a, b}, and 0 times gives an empty vector. The element count is checked for overflow before
// the reserve, so an oversized product becomes an error instead of a wrapped allocation size.
std::expected<std::vector<float>, vrk_base::Error> repeated(const std::vector<float>& values, std::size_t times) {
  std::vector<float> out;
  VRK_ASSIGN_OR_RETURN(const std::size_t count,
                       overflow_or_error(vrk_base::checked_mul(values.size(), times), "expected values"));
  out.reserve(count);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// Both products are checked, and `quantity` labels whichever overflows. For example, 4 rows by 8
// columns is 32 values, which is 64 bytes.
std::expected<std::size_t, vrk_base::Error> f16_bytes(std::size_t rows, std::size_t columns,
                                                      std::string_view quantity) {
  VRK_ASSIGN_OR_RETURN(const std::size_t values, overflow_or_error(vrk_base::checked_mul(rows, columns), quantity));
  return overflow_or_error(vrk_base::checked_mul(values, kF16ValueBytes), quantity);
}

// Bytes [from, to) of one invocation's output, cut to what it holds: a short
// output is reported by the comparison's length assertion.
std::span<const std::uint8_t> part(std::span<const std::uint8_t> output, std::size_t from,
                                   std::size_t to = std::numeric_limits<std::size_t>::max()) {
  // A start past the end is clamped to the end and gives an empty span. For example, with a
  // 100-byte output, from 64 and to 128 give bytes [64, 100), which is 36 bytes.
  from = std::min(from, output.size());
  return output.subspan(from, std::min(to, output.size()) - from);
}

// Formats a present value through display_f32 and passes an absent one through as empty, for the
// result logs below.
std::string option(const std::optional<float>& value) {
  return vrk_base::debug_option(value ? std::optional(vrk_base::display_f32(*value)) : std::nullopt);
}
std::string option(const std::optional<double>& value) {
  return vrk_base::debug_option(value ? std::optional(vrk_base::display_f64(*value)) : std::nullopt);
}

// `actual` cut into `count` consecutive outputs of `bytes` bytes each.
struct InvocationOutputs {
  std::span<const std::uint8_t> actual;
  std::size_t bytes = 0;
  std::size_t count = 0;

  // Invocation i covers bytes [i*bytes, (i+1)*bytes). With 64 bytes each, invocation 2 is [128,
  // 192). verify_outputs checks that count*bytes equals actual.size() before building this, so
  // every index below count stays inside `actual`.
  std::span<const std::uint8_t> operator[](std::size_t invocation) const {
    return actual.subspan(invocation * bytes, bytes);
  }
};

// The largest error of one stage over all invocations, each logged.
std::expected<float, vrk_base::Error> stage_error(const InvocationOutputs& outputs, std::size_t from, std::size_t to,
                                                  std::span<const float> expected, const char* stage) {
  // Every invocation is compared against the same expected values. The first comparison that
  // returns an error ends the loop, so later invocations are neither logged nor compared.
  float largest = 0.0F;
  for (std::size_t invocation = 0; invocation < outputs.count; ++invocation) {
    VRK_ASSIGN_OR_RETURN(const float error, try_verify_linear_f16(part(outputs[invocation], from, to), expected));
    VRK_INFO("ulmar", "SigLIP invocation error", {"invocation", invocation}, {"error", error}, {"stage", stage});
    largest = std::max(largest, error);
  }
  return largest;
}

std::expected<void, vrk_base::Error> check_limit(const std::optional<float>& error, float limit,
                                                 std::string_view what) {
  // Written so that a NaN limit fails every check that runs.
  if (error && !(*error <= limit))
    return vrk_base::failure(
        fmt::format("{} max error {} exceeds {}", what, vrk_base::display_f32(*error), vrk_base::display_f32(limit)));
  // An absent error means that stage did not run, so it passes without a limit check.
  return {};
}

}  // namespace

std::expected<VerificationResults, vrk_base::Error> verify_outputs(const VerificationInputs& inputs,
                                                                   const vrk_models::TensorArchive& reference,
                                                                   std::span<const std::uint8_t> actual) {
  // This must come first because zero invocations would divide by zero on the next line.
  VRK_TRY(check_or_error(inputs.invocations > 0, "invocations > 0"));
  // Integer division keeps whole invocations only. For example, 1000 bytes over 3 invocations
  // gives 333 bytes each; whole is then 999, which differs from 1000, so the run is refused.
  const std::size_t invocation_output_bytes = actual.size() / inputs.invocations;
  const std::size_t whole = invocation_output_bytes * inputs.invocations;  // at most actual.size()
  if (whole != actual.size())
    return vrk_base::failure(
        fmt::format("runtime returned a partial invocation output: expected {} bytes, got {}", whole, actual.size()));
  const InvocationOutputs invocation_outputs{actual, invocation_output_bytes, inputs.invocations};

  // The optional fields stay empty unless their stage runs below; check_limit and the logs treat
  // empty as not checked.
  VerificationResults results;
  // One image's hidden state: the reference holds it once, whatever the batch.
  const std::vector<std::uint64_t> hidden_shape{1, inputs.sequence_length, inputs.columns};
  // Each invocation's output is laid out in order: norm2, then MLP GeLU when diagnostics are on,
  // then a post-layernorm region when bound, then the main output. This counts the diagnostic
  // bytes, and stays 0 without diagnostics.
  std::size_t diagnostic_bytes = 0;
  if (inputs.detailed_diagnostics) {
    VRK_ASSIGN_OR_RETURN(const std::size_t norm2_bytes, f16_bytes(inputs.rows, inputs.columns, "norm2 bytes"));
    VRK_ASSIGN_OR_RETURN(const auto norm2, reference_tensor(reference, "encoder_layer_00_norm2", hidden_shape));
    VRK_ASSIGN_OR_RETURN(const auto expected_norm2,
                         try_serialize_a16_row_shards(norm2, inputs.rows, inputs.columns, inputs.norm2));
    VRK_ASSIGN_OR_RETURN(results.norm2_error, stage_error(invocation_outputs, 0, norm2_bytes, expected_norm2, "norm2"));

    VRK_ASSIGN_OR_RETURN(const auto gelu_values,
                         reference_tensor(reference, "encoder_layer_00_mlp_gelu",
                                          {1, inputs.sequence_length, inputs.config->intermediate_size}));
    // Pads the reference from intermediate_size to intermediate_columns so that it matches the
    // padded width the device writes before serialisation into blocks.
    VRK_ASSIGN_OR_RETURN(const auto gelu, try_pad_columns(gelu_values, inputs.rows, inputs.config->intermediate_size,
                                                          inputs.intermediate_columns));
    VRK_ASSIGN_OR_RETURN(const auto expected_gelu,
                         try_serialize_a16_blocks(gelu, inputs.rows, inputs.intermediate_columns, inputs.mlp_gelu));
    // The GeLU slice runs from the end of norm2 to the end of the invocation's output, not only to
    // the end of the GeLU region.
    VRK_ASSIGN_OR_RETURN(results.mlp_gelu_error,
                         stage_error(invocation_outputs, norm2_bytes, std::numeric_limits<std::size_t>::max(),
                                     expected_gelu, "mlp_gelu"));
    VRK_ASSIGN_OR_RETURN(const std::size_t gelu_bytes,
                         f16_bytes(inputs.rows, inputs.intermediate_columns, "mlp_gelu bytes"));
    // The main output's offset starts after both diagnostic regions; the sum is overflow-checked
    // like the sizes.
    VRK_ASSIGN_OR_RETURN(diagnostic_bytes,
                         overflow_or_error(vrk_base::checked_add(norm2_bytes, gelu_bytes), "diagnostic bytes"));
  }

  // Full model: each of the MAP head's rows against the one pooled vector;
  // encoder prefix: the one image's layer output once per image of the batch.
  VRK_TRY(check_or_error(inputs.full_model || inputs.layer_count > 0, "layer_count > 0"));
  // For example, a layer_count of 3 names the reference "encoder_layer_02".
  const std::string output_name =
      inputs.full_model ? std::string("pooler_output") : fmt::format("encoder_layer_{:02}", inputs.layer_count - 1);
  const std::size_t copies = inputs.full_model ? inputs.output_rows : inputs.batch_size;
  VRK_ASSIGN_OR_RETURN(
      const auto output_values,
      reference_tensor(reference, output_name,
                       inputs.full_model ? std::vector<std::uint64_t>{1, inputs.columns} : hidden_shape));
  // For example, a full model with 4 output rows repeats the one pooled vector 4 times, so it can
  // be serialised as 4 rows of `columns`.
  VRK_ASSIGN_OR_RETURN(const auto copied, repeated(output_values, copies));
  VRK_ASSIGN_OR_RETURN(const auto expected_output,
                       try_serialize_a16_row_shards(copied, inputs.output_rows, inputs.columns, inputs.output));
  std::size_t main_offset = diagnostic_bytes;
  // The post-layernorm region is only skipped over and never compared.
  if (inputs.post_layernorm_bound) {
    VRK_ASSIGN_OR_RETURN(const std::size_t post_bytes, f16_bytes(inputs.rows, inputs.columns, "post_layernorm bytes"));
    VRK_ASSIGN_OR_RETURN(main_offset,
                         overflow_or_error(vrk_base::checked_add(main_offset, post_bytes), "main output offset"));
  }
  VRK_ASSIGN_OR_RETURN(
      results.layer_error,
      stage_error(invocation_outputs, main_offset, std::numeric_limits<std::size_t>::max(), expected_output, "output"));
  if (inputs.full_model) {
    // Starts at infinity so the first invocation's cosine replaces it. Since invocations > 0, at
    // least one cosine is taken.
    double smallest = std::numeric_limits<double>::infinity();
    for (std::size_t invocation = 0; invocation < invocation_outputs.count; ++invocation) {
      VRK_ASSIGN_OR_RETURN(
          const double cosine,
          try_cosine_similarity_f16(part(invocation_outputs[invocation], main_offset), expected_output));
      smallest = std::min(smallest, cosine);
    }
    results.cosine_similarity = smallest;
  }

  // The limit comes from the environment variable when it is set, otherwise 0.2; a read error ends
  // verification before any limit check.
  VRK_ASSIGN_OR_RETURN(results.limit, try_env_f32("VRK_F16_MAX_ERROR", 0.2F));
  VRK_INFO("ulmar", "SigLIP verification results", {"norm2_error", vrk_base::log::display(option(results.norm2_error))},
           {"mlp_gelu_error", vrk_base::log::display(option(results.mlp_gelu_error))},
           {"layer_error", results.layer_error},
           {"cosine_similarity", vrk_base::log::display(option(results.cosine_similarity))},
           {"limit", results.limit});

  // Both diagnostic limits are checked in either mode, and they are checked before the output
  // check.
  VRK_TRY(check_limit(results.norm2_error, results.limit, "norm2"));
  VRK_TRY(check_limit(results.mlp_gelu_error, results.limit, "MLP GeLU"));
  // In full-model mode the cosine threshold replaces the layer limit: layer_error is still logged
  // but is not held to the limit.
  if (results.cosine_similarity) {
    VRK_ASSIGN_OR_RETURN(const double minimum, try_env_f32("VRK_SIGLIP_MIN_COSINE", 0.995F));
    if (!std::isfinite(*results.cosine_similarity))
      return vrk_base::failure(
          fmt::format("pooler output cosine {} is not finite", vrk_base::display_f64(*results.cosine_similarity)));
    // Written as a negated >= so that a NaN minimum read from the environment fails as well.
    if (!(*results.cosine_similarity >= minimum))
      return vrk_base::failure(fmt::format("pooler output cosine {} is below {}",
                                           vrk_base::display_f64(*results.cosine_similarity),
                                           vrk_base::display_f64(minimum)));
  } else {
    VRK_TRY(check_limit(results.layer_error, results.limit, "encoder layer"));
  }

  const auto& config = *inputs.config;
  // A zero patch size logs zeros instead of dividing by zero. For example, an image size of 230
  // with patch 14 gives a grid of 16 and 6 discarded pixels.
  const std::uint64_t patch_grid = config.patch_size == 0 ? 0 : config.image_size / config.patch_size;
  const std::uint64_t discarded_pixels = config.patch_size == 0 ? 0 : config.image_size % config.patch_size;
  // This line is reached only when every check above has passed.
  VRK_INFO("ulmar", "SigLIP encoder prefix passed against Hugging Face", {"image_size", config.image_size},
           {"patch_size", config.patch_size}, {"patch_grid", patch_grid}, {"discarded_pixels", discarded_pixels},
           {"batch_size", inputs.batch_size}, {"sequence_length", inputs.sequence_length}, {"rows", inputs.rows},
           {"inner", inputs.inner}, {"columns", inputs.columns}, {"intermediate_columns", inputs.intermediate_columns},
           {"row_block_dimension", inputs.row_block_dimension}, {"layer_count", inputs.layer_count},
           {"invocations", inputs.invocations},
           {"norm2_error", vrk_base::log::display(option(results.norm2_error))},
           {"mlp_gelu_error", vrk_base::log::display(option(results.mlp_gelu_error))},
           {"layer_error", results.layer_error},
           {"cosine_similarity", vrk_base::log::display(option(results.cosine_similarity))},
           {"full_model", inputs.full_model});
  return results;
}

}  // namespace ulmar
