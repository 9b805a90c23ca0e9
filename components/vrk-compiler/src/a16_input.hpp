#pragma once

// The stages of a GEMM whose left operand lies in SRAM in A16 layout.

#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/placement.hpp"

namespace vrk_compiler::detail {

// The two forms of the input differ only in these texts and rules.
enum class A16Form : std::uint8_t { RowShards, Blocks };

// One input piece: a row shard (column_start 0, all columns) or an A16 block.
struct A16Piece {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
};

// The rows of one piece that one left block needs.
struct A16Fragment {
  std::size_t piece = 0;  // index into the input
  std::uint16_t source_row_start = 0;
  std::uint16_t destination_row_start = 0;
  std::uint16_t copy_rows = 0;
};

struct A16BlockFill {
  std::vector<A16Fragment> fragments;
  bool exact = false;
};

// The fragments of every left block, in the plan's left order. Fails when a
// block's rows are not covered exactly once.
CompileResult<std::vector<A16BlockFill>> match_a16_fragments(A16Form form, std::span<const A16Piece> input,
                                                             std::span<const BlockPlacement> left);

// The contiguous source bytes of a fragment for `block`: size and address.
struct A16Span {
  std::uint32_t bytes = 0;
  std::uint32_t address = 0;
};
CompileResult<A16Span> a16_fragment_span(A16Form form, const A16Piece& source, const A16Fragment& fragment,
                                         const BlockPlacement& block);

// Per left block, its tile and the spans of its remote fragments.
CompileResult<std::vector<placement::WindowRequirement>> a16_window_requirements(
    A16Form form, std::span<const A16Piece> input, std::span<const BlockPlacement> left,
    std::span<const A16BlockFill> fills);

}  // namespace vrk_compiler::detail
