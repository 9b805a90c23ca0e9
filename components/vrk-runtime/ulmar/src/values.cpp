#include "ulmar/values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/try.hpp"
#include "vrk_parallel/parallel.hpp"

namespace ulmar {
namespace {

using vrk_runtime::siglip::SiglipEncoderPrecision;
using vrk_runtime::siglip::SiglipLinearPrecision;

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

// What a value must fit once staged. Every value must be finite; a 16-bit
// one must stay finite in binary16; an 8-bit weight that is expanded on the
// device to its f143 byte times 2^scale in binary16 must stay finite there
// too.
enum class ValueLimit : std::uint8_t { Finite, Binary16, F143Expanded };

ValueLimit binary16_limit(bool binary16) { return binary16 ? ValueLimit::Binary16 : ValueLimit::Finite; }

// The report of the first value of `values` that the run cannot use, at
// `index`.
vrk_base::Error unusable_value_error(std::string_view tensor, vrk_models::F32View values, std::size_t index,
                                     ValueLimit limit);

// A tensor that cannot be read as F32 values is left to the stage that reads
// it, which reports the model's error; one that passes goes into `known`.
std::expected<void, vrk_base::Error> check_tensor(const vrk_models::SiglipWeights& model, const std::string& name,
                                                  ValueLimit limit,
                                                  vrk_runtime::blocked_data::KnownMagnitudes* known = nullptr);

// An 8-bit weight's block gets a scale s of at least 9 once a magnitude in
// it exceeds 240 x 2^8 = 61440. At each such scale the f143 steps on either
// side of 63488 are 61440 and 65536 (120 and 128 x 2^9, 60 and 64 x 2^10,
// ...), an odd and an even mantissa: a magnitude from their midpoint up
// expands to 65536 or more, which binary16 holds only as an infinity, one
// below it to at most 61440. (The coarser steps of a scale above 22 come
// only with a magnitude far beyond 63488 in the block.)
constexpr float kF143ExpandedInfinity = 63488.0F;

bool unusable(float value, ValueLimit limit) {
  if (!std::isfinite(value)) return true;
  switch (limit) {
    case ValueLimit::Finite:
      return false;
    case ValueLimit::Binary16:
      return !std::isfinite(vrk_base::f16_bits_to_f32(vrk_base::f32_to_f16_bits(value)));
    case ValueLimit::F143Expanded:
      return std::fabs(value) >= kF143ExpandedInfinity;
  }
  return true;
}

// The largest magnitude bits of a usable value may exceed: infinity's less
// one, for binary16 those of its largest finite value, 65504 (above it, the
// exact test decides: values up to 65520 still round down to 65504), and
// for 8-bit weights those just below 63488.
constexpr std::uint32_t kLargestFiniteBits = 0x7F7FFFFF;
constexpr std::uint32_t kLargestHalfBits = 0x477FE000;
constexpr std::uint32_t kLargestF143ExpandedBits = std::bit_cast<std::uint32_t>(kF143ExpandedInfinity) - 1;

std::uint32_t largest_usable_bits(ValueLimit limit) {
  switch (limit) {
    case ValueLimit::Finite:
      return kLargestFiniteBits;
    case ValueLimit::Binary16:
      return kLargestHalfBits;
    case ValueLimit::F143Expanded:
      return kLargestF143ExpandedBits;
  }
  return 0;
}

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

ValueScan scan_values(vrk_models::F32View values, ValueLimit limit) {
  // A weight is read at memory speed, once: slices of it are read on the
  // workers, and only a slice that holds a magnitude above the bound is
  // tested value by value. The lowest failing index and the largest
  // magnitude do not depend on how the slices are shared out.
  constexpr std::size_t kSliceValues = std::size_t{1} << 16;
  const std::uint32_t bound = largest_usable_bits(limit);
  const std::size_t count = values.size();
  const std::size_t slices = (count + kSliceValues - 1) / kSliceValues;
  return vrk_parallel::reduce(
      0, slices, ValueScan{count, 0},
      [&](vrk_parallel::Range range, ValueScan scan) {
        for (const std::size_t slice : range.indices()) {
          const std::size_t begin = slice * kSliceValues;
          const std::size_t end = std::min(count, begin + kSliceValues);
          if (begin >= scan.first_unusable) break;
          const std::uint32_t largest =
              largest_magnitude_bits(values.bytes().data() + begin * sizeof(float), end - begin);
          scan.largest_bits = std::max(scan.largest_bits, largest);
          if (largest <= bound) continue;
          for (std::size_t index = begin; index < end; ++index) {
            if (unusable(values[index], limit)) {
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
  return scan_values(values, binary16_limit(binary16)).first_unusable;
}

std::expected<std::uint32_t, vrk_base::Error> refuse_unusable_values(std::string_view tensor,
                                                                     vrk_models::F32View values, bool binary16) {
  const ValueLimit limit = binary16_limit(binary16);
  const ValueScan scan = scan_values(values, limit);
  if (scan.first_unusable != values.size())
    return std::unexpected(unusable_value_error(tensor, values, scan.first_unusable, limit));
  return scan.largest_bits;
}

namespace {

vrk_base::Error unusable_value_error(std::string_view tensor, vrk_models::F32View values, std::size_t index,
                                     ValueLimit limit) {
  const float value = values[index];
  const std::string held = fmt::format("{} holds {} at element {}", tensor, vrk_base::display_f32(value), index);
  if (!std::isfinite(value)) return vrk_base::Error(held);
  if (limit == ValueLimit::F143Expanded)
    return vrk_base::Error(fmt::format("{}, which its 8-bit storage expands to {}", held,
                                       vrk_base::display_f32(std::copysign(INFINITY, value))));
  return vrk_base::Error(held + ", beyond the binary16 range");
}

std::expected<void, vrk_base::Error> check_tensor(const vrk_models::SiglipWeights& model, const std::string& name,
                                                  ValueLimit limit, vrk_runtime::blocked_data::KnownMagnitudes* known) {
  const auto values = model.tensor_f32_view(name);
  if (!values) return {};
  const ValueScan scan = scan_values(*values, limit);
  if (scan.first_unusable != values->size())
    return std::unexpected(unusable_value_error(name, *values, scan.first_unusable, limit));
  if (known != nullptr) known->add(values->bytes(), scan.largest_bits);
  return {};
}

}  // namespace

std::expected<void, vrk_base::Error> refuse_unusable_embedding_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name :
       {"vision_model.embeddings.patch_embedding.weight", "vision_model.embeddings.patch_embedding.bias",
        "vision_model.embeddings.position_embedding.weight"})
    VRK_TRY(check_tensor(model, name, ValueLimit::Binary16));
  return {};
}

namespace {

// A native 8-bit linear is never expanded: the card multiplies the f143
// bytes and scales the 32-bit sum, so any finite weight saturates to a
// finite byte.
ValueLimit weight_limit(const SiglipLinearPrecision& linear) {
  switch (linear.kind()) {
    case SiglipLinearPrecision::Kind::F16:
      return ValueLimit::Binary16;
    case SiglipLinearPrecision::Kind::F143Expanded:
      return ValueLimit::F143Expanded;
    case SiglipLinearPrecision::Kind::F143Native:
      return ValueLimit::Finite;
  }
  return ValueLimit::Finite;
}

// How a layer tensor is stored with the layer's precisions: a linear's
// weight as its precision says, every bias and LayerNorm parameter in 16
// bits.
ValueLimit layer_tensor_limit(std::string_view suffix, const SiglipEncoderPrecision& precision) {
  if (suffix == "self_attn.q_proj.weight" || suffix == "self_attn.k_proj.weight" || suffix == "self_attn.v_proj.weight")
    return weight_limit(precision.qkv);
  if (suffix == "self_attn.out_proj.weight") return weight_limit(precision.attention_output);
  if (suffix == "mlp.fc1.weight") return weight_limit(precision.mlp_up);
  if (suffix == "mlp.fc2.weight") return weight_limit(precision.mlp_down);
  return ValueLimit::Binary16;
}

std::expected<void, vrk_base::Error> check_layer_tensors(const vrk_models::SiglipWeights& model, std::size_t layer,
                                                         const SiglipEncoderPrecision& precision,
                                                         vrk_runtime::blocked_data::KnownMagnitudes& known) {
  for (const char* suffix : vrk_models::kLayerTensorSuffixes) {
    auto name = model.layer_name(layer, suffix);
    if (!name) return std::unexpected(vrk_base::Error(std::move(name).error()));
    VRK_TRY(check_tensor(model, *name, layer_tensor_limit(suffix, precision), &known));
  }
  return {};
}

}  // namespace

struct LayerWeightCheck::State {
  CheckLayer check_layer;
  // By layer; a layer's entries are written by the thread that claimed it,
  // before its `checked` flag.
  std::vector<vrk_runtime::blocked_data::KnownMagnitudes> magnitudes;
  std::vector<std::optional<vrk_base::Error>> refusals;
  std::vector<std::exception_ptr> exceptions;
  std::vector<std::atomic<bool>> checked;
  // The lowest layer nobody has claimed yet; the layers are claimed in
  // order, so a refusal is found no later than by a check before planning.
  std::atomic<std::size_t> next_unclaimed{0};
  std::atomic<bool> refused{false};
  // Last, so that it waits for the worker before the rest goes. An arena of
  // its own: the planning thread, waiting in its own parallel loops, never
  // takes the check over. Where the arena gets no worker (a run on one
  // processor) the planning thread checks each layer itself, and the task
  // left queued finds nothing to claim when the destructor runs it.
  vrk_parallel::Background background{vrk_parallel::Background::Arena::own};

  State(std::size_t layer_count, CheckLayer check)
      : check_layer(std::move(check)),
        magnitudes(layer_count),
        refusals(layer_count),
        exceptions(layer_count),
        checked(layer_count) {}

  // Claims and checks the next layer; false when every layer is claimed or
  // one was refused. A worker stops at a refusal; the waiting thread claims
  // the next layer whatever happened after the one it waits for.
  bool check_next(bool stop_at_refusal) {
    if (stop_at_refusal && refused.load(std::memory_order_relaxed)) return false;
    const std::size_t layer = next_unclaimed.fetch_add(1, std::memory_order_relaxed);
    if (layer >= magnitudes.size()) return false;
    bool passed = false;
    // An exception (an allocation that fails) is the layer's outcome too:
    // it is thrown again on the thread that waits for the layer, which
    // would otherwise wait for ever.
    try {
      std::expected<void, vrk_base::Error> result = check_layer(layer, magnitudes[layer]);
      passed = result.has_value();
      if (!passed) refusals[layer] = std::move(result).error();
    } catch (...) {
      exceptions[layer] = std::current_exception();
    }
    if (!passed) refused.store(true, std::memory_order_relaxed);
    checked[layer].store(true, std::memory_order_release);
    checked[layer].notify_all();
    return passed;
  }
};

LayerWeightCheck::LayerWeightCheck(const vrk_models::SiglipWeights& model,
                                   const std::vector<SiglipEncoderPrecision>& layer_precisions)
    : LayerWeightCheck(layer_precisions.size(),
                       [&model, precisions = layer_precisions](std::size_t layer,
                                                               vrk_runtime::blocked_data::KnownMagnitudes& known) {
                         return check_layer_tensors(model, layer, precisions[layer], known);
                       }) {}

LayerWeightCheck::LayerWeightCheck(std::size_t layer_count, CheckLayer check)
    : state_(std::make_unique<State>(layer_count, std::move(check))) {
  State& state = *state_;
  // Never throws: `check_next` keeps what a check throws with its layer.
  state.background.run([&state] {
    while (state.check_next(true)) {
    }
  });
}

// The state's `background` waits for the worker.
LayerWeightCheck::~LayerWeightCheck() = default;

std::expected<const vrk_runtime::blocked_data::KnownMagnitudes*, vrk_base::Error> LayerWeightCheck::wait(
    std::size_t layer) {
  State& state = *state_;
  check(layer < state.magnitudes.size(), "layer < layer_count");
  // A layer nobody has claimed is checked here (or a later one, if a worker
  // claims it first); one that a worker checks is waited for.
  while (!state.checked[layer].load(std::memory_order_acquire)) {
    if (state.next_unclaimed.load(std::memory_order_relaxed) <= layer) {
      state.check_next(false);
      continue;
    }
    state.checked[layer].wait(false, std::memory_order_acquire);
  }
  if (state.exceptions[layer]) std::rethrow_exception(state.exceptions[layer]);
  if (state.refusals[layer]) return std::unexpected(*state.refusals[layer]);
  return &state.magnitudes[layer];
}

std::expected<void, vrk_base::Error> refuse_unusable_head_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name : kHeadTensors) VRK_TRY(check_tensor(model, name, ValueLimit::Binary16));
  return {};
}

}  // namespace ulmar
