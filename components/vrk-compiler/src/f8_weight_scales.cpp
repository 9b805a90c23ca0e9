// Patching each FP8 weight block's own scale into the commands of a GEMM that
// was planned with one scale for all blocks.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vrk_base/try.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

namespace {

struct ScaleTexts {
  const char* counts_differ;
  const char* not_unique;
  const char* outside;
  const char* unused;
};

// The blocks' scales by tensor, with a mark for each block whose scale a
// command took: a block has many commands, which take their scales on
// several threads at once.
class ScaleMap {
 public:
  ScaleMap(std::span<const BlockPlacement> blocks, std::span<const std::int8_t> scales)
      : scales_(scales), taken_(std::make_unique<std::atomic<bool>[]>(blocks.size())) {
    index_.reserve(blocks.size());
  }
  // Whether `tensor` is a block not seen before.
  bool add(TensorId tensor) { return index_.emplace(tensor, index_.size()).second; }

  // The scale of `tensor`'s block, marked as taken; nothing for a tensor
  // that is no block's.
  const std::int8_t* take(TensorId tensor) const {
    const auto it = index_.find(tensor);
    if (it == index_.end()) return nullptr;
    std::atomic<bool>& taken = taken_[it->second];
    if (!taken.load(std::memory_order_relaxed)) taken.store(true, std::memory_order_relaxed);
    return &scales_[it->second];
  }
  bool all_taken() const {
    for (std::size_t i = 0; i < index_.size(); ++i)
      if (!taken_[i].load(std::memory_order_relaxed)) return false;
    return true;
  }

 private:
  std::span<const std::int8_t> scales_;
  std::unordered_map<TensorId, std::size_t> index_;
  std::unique_ptr<std::atomic<bool>[]> taken_;
};

CompileResult<ScaleMap> scale_map(std::span<const BlockPlacement> blocks, std::span<const std::int8_t> scales,
                                  const ScaleTexts& texts) {
  if (blocks.size() != scales.size()) return graph_error(texts.counts_differ);
  ScaleMap map(blocks, scales);
  for (const BlockPlacement& block : blocks)
    if (!map.add(block.tensor)) return graph_error(texts.not_unique);
  return map;
}

// Whether a command's operation passes `test`, asked once per run of commands
// that share a key: the phases of a GEMM hold hundreds of thousands of
// commands over a few keys.
template <class Test>
class OperationFilter {
 public:
  explicit OperationFilter(const Test& test) : test_(test) {}
  bool operator()(const KernelCommand& command) {
    if (command.specialization != last_) {
      last_ = command.specialization;
      passes_ = test_(last_->operation.view());
    }
    return passes_;
  }

 private:
  const Test& test_;
  SpecializationHandle last_;
  bool passes_ = false;
};

// Calls `patch(command, scale)` for every command of phases [first, last)
// whose operation passes `test` and whose input `input` is a block of `map`,
// and returns the first failure in command order. A GEMM's phases hold
// hundreds of thousands of commands: they are shared out among threads in
// runs, and a command's patch depends on its own fields alone, so the
// commands are the same whatever the threads. A failure stops the run it is
// in; the other runs are patched still.
template <class Test, class Patch>
CompileResult<void> patch_block_commands(Schedule& schedule, std::size_t first, std::size_t last, const ScaleMap& map,
                                         std::size_t input, const Test& test, const Patch& patch) {
  constexpr std::size_t kRun = 8192;
  struct Run {
    std::size_t phase;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Run> runs;
  for (std::size_t p = first; p < last; ++p) {
    const ComputePhase* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (std::size_t c = 0; c < compute->commands.size(); c += kRun)
      runs.push_back(Run{p, c, std::min(compute->commands.size(), c + kRun)});
  }
  std::mutex lock;
  std::optional<std::pair<std::size_t, CompileError>> failure;  // with its run
  vrk_parallel::for_each_range(0, runs.size(), [&](vrk_parallel::Range range) {
    OperationFilter<Test> passes(test);
    for (std::size_t r = range.begin(); r < range.end(); ++r) {
      std::vector<KernelCommand>& commands = schedule.phases[runs[r].phase].compute()->commands;
      for (std::size_t c = runs[r].begin; c < runs[r].end; ++c) {
        KernelCommand& command = commands[c];
        if (!passes(command) || command.inputs.size() <= input) continue;
        const std::int8_t* scale = map.take(command.inputs[input]);
        if (scale == nullptr) continue;
        CompileResult<void> patched = patch(command, *scale);
        if (patched) continue;
        const std::scoped_lock guard(lock);
        if (!failure || r < failure->first) failure.emplace(r, std::move(patched.error()));
        break;
      }
    }
  });
  if (failure) return std::unexpected(std::move(failure->second));
  return {};
}

}  // namespace

CompileResult<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first, std::size_t last,
                                                         std::span<const BlockPlacement> blocks,
                                                         std::span<const std::int8_t> scales) {
  static constexpr ScaleTexts kTexts{"FP8 weight block and scale counts differ",
                                     "FP8 weight block tensors are not unique",
                                     "FP8 scale patch phase range is outside the schedule",
                                     "some FP8 weight blocks have no expansion command"};
  VRK_ASSIGN_OR_RETURN(const auto map, scale_map(blocks, scales, kTexts));
  if (first > last || last > schedule.phases.size()) return graph_error(kTexts.outside);
  const auto expansion = [](std::string_view operation) { return operation == "expand_f8_f143_to_f16"; };
  VRK_TRY(patch_block_commands(schedule, first, last, map, 0, expansion,
                               [](KernelCommand& command, std::int8_t scale) -> CompileResult<void> {
                                 if (command.arguments.size() < 2)
                                   return graph_error("FP8 expansion command has no scale argument");
                                 command.arguments[1] = static_cast<std::uint8_t>(scale);
                                 if (!command.metadata.empty()) command.metadata["f143_scale"] = fmt::format("{}", scale);
                                 return {};
                               }));
  if (!map.all_taken()) return graph_error(kTexts.unused);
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
  VRK_ASSIGN_OR_RETURN(const auto map, scale_map(blocks, scales, kTexts));
  if (first > last || last > schedule.phases.size()) return graph_error(kTexts.outside);
  const auto native_gemm = [](std::string_view operation) { return operation.starts_with("gemm_f8_"); };
  VRK_TRY(patch_block_commands(
      schedule, first, last, map, 1, native_gemm,
      [input_scale](KernelCommand& command, std::int8_t scale) -> CompileResult<void> {
        const std::int16_t product = static_cast<std::int16_t>(std::int16_t{input_scale} + std::int16_t{scale});
        // The hardware reads a six-bit two's-complement exponent.
        if (product < -32 || product > 31) {
          return graph_error(fmt::format("native FP8 product scale {} is outside the hardware range", product));
        }
        if (command.arguments.empty()) return graph_error("native FP8 GEMM command has no scale argument");
        command.arguments[0] = static_cast<std::uint32_t>(static_cast<std::uint16_t>(product)) & 0x3Fu;
        if (!command.metadata.empty()) {
          command.metadata["f143_input_scale"] = fmt::format("{}", input_scale);
          command.metadata["f143_weight_scale"] = fmt::format("{}", scale);
        }
        return {};
      }));
  if (!map.all_taken()) return graph_error(kTexts.unused);
  return {};
}

}  // namespace vrk_compiler
