// Builds the small card-wide graph with the planners and computes its
// outputs with the schedule interpreter.

#include "small_graph.hpp"

#include <bit>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "vrk_base/fatal.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_sim/schedule_defines.hpp"
#include "vrk_sim/schedule_interpreter.hpp"

namespace vrk_runtime::sim_testing {
namespace {

using namespace vrk_compiler;
using rowwise::RowShardPlacement;
using vrk_package::Binding;
using vrk_package::RegionSlice;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kHidden = 128;
constexpr std::uint16_t kWide = 384;
constexpr std::uint16_t kRowBlock = 16;  // two row shards, on tiles 0 and 1
constexpr std::uint32_t kDataBase = 0x6C000;
constexpr std::uint32_t kDataLimit = 0xE0000;
// 2 bytes per FP16 value, times 16 rows, times 128 columns gives 4096 bytes: one row shard of x.
// Every staging buffer and transfer in the relay moves exactly one shard.
constexpr std::uint32_t kShardBytes = 2u * kRowBlock * kHidden;  // 4096
// The relay: tile 0's shard goes through kRelay to kSink; tile 1's shard
// goes to all three receivers at once.
constexpr std::uint16_t kRelay = 700;
constexpr std::uint16_t kSink = 1400;
// kBystander gets a staged copy of x[1], but no compute command reads it.
constexpr std::uint16_t kBystander = 1000;

// A planner failure is a fault of the test graph: the process ends with it.
template <class T>
T checked(CompileResult<T> result, const char* what) {
  // Ends the process with the message prefixed "small graph: <what>: ". For a void T, the if
  // constexpr drops the return so that instantiation compiles.
  if (!result) vrk_base::fatal(vrk_base::Error(std::string("small graph: ") + what + ": " + result.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::uint32_t physical(std::uint16_t logical) { return vrk_exchange::k710_logical_to_physical(logical); }

// Inverts the logical-to-physical mapping by visiting all 1472 logical tiles once, on the first
// call. std::map::at throws for a physical tile that no logical tile maps to.
std::uint16_t logical(std::uint32_t physical_tile) {
  static const std::map<std::uint32_t, std::uint16_t> table = [] {
    std::map<std::uint32_t, std::uint16_t> inverse;
    for (std::uint16_t t = 0; t < kTiles; ++t) inverse[physical(t)] = t;
    return inverse;
  }();
  return table.at(physical_tile);
}

MemoryPolicy policy() {
  using R = Vrk21MemoryRegion;
  // Both lists name the same three regions, ranked in different orders for resident and transient
  // data.
  const R resident[] = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  const R transient[] = {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};
  return checked(MemoryPolicy::vrk21(kDataBase, kDataLimit, resident, transient), "memory policy");
}

// Inner blocks of 128 make one left and one right block fill more than half
// the exchange window: a GEMM takes one inner block per exchange/compute pair.
BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns, std::uint16_t inner_block = 128,
                              std::uint16_t row_block = kRowBlock, GemmDataType type = GemmDataType::F16()) {
  return BlockedGemmConfig{.rows = kRows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = kTiles,
                           .data_base = kDataBase,
                           .data_limit = kDataLimit,
                           .data_type = type,
                           .retain_profile_metadata = true};
}

template <class... Lists>
void end(Schedule& s, const Lists&... lists) {
  // Closes the schedule lifetimes of every tensor in the given placement lists. Callers run it
  // only after the last step that reads those tensors, for example ln.output once the up
  // projection has consumed it.
  checked(rowwise::end_tensor_lifetimes(s, rowwise::tensors_of(lists...)), "end lifetimes");
}

// The size of the tensor's first allocation on the tile.
std::uint32_t allocation_size(const Schedule& s, TensorId tensor, std::uint16_t tile) {
  // Returns the size of the first allocation whose tensor and tile both match. A Place naming a
  // tile where the planner never allocated that tensor is unreachable, so callers pass only
  // planner-produced placements.
  for (const Allocation& a : s.allocations)
    if (a.tensor == tensor && a.tile == tile) return a.size;
  VRK_UNREACHABLE("a bound tensor without an allocation on its tile");
}

// One binding over the listed (tile, tensor, address) places, one after the
// other in its host data.
struct Place {
  std::uint16_t tile;
  TensorId tensor;
  std::uint32_t address;
};
// Lays the slices end to end: each file_offset is the running sum of the sizes before it. For
// example, two 4096-byte shards get offsets 0 and 4096 and shape {8192}. Tiles are converted to
// physical numbers here, addresses come from the Place and sizes come from the schedule.
Binding binding_of(const Schedule& s, std::string name, const std::vector<Place>& places) {
  Binding binding{std::move(name), "u8", {}, {}};
  std::uint64_t offset = 0;
  for (const Place& p : places) {
    const std::uint32_t size = allocation_size(s, p.tensor, p.tile);
    binding.slices.push_back(RegionSlice{physical(p.tile), p.address, offset, size});
    offset += size;
  }
  binding.shape = {static_cast<std::uint32_t>(offset)};
  return binding;
}

template <class Placements>
std::vector<Place> places(const Placements& list) {
  std::vector<Place> out;
  for (const auto& p : list) out.push_back(Place{p.tile, p.tensor, p.address});
  return out;
}

// One linear layer with bias from row shards to row shards; appends its
// resident bindings.
std::vector<RowShardPlacement> append_linear(Schedule& s, const MemoryPolicy& memory,
                                             const std::vector<RowShardPlacement>& input, std::uint16_t inner,
                                             std::uint16_t columns, const std::string& name,
                                             std::vector<Binding>& weights) {
  // The chain is GEMM on the input shards, bias added over the GEMM output in resident arenas,
  // then a gather back into row shards. The GEMM output's lifetime ends only after the gather has
  // read it.
  auto gemm = checked(
      append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, input, gemm_config(inner, columns), memory), "GEMM");
  const auto bias = checked(append_bias_f16_c16_in_arenas(s, gemm.output, memory.resident), "bias");
  auto gathered = checked(
      rowwise::append_c16_to_a16_row_shards(s, gemm.output, {.columns = columns, .data_base = kDataBase, .data_limit = kDataLimit}),
      "gather");
  end(s, gemm.output);
  // The weight binding is always pushed before the bias binding. graph_input and load lay
  // host_weights out in exactly this order.
  weights.push_back(binding_of(s, name + ".weight", places(gemm.right)));
  weights.push_back(binding_of(s, name + ".bias", places(bias)));
  return gathered;
}

// LayerNorm, a linear layer up to kWide columns, one back down (three inner
// blocks: the accumulating pairs repeat one kernel call) and the residual add
// in place over `x`; appends the layer's resident bindings.
void append_layer(Schedule& s, const MemoryPolicy& memory, const std::vector<RowShardPlacement>& x, int layer,
                  std::vector<Binding>& weights) {
  const rowwise::AppendAffineLayerNormConfig norm{
      .data_base = kDataBase, .data_limit = kDataLimit, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};
  const auto ln = checked(rowwise::append_affine_layer_norm_f16_with_memory_policy(s, x, norm, memory), "LayerNorm");
  const std::string prefix = "layer" + std::to_string(layer);
  // The parameter rows: scale, then bias right behind it.
  weights.push_back(binding_of(s, prefix + ".norm", places(ln.affine)));
  const auto up = append_linear(s, memory, ln.output, kHidden, kWide, prefix + ".up", weights);
  end(s, ln.output);
  const auto down = append_linear(s, memory, up, kWide, kHidden, prefix + ".down", weights);
  end(s, up);
  // The add writes over x's shards in place, so the next layer and the relay that follows read the
  // same tensors at the same addresses.
  checked(rowwise::append_add_f16_row_shards_in_place(s, x, down), "residual add");
  end(s, down);
}

// The two input row shards of `columns` columns, on tiles 0 and 1, and their
// host input binding.
std::vector<RowShardPlacement> append_input(ExecutableGraph& graph, const MemoryPolicy& memory, std::uint16_t columns) {
  Schedule& s = graph.schedule;
  const std::uint32_t bytes = 2u * kRowBlock * columns;
  std::vector<RowShardPlacement> x;
  for (std::uint16_t i = 0; i < 2; ++i) {
    // Ids follow the allocation count: on an empty schedule the two shards get ids 1 and 2.
    const TensorId tensor(s.allocations.size() + 1);
    const std::uint32_t address = checked(
        find_free_region_in_arenas(s, i, bytes, 0, kOpenLifetime, memory.transient, 8, MemoryPlacement::Low), "input");
    s.allocations.push_back(Allocation{tensor, i, address, bytes, 0, kOpenLifetime, AllocationKind::home()});
    // The row offset is i * 16, so shard 0 holds rows 0 to 15 and shard 1 holds rows 16 to 31.
    x.push_back(RowShardPlacement{i, static_cast<std::uint16_t>(i * kRowBlock), kRowBlock, columns, tensor, address});
  }
  graph.host_inputs.push_back(binding_of(s, "x", places(x)));
  return x;
}

SmallGraph build() {
  SmallGraph out;
  ExecutableGraph& graph = out.graph;
  Schedule& s = graph.schedule;
  s.tile_count = kTiles;
  const MemoryPolicy memory = policy();

  const std::vector<RowShardPlacement> x = append_input(graph, memory, kHidden);

  std::vector<IndexRange> layers;
  for (int layer = 0; layer < 2; ++layer) {
    const std::size_t start = s.phases.size();
    append_layer(s, memory, x, layer, graph.host_weights);
    // Records each layer's phases as [start, end). The same range feeds both the layer's profile
    // region and the shared template.
    layers.push_back(IndexRange{start, s.phases.size()});
    out.regions.push_back(StaticProfileRegion{"layer" + std::to_string(layer), layers.back()});
  }
  out.templates.push_back(StaticTemplateRegion{"small_layer", layers});

  // The relay exchange and the add on its last receiver.
  const std::size_t relay = s.phases.size();
  // Each staging buffer is one shard, live from the exchange phase at relay up to relay + 2, which
  // also covers the add at relay + 1.
  const auto staged = [&](TensorId tensor, std::uint16_t tile, std::uint32_t address) {
    s.allocations.push_back(
        Allocation{tensor, tile, address, kShardBytes, relay, relay + 2, AllocationKind::exchange_staging(relay)});
  };
  // kRelay and kSink hold both shards side by side, at window offsets 0 and 4096. kBystander holds
  // only x[1], at offset 0.
  staged(x[0].tensor, kRelay, kExchangeWindowBase);
  staged(x[1].tensor, kRelay, kExchangeWindowBase + kShardBytes);
  staged(x[0].tensor, kSink, kExchangeWindowBase);
  staged(x[1].tensor, kSink, kExchangeWindowBase + kShardBytes);
  staged(x[1].tensor, kBystander, kExchangeWindowBase);
  // x[0] reaches kSink only by being forwarded through kRelay within this one exchange phase. x[1]
  // fans out directly from tile 1.
  s.phases.push_back(ExchangePhase{{
      Transfer{0, kRelay, x[0].tensor, kShardBytes},
      Transfer{kRelay, kSink, x[0].tensor, kShardBytes},
      Transfer{1, kRelay, x[1].tensor, kShardBytes},
      Transfer{1, kSink, x[1].tensor, kShardBytes},
      Transfer{1, kBystander, x[1].tensor, kShardBytes},
  }});
  std::size_t last_tensor = 0;
  // y takes an id one above every id already allocated, so it cannot collide with any tensor the
  // planners created.
  for (const Allocation& a : s.allocations) last_tensor = std::max<std::size_t>(last_tensor, a.tensor.value);
  const TensorId y(last_tensor + 1);
  const std::uint32_t y_address = checked(find_free_region_in_arenas(s, kSink, kShardBytes, relay + 1, kOpenLifetime,
                                                                     memory.transient, 8, MemoryPlacement::Low),
                                          "sum");
  s.allocations.push_back(Allocation{y, kSink, y_address, kShardBytes, relay + 1, kOpenLifetime, AllocationKind::home()});
  // 4096 / 4 = 1024 words; the arguments are 1024, 1024 / 6 = 170 and 1024 % 6 = 4, and 170 * 6 +
  // 4 = 1024.
  const std::uint32_t words = kShardBytes / 4;
  s.phases.push_back(ComputePhase{
      .op = OpId(relay + 1),
      .commands = {KernelCommand{.tile = kSink,
                                 .output = y,
                                 .inputs = {x[0].tensor, x[1].tensor},
                                 .arguments = {words, words / 6, words % 6},
                                 .specialization = SpecializationKey{.operation = "add_f16",
                                                                     .shape = {kRowBlock, kHidden},
                                                                     .worker_count = 6,
                                                                     .role = "relayed-sum",
                                                                     .alignment = 4},
                                 .metadata = {{"label", "relayed sum"}}}}});
  // The relay region covers the exchange and the add: [relay, relay + 2).
  out.regions.push_back(StaticProfileRegion{"relay", IndexRange{relay, s.phases.size()}});

  // Outputs are y from kSink, then x[1] on tile 1 after both in-place layers. interpreted_outputs
  // reads them in this order.
  graph.host_outputs.push_back(binding_of(s, "y", {Place{kSink, y, y_address}}));
  graph.host_outputs.push_back(binding_of(s, "x1", {Place{1, x[1].tensor, x[1].address}}));
  return out;
}

// Builds the MLP graph: a 64-column input, an up GEMM from 64 to 128, GeLU into blocks, a down
// GEMM with 8-bit weights and 32-row left blocks, and a reblock back to 16-row shards.
SmallGraph build_mlp() {
  constexpr std::uint16_t kNarrow = 64;
  constexpr std::uint16_t kMlpWide = 128;
  SmallGraph out;
  ExecutableGraph& graph = out.graph;
  Schedule& s = graph.schedule;
  s.tile_count = kTiles;
  const MemoryPolicy memory = policy();
  const std::vector<RowShardPlacement> x = append_input(graph, memory, kNarrow);

  auto up = checked(
      append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, x, gemm_config(kNarrow, kMlpWide, kNarrow), memory),
      "up GEMM");
  graph.host_weights.push_back(binding_of(s, "up.weight", places(up.right)));
  const auto gelu =
      checked(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, up.output, memory.transient), "GeLU");
  end(s, up.output);

