// The tiny model's schedule run by the schedule interpreter on the kernel
// models, against the reference activations of "reference-b1.safetensors":
// both images of host data loaded through their bindings, each GEMM given its
// block shape and each attention the consolidated variant's row counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.hpp"
#include "vrk_base/half.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_sim/schedule_defines.hpp"
#include "vrk_sim/schedule_interpreter.hpp"

namespace vrk_runtime::siglip {
namespace {

using namespace vrk_runtime::siglip::testing;
using vrk_compiler::BlockPlacement;
using vrk_compiler::rowwise::RowShardPlacement;

// The card's logical tile of each physical tile.
const std::vector<std::uint16_t>& physical_to_logical() {
  static const std::vector<std::uint16_t> table = [] {
    const auto topology = vrk_exchange::Topology::k710();
    const auto& physical = topology.logical_to_physical();
    std::vector<std::uint16_t> out(*std::ranges::max_element(physical) + 1u, 0xFFFF);
    for (std::size_t logical = 0; logical < physical.size(); ++logical)
      out[physical[logical]] = static_cast<std::uint16_t>(logical);
    return out;
  }();
  return table;
}

// Writes every slice of `bindings` from its byte image.
void load(vrk_sim::ScheduleInterpreter& sim, const std::vector<vrk_package::Binding>& bindings,
          const std::vector<std::uint8_t>& image) {
  std::uint64_t offset = 0;
  for (const auto& binding : bindings) {
    for (const auto& slice : binding.slices) {
      const std::span<const std::uint8_t> bytes(image.data() + offset + slice.file_offset, slice.size);
      const auto written = sim.write(physical_to_logical().at(slice.tile), slice.tile_address, bytes);
      ASSERT_TRUE(written.has_value()) << binding.name << ": " << written.error().message();
    }
    for (const auto& slice : binding.slices) offset += slice.size;
  }
}

// A rows x columns matrix, row-major.
struct Matrix {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> values;
  float at(std::size_t r, std::size_t c) const { return values[r * columns + c]; }
};

float f16_at(const std::vector<std::uint8_t>& bytes, std::uint32_t offset) {
  return vrk_base::f16_bits_to_f32(static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8));
}

// Row shards (A16 layout) of `rows` x `columns` as one matrix.
Matrix read_shards(const vrk_sim::ScheduleInterpreter& sim, std::span<const RowShardPlacement> shards,
                   std::size_t rows, std::size_t columns) {
  Matrix m{rows, columns, std::vector<float>(rows * columns)};
  for (const auto& shard : shards) {
    const auto bytes = sim.read(shard.tile, shard.address, std::uint32_t{shard.rows} * shard.columns * 2);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) continue;
    for (std::uint16_t r = 0; r < shard.rows; ++r)
      for (std::uint16_t c = 0; c < shard.columns; ++c)
        m.values[(shard.row_start + r) * columns + c] =
            f16_at(*bytes, vrk_compiler::rowwise::a16_element_offset(shard.rows, r, c));
  }
  return m;
}

// A16 blocks as one matrix.
Matrix read_blocks(const vrk_sim::ScheduleInterpreter& sim, std::span<const BlockPlacement> blocks, std::size_t rows,
                   std::size_t columns) {
  Matrix m{rows, columns, std::vector<float>(rows * columns)};
  for (const auto& block : blocks) {
    const auto bytes = sim.read(block.tile, block.address, std::uint32_t{block.rows} * block.columns * 2);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) continue;
    for (std::uint16_t r = 0; r < block.rows; ++r)
      for (std::uint16_t c = 0; c < block.columns; ++c)
        m.values[(block.row_start + r) * columns + block.column_start + c] =
            f16_at(*bytes, vrk_compiler::rowwise::a16_element_offset(block.rows, r, c));
  }
  return m;
}

// The largest |actual - reference| over the reference's columns; image
// `image` of a batch reads rows image x 16 on.
float max_abs_error(const Matrix& actual, const std::vector<float>& reference, std::size_t columns,
                    std::size_t image = 0) {
  float worst = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const float a = actual.at(image * kSequence + i / columns, i % columns);
    worst = std::max(worst, std::abs(a - reference[i]));
  }
  return worst;
}

double cosine(std::span<const float> a, std::span<const float> b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return dot / std::sqrt(aa * bb);
}

// The attention objects' defines with the consolidated variant's row counts,
// which every attention command's name refers to.
vrk_sim::AttentionDefines consolidated(const vrk_compiler::attention::FlashAttentionPlan& plan,
                                       const AttentionKernelVariant& variant) {
  return vrk_sim::AttentionDefines::of(plan, variant.small_query_rows, variant.large_query_rows,
                                       variant.small_key_rows, variant.large_key_rows);
}

// Every bad read, as its message.
std::vector<std::string> bad_read_messages(const vrk_sim::ScheduleInterpreter& sim) {
  std::vector<std::string> out;
  for (const vrk_sim::BadRead& bad : sim.bad_reads()) out.push_back(bad.message());
  return out;
}

