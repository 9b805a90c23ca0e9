#include "ulmar/values.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/half.hpp"

namespace ulmar {
namespace {

constexpr const char* kHeadTensors[] = {
    "vision_model.post_layernorm.weight",
    "vision_model.post_layernorm.bias",
    "vision_model.head.probe",
    "vision_model.head.attention.in_proj_weight",
    "vision_model.head.attention.in_proj_bias",
    "vision_model.head.attention.out_proj.weight",
    "vision_model.head.attention.out_proj.bias",
    "vision_model.head.layernorm.weight",
    "vision_model.head.layernorm.bias",
    "vision_model.head.mlp.fc1.weight",
    "vision_model.head.mlp.fc1.bias",
    "vision_model.head.mlp.fc2.weight",
    "vision_model.head.mlp.fc2.bias",
};

// A tensor that cannot be read as F32 values is left to the stage that reads
// it, which reports the model's error; one that passes goes into `known`.
void refuse_tensor(const vrk_models::SiglipWeights& model, const std::string& name, bool binary16,
                   vrk_runtime::blocked_data::KnownMagnitudes* known = nullptr) {
  const auto values = model.tensor_f32_view(name);
  if (!values) return;
  const std::uint32_t largest = refuse_unusable_values(name, *values, binary16);
  if (known != nullptr) known->add(values->bytes(), largest);
}

bool unusable(float value, bool binary16) {
  return !std::isfinite(value) ||
         (binary16 && !std::isfinite(vrk_base::f16_bits_to_f32(vrk_base::f32_to_f16_bits(value))));
}

// The largest magnitude bits of a usable value may exceed: infinity's less
// one, and for binary16 those of its largest finite value, 65504. Above it,
// the exact test decides (values up to 65520 still round down to 65504).
constexpr std::uint32_t kLargestFiniteBits = 0x7F7FFFFF;
constexpr std::uint32_t kLargestHalfBits = 0x477FE000;

// The largest magnitude among stored floats, as its bits (a NaN's above
// infinity's): a branch-free loop that the compiler vectorises.
std::uint32_t largest_magnitude_bits(const std::byte* stored, std::size_t count) {
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, stored + i * sizeof bits, sizeof bits);
    largest = std::max(largest, bits & 0x7FFFFFFFU);
  }
  return largest;
}

struct ValueScan {
  std::size_t first_unusable = 0;  // the count when every value is usable
  std::uint32_t largest_bits = 0;  // of the magnitudes read: all of them when every value is usable
};

ValueScan scan_values(vrk_models::F32View values, bool binary16) {
  // A weight is read at memory speed, once: slices of it are read on
  // oneTBB's workers, and only a slice that holds a magnitude above the
  // bound is tested value by value. The lowest failing index and the largest
  // magnitude do not depend on how the slices are cut.
  constexpr std::size_t kSliceValues = std::size_t{1} << 16;
  const std::uint32_t bound = binary16 ? kLargestHalfBits : kLargestFiniteBits;
  const std::size_t count = values.size();
  const std::size_t slices = (count + kSliceValues - 1) / kSliceValues;
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, slices), ValueScan{count, 0},
      [&](const tbb::blocked_range<std::size_t>& range, ValueScan scan) {
        for (std::size_t slice = range.begin(); slice != range.end(); ++slice) {
          const std::size_t begin = slice * kSliceValues;
          const std::size_t end = std::min(count, begin + kSliceValues);
          if (begin >= scan.first_unusable) break;
          const std::uint32_t largest =
              largest_magnitude_bits(values.bytes().data() + begin * sizeof(float), end - begin);
          scan.largest_bits = std::max(scan.largest_bits, largest);
          if (largest <= bound) continue;
          for (std::size_t index = begin; index < end; ++index) {
            if (unusable(values[index], binary16)) {
              scan.first_unusable = std::min(scan.first_unusable, index);
              return scan;
            }
          }
        }
        return scan;
      },
      [](ValueScan a, ValueScan b) {
        return ValueScan{std::min(a.first_unusable, b.first_unusable), std::max(a.largest_bits, b.largest_bits)};
      });
}

}  // namespace

std::size_t first_unusable_value(vrk_models::F32View values, bool binary16) {
  return scan_values(values, binary16).first_unusable;
}

std::uint32_t refuse_unusable_values(std::string_view tensor, vrk_models::F32View values, bool binary16) {
  const ValueScan scan = scan_values(values, binary16);
  const std::size_t index = scan.first_unusable;
  if (index == values.size()) return scan.largest_bits;
  const float value = values[index];
  if (!std::isfinite(value))
    fail(vrk_base::Error(fmt::format("{} holds {} at element {}", tensor, vrk_base::display_f32(value), index)));
  fail(vrk_base::Error(fmt::format("{} holds {} at element {}, beyond the binary16 range", tensor,
                                   vrk_base::display_f32(value), index)));
}

void refuse_unusable_embedding_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name : {"vision_model.embeddings.patch_embedding.weight",
                           "vision_model.embeddings.patch_embedding.bias",
                           "vision_model.embeddings.position_embedding.weight"})
    refuse_tensor(model, name, true);
}

vrk_runtime::blocked_data::KnownMagnitudes refuse_unusable_layer_weights(const vrk_models::SiglipWeights& model,
                                                                         std::size_t layer_count, bool binary16) {
  vrk_runtime::blocked_data::KnownMagnitudes known;
  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    for (const char* suffix : vrk_models::kLayerTensorSuffixes)
      refuse_tensor(model, value_or_exit(model.layer_name(layer, suffix)), binary16, &known);
  }
  return known;
}

void refuse_unusable_head_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name : kHeadTensors) refuse_tensor(model, name, true);
}

}  // namespace ulmar