  // One 32-row left block per inner block, filled from two 16-row GeLU
  // blocks; two scales, one per weight block.
  const std::size_t first_phase = s.phases.size();
  auto down =
      checked(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                  s, gelu, gemm_config(kMlpWide, kNarrow, kNarrow, kRows, GemmDataType::F16F8Weights(-8)), memory),
              "down GEMM");
  std::vector<std::int8_t> scales;
  // Scales alternate by block index: -8, -9, -8, -9, and so on.
  for (std::size_t i = 0; i < down.right.size(); ++i)
    scales.push_back(static_cast<std::int8_t>(-8 - static_cast<int>(i % 2)));
  // Applies the scales only to the phases the down GEMM appended, [first_phase, end).
  checked(set_f8_weight_block_scales_in_phases(s, first_phase, s.phases.size(), down.right, scales), "scales");
  graph.host_weights.push_back(binding_of(s, "down.weight", places(down.right)));
  // Listing the name makes graph_input fill this binding with random 8-bit bytes instead of FP16
  // values.
  out.eight_bit_weights.push_back("down.weight");
  end(s, gelu);

  const auto y = checked(
      rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, down.output, kNarrow, kRowBlock, memory.transient),
      "reblock");
  end(s, down.output);
  graph.host_outputs.push_back(binding_of(s, "y", places(y)));
  return out;
}

