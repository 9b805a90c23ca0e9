// The SigLIP staging builders together on the card's 1472 tiles with the
// executable's encoder memory policy and the bundled tiny model.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "vrk_base/half.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"
#include "vrk_runtime/siglip/a16_linear.hpp"
#include "vrk_runtime/siglip/gemm_blocking.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"
#include "vrk_runtime/siglip/precision.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::kOpenLifetime;
using vrk_compiler::MemoryPolicy;
using vrk_compiler::Schedule;
using vrk_compiler::Vrk21MemoryRegion;
using vrk_package::Binding;

// The tile address range shared by the memory policy and every builder call below.
constexpr std::uint32_t kIntegrationBase = 0x6C000, kIntegrationLimit = 0xE8000;

// Resident homes try OrdinaryHigh first and transient buffers OrdinaryLow first. EXPECT is used
// instead of ASSERT because gtest's ASSERT cannot return from a function that returns a value.
MemoryPolicy encoder_policy() {
  const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                        Vrk21MemoryRegion::Interleaved};
  const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryLow, Vrk21MemoryRegion::Interleaved,
                                         Vrk21MemoryRegion::OrdinaryHigh};
  auto policy = MemoryPolicy::vrk21(kIntegrationBase, kIntegrationLimit, resident, transient);
  EXPECT_TRUE(policy.has_value());
  return *policy;
}

// Sums a binding's slice sizes, so the total can be compared with the length of the byte image.
std::uint64_t binding_bytes(const Binding& binding) {
  std::uint64_t total = 0;
  for (const auto& slice : binding.slices) {
    EXPECT_EQ(slice.file_offset, total) << binding.name;  // contiguous from 0
    total += slice.size;
  }
  return total;
}