vrk_sim::ShapeDefines defines_of(const Graph& g) {
  vrk_sim::ShapeDefines defines;
  for (const auto& layer : g.layers)
    defines.add_attention(layer.profile_stages[1].phases.start, layer.profile_stages[1].phases.end,
                          consolidated(layer.attention, g.variant));
  if (!g.map.output.empty()) defines.add_attention(g.map_phase, g.schedule.phases.size(), consolidated(g.map.attention, g.variant));
  return defines;
}

struct Errors {
  float norm2 = 0;
  float gelu = 0;
  float gelu_padding = 0;  // largest |value| of the 28 padding columns
  float layer1 = 0;
  float post_norm = 0;
  float pooled = 0;
  double pooled_cosine = 0;
  bool pooled_rows_equal = false;
  std::vector<std::string> bad_reads{};  // unexpected ones
};

// Runs the whole graph and compares each diagnostic point with the reference.
Errors run_full_graph(const Graph& g) {
  Errors e;
  vrk_sim::ScheduleInterpreter sim(g.schedule);
  load(sim, g.host.bindings, g.host.bytes);
  load(sim, g.host.resident_bindings, g.host.resident_bytes);
  auto defines = defines_of(g);
  const auto provider = [&](std::size_t phase, const vrk_compiler::KernelCommand& command) -> const vrk_sim::KernelDefines& {
    return defines(phase, command);
  };
  const auto step = [&](std::size_t last) {
    const auto ran = sim.run_phases(sim.next_phase(), last, provider);
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
  };
  step(g.post_norm_phase);
  e.layer1 = max_abs_error(read_shards(sim, g.layers[1].output, kSequence, kHidden), reference_tensor("encoder_layer_01"),
                           kHidden);
  step(g.map_phase);
  e.post_norm = max_abs_error(read_shards(sim, g.post_norm, kSequence, kHidden), reference_tensor("post_layernorm"),
                              kHidden);
  step(g.schedule.phases.size());
  const Matrix pooled = read_shards(sim, g.map.output, 12, kHidden);
  const auto reference = reference_tensor("pooler_output");
  e.pooled = max_abs_error(pooled, reference, kHidden);
  e.pooled_cosine = cosine(std::span(pooled.values).first(kHidden), reference);
  e.pooled_rows_equal = true;
  for (std::size_t r = 1; r < 12; ++r)
    for (std::size_t c = 0; c < kHidden; ++c) e.pooled_rows_equal = e.pooled_rows_equal && pooled.at(r, c) == pooled.at(0, c);
  // Layer 0's diagnostics stay to the end.
  e.norm2 = max_abs_error(read_shards(sim, g.layers[0].norm2, kSequence, kHidden),
                          reference_tensor("encoder_layer_00_norm2"), kHidden);
  const Matrix gelu = read_blocks(sim, g.layers[0].mlp_gelu, kSequence, 128);
  const auto gelu_reference = reference_tensor("encoder_layer_00_mlp_gelu");
  for (std::size_t r = 0; r < kSequence; ++r) {
    for (std::size_t c = 0; c < 100; ++c) e.gelu = std::max(e.gelu, std::abs(gelu.at(r, c) - gelu_reference[r * 100 + c]));
    for (std::size_t c = 100; c < 128; ++c) e.gelu_padding = std::max(e.gelu_padding, std::abs(gelu.at(r, c)));
  }
  e.bad_reads = bad_read_messages(sim);
  return e;
}

void print(const char* name, const Errors& e) {
  std::printf("[ %s ] norm2 %.5f gelu %.5f layer_01 %.5f post_layernorm %.5f pooler %.5f cosine %.6f\n", name,
              e.norm2, e.gelu, e.layer1, e.post_norm, e.pooled, e.pooled_cosine);
}

// A whole-graph run's bounds. Beyond them, the program reads nothing it
// should not, GeLU's padding columns stay zero and the twelve pooled rows are
// equal.
struct FullGraphBounds {
  float norm2 = 0;
  float gelu = 0;
  float layer1 = 0;
  float post_norm = 0;
  std::optional<float> pooled;
  double pooled_cosine = 0;
};

void expect_full_graph_within(const Errors& e, const FullGraphBounds& bounds) {
  EXPECT_THAT(e.bad_reads, ::testing::IsEmpty());
  EXPECT_LE(e.norm2, bounds.norm2);
  EXPECT_LE(e.gelu, bounds.gelu);
  EXPECT_EQ(e.gelu_padding, 0.0F);
  EXPECT_LE(e.layer1, bounds.layer1);
  EXPECT_LE(e.post_norm, bounds.post_norm);
  if (bounds.pooled) {
    EXPECT_LE(e.pooled, *bounds.pooled);
  }
  EXPECT_GE(e.pooled_cosine, bounds.pooled_cosine);
  EXPECT_TRUE(e.pooled_rows_equal);
}

