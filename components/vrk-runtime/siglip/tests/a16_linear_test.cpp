/*
 * Checks the A16 linear append on one host input of 12 × 64 values spread over 16 tiles. The
 * weight and bias must be staged as resident blocked f16 bindings whose padded columns are zero
 * and whose homes live for the whole program. Short weights or biases must leave the schedule and
 * host set unchanged, and an output offset must select the right weight rows. Every weight element
 * must land in its AmpB16x16 place, whether read from a vector or from an unaligned byte view.
 */
#include "vrk_runtime/siglip/a16_linear.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <cstdint>
#include <vector>

#include "vrk_base/half.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::BlockPlacement;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::MemoryPolicy;
using vrk_compiler::Schedule;
using vrk_package::Binding;
using vrk_testing::ErrorIs;

// This single window serves both the input matrix and the contiguous memory policy in every test.
constexpr std::uint32_t kBase = 0x60000, kLimit = 0xE8000;

// A schedule, host set and input placements built together, so each test starts from the same
// appended input.
struct Linear {
  Schedule schedule;
  HostTensorSet host;  // holds the input matrix
  std::vector<vrk_compiler::rowwise::RowShardPlacement> input;
};

// 12 rows of 64 features as one host shard on 16 tiles.
Linear with_input() {
  Linear out;
  out.schedule.tile_count = 16;
  const std::vector<float> x(12 * 64, 0.25F);
  // The arguments are 12 rows, 64 columns and 12 rows per shard, so all rows land in one shard.
  auto shards = append_host_a16_matrix(out.schedule, "x", x, 12, 64, 12, kBase, kLimit, out.host);
  EXPECT_TRUE(shards.has_value());
  out.input = *shards;
  return out;
}

// The bytes of one slice of a resident binding: bindings lie one after the
// other in the image, slices count from their binding's first byte.
std::vector<std::uint8_t> slice_bytes(const HostTensorSet& host, std::size_t binding, std::size_t slice) {
  // Resident bindings are packed back to back, so a binding starts after the summed slice sizes of
  // all earlier bindings.
  std::uint64_t start = 0;
  for (std::size_t b = 0; b < binding; ++b)
    for (const auto& s : host.resident_bindings[b].slices) start += s.size;
  const auto& s = host.resident_bindings[binding].slices[slice];
  return {host.resident_bytes.begin() + static_cast<std::ptrdiff_t>(start + s.file_offset),
          host.resident_bytes.begin() + static_cast<std::ptrdiff_t>(start + s.file_offset + s.size)};
}

// A home at the slice's place that lives for the whole program.
bool has_resident_home(const Schedule& schedule, const vrk_package::RegionSlice& slice) {
  // Allocations name logical tiles while slices name physical ones, so each tile is mapped through
  // the k710 topology before comparing.
  const auto topology = vrk_exchange::Topology::k710();
  const auto& physical = topology.logical_to_physical();
  return std::ranges::any_of(schedule.allocations, [&](const vrk_compiler::Allocation& a) {
    // Only a home allocation at the same address that lives from phase 0 to the open lifetime
    // counts as resident.
    return physical.at(a.tile) == slice.tile && a.address == slice.tile_address && a.kind.is_home() &&
           a.live_from == 0 && a.live_until == kOpenLifetime;
  });
}

