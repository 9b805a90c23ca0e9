// The encoder's weight storage and the precision of each of its linears.
#include <string>

#include <fmt/format.h>

#include "ulmar/config.hpp"
#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/parse.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {

// The precision of one linear, read from `<prefix>_PRECISION`: unset keeps `fallback`, and only
// the three exact names are accepted. The native FP8 form also needs `<prefix>_ACTIVATION_SCALE`
// as an i8. Any other precision text fails, quoted through debug_str along with the variable's
// name.
std::expected<SiglipLinearPrecision, vrk_base::Error> try_linear_precision(std::string_view prefix,
                                                                           SiglipLinearPrecision fallback) {
  const std::string variable = std::string(prefix) + "_PRECISION";
  const auto value = env_text(variable);
  if (!value) return fallback;
  if (*value == "f16") return SiglipLinearPrecision::F16();
  if (*value == "f143-expanded") return SiglipLinearPrecision::F143Expanded();
  if (*value == "f143-native") {
    const std::string scale_variable = std::string(prefix) + "_ACTIVATION_SCALE";
    const auto scale_text = env_text(scale_variable);
    // The scale has no default, so native FP8 without it is refused.
    if (!scale_text) return vrk_base::failure(fmt::format("{} is required for native FP8", scale_variable));
    const auto scale = vrk_base::parse_integer<std::int8_t>(*scale_text);
    // Any text that parse_integer rejects as an i8 ends here.
    if (!scale) return vrk_base::failure(fmt::format("{} must be an i8", scale_variable));
    return SiglipLinearPrecision::F143Native(*scale);
  }
  return vrk_base::failure(fmt::format("unsupported precision {} in {}", vrk_base::debug_str(*value), variable));
}

SiglipLinearPrecision linear_precision(std::string_view prefix, SiglipLinearPrecision fallback) {
  return value_or_exit(try_linear_precision(prefix, fallback));
}

// Each linear's default follows the weight storage: F143 storage defaults to the expanded FP8
// form, and any other storage to F16.
std::expected<SiglipEncoderPrecision, vrk_base::Error> try_siglip_encoder_precision(SiglipWeightStorage storage) {
  const SiglipLinearPrecision fallback = storage == SiglipWeightStorage::F143 ? SiglipLinearPrecision::F143Expanded()
                                                                              : SiglipLinearPrecision::F16();
  // In this order, so that a failure names the first bad linear.
  SiglipEncoderPrecision precision;
  VRK_ASSIGN_OR_RETURN(precision.qkv, try_linear_precision("VRK_SIGLIP_QKV", fallback));
  VRK_ASSIGN_OR_RETURN(precision.attention_output, try_linear_precision("VRK_SIGLIP_ATTENTION_OUTPUT", fallback));
  VRK_ASSIGN_OR_RETURN(precision.mlp_up, try_linear_precision("VRK_SIGLIP_MLP_UP", fallback));
  VRK_ASSIGN_OR_RETURN(precision.mlp_down, try_linear_precision("VRK_SIGLIP_MLP_DOWN", fallback));
  return precision;
}

SiglipEncoderPrecision siglip_encoder_precision(SiglipWeightStorage storage) {
  return value_or_exit(try_siglip_encoder_precision(storage));
}

// Replaces each F16 linear with the expanded FP8 form and leaves the other linears as they are, so
// a native linear keeps its activation scale.
SiglipEncoderPrecision expanded_storage_fallback(const SiglipEncoderPrecision& precision) {
  const auto expand = [](SiglipLinearPrecision linear) {
    return linear.kind() == SiglipLinearPrecision::Kind::F16 ? SiglipLinearPrecision::F143Expanded() : linear;
  };
  return SiglipEncoderPrecision{
      .qkv = expand(precision.qkv),
      .attention_output = expand(precision.attention_output),
      .mlp_up = expand(precision.mlp_up),
      .mlp_down = expand(precision.mlp_down),
  };
}

// From VRK_SIGLIP_WEIGHT_STORAGE: unset or "f143" gives F143, "f16" gives F16, and anything else
// fails, naming the value unquoted.
std::expected<SiglipWeightStorage, vrk_base::Error> siglip_weight_storage() {
  const auto value = env_text("VRK_SIGLIP_WEIGHT_STORAGE");
  if (!value || *value == "f143") return SiglipWeightStorage::F143;
  if (*value == "f16") return SiglipWeightStorage::F16;
  return vrk_base::failure(fmt::format("unsupported SigLIP weight storage {}", *value));
}

}  // namespace ulmar