TEST(EncoderNumericTest, HalfPrecisionLinears) {
  const Graph g = build_graph({.precision = all_linears(SiglipLinearPrecision::F16())});
  ASSERT_EQ(g.layers.size(), 2u);
  const Errors e = run_full_graph(g);
  print("F16", e);
  expect_full_graph_within(e, {.norm2 = 0.02F,
                               .gelu = 0.02F,
                               .layer1 = 0.05F,
                               .post_norm = 0.05F,
                               .pooled = 0.05F,
                               .pooled_cosine = 0.999});
}

// The executable's bounds for 8-bit weights: the first layer's diagnostics
// within 0.2 and the pooled vector's cosine at least 0.995. The deeper
// tensors are held to a looser bound (measured: 0.28 and 0.22), against
// gross faults rather than rounding; the executable's road is held to the
// float64 pass with the same 8-bit weights far tighter (sim_process_test).
TEST(EncoderNumericTest, ExpandedEightBitWeights) {
  const Graph g = build_graph({});
  ASSERT_EQ(g.layers.size(), 2u);
  const Errors e = run_full_graph(g);
  print("F143Expanded", e);
  expect_full_graph_within(
      e, {.norm2 = 0.2F, .gelu = 0.2F, .layer1 = 0.4F, .post_norm = 0.4F, .pooled = {}, .pooled_cosine = 0.995});
}

// Measured only (activations quantised at 2^2 and 2^4): the 8-bit GEMMs'
// errors are reported, and the program must read nothing it should not.
TEST(EncoderNumericTest, NativeEightBitGemmsAreMeasured) {
  for (const std::int8_t scale : {-2, -4}) {
    SCOPED_TRACE(static_cast<int>(scale));
    const Graph g = build_graph({.precision = all_linears(SiglipLinearPrecision::F143Native(scale))});
    ASSERT_EQ(g.layers.size(), 2u);
    const Errors e = run_full_graph(g);
    print(scale == -2 ? "F143Native(-2)" : "F143Native(-4)", e);
    EXPECT_THAT(e.bad_reads, ::testing::IsEmpty());
    EXPECT_EQ(e.gelu_padding, 0.0F);
  }
}

TEST(EncoderNumericTest, TwoImagesWith32RowGemms) {
  SiglipEncoderTuning tuning = default_tuning();
  tuning.gemm_row_block_rows = 32;
  const Graph g =
      build_graph({.precision = all_linears(SiglipLinearPrecision::F16()), .tuning = tuning, .batch = 2, .heads = false});
  ASSERT_EQ(g.layers.size(), 2u);
  vrk_sim::ScheduleInterpreter sim(g.schedule);
  load(sim, g.host.bindings, g.host.bytes);
  load(sim, g.host.resident_bindings, g.host.resident_bytes);
  auto defines = defines_of(g);
  const auto ran = sim.run([&](std::size_t phase, const vrk_compiler::KernelCommand& command) -> const vrk_sim::KernelDefines& {
    return defines(phase, command);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_THAT(bad_read_messages(sim), ::testing::IsEmpty());
  const Matrix output = read_shards(sim, g.layers[1].output, 2 * kSequence, kHidden);
  const auto reference = reference_tensor("encoder_layer_01");
  for (std::size_t image = 0; image < 2; ++image) {
    SCOPED_TRACE(image);
    EXPECT_LE(max_abs_error(output, reference, kHidden, image), 0.05F);
  }
}

TEST(EncoderNumericTest, MapHeadAloneOnTheReferenceHiddenState) {
  vrk_compiler::Schedule s;
  s.tile_count = kTiles;
  HostTensorSet host;
  auto input = append_host_a16_matrix(s, "map.input", reference_tensor("post_layernorm"), kSequence, kHidden,
                                      kRowBlock, kEncoderDataBase, kEncoderDataLimit, host);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  auto map = append_siglip_map_head(s, *input, tiny_model(), kSequence, kRowBlock, kTiles, kEncoderDataBase,
                                    kEncoderDataLimit, host);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  vrk_sim::ScheduleInterpreter sim(s);
  load(sim, host.bindings, host.bytes);
  load(sim, host.resident_bindings, host.resident_bytes);
  // Not consolidated: the head's own variant.
  vrk_sim::ShapeDefines defines;
  defines.add_attention(0, s.phases.size(), vrk_sim::AttentionDefines::of(map->attention));
  const auto ran = sim.run([&](std::size_t phase, const vrk_compiler::KernelCommand& command) -> const vrk_sim::KernelDefines& {
    return defines(phase, command);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_THAT(bad_read_messages(sim), ::testing::IsEmpty());
  const Matrix pooled = read_shards(sim, map->output, 12, kHidden);
  const auto reference = reference_tensor("pooler_output");
  const double similarity = cosine(std::span(pooled.values).first(kHidden), reference);
  std::printf("[ MAP alone ] cosine %.6f\n", similarity);
  EXPECT_GE(similarity, 0.999);
}

}  // namespace
}  // namespace vrk_runtime::siglip
