/*
 * Checks the host tensors built by the patch-embedding stage against values recomputed from the
 * reference image and the model's tensors. `run_stage` yields the plan and the stage, and the
 * tests check binding names, shapes and dtypes, back-to-back slices, and row shards that cover
 * every row. `decode` reads each tensor's bytes back into a row-major matrix through its block
 * layout, and `host_matrices` does this for the input and the two resident tensors. Other tests
 * cover inner-dimension padding with a batch of two images, the exact element order inside blocks,
 * and the refusal of a reference image of the wrong shape.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>

#include "stage_support.hpp"
#include "support.hpp"
#include "ulmar/patch_embedding.hpp"
#include "vrk_base/half.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_testing/matchers.hpp"

namespace ulmar {
namespace {

using testing::run_stage;
using testing::StageRun;
using vrk_compiler::BlockPlacement;
using vrk_runtime::blocked_data::BlockLayout;

// A missing tensor records a non-fatal failure and yields an empty vector, so the test carries on.
std::vector<float> tensor(const vrk_models::TensorArchive& archive, const char* name) {
  auto values = archive.tensor_f32(name);
  EXPECT_TRUE(values.has_value()) << name;
  return values.value_or(std::vector<float>{});
}

// Requires the slices to be packed back to back from offset 0 in order: each file_offset must
// equal the total of the sizes before it. The return value is the binding's byte count.
std::uint64_t slice_bytes(const vrk_package::Binding& binding) {
  std::uint64_t total = 0;
  for (const auto& slice : binding.slices) {
    EXPECT_EQ(slice.file_offset, total) << binding.name;
    total += slice.size;
  }
  return total;
}

// Binary16 bits of a host matrix read back from its blocks' bytes through
// the layout's element order; every element must appear exactly once.
std::vector<std::uint16_t> decode(std::span<const std::uint8_t> bytes, std::span<const BlockPlacement> blocks,
                                  BlockLayout layout, std::size_t rows, std::size_t columns) {
  // One past the largest 16-bit value, so an unwritten cell differs from every real half value,
  // including 0.
  constexpr std::uint32_t kUnset = 0x10000;
  std::vector<std::uint32_t> matrix(rows * columns, kUnset);
  std::size_t offset = 0;
  for (const auto& block : blocks) {
    // `offset` advances 2 bytes per element across all blocks, so the blocks' bytes must lie end
    // to end in list order.
    const std::size_t count = std::size_t{block.rows} * block.columns;
    for (std::size_t linear = 0; linear < count; ++linear, offset += 2) {
      const auto [row, column] = vrk_runtime::blocked_data::block_coordinates(
          layout, block.rows, block.columns, static_cast<std::uint16_t>(linear));
      // The in-block coordinates are shifted by the block's start; `at` throws if the cell falls
      // outside the matrix.
      auto& cell = matrix.at((block.row_start + row) * columns + block.column_start + column);
      EXPECT_EQ(cell, kUnset) << "element written twice";
      // Little-endian: the low byte comes first.
      cell = static_cast<std::uint32_t>(bytes[offset] | (bytes[offset + 1] << 8));
    }
  }
  // Every byte must be consumed, neither fewer nor more.
  EXPECT_EQ(offset, bytes.size());
  std::vector<std::uint16_t> bits(matrix.size());
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    EXPECT_NE(matrix[i], kUnset) << "element " << i << " missing";
    bits[i] = static_cast<std::uint16_t>(matrix[i]);
  }
  return bits;
}

// Comparisons are made on exact binary16 bits, so each expected value is rounded once, the same
// way.
std::uint16_t f16(float value) { return vrk_base::f32_to_f16_bits(value); }

// Host matrices of one run, decoded.
struct HostMatrices {
  std::vector<std::uint16_t> patches, patch_weight, position_bias;
};

// The single input binding holds the patches. The resident bytes hold patch_weight and then
// position_bias, split at the first resident binding's byte total. Both checks are non-fatal, so a
// mismatch still lets the decoding run.
HostMatrices host_matrices(const StageRun& run) {
  const auto& host = run.stage.host;
  EXPECT_EQ(host.bindings.size(), 1u);
  EXPECT_EQ(host.resident_bindings.size(), 2u);
  const std::size_t weight_bytes = slice_bytes(host.resident_bindings.at(0));
  const std::span<const std::uint8_t> resident(host.resident_bytes);
  // The bias blocks cover the output blocks' rows and columns, in their order.
  return {decode(host.bytes, run.plan.left, BlockLayout::AmpA16, run.shape.rows, run.shape.inner),
          decode(resident.first(weight_bytes), run.plan.right, BlockLayout::AmpB16x16, run.shape.inner,
                 run.shape.columns),
          decode(resident.subspan(weight_bytes), run.plan.output, BlockLayout::AmpC16F16, run.shape.rows,
                 run.shape.columns)};
}

TEST(PatchStageTest, TinyModelOnTheCard) {
  const StageRun run = run_stage(ULMAR_SIGLIP_PROFILE_DIR, 1);
  const auto& host = run.stage.host;
  const auto& config = run.model.config();

  // One input and two resident tensors, in push order, each binding's
  // slices adding up to its bytes.
  ASSERT_EQ(host.bindings.size(), 1u);
  ASSERT_EQ(host.resident_bindings.size(), 2u);
  EXPECT_EQ(host.bindings[0].name, "patches");
  EXPECT_EQ(host.resident_bindings[0].name, "patch_weight");
  EXPECT_EQ(host.resident_bindings[1].name, "position_bias");
  EXPECT_EQ(host.bindings[0].shape, (std::vector<std::uint32_t>{16, 192}));
  EXPECT_EQ(host.resident_bindings[0].shape, (std::vector<std::uint32_t>{192, 64}));
  EXPECT_EQ(host.resident_bindings[1].shape, (std::vector<std::uint32_t>{16, 64}));
  EXPECT_EQ(slice_bytes(host.bindings[0]), host.bytes.size());
  EXPECT_EQ(slice_bytes(host.resident_bindings[0]) + slice_bytes(host.resident_bindings[1]),
            host.resident_bytes.size());
  for (const auto* binding : {&host.bindings[0], &host.resident_bindings[0], &host.resident_bindings[1]})
    EXPECT_EQ(binding->dtype, "f16");

  // The stage's allocations must pass the schedule's own consistency check.
  const auto valid = run.plan.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();

  // The row shards cover the rows in order with every column.
  std::size_t next_row = 0;
  // Shards must start where the previous one ended, beginning at row 0, and each must span all 64
  // columns, so together they cover exactly rows 0 to 15.
  for (const auto& shard : run.stage.row_shards) {
    EXPECT_EQ(shard.row_start, next_row);
    EXPECT_EQ(shard.columns, 64);
    next_row += shard.rows;
  }
  EXPECT_EQ(next_row, 16u);

  const HostMatrices matrices = host_matrices(run);
  const auto pixels = tensor(run.reference, "pixel_values");
  const auto weights = tensor(run.model.tensors(), "vision_model.embeddings.patch_embedding.weight");
  const auto bias = tensor(run.model.tensors(), "vision_model.embeddings.patch_embedding.bias");
  const auto position = tensor(run.model.tensors(), "vision_model.embeddings.position_embedding.weight");
  // Host row r is patch r and column c is its inner element c, as `patch_value` indexes them.
  for (std::uint16_t r = 0; r < 16; ++r)
    for (std::uint16_t c = 0; c < 192; ++c)
      ASSERT_EQ(matrices.patches[r * 192 + c], f16(patch_value(pixels, config, r, c))) << r << ", " << c;
  // The model's weight is read with the output column as its outer index, weights[c * 192 + r], so
  // the host matrix is its 192 x 64 transpose.
  for (std::size_t r = 0; r < 192; ++r)
    for (std::size_t c = 0; c < 64; ++c)
      ASSERT_EQ(matrices.patch_weight[r * 64 + c], f16(weights[c * 192 + r])) << r << ", " << c;
  // Position and bias are added in f32 and rounded to binary16 only once.
  for (std::size_t r = 0; r < 16; ++r)
    for (std::size_t c = 0; c < 64; ++c)
      ASSERT_EQ(matrices.position_bias[r * 64 + c], f16(position[r * 64 + c] + bias[c])) << r << ", " << c;
}

TEST(PatchStageTest, PaddedInnerAndRepeatedBatch) {
  // 3 x 14 x 14 = 588 patch elements, padded to 640; 25 patches per image, two images.
  const StageRun run = run_stage(ULMAR_SIGLIP_4X128_DIR, 2);
  ASSERT_EQ(run.shape.patch_elements, 588u);
  ASSERT_EQ(run.shape.inner, 640);
  // 2 images x 25 patches gives 50 rows.
  ASSERT_EQ(run.shape.rows, 50);
  const HostMatrices matrices = host_matrices(run);
  const auto pixels = tensor(run.reference, "pixel_values");
  for (std::size_t r = 0; r < 50; ++r) {
    for (std::size_t c = 0; c < 640; ++c) {
      // Both images' rows are compared with patches of the same reference pixels, indexed by r %
      // 25; inner columns from 588 on must be zero.
      const std::uint16_t expected = c < 588 ? f16(patch_value(pixels, run.model.config(), r % 25, c)) : 0;
      ASSERT_EQ(matrices.patches[r * 640 + c], expected) << r << ", " << c;
    }
    for (std::size_t c = 0; c < 128; ++c)
      ASSERT_EQ(matrices.position_bias[r * 128 + c], matrices.position_bias[(r % 25) * 128 + c]) << r << ", " << c;
  }
  // The padded weight rows are zero, so the padded inner columns add nothing to the product.
  for (std::size_t r = 588; r < 640; ++r)
    for (std::size_t c = 0; c < 128; ++c) ASSERT_EQ(matrices.patch_weight[r * 128 + c], 0) << r << ", " << c;
}

TEST(PatchStageTest, LaneOrderInsideBlocks) {
  const StageRun run = run_stage(ULMAR_SIGLIP_PROFILE_DIR, 1);
  const auto& host = run.stage.host;
  const auto weights = tensor(run.model.tensors(), "vision_model.embeddings.patch_embedding.weight");
  const auto bias = tensor(run.model.tensors(), "vision_model.embeddings.patch_embedding.bias");
  const auto position = tensor(run.model.tensors(), "vision_model.embeddings.position_embedding.weight");
  const auto at = [](std::span<const std::uint8_t> bytes, std::size_t k) {
    return static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  };
  // Lane i holds column kLanes[i] of a 16-column group: lanes 0 and 1 are columns 0 and 1, and
  // lanes 2 and 3 are columns 8 and 9.
  constexpr std::array<std::size_t, 16> kLanes = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

  // "patch_weight": its first block (64 rows) starts with rows 0 to 15 of the
  // columns in lane order, 16 rows per column, then rows 16 to 31.
  const BlockPlacement& weight_block = run.plan.right.at(0);
  ASSERT_EQ(weight_block.rows, 64);
  const std::span<const std::uint8_t> weight_bytes(host.resident_bytes);
  for (std::size_t half = 0; half < 2; ++half)
    for (std::size_t lane = 0; lane < 16; ++lane)
      for (std::size_t row = 0; row < 16; ++row) {
        const std::size_t r = weight_block.row_start + 16 * half + row;
        const std::size_t c = weight_block.column_start + kLanes[lane];
        // A 16-row by 16-lane group is 256 elements, with 16 consecutive rows per lane: element 32
        // is row 0 at lane 2, which is column 8.
        ASSERT_EQ(at(weight_bytes, 256 * half + 16 * lane + row), f16(weights[c * 192 + r])) << half << lane << row;
      }

  // "position_bias": its first block starts with its row 0 at the columns in lane order.
  const std::size_t bias_offset = slice_bytes(host.resident_bindings.at(0));
  const BlockPlacement& output_block = run.plan.output.at(0);
  for (std::size_t lane = 0; lane < 16; ++lane) {
    const std::size_t r = output_block.row_start;
    const std::size_t c = output_block.column_start + kLanes[lane];
    EXPECT_EQ(at(std::span(host.resident_bytes).subspan(bias_offset), lane), f16(position[r * 64 + c] + bias[c]))
        << lane;
  }
  // "patches": its first block starts with row 0, columns 0 to 15, then row 1.
  const auto pixels = tensor(run.reference, "pixel_values");
  const BlockPlacement& left_block = run.plan.left.at(0);
  // The first 32 elements are two rows of 16 columns: element 17 is row 1, column 1 of the block.
  for (std::size_t k = 0; k < 32; ++k) {
    const auto r = static_cast<std::uint16_t>(left_block.row_start + k / 16);
    const auto c = static_cast<std::uint16_t>(left_block.column_start + k % 16);
    EXPECT_EQ(at(host.bytes, k), f16(patch_value(pixels, run.model.config(), r, c))) << k;
  }
}

TEST(PatchStageTest, ShortReferenceImageIsRefused) {
  // The model's tensors are shape-checked when it is opened, the reference
  // image only here.
  testing::TempDir dir;
  // This image has 10 values, far fewer than the [1, 3, 36, 36] the model expects.
  testing::write_safetensors(dir.file("reference.safetensors"), {{"pixel_values", {1, 10}, std::vector<float>(10)}});
  auto reference = vrk_models::TensorArchive::open(dir.file("reference.safetensors"));
  ASSERT_TRUE(reference.has_value());
  // `prepare_stage` gives the plan and model without building the stage, so the shape error comes
  // from `patch_embedding_stage` itself.
  StageRun run = testing::prepare_stage(ULMAR_SIGLIP_PROFILE_DIR, 1);
  EXPECT_THAT(
      patch_embedding_stage(run.plan, run.model, *reference, run.shape),
      vrk_testing::ErrorIs("invalid SigLIP model: reference pixel_values has shape [1, 10], expected [1, 3, 36, 36]"));
}

}  // namespace
}  // namespace ulmar
