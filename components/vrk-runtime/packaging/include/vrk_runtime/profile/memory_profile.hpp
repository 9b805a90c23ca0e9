#pragma once

// The allocator memory profile: every tile-memory allocation of a compiled
// graph, per tile, with a category, a readable name, its tensor and its
// lifetime. It describes the graph as the compiler left it, before
// packaging adds anything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>

#include "vrk_compiler/schedule.hpp"
#include "vrk_package/memory_profile.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// A tensor produced on a logical tile.
struct TileTensor {
  std::uint16_t tile = 0;
  vrk_compiler::TensorId tensor{};

  friend bool operator==(const TileTensor&, const TileTensor&) = default;
};

struct TileTensorHash {
  std::size_t operator()(const TileTensor& key) const noexcept {
    return std::hash<std::size_t>{}(key.tensor.value * 0x9E3779B97F4A7C15u ^ key.tile);
  }
};

// The name of each (tile, tensor) that some command produces: the first
// producing command's `allocation_command_name`.
using OutputNames = std::unordered_map<TileTensor, std::string, TileTensorHash>;

// One `TileMemory` per logical tile of the schedule over the window
// 0x4C000..0xE8000. Fails with the topology's error for a logical tile off
// the card, and with "binding {} has a slice on physical tile {} outside
// the card".
Result<vrk_package::memory_profile::MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph);

// The readable name of an allocation: the bindings that overlap it (sorted,
// joined with ", "), else the name of its producer on its tile, else for a
// staging buffer its consumer in the next phase ("input to {}"), else by
// kind ("tensor {} home", "tensor {} alias of {}", "tensor {} staging for
// phase {}").
std::string allocation_profile_name(const ExecutableGraph& graph, const vrk_compiler::Allocation& allocation,
                                    std::span<const std::string> binding_names, const OutputNames& output_names);

// "GEMM accumulator block ({row}, {column})" for a "gemm_" command with
// both block keys, else "output of {label}" (the "label" metadata or the
// kernel operation).
std::string allocation_command_name(const vrk_compiler::KernelCommand& command);

}  // namespace vrk_runtime
