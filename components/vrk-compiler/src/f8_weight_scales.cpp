// Patching each FP8 weight block's own scale into the commands of a GEMM that
// was planned with one scale for all blocks.
#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <utility>

#include "vrk_base/try.hpp"
#include "vrk_compiler/gemm_patches.hpp"

namespace vrk_compiler {

namespace {

struct ScaleTexts {
  const char* counts_differ;
  const char* not_unique;
  const char* outside;
  const char* unused;
};

// A block's scale, and whether a command took it yet.
struct BlockScale {
  std::int8_t scale = 0;
  bool applied = false;
};

// The blocks' scales by tensor, with a count of the blocks whose scale a
// command took: a block has many commands.
struct ScaleMap {
  std::unordered_map<TensorId, BlockScale> scales;
  std::size_t applied = 0;

  // The scale of `tensor`'s block, counted as taken; nothing for a tensor
  // that is no block's.
  const std::int8_t* take(TensorId tensor) {
    const auto it = scales.find(tensor);
    if (it == scales.end()) return nullptr;
    if (!it->second.applied) {
      it->second.applied = true;
      ++applied;
    }
    return &it->second.scale;
  }
  bool all_applied() const { return applied == scales.size(); }
};

CompileResult<ScaleMap> scale_map(std::span<const BlockPlacement> blocks, std::span<const std::int8_t> scales,
                                  const ScaleTexts& texts) {
  if (blocks.size() != scales.size()) return graph_error(texts.counts_differ);
  ScaleMap map;
  map.scales.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!map.scales.emplace(blocks[i].tensor, BlockScale{scales[i]}).second) return graph_error(texts.not_unique);
  }
  return map;
}

// Whether a command's operation passes `test`, asked once per run of commands
// that share a key: the phases of a GEMM hold hundreds of thousands of
// commands over a few keys.
template <class Test>
class OperationFilter {
 public:
  explicit OperationFilter(Test test) : test_(std::move(test)) {}
  bool operator()(const KernelCommand& command) {
    if (command.specialization != last_) {
      last_ = command.specialization;
      passes_ = test_(last_->operation.view());
    }
    return passes_;
  }

 private:
  Test test_;
  SpecializationHandle last_;
  bool passes_ = false;
};

}  // namespace

CompileResult<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first, std::size_t last,
                                                         std::span<const BlockPlacement> blocks,
                                                         std::span<const std::int8_t> scales) {
  static constexpr ScaleTexts kTexts{"FP8 weight block and scale counts differ",
                                     "FP8 weight block tensors are not unique",
                                     "FP8 scale patch phase range is outside the schedule",
                                     "some FP8 weight blocks have no expansion command"};
  VRK_ASSIGN_OR_RETURN(auto map, scale_map(blocks, scales, kTexts));
  if (first > last || last > schedule.phases.size()) return graph_error(kTexts.outside);
  OperationFilter expansion([](std::string_view operation) { return operation == "expand_f8_f143_to_f16"; });
  for (std::size_t p = first; p < last; ++p) {
    ComputePhase* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      if (!expansion(command) || command.inputs.empty()) continue;
      const std::int8_t* scale = map.take(command.inputs[0]);
      if (scale == nullptr) continue;
      if (command.arguments.size() < 2) return graph_error("FP8 expansion command has no scale argument");
      command.arguments[1] = static_cast<std::uint8_t>(*scale);
      if (!command.metadata.empty()) command.metadata["f143_scale"] = fmt::format("{}", *scale);
    }
  }
  if (!map.all_applied()) return graph_error(kTexts.unused);
  return {};
}

CompileResult<void> set_native_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first,
                                                                std::size_t last, std::int8_t input_scale,
                                                                std::span<const BlockPlacement> blocks,
                                                                std::span<const std::int8_t> scales) {
  static constexpr ScaleTexts kTexts{"native FP8 weight block and scale counts differ",
                                     "native FP8 weight block tensors are not unique",
                                     "native FP8 scale patch phase range is outside the schedule",
                                     "some native FP8 weight blocks have no GEMM command"};
  VRK_ASSIGN_OR_RETURN(auto map, scale_map(blocks, scales, kTexts));
  if (first > last || last > schedule.phases.size()) return graph_error(kTexts.outside);
  OperationFilter native_gemm([](std::string_view operation) { return operation.starts_with("gemm_f8_"); });
  for (std::size_t p = first; p < last; ++p) {
    ComputePhase* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      if (!native_gemm(command) || command.inputs.size() < 2) continue;
      const std::int8_t* scale = map.take(command.inputs[1]);
      if (scale == nullptr) continue;
      const std::int16_t product = static_cast<std::int16_t>(std::int16_t{input_scale} + std::int16_t{*scale});
      // The hardware reads a six-bit two's-complement exponent.
      if (product < -32 || product > 31) {
        return graph_error(fmt::format("native FP8 product scale {} is outside the hardware range", product));
      }
      if (command.arguments.empty()) return graph_error("native FP8 GEMM command has no scale argument");
      command.arguments[0] = static_cast<std::uint32_t>(static_cast<std::uint16_t>(product)) & 0x3Fu;
      if (!command.metadata.empty()) {
        command.metadata["f143_input_scale"] = fmt::format("{}", input_scale);
        command.metadata["f143_weight_scale"] = fmt::format("{}", *scale);
      }
    }
  }
  if (!map.all_applied()) return graph_error(kTexts.unused);
  return {};
}

}  // namespace vrk_compiler
