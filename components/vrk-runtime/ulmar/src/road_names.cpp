// The closing profile region and the names of the encoder road's outputs.

#include <fmt/format.h>

#include "ulmar/fatal.hpp"
#include "ulmar/road.hpp"

namespace ulmar {

void close_profile_regions(std::vector<StaticProfileRegion>& regions, std::size_t phase_count, bool full_model) {
  // The regions must not be empty, since the last one's end is read next.
  check(!regions.empty(), "!profile_regions.is_empty()");
  const std::size_t profiled_end = regions.back().phases.end;
  // Nothing is appended when the profiled regions already reach the last phase: ending at 40 of 48
  // phases appends {40, 48}, ending at 48 appends nothing.
  if (profiled_end >= phase_count) return;
  regions.push_back(StaticProfileRegion{full_model ? "post_norm_map_head" : "output", {profiled_end, phase_count}});
}

std::string encoder_output_name(std::size_t layer_count) {
  check(layer_count >= 1, "layer_count >= 1");
  // Names the last layer, zero-padded to two digits: 12 layers give "encoder_layer_11", 3 give
  // "encoder_layer_02".
  return fmt::format("encoder_layer_{:02}", layer_count - 1);
}

std::vector<std::string> output_binding_names(bool detailed_diagnostics, bool post_layernorm,
                                              std::string_view output_name) {
  std::vector<std::string> names;
  if (detailed_diagnostics) {
    names.emplace_back("layer_norm2");
    names.emplace_back("mlp_gelu");
  }
  if (post_layernorm) names.emplace_back("post_layernorm");
  // The given output name always comes last, after any diagnostic and post-layernorm names.
  names.emplace_back(output_name);
  return names;
}

}  // namespace ulmar
