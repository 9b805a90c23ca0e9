// Groups consecutive encoder layers whose generated code can be shared and
// turns the groups of several layers into packaging's template regions.

#include <fmt/format.h>

#include "ulmar/road.hpp"

namespace ulmar {

void group_layer(std::vector<LayerTemplateGroup>& groups, const vrk_runtime::siglip::SiglipEncoderPrecision& precision,
                 bool fused, IndexRange phases) {
  if (!groups.empty()) {
    LayerTemplateGroup& last = groups.back();
    if (last.precision == precision && last.fused == fused && last.phase_ranges.front().size() == phases.size()) {
      last.phase_ranges.push_back(phases);
      return;
    }
  }
  groups.push_back(LayerTemplateGroup{precision, fused, {phases}});
}

std::vector<StaticTemplateRegion> template_regions(std::span<const LayerTemplateGroup> groups) {
  std::vector<StaticTemplateRegion> regions;
  for (std::size_t number = 0; number < groups.size(); ++number) {
    if (groups[number].phase_ranges.size() < 2) continue;
    regions.push_back(
        StaticTemplateRegion{fmt::format("siglip_encoder_layer_{}", number), groups[number].phase_ranges});
  }
  return regions;
}

}  // namespace ulmar
