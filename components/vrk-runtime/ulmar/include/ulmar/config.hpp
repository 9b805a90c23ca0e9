#pragma once

// The encoder's configuration from the environment: weight storage, the
// precision of each linear, the resident-precision prefix, the block-size
// tuning and the tile-memory region orders, failing with the texts given
// below. The readers by their plain names end the run on a failure
// (ulmar/fatal.hpp); their `try_` forms, and every other function here,
// return the error instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_runtime/siglip/precision.hpp"

namespace ulmar {

using vrk_runtime::siglip::SiglipEncoderPrecision;
using vrk_runtime::siglip::SiglipEncoderTuning;
using vrk_runtime::siglip::SiglipLinearPrecision;
using vrk_runtime::siglip::SiglipWeightStorage;

// `{prefix}_PRECISION`: "f16", "f143-expanded", or "f143-native" with the
// i8 `{prefix}_ACTIVATION_SCALE` (read only then); unset or not UTF-8 gives
// `fallback`. Failures: "{scale} is required for native FP8",
// "{scale} must be an i8", "unsupported precision {value:?} in {variable}".
[[nodiscard]] std::expected<SiglipLinearPrecision, vrk_base::Error> try_linear_precision(
    std::string_view prefix, SiglipLinearPrecision fallback);
SiglipLinearPrecision linear_precision(std::string_view prefix, SiglipLinearPrecision fallback);

// The four linears in the order QKV, attention output, MLP up, MLP down (a
// failure names the first bad one), falling back to "f143-expanded" with
// f143 storage and to "f16" with f16 storage.
[[nodiscard]] std::expected<SiglipEncoderPrecision, vrk_base::Error> try_siglip_encoder_precision(
    SiglipWeightStorage storage);
SiglipEncoderPrecision siglip_encoder_precision(SiglipWeightStorage storage);

// Every `F16` linear becomes `F143Expanded`; the others stay.
SiglipEncoderPrecision expanded_storage_fallback(const SiglipEncoderPrecision& precision);

// The comma-separated region list in `name` ("ordinary-low", "interleaved",
// "ordinary-high"; blanks around a name are ignored), or `default_order`
// when unset or not UTF-8. A piece that names no region (the empty piece
// included) fails with "invalid VRK21 SRAM region {piece}"; repeats are
// kept for the memory policy to refuse.
[[nodiscard]] std::expected<std::vector<vrk_compiler::Vrk21MemoryRegion>, vrk_base::Error> try_memory_region_order(
    std::string_view name, std::span<const vrk_compiler::Vrk21MemoryRegion> default_order);
std::vector<vrk_compiler::Vrk21MemoryRegion> memory_region_order(
    std::string_view name, std::span<const vrk_compiler::Vrk21MemoryRegion> default_order);

// The ordinary-low base of the encoder's tile memory.
using vrk_base::kEncoderOrdinaryLowBase;

// `MemoryPolicy::vrk21` from VRK_SIGLIP_RESIDENT_ORDER (default ordinary-high,
// ordinary-low, interleaved) and VRK_SIGLIP_TRANSIENT_ORDER (default
// ordinary-low, interleaved, ordinary-high), failing with the policy's error.
[[nodiscard]] std::expected<vrk_compiler::MemoryPolicy, vrk_base::Error> try_encoder_memory_policy(
    std::uint32_t data_limit);
vrk_compiler::MemoryPolicy encoder_memory_policy(std::uint32_t data_limit);

// VRK_SIGLIP_WEIGHT_STORAGE: "f16" or "f143" (the default); other text fails
// with "unsupported SigLIP weight storage {text}".
std::expected<SiglipWeightStorage, vrk_base::Error> siglip_weight_storage();

// VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS, `layer_count` when unset; above
// `layer_count` it fails with
// "assertion failed: resident_f16_layers <= layer_count".
std::expected<std::size_t, vrk_base::Error> resident_f16_layers(std::size_t layer_count);

// The thirteen block-size settings, in field order; a u16 field above 65535
// fails with its own "... exceed u16" text.
std::expected<SiglipEncoderTuning, vrk_base::Error> siglip_encoder_tuning();

// The encoder's configuration, read once the layer count is known.
struct EncoderConfiguration {
  vrk_compiler::MemoryPolicy memory{};
  SiglipWeightStorage weight_storage = SiglipWeightStorage::F143;
  SiglipEncoderPrecision precision{};
  std::size_t resident_f16_layers = 0;
  SiglipEncoderTuning tuning{};
};

// The data limit of the encoder's tile memory.
inline constexpr std::uint32_t kEncoderDataLimit = vrk_base::kTileMemoryLimit;

// The memory policy (data limit 0xE8000), weight storage, precision,
// resident prefix and tuning, read in this order; then logs
// "configured encoder tile-memory policy". The first failure is the error.
std::expected<EncoderConfiguration, vrk_base::Error> configure_encoder(std::size_t layer_count);

// The precision of layer `layer`: as configured inside the resident prefix,
// its expanded-storage fallback after it.
SiglipEncoderPrecision layer_precision(const EncoderConfiguration& configuration, std::size_t layer);

}  // namespace ulmar
