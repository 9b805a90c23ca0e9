#pragma once

// The bookkeeping of the encoder road that decides what packaging shares and
// what the profile names: template groups of consecutive layers, the profile
// regions that partition the schedule, and the names of the bound outputs.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_runtime/profile/layout.hpp"
#include "vrk_runtime/siglip/precision.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace ulmar {

using vrk_runtime::IndexRange;
using vrk_runtime::StaticProfileRegion;
using vrk_runtime::StaticTemplateRegion;

// A run of consecutive encoder layers that can share one code body per tile:
// equal precision, equal phase count and equal fusion of the first LayerNorm
// (a layer whose LayerNorm took the previous layer's residual add reads one
// more input, so its code differs from an unfused layer's).
struct LayerTemplateGroup {
  vrk_runtime::siglip::SiglipEncoderPrecision precision{};
  bool fused = false;
  std::vector<IndexRange> phase_ranges{};

  friend bool operator==(const LayerTemplateGroup&, const LayerTemplateGroup&) = default;
};

// Appends the layer's `phases` to the last group when that group has the
// same precision and fusion and its first range as many phases; otherwise
// opens a new group.
void group_layer(std::vector<LayerTemplateGroup>& groups, const vrk_runtime::siglip::SiglipEncoderPrecision& precision,
                 bool fused, IndexRange phases);

// One "siglip_encoder_layer_{n}" region per group of two or more layers, n
// being the group's number among all groups (single-layer groups included).
std::vector<StaticTemplateRegion> template_regions(std::span<const LayerTemplateGroup> groups);

// Appends a region from the end of the last region up to `phase_count`,
// "post_norm_map_head" with a full model and "output" without, when the
// regions end before `phase_count`. `regions` is never empty.
void close_profile_regions(std::vector<StaticProfileRegion>& regions, std::size_t phase_count, bool full_model);

// "encoder_layer_" and `layer_count` - 1 with at least two digits.
std::string encoder_output_name(std::size_t layer_count);

// The names of the graph's host outputs in binding order: "layer_norm2" and
// "mlp_gelu" with the detailed diagnostics, "post_layernorm" when bound, then
// the main output.
std::vector<std::string> output_binding_names(bool detailed_diagnostics, bool post_layernorm,
                                              std::string_view output_name);

}  // namespace ulmar