// A binding's size is its furthest slice end, not the sum of its slices. For example, slices (0,
// 4) and (8, 4) count as 12. The sizes of all bindings are then summed.
std::uint64_t bindings_bytes(const std::vector<Binding>& bindings) {
  std::uint64_t sum = 0;
  for (const Binding& b : bindings) {
    std::uint64_t end = 0;
    for (const RegionSlice& slice : b.slices) end = std::max(end, slice.file_offset + slice.size);
    sum += end;
  }
  return sum;
}

// Finite FP16 values of order one, from `seed`.
Bytes f16_values(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  Bytes out(bytes);
  // Values are written low byte first. With an odd byte count, the last byte stays zero.
  for (std::size_t at = 0; at + 1 < bytes; at += 2) {
    const std::uint16_t bits = vrk_base::f32_to_f16_bits(value(random));
    out[at] = static_cast<std::uint8_t>(bits);
    out[at + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return out;
}

// Writes each binding's slices from `data` (the bindings one after the other).
Result<void> load(vrk_sim::ScheduleInterpreter& sim, const std::vector<Binding>& bindings,
                  std::span<const std::uint8_t> data) {
  // base advances by each binding's extent, computed as bindings_bytes does, so the offsets read
  // here match the layout graph_input wrote.
  std::uint64_t base = 0;
  for (const Binding& b : bindings) {
    std::uint64_t end = 0;
    for (const RegionSlice& slice : b.slices) {
      // Slices carry physical tiles, while the interpreter is addressed by logical tile.
      VRK_TRY(sim.write(logical(slice.tile), slice.tile_address, data.subspan(base + slice.file_offset, slice.size)));
      end = std::max(end, slice.file_offset + slice.size);
    }
    base += end;
  }
  return {};
}

Bytes read_object(const std::string& name) {
  // Objects are read from the directory given by ULMAR_PACKAGING_OBJECT_DIR; a missing or
  // unreadable file ends the process.
  const std::string path = std::string(ULMAR_PACKAGING_OBJECT_DIR) + "/" + name + ".o";
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) vrk_base::fatal(vrk_base::Error("cannot read " + path));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

const SmallGraph& small_graph() {
  // The graph is built once on the first call and then shared by every caller.
  static const SmallGraph graph = build();
  return graph;
}

const std::vector<Bytes>& small_graph_objects() {
  static const std::vector<Bytes> objects = [] {
    std::vector<Bytes> out;
    for (const char* name : {"static_runtime", "add_f16", "add_bias_f16", "relayout_f16", "layer_norm_f16_codelet",
                             "layer_norm_f16", "worker_support", "gemm_f16_inner_128"})
      out.push_back(read_object(name));
    return out;
  }();
  return objects;
}

const SmallGraph& mlp_graph() {
  static const SmallGraph graph = build_mlp();
  return graph;
}

const std::vector<Bytes>& mlp_graph_objects() {
  static const std::vector<Bytes> objects = [] {
    std::vector<Bytes> out;
    for (const char* name : {"static_runtime", "worker_support", "gelu_relayout_f16", "reblock_f16", "gemm_f16",
                             "gemm_f16_f8w_rows_32", "expand_f8_codelet", "expand_f8"})
      out.push_back(read_object(name));
    return out;
  }();
  return objects;
}

Bytes graph_input(const SmallGraph& g, std::uint32_t invocations) {
  const ExecutableGraph& graph = g.graph;
  Bytes input;
  // The input holds one block per invocation, seeded 100 + k, followed by a single block of
  // weights seeded 7. For example, two invocations of 8192 bytes put the weights at byte 16384.
  const std::uint64_t per_invocation = bindings_bytes(graph.host_inputs);
  for (std::uint32_t k = 0; k < invocations; ++k) {
    const Bytes values = f16_values(per_invocation, 100 + k);
    input.insert(input.end(), values.begin(), values.end());
  }
  Bytes resident = f16_values(bindings_bytes(graph.host_weights), 7);
  // 8-bit weights: any f143 byte but NaN (0x80).
  std::mt19937 random(11);
  std::uint64_t base = 0;
  for (const Binding& b : graph.host_weights) {
    const std::uint64_t size = bindings_bytes({b});
    if (std::ranges::find(g.eight_bit_weights, b.name) != g.eight_bit_weights.end())
      for (std::uint64_t i = 0; i < size; ++i) {
        const auto byte = static_cast<std::uint8_t>(random());
        // The one excluded byte value is replaced with zero.
        resident[base + i] = byte == 0x80 ? 0 : byte;
      }
    base += size;
  }
  input.insert(input.end(), resident.begin(), resident.end());
  return input;
}

Result<Bytes> interpreted_outputs(const SmallGraph& g, std::span<const std::uint8_t> input, std::uint32_t invocations) {
  const ExecutableGraph& graph = g.graph;
  const std::uint64_t per_invocation = bindings_bytes(graph.host_inputs);
  // Resident weights start after every invocation's inputs, matching graph_input's layout. The
  // input must therefore be at least that long.
  const std::span<const std::uint8_t> resident = input.subspan(per_invocation * invocations);
  Bytes out;
  for (std::uint32_t k = 0; k < invocations; ++k) {
    // A fresh interpreter runs each invocation, so no device state carries over; the weights are
    // loaded again every time.
    vrk_sim::ScheduleInterpreter sim(graph.schedule);
    VRK_TRY(load(sim, graph.host_weights, resident));
    VRK_TRY(load(sim, graph.host_inputs, input.subspan(per_invocation * k, per_invocation)));
    vrk_sim::ShapeDefines defines;
    VRK_TRY(sim.run(std::ref(defines)));
    // Any recorded bad read fails the call with the first one's message, even when the run itself
    // succeeded.
    if (!sim.bad_reads().empty()) return std::unexpected(vrk_base::Error(sim.bad_reads().front().message()));
    // Each invocation's outputs are appended in binding order, then slice order.
    for (const Binding& b : graph.host_outputs) {
      for (const RegionSlice& slice : b.slices) {
        VRK_ASSIGN_OR_RETURN(const Bytes bytes,
                             sim.read(logical(slice.tile), slice.tile_address, static_cast<std::uint32_t>(slice.size)));
        out.insert(out.end(), bytes.begin(), bytes.end());
      }
    }
  }
  return out;
}

}  // namespace vrk_runtime::sim_testing
