// The patch-embedding stage run through the schedule interpreter: the
// schedule it builds, fed with the host tensors as bound, computes the
// model's patch and position embedding.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "stage_support.hpp"
#include "vrk_base/half.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_sim/schedule_defines.hpp"
#include "vrk_sim/schedule_interpreter.hpp"

namespace ulmar {
namespace {

// Writes every slice of `bindings` (physical tiles, offsets into `bytes`)
// into the interpreter's tile memory, as loading the package would.
void load(vrk_sim::ScheduleInterpreter& sim, const std::vector<vrk_package::Binding>& bindings,
          std::span<const std::uint8_t> bytes) {
  const auto topology = vrk_exchange::Topology::k710();
  const auto& logical_to_physical = topology.logical_to_physical();
  std::map<std::uint32_t, std::uint16_t> logical;
  for (std::size_t tile = 0; tile < logical_to_physical.size(); ++tile)
    logical[logical_to_physical[tile]] = static_cast<std::uint16_t>(tile);
  std::size_t binding_start = 0;
  for (const auto& binding : bindings) {
    std::size_t binding_bytes = 0;
    for (const auto& slice : binding.slices) {
      const auto written = sim.write(logical.at(slice.tile), slice.tile_address,
                                     bytes.subspan(binding_start + slice.file_offset, slice.size));
      ASSERT_TRUE(written.has_value()) << binding.name << ": " << written.error().message();
      binding_bytes += slice.size;
    }
    binding_start += binding_bytes;
  }
}

TEST(PatchStageSimTest, TinyModelComputesTheEmbedding) {
  const testing::StageRun run = testing::run_stage(ULMAR_SIGLIP_PROFILE_DIR, 1);
  vrk_sim::ScheduleInterpreter sim(run.plan.schedule);
  load(sim, run.stage.host.bindings, run.stage.host.bytes);
  load(sim, run.stage.host.resident_bindings, run.stage.host.resident_bytes);
  vrk_sim::ShapeDefines defines;
  const auto ran = sim.run(std::ref(defines));
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  for (const auto& bad : sim.bad_reads()) ADD_FAILURE() << bad.message();

  const auto embedding = run.reference.tensor_f32("embedding");
  ASSERT_TRUE(embedding.has_value());
  ASSERT_EQ(embedding->size(), 16u * 64u);
  std::size_t compared = 0;
  for (const auto& shard : run.stage.row_shards) {
    const auto bytes = sim.read(shard.tile, shard.address, std::uint32_t{shard.rows} * shard.columns * 2);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    for (std::uint16_t row = 0; row < shard.rows; ++row) {
      for (std::uint16_t column = 0; column < shard.columns; ++column) {
        const std::uint32_t offset = vrk_compiler::rowwise::a16_element_offset(shard.rows, row, column);
        const float device = vrk_base::f16_bits_to_f32(
            static_cast<std::uint16_t>((*bytes)[offset] | ((*bytes)[offset + 1] << 8)));
        const float expected = (*embedding)[(shard.row_start + row) * 64 + column];
        // The inputs are rounded to FP16 (11 significant bits) before a
        // 192-term product, and the result after it and after the add: a
        // few FP16 steps (2^-10 relative) of values up to about 2.
        EXPECT_NEAR(device, expected, 2e-3 + 2e-3 * std::fabs(expected)) << shard.row_start + row << ", " << column;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 16u * 64u);
}

}  // namespace
}  // namespace ulmar
