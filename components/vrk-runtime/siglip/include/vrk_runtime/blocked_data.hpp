#pragma once

// Host matrices as the byte images the tiles' matrix units read: the element
// order inside one block, half-precision and 8-bit block-scaled ("f143")
// encodings, and the package binding that places each block on its tile.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vrk_package/application.hpp"

namespace vrk_runtime::blocked_data {

// Element order of one matrix block.
enum class BlockLayout : std::uint8_t {
  AmpA8,      // panels of 8 columns, row by row inside a panel
  AmpA16,     // panels of 16 columns
  AmpA32,     // panels of 32 columns
  AmpB8x16,   // chunks of 8 rows by 16 interleaved columns, down the rows first
  AmpB16x16,  // chunks of 16 rows
  AmpB32x16,  // chunks of 32 rows
  AmpC16,     // 16-column panels, row by row, interleaved columns
  AmpC16F16,  // same order as AmpC16
};

// A non-owning reference to a callable; cheap to pass, valid for the call.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> && !std::is_function_v<std::remove_reference_t<F>> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& function)
  noexcept  // NOLINT(google-explicit-constructor)
      : call_([](Target target, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(target.object), std::forward<Args>(args)...);
        }) {
    target_.object = const_cast<void*>(static_cast<const void*>(std::addressof(function)));
  }

  FunctionRef(R (*function)(Args...)) noexcept  // NOLINT(google-explicit-constructor)
      : call_([](Target target, Args... args) -> R { return target.function(std::forward<Args>(args)...); }) {
    target_.function = function;
  }

  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  union Target {
    void* object;
    R (*function)(Args...);
  };
  Target target_{};
  R (*call_)(Target, Args...);
};

// The value of a matrix element at (row, column) of the whole matrix. It must
// return the same value for the same coordinates: the 8-bit path asks twice.
using ValueFunction = FunctionRef<float(std::uint16_t, std::uint16_t)>;

// The stored values of one column of a matrix: native-order 4-byte floats of
// rows 0, 1, ... at any alignment, as a model's weight keeps one output
// feature's inputs side by side. Rows past the end are zero.
using ColumnValues = std::span<const std::byte>;

// The values of column `column` of the whole matrix. Faster than a
// ValueFunction where the matrix lies column by column in memory: one call
// per block column, and whole chunks copied at once. The writers encode
// blocks on several threads, which call it at the same time.
using ColumnFunction = FunctionRef<ColumnValues(std::uint16_t column)>;

// The fields of a block placement that the writers read.
struct BlockRegion {
  std::uint16_t tile = 0;  // logical tile
  std::uint32_t address = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
};

// Anything shaped like the compiler's block placement.
template <class P>
concept BlockPlacementLike = requires(const P& p) {
  { p.tile } -> std::convertible_to<std::uint16_t>;
  { p.address } -> std::convertible_to<std::uint32_t>;
  { p.row_start } -> std::convertible_to<std::uint16_t>;
  { p.rows } -> std::convertible_to<std::uint16_t>;
  { p.column_start } -> std::convertible_to<std::uint16_t>;
  { p.columns } -> std::convertible_to<std::uint16_t>;
};

template <class R>
concept BlockPlacementRange = std::ranges::input_range<R> && BlockPlacementLike<std::ranges::range_value_t<R>>;

template <BlockPlacementRange R>
std::vector<BlockRegion> block_regions(const R& placements) {
  std::vector<BlockRegion> out;
  if constexpr (std::ranges::sized_range<R>) out.reserve(std::ranges::size(placements));
  for (const auto& p : placements)
    out.push_back(BlockRegion{p.tile, p.address, p.row_start, p.rows, p.column_start, p.columns});
  return out;
}

inline constexpr std::string_view kDtypeF16 = "f16";
inline constexpr std::string_view kDtypeF8F143 = "f8-f143-block-scaled";

// (row, column) inside a block of `rows` rows of the element at position
// `linear` of the layout's order. The column count is not needed.
std::pair<std::uint16_t, std::uint16_t> block_coordinates(BlockLayout layout, std::uint16_t rows,
                                                          std::uint16_t _columns, std::uint16_t linear);

namespace detail {
std::vector<std::uint8_t> blocked_matrix_f16(std::span<const BlockRegion> blocks, BlockLayout layout,
                                             ValueFunction value);
vrk_package::Binding block_binding_typed(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                         std::span<const BlockRegion> blocks, std::string_view dtype,
                                         std::uint64_t element_bytes);
std::vector<std::int8_t> f143_block_scales(std::span<const BlockRegion> blocks, ValueFunction value);
std::vector<std::int8_t> f143_block_scales(std::span<const BlockRegion> blocks, BlockLayout layout,
                                           ColumnFunction columns);
std::vector<std::uint8_t> blocked_matrix_f8_f143_by_block(std::span<const BlockRegion> blocks, BlockLayout layout,
                                                          std::span<const std::int8_t> scales, ValueFunction value);
std::size_t blocked_matrix_elements(std::span<const BlockRegion> blocks);
void write_blocked_matrix_f16(std::span<const BlockRegion> blocks, BlockLayout layout, ValueFunction value,
                              std::span<std::uint8_t> out);
std::vector<std::int8_t> write_blocked_matrix_f8_f143(std::span<const BlockRegion> blocks, BlockLayout layout,
                                                      ValueFunction value, std::span<std::uint8_t> out);
void write_blocked_matrix_f16(std::span<const BlockRegion> blocks, BlockLayout layout, ColumnFunction columns,
                              std::span<std::uint8_t> out);
std::vector<std::int8_t> write_blocked_matrix_f8_f143(std::span<const BlockRegion> blocks, BlockLayout layout,
                                                      ColumnFunction columns, std::span<std::uint8_t> out);
// The scale for a largest finite magnitude `largest` (0 when there is none).
std::int8_t f143_scale_for_magnitude(float largest);
// Folds one value into the running largest finite magnitude. Inline: a
// linear's scale folds every value of its weight.
inline float f143_fold_magnitude(float largest, float value) {
  if (!std::isfinite(value)) return largest;
  return std::max(largest, std::fabs(value));
}
}  // namespace detail

