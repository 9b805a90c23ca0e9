/*
 * Builds the patch-embedding stage for tests the way the road builds it. prepare_stage opens the
 * SigLIP weights and the batch-1 reference archive from one directory, derives the GEMM shape from
 * the model's config, picks a row block and plans the blocked GEMM. run_stage then passes the
 * plan, model, reference and shape to patch_embedding_stage. Failures in preparation are non-fatal
 * expectations, so preparation carries on after one.
 */
#pragma once

// The patch-embedding stage run as the road runs it, for the stage's tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ulmar/patch_embedding.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/gemm_row_block.hpp"

namespace ulmar::testing {

// Holds everything one stage run needs; prepare_stage fills every field but stage, which run_stage
// sets.
struct StageRun {
  vrk_models::SiglipWeights model;
  vrk_models::TensorArchive reference;
  vrk_compiler::BlockedGemmPlan plan;
  PatchEmbeddingShape shape;
  PatchEmbedding stage;
};

// The road's state just before the stage: model, reference, shape and plan.
inline StageRun prepare_stage(const std::string& directory, std::uint16_t batch_size) {
  auto model = vrk_models::SiglipWeights::open(directory);
  EXPECT_TRUE(model.has_value()) << model.error().message();
  auto reference = vrk_models::TensorArchive::open(directory + "/reference-b1.safetensors");
  EXPECT_TRUE(reference.has_value()) << reference.error().message();
  const auto& config = model->config();
  PatchEmbeddingShape shape;
  shape.sequence_length = static_cast<std::uint16_t>(model->sequence_length());
  // One block of sequence_length rows per image, so 16 positions at batch 2 give 32 rows, narrowed
  // to 16 bits.
  shape.rows = static_cast<std::uint16_t>(shape.sequence_length * batch_size);
  shape.patch_elements = config.num_channels * config.patch_size * config.patch_size;
  // Rounds the patch length up to a multiple of 64, the inner block size: 3 channels of 8 x 8 give
  // 192, which stays 192, while 3 x 14 x 14 = 588 becomes 640.
  shape.inner = static_cast<std::uint16_t>((shape.patch_elements + 63) / 64 * 64);
  shape.columns = static_cast<std::uint16_t>(config.hidden_size);
  // Uses the same block sizes, tile count and data type as the plan below, so the chosen row block
  // fits that plan.
  const auto row_block = vrk_compiler::choose_gemm_row_block_for_shape(
      shape.rows, shape.inner, 64, shape.columns, 64, 1472, vrk_compiler::GemmDataType::F16());
  EXPECT_TRUE(row_block.has_value());
  // If no row block was found, the plan falls back to 16 rows per block.
  auto plan = vrk_compiler::plan_blocked_gemm({.rows = shape.rows,
                                               .inner_dimension = shape.inner,
                                               .columns = shape.columns,
                                               .block_dimension = 64,
                                               .inner_block_dimension = 64,
                                               .row_block_dimension = row_block.value_or(16),
                                               .tile_count = 1472,
                                               .data_base = 0x88000,
                                               .data_limit = 0xE8000,
                                               .data_type = vrk_compiler::GemmDataType::F16(),
                                               .retain_profile_metadata = true});
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  // The stage is left default-constructed here; run_stage builds it from the moved-in fields.
  return StageRun{std::move(*model), std::move(*reference), std::move(*plan), shape, {}};
}

// The stage as the road runs it: shape, row block and GEMM plan first.
inline StageRun run_stage(const std::string& directory, std::uint16_t batch_size) {
  StageRun run = prepare_stage(directory, batch_size);
  run.stage = patch_embedding_stage(run.plan, run.model, run.reference, run.shape).value();
  return run;
}

}  // namespace ulmar::testing
