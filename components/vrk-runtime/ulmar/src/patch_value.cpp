// One element of an image patch, flattened the way the patch projection's
// weights are: channel-major, then row, then column inside the patch.
#include "ulmar/fatal.hpp"
#include "ulmar/patch_embedding.hpp"

namespace ulmar {
namespace {

std::uint64_t mul(std::uint64_t a, std::uint64_t b, std::string_view quantity) {
  return or_overflow(vrk_base::checked_mul(a, b), quantity);
}
std::uint64_t add(std::uint64_t a, std::uint64_t b, std::string_view quantity) {
  return or_overflow(vrk_base::checked_add(a, b), quantity);
}

}  // namespace

float patch_value(std::span<const float> pixels, const vrk_models::SiglipVisionConfig& config, std::uint16_t patch,
                  std::uint16_t inner) {
  const std::uint64_t patch_area = mul(config.patch_size, config.patch_size, "patch_size * patch_size");
  const std::uint64_t patch_elements = mul(config.num_channels, patch_area, "patch_elements");
  // With no element (patch_size 0 included) every position is padding.
  if (inner >= patch_elements) return 0.0F;
  const std::uint64_t patch_grid = config.image_size / config.patch_size;
  check(patch_grid > 0, "patch_grid > 0");
  const std::uint64_t patch_y = patch / patch_grid;
  const std::uint64_t patch_x = patch % patch_grid;
  const std::uint64_t channel = inner / patch_area;
  const std::uint64_t within_channel = inner % patch_area;
  const std::uint64_t y = add(mul(patch_y, config.patch_size, "pixel row"), within_channel / config.patch_size,
                              "pixel row");
  const std::uint64_t x = add(mul(patch_x, config.patch_size, "pixel column"), within_channel % config.patch_size,
                              "pixel column");
  const std::uint64_t index =
      add(mul(add(mul(channel, config.image_size, "pixel index"), y, "pixel index"), config.image_size, "pixel index"),
          x, "pixel index");
  return checked_at(pixels, index);
}

}  // namespace ulmar