// Every block in placement order, every element as 2 little-endian bytes of
// IEEE binary16.
template <BlockPlacementRange R>
std::vector<std::uint8_t> blocked_matrix_f16(const R& placements, BlockLayout layout, ValueFunction value) {
  return detail::blocked_matrix_f16(block_regions(placements), layout, value);
}

// The element count of all blocks together.
template <BlockPlacementRange R>
std::size_t blocked_matrix_elements(const R& placements) {
  return detail::blocked_matrix_elements(block_regions(placements));
}

// blocked_matrix_f16 written into `out`, which holds exactly its bytes (2 per
// element): no buffer of its own.
template <BlockPlacementRange R>
void write_blocked_matrix_f16(const R& placements, BlockLayout layout, ValueFunction value,
                              std::span<std::uint8_t> out) {
  detail::write_blocked_matrix_f16(block_regions(placements), layout, value, out);
}

// The same with the values read column by column.
template <BlockPlacementRange R>
void write_blocked_matrix_f16(const R& placements, BlockLayout layout, ColumnFunction columns,
                              std::span<std::uint8_t> out) {
  detail::write_blocked_matrix_f16(block_regions(placements), layout, columns, out);
}

// f143_block_scales and then blocked_matrix_f8_f143_by_block written into
// `out` (one byte per element) in one pass that asks `value` once per
// element: each block's values are gathered once, its scale taken from them
// and its bytes encoded from them. Returns the scales.
template <BlockPlacementRange R>
std::vector<std::int8_t> write_blocked_matrix_f8_f143(const R& placements, BlockLayout layout, ValueFunction value,
                                                      std::span<std::uint8_t> out) {
  return detail::write_blocked_matrix_f8_f143(block_regions(placements), layout, value, out);
}

// The same with the values read column by column: equal bytes and scales for
// a ColumnFunction that holds the ValueFunction's values.
template <BlockPlacementRange R>
std::vector<std::int8_t> write_blocked_matrix_f8_f143(const R& placements, BlockLayout layout, ColumnFunction columns,
                                                      std::span<std::uint8_t> out) {
  return detail::write_blocked_matrix_f8_f143(block_regions(placements), layout, columns, out);
}

// A package binding of shape [rows, columns] with one slice per placement,
// laid out one after another from offset 0 as the writers produce them.
template <BlockPlacementRange R>
vrk_package::Binding block_binding_typed(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                         const R& placements, std::string_view dtype, std::uint64_t element_bytes) {
  return detail::block_binding_typed(name, rows, columns, block_regions(placements), dtype, element_bytes);
}

// The f143 byte of value / 2^scale.
std::uint8_t f143_from_f32(float value, std::int8_t scale);

// The power-of-two scale that brings the largest finite magnitude of
// `values` to at most 240, clamped to -32..31.
template <std::ranges::input_range R>
requires std::convertible_to < std::ranges::range_value_t<R>,
float > std::int8_t f143_scale(const R& values) {
  float largest = 0.0F;
  for (const auto& v : values) largest = detail::f143_fold_magnitude(largest, static_cast<float>(v));
  return detail::f143_scale_for_magnitude(largest);
}
inline std::int8_t f143_scale(std::initializer_list<float> values) {
  return f143_scale(std::span<const float>(values.begin(), values.size()));
}
// The largest finite magnitudes of stored tensors that were read before, as
// the bits of each, by the tensor's bytes (first byte and count): a run that
// checks every weight before planning keeps them, so that planning does not
// read the weights again for their scales.
class KnownMagnitudes {
 public:
  void add(std::span<const std::byte> stored, std::uint32_t largest_finite_bits);
  // Of exactly these bytes; nothing when they were not added.
  std::optional<std::uint32_t> find(std::span<const std::byte> stored) const;

 private:
  std::unordered_map<const std::byte*, std::pair<std::size_t, std::uint32_t>> by_first_byte_;
};

// f143_scale over stored tensors taken together: each holds native-order
// 32-bit floats at any alignment, as a model mapping does. A whole weight
// is read this way in a few milliseconds, where the element range above
// takes ten times as long; a tensor in `known` is not read at all.
std::int8_t f143_scale_of_stored(std::span<const std::span<const std::byte>> stored,
                                 const KnownMagnitudes* known = nullptr);

// One scale per placement, in placement order.
template <BlockPlacementRange R>
std::vector<std::int8_t> f143_block_scales(const R& placements, ValueFunction value) {
  return detail::f143_block_scales(block_regions(placements), value);
}

// The scales write_blocked_matrix_f8_f143 returns for `columns`, no byte
// encoded: the values are gathered as the writer gathers them.
template <BlockPlacementRange R>
std::vector<std::int8_t> f143_block_scales(const R& placements, BlockLayout layout, ColumnFunction columns) {
  return detail::f143_block_scales(block_regions(placements), layout, columns);
}

// Every block in placement order, every element as one f143 byte divided by
// its block's scale, in the layout's order.
template <BlockPlacementRange R>
std::vector<std::uint8_t> blocked_matrix_f8_f143_by_block(const R& placements, BlockLayout layout,
                                                          std::span<const std::int8_t> scales, ValueFunction value) {
  return detail::blocked_matrix_f8_f143_by_block(block_regions(placements), layout, scales, value);
}

}  // namespace vrk_runtime::blocked_data
