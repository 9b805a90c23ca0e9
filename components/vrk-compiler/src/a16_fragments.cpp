// Which rows of which A16 input pieces fill each left block of a GEMM, and
// the byte spans that carry them.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "a16_input.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/gemm_types.hpp"

namespace vrk_compiler::detail {

namespace {

// Matches the rows of A16 input pieces to the left blocks of a GEMM that need them, then turns
// those matches into byte spans and exchange-window needs. fragments_overlap clips each candidate
// piece's row range to the block's range. Each non-empty overlap becomes a fragment with an offset
// into the piece, an offset into the block and a row count. For example, a piece of rows 8..24 and
// a block of rows 16..48 give start 16 and end 24, so source_row_start is 8, destination_row_start
// is 0 and copy_rows is 8. match_a16_fragments picks the candidates and checks coverage,
// a16_fragment_span sizes one fragment's bytes, and a16_window_requirements gathers the remote
// spans per block.
std::vector<A16Fragment> fragments_overlap(std::span<const A16Piece> input, std::span<const std::size_t> candidates,
                                           const BlockPlacement& block) {
  std::vector<A16Fragment> fragments;
  const unsigned block_end = unsigned{block.row_start} + block.rows;
  for (std::size_t index : candidates) {
    const A16Piece& piece = input[index];
    const unsigned start = std::max<unsigned>(block.row_start, piece.row_start);
    const unsigned end = std::min<unsigned>(block_end, unsigned{piece.row_start} + piece.rows);
    if (start < end) {
      fragments.push_back(A16Fragment{index, static_cast<std::uint16_t>(start - piece.row_start),
                                      static_cast<std::uint16_t>(start - block.row_start),
                                      static_cast<std::uint16_t>(end - start)});
    }
  }
  return fragments;
}

}  // namespace

// Row shards are candidates for every block. A16 blocks are candidates only when their
// column_start and columns equal the block's exactly. A block fails when its summed copy_rows
// differ from its rows.
CompileResult<std::vector<A16BlockFill>> match_a16_fragments(A16Form form, std::span<const A16Piece> input,
                                                             std::span<const BlockPlacement> left) {
  // Candidates: every shard, or the blocks of each column range, in input order.
  std::vector<std::size_t> all(input.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // Indices are pushed in increasing order, so each (column_start, columns) list keeps input
  // order.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::size_t>> by_columns;
  if (form == A16Form::Blocks) {
    for (std::size_t i = 0; i < input.size(); ++i) by_columns[{input[i].column_start, input[i].columns}].push_back(i);
  }
  // Used when no piece has the block's columns, which leaves covered at 0 and fails any block with
  // rows.
  static const std::vector<std::size_t> none;

  std::vector<A16BlockFill> fills;
  fills.reserve(left.size());
  for (const BlockPlacement& block : left) {
    A16BlockFill fill;
    if (form == A16Form::RowShards) {
      fill.fragments = fragments_overlap(input, all, block);
    } else {
      auto it = by_columns.find({block.column_start, block.columns});
      fill.fragments = fragments_overlap(input, it == by_columns.end() ? none : it->second, block);
      // Orders the fragments by destination row, and ties keep input order; row-shard fragments
      // stay in input order.
      std::stable_sort(fill.fragments.begin(), fill.fragments.end(), [](const A16Fragment& a, const A16Fragment& b) {
        return a.destination_row_start < b.destination_row_start;
      });
    }
    // For example, fragments of 8 and 24 rows cover a 32-row block, while 8 and 16 rows report 24
    // source rows.
    std::size_t covered = 0;
    for (const A16Fragment& fragment : fill.fragments) covered += fragment.copy_rows;
    if (covered != block.rows) {
      if (form == A16Form::RowShards) {
        return graph_error(fmt::format("GEMM row block {}..{} has only {} A16 source rows", block.row_start,
                                       unsigned{block.row_start} + block.rows, covered));
      }
      return graph_error(fmt::format("GEMM input block ({}, {}) has only {} source rows", block.block_row,
                                     block.block_column, covered));
    }
    // A fill is exact only when one fragment is the whole piece and the whole block, so
    // make_command can copy or quantise the block without reblocking rows.
    if (fill.fragments.size() == 1) {
      const A16Fragment& only = fill.fragments.front();
      fill.exact = only.source_row_start == 0 && only.destination_row_start == 0 && only.copy_rows == block.rows &&
                   input[only.piece].rows == block.rows;
    }
    fills.push_back(std::move(fill));
  }
  return fills;
}

// Block columns form 16-column panels, each stored as source.rows rows of 32 bytes. The span runs
// from the fragment's first row in the first panel to its last row in the last panel. For example,
// with 64 source rows, 48 columns and 16 copy rows, there are 3 panels, the stride is 2048, and
// the span is 2048 x 2 + 512 = 4608 bytes. Fewer than 16 columns still count as one panel.
CompileResult<A16Span> a16_fragment_span(A16Form form, const A16Piece& source, const A16Fragment& fragment,
                                         const BlockPlacement& block) {
  // The fragment's rows of every panel of the block, with the source rows
  // between them: panel_stride x (panels - 1) + 32 x copy_rows bytes.
  const std::uint64_t panels = std::max<std::uint64_t>(block.columns / 16, 1);
  const std::uint64_t panel_stride = 32 * std::uint64_t{source.rows};
  const std::uint64_t bytes = panel_stride * (panels - 1) + 32 * std::uint64_t{fragment.copy_rows};
  std::uint64_t address = std::uint64_t{source.address} + 32 * std::uint64_t{fragment.source_row_start};
  // A row shard holds every column: the block's panels start at its column_start.
  if (form == A16Form::RowShards) address += 2 * std::uint64_t{source.rows} * block.column_start;
  auto narrow_bytes = vrk_base::narrow<std::uint32_t>(bytes);
  auto narrow_address = vrk_base::narrow<std::uint32_t>(address);
  // A span whose size or address passes 32 bits cannot be named by an allocation, so it reports a
  // memory error.
  if (!narrow_bytes || !narrow_address) {
    return memory_error(fmt::format("A16 GEMM input span of tensor {} on tile {} passes the 32-bit address range",
                                    source.tensor.value, source.tile));
  }
  return A16Span{*narrow_bytes, *narrow_address};
}

// fills is indexed in step with left, so both must come from the same plan order. Fragments
// already on the block's tile need no transfer and add no region.
CompileResult<std::vector<placement::WindowRequirement>> a16_window_requirements(
    A16Form form, std::span<const A16Piece> input, std::span<const BlockPlacement> left,
    std::span<const A16BlockFill> fills) {
  std::vector<placement::WindowRequirement> requirements;
  requirements.reserve(left.size());
  for (std::size_t b = 0; b < left.size(); ++b) {
    placement::WindowRequirement requirement{left[b].tile, {}};
    for (const A16Fragment& fragment : fills[b].fragments) {
      const A16Piece& source = input[fragment.piece];
      if (source.tile == left[b].tile) continue;
      VRK_ASSIGN_OR_RETURN(auto span, a16_fragment_span(form, source, fragment, left[b]));
      // A remote fragment travels in one transfer; a larger one would only
      // fail when the exchange is lowered.
      if (span.bytes > kMaxExchangeTransferBytes) {
        return graph_error(fmt::format("{}-byte A16 GEMM input fragment of tensor {} exceeds one exchange transfer",
                                       span.bytes, source.tensor.value));
      }
      requirement.regions.push_back(span.bytes);
    }
    requirements.push_back(std::move(requirement));
  }
  return requirements;
}

}  // namespace vrk_compiler::detail
