#pragma once

// A small compiled graph for the whole card, built by the compiler's planners,
// with everything a test needs to run its package on the simulated card and
// to compute the same outputs with the schedule interpreter.
//
// Two identical layers (LayerNorm; two blocked GEMMs with bias, up to 384
// columns and back, whose left row blocks go to several tiles at once, each
// gathered back into row shards; the residual add in place), then one exchange that relays the first shard
// through a third tile and multicasts the second, and an add of both on the
// last receiver. Weights: the LayerNorm parameters, the GEMM weights and
// biases; input: the two row shards (staged: they live above the host
// window); outputs: the add's result and the second shard, 4096 bytes each.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/profile/layout.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::sim_testing {

using Bytes = std::vector<std::uint8_t>;

struct SmallGraph {
  ExecutableGraph graph;
  // The two layers, as one template of two instances.
  std::vector<StaticTemplateRegion> templates;
  // Regions that partition the phases: each layer, then the relay.
  std::vector<StaticProfileRegion> regions;
  // The weight bindings that hold 8-bit (f143) values.
  std::vector<std::string> eight_bit_weights{};
};

// Built once per process; a planner's failure ends the process.
const SmallGraph& small_graph();

// The device objects the graph's kernels come from (the static runtime
// first), as the build assembled them with the stand-in kit.
const std::vector<Bytes>& small_graph_objects();

// A second graph, of the kernels the first has not: an FP16 GEMM up to 128
// columns from two 16-row shards, GeLU on its blocks, a GEMM back to 64
// columns whose 8-bit weights are expanded on the tiles and whose one
// 32-row left block is reblocked from the 16-row GeLU blocks, and its output
// reblocked into two 16-row shards (the outputs). No templates or regions.
const SmallGraph& mlp_graph();
const std::vector<Bytes>& mlp_graph_objects();

// Host input for `invocations` runs: each invocation's input bytes (its own
// values), then the resident bytes. Values are finite FP16 of order one;
// 8-bit weights are f143 bytes other than NaN.
Bytes graph_input(const SmallGraph& graph, std::uint32_t invocations);
inline Bytes small_graph_input(std::uint32_t invocations) { return graph_input(small_graph(), invocations); }

// What the schedule interpreter computes from the same input: every
// invocation's host outputs, concatenated as the device run returns them.
// Fails on an interpreter error or on the first bad read.
Result<Bytes> interpreted_outputs(const SmallGraph& graph, std::span<const std::uint8_t> input,
                                  std::uint32_t invocations);
inline Result<Bytes> interpreted_outputs(std::span<const std::uint8_t> input, std::uint32_t invocations) {
  return interpreted_outputs(small_graph(), input, invocations);
}

}  // namespace vrk_runtime::sim_testing
