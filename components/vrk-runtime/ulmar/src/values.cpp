#include "ulmar/values.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/try.hpp"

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

// The report of the first value of `values` that the run cannot use, at
// `index`.
vrk_base::Error unusable_value_error(std::string_view tensor, vrk_models::F32View values, std::size_t index);

// A tensor that cannot be read as F32 values is left to the stage that reads
// it, which reports the model's error; one that passes goes into `known`.
std::expected<void, vrk_base::Error> check_tensor(const vrk_models::SiglipWeights& model, const std::string& name,
                                                  bool binary16,
                                                  vrk_runtime::blocked_data::KnownMagnitudes* known = nullptr);

void refuse_tensor(const vrk_models::SiglipWeights& model, const std::string& name, bool binary16) {
  value_or_exit(check_tensor(model, name, binary16));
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
  if (scan.first_unusable != values.size()) fail(unusable_value_error(tensor, values, scan.first_unusable));
  return scan.largest_bits;
}

namespace {

vrk_base::Error unusable_value_error(std::string_view tensor, vrk_models::F32View values, std::size_t index) {
  const float value = values[index];
  if (!std::isfinite(value))
    return vrk_base::Error(fmt::format("{} holds {} at element {}", tensor, vrk_base::display_f32(value), index));
  return vrk_base::Error(fmt::format("{} holds {} at element {}, beyond the binary16 range", tensor,
                                     vrk_base::display_f32(value), index));
}

std::expected<void, vrk_base::Error> check_tensor(const vrk_models::SiglipWeights& model, const std::string& name,
                                                  bool binary16, vrk_runtime::blocked_data::KnownMagnitudes* known) {
  const auto values = model.tensor_f32_view(name);
  if (!values) return {};
  const ValueScan scan = scan_values(*values, binary16);
  if (scan.first_unusable != values->size())
    return std::unexpected(unusable_value_error(name, *values, scan.first_unusable));
  if (known != nullptr) known->add(values->bytes(), scan.largest_bits);
  return {};
}

}  // namespace

void refuse_unusable_embedding_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name : {"vision_model.embeddings.patch_embedding.weight",
                           "vision_model.embeddings.patch_embedding.bias",
                           "vision_model.embeddings.position_embedding.weight"})
    refuse_tensor(model, name, true);
}

struct LayerWeightCheck::State {
  const vrk_models::SiglipWeights& model;
  bool binary16;
  // By layer; a layer's entries are written by the thread that claimed it,
  // before its `checked` flag.
  std::vector<vrk_runtime::blocked_data::KnownMagnitudes> magnitudes;
  std::vector<std::optional<vrk_base::Error>> refusals;
  std::vector<std::atomic<bool>> checked;
  // The lowest layer nobody has claimed yet; the layers are claimed in
  // order, so a refusal is found no later than by a check before planning.
  std::atomic<std::size_t> next_unclaimed{0};
  std::atomic<bool> refused{false};
  tbb::task_arena arena;
  tbb::task_group group;

  State(const vrk_models::SiglipWeights& weights, std::size_t layer_count, bool binary16_values)
      : model(weights),
        binary16(binary16_values),
        magnitudes(layer_count),
        refusals(layer_count),
        checked(layer_count) {}

  // Claims and checks the next layer; false when every layer is claimed or
  // one was refused.
  bool check_next() {
    if (refused.load(std::memory_order_relaxed)) return false;
    const std::size_t layer = next_unclaimed.fetch_add(1, std::memory_order_relaxed);
    if (layer >= magnitudes.size()) return false;
    std::expected<void, vrk_base::Error> result = check_layer(layer);
    if (!result) {
      refusals[layer] = std::move(result).error();
      refused.store(true, std::memory_order_relaxed);
    }
    checked[layer].store(true, std::memory_order_release);
    checked[layer].notify_all();
    return result.has_value();
  }

  std::expected<void, vrk_base::Error> check_layer(std::size_t layer) {
    for (const char* suffix : vrk_models::kLayerTensorSuffixes) {
      auto name = model.layer_name(layer, suffix);
      if (!name) return std::unexpected(vrk_base::Error(std::move(name).error()));
      VRK_TRY(check_tensor(model, *name, binary16, &magnitudes[layer]));
    }
    return {};
  }
};

LayerWeightCheck::LayerWeightCheck(const vrk_models::SiglipWeights& model, std::size_t layer_count, bool binary16)
    : state_(std::make_unique<State>(model, layer_count, binary16)) {
  // An arena of its own: the planning thread, waiting in its own parallel
  // loops, never takes the check over. Where the arena gets no worker (a
  // run on one processor) the planning thread checks each layer itself.
  State& state = *state_;
  state.arena.execute([&state] {
    state.group.run([&state] {
      while (state.check_next()) {
      }
    });
  });
}

LayerWeightCheck::~LayerWeightCheck() {
  State& state = *state_;
  state.arena.execute([&state] { state.group.wait(); });
}

const vrk_runtime::blocked_data::KnownMagnitudes& LayerWeightCheck::wait(std::size_t layer) {
  State& state = *state_;
  check(layer < state.magnitudes.size(), "layer < layer_count");
  // Layers nobody has claimed are checked here; one that a worker checks is
  // waited for. A layer after a refused one is never claimed, and it is not
  // asked for: the layers are asked for in order, and the refused one ends
  // the run first.
  while (!state.checked[layer].load(std::memory_order_acquire)) {
    if (state.next_unclaimed.load(std::memory_order_relaxed) <= layer) {
      check(!state.refused.load(std::memory_order_relaxed), "layers are waited for in order");
      state.check_next();
      continue;
    }
    state.checked[layer].wait(false, std::memory_order_acquire);
  }
  if (state.refusals[layer]) fail(*state.refusals[layer]);
  return state.magnitudes[layer];
}

void refuse_unusable_head_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name : kHeadTensors) refuse_tensor(model, name, true);
}

}  // namespace ulmar
