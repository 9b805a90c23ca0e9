// Reference values in the device's output order, and output bindings of
// row-sharded tensors.
#include "ulmar/host_orders.hpp"

#include <fmt/format.h>

#include "ulmar/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace ulmar {
namespace {

using vrk_compiler::rowwise::kPanelColumns;

// Fails unless `values` holds exactly rows × columns elements. The product is computed with
// checked multiplication first, so a shape whose product overflows reports an overflow instead of
// wrapping to a small count that could match `values.size()`.
std::expected<void, vrk_base::Error> check_value_count(std::span<const float> values, std::size_t rows,
                                                       std::size_t columns) {
  VRK_ASSIGN_OR_RETURN(const std::size_t expected,
                       overflow_or_error(vrk_base::checked_mul(rows, columns), "rows * columns"));
  if (values.size() != expected)
    return std::unexpected(
        assertion_error(fmt::format("values.len() == rows * columns ({} != {})", values.size(), expected)));
  return {};
}

// matrix[row * columns + column], bounds-checked: a placement past the
// matrix is a caller's fault that must not read outside it.
std::expected<float, vrk_base::Error> element(std::span<const float> values, std::size_t columns, std::size_t row,
                                              std::size_t column) {
  // Both steps of row * columns + column are overflow-checked and the lookup goes through
  // checked_at_or_error, so a placement beyond the matrix yields an error and no read; e.g. row 3,
  // column 5 of a 10-column matrix gives index 35.
  VRK_ASSIGN_OR_RETURN(const std::size_t start,
                       overflow_or_error(vrk_base::checked_mul(row, columns), "element index"));
  VRK_ASSIGN_OR_RETURN(const std::size_t index,
                       overflow_or_error(vrk_base::checked_add(start, column), "element index"));
  return checked_at_or_error(values, index);
}

}  // namespace

// Widens each row from `columns` to `padded_columns` and fills the new columns with zeros; e.g. a
// 2×3 matrix [a b c d e f] padded to 4 columns becomes [a b c 0 d e f 0]. Equal widths give a
// plain copy, and a narrower target is refused.
std::expected<std::vector<float>, vrk_base::Error> try_pad_columns(std::span<const float> values, std::size_t rows,
                                                                   std::size_t columns, std::size_t padded_columns) {
  VRK_TRY(check_value_count(values, rows, columns));
  VRK_TRY(check_or_error(padded_columns >= columns, "padded_columns >= columns"));
  VRK_ASSIGN_OR_RETURN(const std::size_t count,
                       overflow_or_error(vrk_base::checked_mul(rows, padded_columns), "rows * padded_columns"));
  std::vector<float> padded(count, 0.0F);
  for (std::size_t row = 0; row < rows; ++row) {
    // Unchecked arithmetic here relies on check_value_count above: rows * columns is known to fit
    // and to equal values.size(), so every row subspan lies inside `values`.
    const auto source = values.subspan(row * columns, columns);
    std::copy(source.begin(), source.end(), padded.begin() + static_cast<std::ptrdiff_t>(row * padded_columns));
  }
  return padded;
}

// Output order: shards in the order given; within a shard, panel by panel of kPanelColumns
// columns; within a panel, each of the shard's rows from row_start, left to right across the
// panel. Rows are offset by row_start but columns always count from 0, and the panel count is
// shard.columns / kPanelColumns, rounded down.
std::expected<std::vector<float>, vrk_base::Error> try_serialize_a16_row_shards(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const vrk_compiler::rowwise::RowShardPlacement> shards) {
  VRK_TRY(check_value_count(values, rows, columns));
  std::vector<float> out;
  out.reserve(values.size());
  for (const auto& shard : shards) {
    for (std::size_t panel = 0; panel < shard.columns / kPanelColumns; ++panel)
      for (std::size_t row = 0; row < shard.rows; ++row)
        for (std::size_t column = 0; column < kPanelColumns; ++column) {
          VRK_ASSIGN_OR_RETURN(const float value, element(values, columns, std::size_t{shard.row_start} + row,
                                                          panel * kPanelColumns + column));
          out.push_back(value);
        }
  }
  return out;
}

// Each block contributes rows × columns values in A16 order. With P = kPanelColumns and a 2-row
// block, panel_elements is 2P, so linear index 3P gives panel 1 and within = P, which is row
// row_start + 1 and column column_start + P.
std::expected<std::vector<float>, vrk_base::Error> try_serialize_a16_blocks(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const vrk_compiler::BlockPlacement> blocks) {
  VRK_TRY(check_value_count(values, rows, columns));
  std::vector<float> out;
  out.reserve(values.size());
  for (const auto& block : blocks) {
    // The A16 order of block_coordinates, in machine words: a block may hold
    // more elements than its 16-bit positions can count.
    const std::size_t panel_elements = std::size_t{kPanelColumns} * block.rows;
    const std::size_t count = std::size_t{block.rows} * block.columns;
    for (std::size_t linear = 0; linear < count; ++linear) {
      const std::size_t panel = linear / panel_elements;
      const std::size_t within = linear % panel_elements;
      VRK_ASSIGN_OR_RETURN(const float value,
                           element(values, columns, std::size_t{block.row_start} + within / kPanelColumns,
                                   std::size_t{block.column_start} + panel * kPanelColumns + within % kPanelColumns));
      out.push_back(value);
    }
  }
  return out;
}

// Forwards to the siglip binding builder; its error, if any, is passed on unchanged.
std::expected<vrk_package::Binding, vrk_base::Error> try_row_shard_binding(
    std::string_view name, std::uint16_t rows, std::uint16_t columns,
    std::span<const vrk_compiler::rowwise::RowShardPlacement> shards) {
  VRK_ASSIGN_OR_RETURN(auto binding, vrk_runtime::siglip::try_row_shard_binding(name, rows, columns, shards));
  return binding;
}

// This and the three functions below wrap their try_ forms in value_or_exit, so they return the
// plain value and never an error object. Callers that must handle a failure use the try_ forms.
std::vector<float> pad_columns(std::span<const float> values, std::size_t rows, std::size_t columns,
                               std::size_t padded_columns) {
  return value_or_exit(try_pad_columns(values, rows, columns, padded_columns));
}

std::vector<float> serialize_a16_row_shards(std::span<const float> values, std::size_t rows, std::size_t columns,
                                            std::span<const vrk_compiler::rowwise::RowShardPlacement> shards) {
  return value_or_exit(try_serialize_a16_row_shards(values, rows, columns, shards));
}

std::vector<float> serialize_a16_blocks(std::span<const float> values, std::size_t rows, std::size_t columns,
                                        std::span<const vrk_compiler::BlockPlacement> blocks) {
  return value_or_exit(try_serialize_a16_blocks(values, rows, columns, blocks));
}

vrk_package::Binding row_shard_binding(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                       std::span<const vrk_compiler::rowwise::RowShardPlacement> shards) {
  return value_or_exit(try_row_shard_binding(name, rows, columns, shards));
}

}  // namespace ulmar
