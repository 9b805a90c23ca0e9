#pragma once

// A linear layer y = x W^T + b whose input is row-sharded FP16 (A16) and
// whose output is the blocked FP16 GEMM output (C16): the GEMM, the resident
// weight and bias bytes and the in-place bias add.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_models/tensor_archive.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace vrk_runtime::siglip {

// `weight` is stored output-major (`actual_inner` values per output feature)
// and `output_offset` selects the first output feature of the slice used, so
// that a slice of a fused weight can be one linear; the GEMM multiplies by a
// `padded_inner` x `padded_output` matrix whose padding is zero, and so is
// the bias beyond `actual_output`. The weight ("{name}.weight") and bias
// ("{name}.bias", one 64-column row per output block column) stay resident.
// The input shards' lifetimes are the caller's. On failure the schedule and
// `host` keep what was appended before the failing step.
Result<std::vector<vrk_compiler::BlockPlacement>> append_a16_linear_c16_with_memory_policy(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    std::uint16_t rows, std::uint16_t padded_inner, std::uint16_t padded_output, std::uint16_t actual_inner,
    std::uint16_t actual_output, std::uint16_t output_offset, std::span<const float> weight,
    std::span<const float> bias, std::string_view name, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    std::uint32_t data_base, std::uint32_t data_limit, const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host);

// The same on the stored values, read in place (a model's tensors need no
// copy).
Result<std::vector<vrk_compiler::BlockPlacement>> append_a16_linear_c16_with_memory_policy(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    std::uint16_t rows, std::uint16_t padded_inner, std::uint16_t padded_output, std::uint16_t actual_inner,
    std::uint16_t actual_output, std::uint16_t output_offset, const vrk_models::F32View& weight,
    const vrk_models::F32View& bias, std::string_view name, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    std::uint32_t data_base, std::uint32_t data_limit, const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host);

}  // namespace vrk_runtime::siglip