TEST(SiglipStagingIntegrationTest, TinyModelOnTheCard) {
  auto model = vrk_models::SiglipWeights::open(ULMAR_SIGLIP_PROFILE_DIR);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  auto reference = vrk_models::TensorArchive::open(ULMAR_SIGLIP_PROFILE_DIR "/reference-b1.safetensors");
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  // A missing tensor records a failure and yields an empty vector, so the rest of the test still
  // runs.
  const auto tensor = [&](const char* name) {
    auto values = model->tensor_f32(name);
    EXPECT_TRUE(values.has_value()) << name;
    return values.value_or(std::vector<float>{});
  };

  Schedule s;
  s.tile_count = 1472;
  HostTensorSet host;
  const MemoryPolicy policy = encoder_policy();

  // The embedding (16 x 64) as the host matrix the heads read.
  const auto embedding = reference->tensor_f32("embedding");
  ASSERT_TRUE(embedding.has_value());
  // The 16 x 64 embedding becomes the only input binding, which the checks after validation
  // confirm.
  auto hidden = append_host_a16_matrix_in_arenas(s, "embedding", *embedding, 16, 64, 16, policy.resident, host);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().message();

  // The MAP head's key/value slice of the fused projection: features 64 to 191.
  const auto in_proj_weight = tensor("vision_model.head.attention.in_proj_weight");
  const auto in_proj_bias = tensor("vision_model.head.attention.in_proj_bias");
  auto key_value = append_a16_linear_c16_with_memory_policy(s, *hidden, 16, 64, 128, 64, 128, 64, in_proj_weight,
                                                            in_proj_bias, "map.key_value", 16, 1472, kIntegrationBase,
                                                            kIntegrationLimit, policy, host);
  ASSERT_TRUE(key_value.has_value()) << key_value.error().message();

  // fc1 of layer 0: 100 outputs padded to 128.
  auto fc1 = append_a16_linear_c16_with_memory_policy(
      s, *hidden, 16, 64, 128, 64, 100, 0, tensor("vision_model.encoder.layers.0.mlp.fc1.weight"),
      tensor("vision_model.encoder.layers.0.mlp.fc1.bias"), "encoder_layer_00.mlp_fc1", 16, 1472, kIntegrationBase,
      kIntegrationLimit, policy, host);
  ASSERT_TRUE(fc1.has_value()) << fc1.error().message();

  // The first LayerNorm of layer 0 with its scale and bias from the model.
  const std::size_t allocation_start = s.allocations.size();
  const float epsilon = model->config().layer_norm_eps;
  // The epsilon is handed over as the raw bits of the f32 value.
  auto norm = vrk_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(
      s, *hidden, {kIntegrationBase, kIntegrationLimit, std::bit_cast<std::uint32_t>(epsilon)}, policy);
  ASSERT_TRUE(norm.has_value()) << norm.error().message();
  ASSERT_TRUE(push_layer_norm_affine(s, host, *model, 0, "layer_norm1", 64, norm->affine, allocation_start).has_value());

  // The attention output projection with 8-bit weights expanded on the tiles.
  const auto out_proj = tensor("vision_model.encoder.layers.0.self_attn.out_proj.weight");
  // The GEMM data type is derived from the weight values under the F143Expanded precision.
  const auto data_type = SiglipLinearPrecision::F143Expanded().gemm_data_type(out_proj);
  const std::size_t phase_start = s.phases.size();
  auto gemm = vrk_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      s, *hidden, gemm_config(16, 64, 64, 16, 1472, kIntegrationBase, kIntegrationLimit, data_type, true), policy);
  ASSERT_TRUE(gemm.has_value()) << gemm.error().message();
  // The model stores the weight as 64 inputs per output, so element (k, n) is at n x 64 + k; k =
  // 3, n = 2 reads index 131.
  const auto out_proj_value = [&](std::uint16_t k, std::uint16_t n) { return out_proj[std::size_t{n} * 64 + k]; };
  ASSERT_TRUE(push_gemm_weight(s, host, "encoder_layer_00.attention_output.weight", 64, 64, gemm->right, data_type,
                               phase_start, out_proj_value)
                  .has_value());

  // Fails if the allocations made by all the builders above are inconsistent.
  const auto valid = s.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();

  // Each image is its bindings' bytes one after the other.
  std::uint64_t input_bytes = 0, resident_bytes = 0;
  for (const auto& binding : host.bindings) input_bytes += binding_bytes(binding);
  for (const auto& binding : host.resident_bindings) resident_bytes += binding_bytes(binding);
  EXPECT_EQ(input_bytes, host.bytes.size());
  EXPECT_EQ(resident_bytes, host.resident_bytes.size());
  ASSERT_EQ(host.bindings.size(), 1u);
  EXPECT_EQ(host.bindings[0].name, "embedding");

  // Every weight, bias and affine home stays for the whole program.
  const auto topology = vrk_exchange::Topology::k710();
  const auto& physical = topology.logical_to_physical();
  std::vector<std::string> names;
  for (const auto& binding : host.resident_bindings) {
    names.push_back(binding.name);
    for (const auto& slice : binding.slices) {
      // A matching allocation is a home at the slice's address that lives from phase 0 to
      // kOpenLifetime.
      EXPECT_TRUE(std::ranges::any_of(s.allocations, [&](const vrk_compiler::Allocation& a) {
        return physical.at(a.tile) == slice.tile && a.address == slice.tile_address && a.kind.is_home() &&
               a.live_from == 0 && a.live_until == kOpenLifetime;
      })) << binding.name;
    }
  }
  // The order follows the pushes: weight before bias for each linear, then the affine rows, then
  // the GEMM weight.
  EXPECT_EQ(names, (std::vector<std::string>{"map.key_value.weight", "map.key_value.bias",
                                             "encoder_layer_00.mlp_fc1.weight", "encoder_layer_00.mlp_fc1.bias",
                                             "encoder_layer_00.layer_norm1.affine",
                                             "encoder_layer_00.attention_output.weight"}));

  // The key/value weight begins with feature 64, input 0: in_proj_weight[64 x 64].
  const std::uint16_t first = vrk_base::f32_to_f16_bits(in_proj_weight[4096]);
  // The first resident binding is the key/value weight, and its first f16 value is read
  // little-endian from the first two bytes.
  EXPECT_EQ(host.resident_bytes[0] | host.resident_bytes[1] << 8, first);

  // The affine binding holds the scale row, then the bias row (two 1-row
  // shards), 128 bytes each.
  const Binding& affine = host.resident_bindings[4];
  // 64 f16 values make 128 bytes per row, so the bias row's slice starts at file offset 128.
  EXPECT_EQ(affine.shape, (std::vector<std::uint32_t>{2, 64}));
  ASSERT_EQ(affine.slices.size(), 2u);
  EXPECT_EQ(affine.slices[1].file_offset, 128u);
}

}  // namespace
}  // namespace vrk_runtime::siglip
