// One element of an image patch, flattened the way the patch projection's
// weights are: channel-major, then row, then column inside the patch.
#include "ulmar/fatal.hpp"
#include "ulmar/patch_embedding.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {

// The pixel under element `inner` of patch `patch`, for one channel-major image of image_size by
// image_size pixels, with patches numbered row-major across the grid. Every product and sum is
// overflow-checked, and the final read is bounds-checked. Example: patch_size 14, image_size 224,
// patch 17, inner 200 give grid 16, patch_y 1, patch_x 1, channel 1, within 4, so y 14, x 18,
// index (224 + 14) * 224 + 18 = 53330.
std::expected<float, vrk_base::Error> try_patch_value(std::span<const float> pixels,
                                                      const vrk_models::SiglipVisionConfig& config, std::uint16_t patch,
                                                      std::uint16_t inner) {
  const auto mul = [](std::uint64_t a, std::uint64_t b, std::string_view quantity) {
    return overflow_or_error(vrk_base::checked_mul(a, b), quantity);
  };
  const auto add = [](std::uint64_t a, std::uint64_t b, std::string_view quantity) {
    return overflow_or_error(vrk_base::checked_add(a, b), quantity);
  };
  VRK_ASSIGN_OR_RETURN(const std::uint64_t patch_area,
                       mul(config.patch_size, config.patch_size, "patch_size * patch_size"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t patch_elements, mul(config.num_channels, patch_area, "patch_elements"));
  // With no element (patch_size 0 included) every position is padding.
  if (inner >= patch_elements) return 0.0F;
  // Dividing by patch_size is safe here, because patch_size 0 has already returned as padding. The
  // grid is 0 when image_size is below patch_size, which is refused next.
  const std::uint64_t patch_grid = config.image_size / config.patch_size;
  VRK_TRY(check_or_error(patch_grid > 0, "patch_grid > 0"));
  const std::uint64_t patch_y = patch / patch_grid;
  const std::uint64_t patch_x = patch % patch_grid;
  const std::uint64_t channel = inner / patch_area;
  const std::uint64_t within_channel = inner % patch_area;
  VRK_ASSIGN_OR_RETURN(const std::uint64_t row_start, mul(patch_y, config.patch_size, "pixel row"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t y, add(row_start, within_channel / config.patch_size, "pixel row"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t column_start, mul(patch_x, config.patch_size, "pixel column"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t x, add(column_start, within_channel % config.patch_size, "pixel column"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t plane, mul(channel, config.image_size, "pixel index"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t plane_row, add(plane, y, "pixel index"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t row, mul(plane_row, config.image_size, "pixel index"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t index, add(row, x, "pixel index"));
  return checked_at_or_error(pixels, index);
}

// The same value, with a failure handed to value_or_exit instead of being returned.
float patch_value(std::span<const float> pixels, const vrk_models::SiglipVisionConfig& config, std::uint16_t patch,
                  std::uint16_t inner) {
  return value_or_exit(try_patch_value(pixels, config, patch, inner));
}

}  // namespace ulmar