bool all_zero(const std::vector<std::uint8_t>& bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

TEST(A16LinearTest, PaddedOutputColumnsAreZero) {
  Linear l = with_input();
  std::vector<float> weight(64 * 768), bias(768);
  for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = 1.0F + static_cast<float>(i % 7);
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 2.0F;
  const auto policy = MemoryPolicy::contiguous(kBase, kLimit);
  // 768 real output columns are padded to 832, with 64 inner rows and offset 0. The padding is 832
  // / 64 = 13 column blocks.
  auto output = append_a16_linear_c16_with_memory_policy(l.schedule, l.input, 12, 64, 832, 64, 768, 0, weight, bias,
                                                         "fc", 12, 16, kBase, kLimit, policy, l.host);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_EQ(output->size(), 13u);  // one row block of 13 column blocks

  ASSERT_EQ(l.host.resident_bindings.size(), 2u);
  const Binding& weights = l.host.resident_bindings[0];
  const Binding& biases = l.host.resident_bindings[1];
  EXPECT_EQ(weights.name, "fc.weight");
  EXPECT_EQ(weights.shape, (std::vector<std::uint32_t>{64, 832}));
  EXPECT_EQ(biases.name, "fc.bias");
  // The bias is stored as one 64-wide row per column block, hence 13 × 64.
  EXPECT_EQ(biases.shape, (std::vector<std::uint32_t>{13, 64}));
  ASSERT_EQ(weights.slices.size(), 13u);
  ASSERT_EQ(biases.slices.size(), 13u);
  // Columns 768 to 831 form the last block of each: zero weights and bias.
  for (std::size_t block = 0; block < 13; ++block) {
    SCOPED_TRACE(block);
    // Weights are at least 1 and biases are 2, so only block 12, holding columns 768–831, can be
    // all zero.
    EXPECT_EQ(all_zero(slice_bytes(l.host, 0, block)), block == 12);
    EXPECT_EQ(all_zero(slice_bytes(l.host, 1, block)), block == 12);
  }
  // The input is the one non-resident binding. The weight and bias went to the resident image
  // instead.
  EXPECT_EQ(l.host.bindings.size(), 1u);  // the input only

  // Weights and biases stay for the whole program.
  for (const Binding* binding : {&weights, &biases})
    for (const auto& slice : binding->slices) EXPECT_TRUE(has_resident_home(l.schedule, slice)) << binding->name;
}

TEST(A16LinearTest, ShortWeightOrBiasAppendsNothing) {
  // One vector is one element short in each pair, either the weight or the bias.
  const std::vector<float> weight(64 * 768 - 1, 1.0F), full_weight(64 * 768, 1.0F), bias(768, 0.0F),
      short_bias(767, 0.0F);
  const auto policy = MemoryPolicy::contiguous(kBase, kLimit);
  for (const auto& [w, b] : {std::pair(&weight, &bias), std::pair(&full_weight, &short_bias)}) {
    Linear l = with_input();
    // Kept as a copy, so that any partial append before the failure would show up as a difference.
    const Linear before = l;
    auto output = append_a16_linear_c16_with_memory_policy(l.schedule, l.input, 12, 64, 768, 64, 768, 0, *w, *b, "fc",
                                                           12, 16, kBase, kLimit, policy, l.host);
    ASSERT_FALSE(output.has_value());
    EXPECT_THAT(output, ErrorIs("fc weight or bias is smaller than its declared slice"));
    EXPECT_EQ(l.schedule, before.schedule);
    EXPECT_EQ(l.host, before.host);
  }
}

TEST(A16LinearTest, OutputOffsetSelectsTheSlice) {
  // Features 64..127 of a 192-feature weight: weight(k, n) = w[(n + 64) x 64 + k].
  Linear l = with_input();
  std::vector<float> weight(192 * 64), bias(192);
  // Each weight element equals its row index i / 64, that is, its output feature. The first
  // element of block 0 is therefore feature 64, or 64.0.
  for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>(i / 64);  // the feature number
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<float>(i);
  const auto policy = MemoryPolicy::contiguous(kBase, kLimit);
  auto output = append_a16_linear_c16_with_memory_policy(l.schedule, l.input, 12, 64, 64, 64, 64, 64, weight, bias,
                                                         "key", 12, 16, kBase, kLimit, policy, l.host);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // AmpB16x16 starts with column 0 (feature 64) down the first 16 rows; the
  // AmpC16F16 bias starts with column 0 (bias[64]).
  const auto weights = slice_bytes(l.host, 0, 0);
  const auto biases = slice_bytes(l.host, 1, 0);
  const std::uint16_t f64 = vrk_base::f32_to_f16_bits(64.0F);
  // The first f16 element is reassembled low byte first, the same order the staging writes.
  EXPECT_EQ(weights[0] | weights[1] << 8, f64);
  EXPECT_EQ(biases[0] | biases[1] << 8, f64);
}

// Every element of the resident weight, decoded through the block layout,
// against weight(k, n) = w[(n + offset) x actual_inner + k], with zeros in
// the inner rows and output columns past the slice: by stored vector and by
// a view of unaligned bytes (as a model file maps them).
TEST(A16LinearTest, EveryWeightElementLandsInItsBlockPlace) {
  // The 48 inner rows pad to one 64-row block, and the 70 outputs pad to 128, giving two 64-column
  // slices. The offset of 10 skips the first 10 weight rows.
  constexpr std::uint16_t kInner = 48, kOutput = 70, kOffset = 10, kPaddedOutput = 128;
  std::vector<float> weight((kOffset + kOutput) * kInner), bias(kOffset + kOutput);
  // Values vary along the whole weight, so an element placed in the wrong spot would show up as a
  // mismatch.
  for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>(i % 1999) / 8.0F - 100.0F;
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<float>(i);
  // One leading spare byte makes `subspan(1)` start the floats at an address that is not
  // float-aligned.
  std::vector<std::byte> unaligned(1 + sizeof(float) * weight.size());
  std::memcpy(unaligned.data() + 1, weight.data(), sizeof(float) * weight.size());
  const vrk_models::F32View weight_view(std::span<const std::byte>(unaligned).subspan(1));
  const vrk_models::F32View bias_view(std::as_bytes(std::span<const float>(bias)));
  const auto policy = MemoryPolicy::contiguous(kBase, kLimit);

  for (const bool by_view : {false, true}) {
    SCOPED_TRACE(by_view ? "view" : "vector");
    Linear l = with_input();
    auto output = by_view ? append_a16_linear_c16_with_memory_policy(l.schedule, l.input, 12, 64, kPaddedOutput,
                                                                     kInner, kOutput, kOffset, weight_view, bias_view,
                                                                     "fc", 12, 16, kBase, kLimit, policy, l.host)
                          : append_a16_linear_c16_with_memory_policy(l.schedule, l.input, 12, 64, kPaddedOutput,
                                                                     kInner, kOutput, kOffset, weight, bias, "fc", 12,
                                                                     16, kBase, kLimit, policy, l.host);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    ASSERT_EQ(l.host.resident_bindings.size(), 2u);
    const Binding& weights = l.host.resident_bindings[0];
    std::size_t checked = 0;
    for (std::size_t slice = 0; slice < weights.slices.size(); ++slice) {
      const std::vector<std::uint8_t> bytes = slice_bytes(l.host, 0, slice);
      const auto& block = weights.slices[slice];
      // Every slice is a full 64 × 64 block of f16, which is 8192 bytes.
      ASSERT_EQ(block.size, 64u * 64u * 2u);
      for (std::uint16_t linear = 0; linear < 64 * 64; ++linear) {
        const auto [row, column] =
            blocked_data::block_coordinates(blocked_data::BlockLayout::AmpB16x16, 64, 64, linear);
        const std::size_t k = row, n = slice * 64 + column;
        // Inner rows from 48 and output columns from 70 onward must be zero padding.
        const float expected = k < kInner && n < kOutput ? weight[(n + kOffset) * kInner + k] : 0.0F;
        const std::uint16_t got = static_cast<std::uint16_t>(bytes[2 * linear] | bytes[2 * linear + 1] << 8);
        ASSERT_EQ(got, vrk_base::f32_to_f16_bits(expected)) << "k " << k << " n " << n;
        ++checked;
      }
    }
    // The check covers two slices of 4096 elements each, so 64 × 128 = 8192 elements in all.
    EXPECT_EQ(checked, std::size_t{64} * kPaddedOutput);
  }
}

}  // namespace
}  // namespace vrk_runtime::siglip
