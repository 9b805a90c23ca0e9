// Host staging of one full-size MLP weight (1152 x 4304, padded to 4352
// columns) as 128 x 64 blocks: half precision, and the two passes of the
// 8-bit block-scaled path.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vrk_runtime/blocked_data.hpp"

namespace {

using namespace vrk_runtime::blocked_data;

// Covers 1152 x 4352 with 128 x 64 blocks, row block by row block: 9 row blocks times 68 column
// blocks gives 612 blocks. Each block's tile is its index modulo 1472, which 612 blocks never
// reach, and every block has the same address.
std::vector<BlockRegion> weight_blocks() {
  std::vector<BlockRegion> blocks;
  for (std::uint16_t r = 0; r < 1152; r += 128)
    for (std::uint16_t c = 0; c < 4352; c += 64)
      blocks.push_back(BlockRegion{static_cast<std::uint16_t>(blocks.size() % 1472), 0x60000, r, 128, c, 64});
  return blocks;
}

// Columns from 4304 up are padding and read as zero. Other values are (r*31 + c*17) mod 255 minus
// 127, so -127..127, divided by 64. The result depends only on the coordinates, which the 8-bit
// path needs because it asks twice.
float weight(std::uint16_t r, std::uint16_t c) {
  return c >= 4304 ? 0.0F : static_cast<float>((r * 31 + c * 17) % 255 - 127) / 64.0F;
}

void BM_BlockedMatrixF16(benchmark::State& state) {
  const auto blocks = weight_blocks();
  for (auto _ : state) {
    auto bytes = blocked_matrix_f16(blocks, BlockLayout::AmpB16x16, weight);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * 1152 * 4352);
}
BENCHMARK(BM_BlockedMatrixF16)->Unit(benchmark::kMillisecond);

// Both passes are timed together: the block scales first, then the encoding with them. The item
// count includes the padding columns.
void BM_BlockedMatrixF143(benchmark::State& state) {
  const auto blocks = weight_blocks();
  for (auto _ : state) {
    auto scales = f143_block_scales(blocks, weight);
    auto bytes = blocked_matrix_f8_f143_by_block(blocks, BlockLayout::AmpB16x16, scales, weight);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * 1152 * 4352);
}
BENCHMARK(BM_BlockedMatrixF143)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
