#pragma once

// Host-side orders of FP16 device data: reference values put into the order
// in which the device returns row shards and blocks, zero padding of
// reference rows, and the package binding of a row-sharded output. The plain
// forms end the run on a bad argument with the report given below; the
// `try_` forms return the same error instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_package/application.hpp"

namespace ulmar {

// `rows` x `padded_columns` values: each row of `values` (rows x columns)
// followed by zeros. Fails with
// "assertion failed: values.len() == rows * columns ({} != {})" or
// "assertion failed: padded_columns >= columns".
[[nodiscard]] std::expected<std::vector<float>, vrk_base::Error> try_pad_columns(std::span<const float> values,
                                                                                 std::size_t rows, std::size_t columns,
                                                                                 std::size_t padded_columns);
std::vector<float> pad_columns(std::span<const float> values, std::size_t rows, std::size_t columns,
                               std::size_t padded_columns);

// The elements of the row-major `values` (rows x columns) in A16 row-shard
// order: shard after shard; inside a shard 16-column panel after panel, row
// after row, 16 columns per row. A shard's columns past its last whole
// panel are not taken; nothing checks that the shards cover the matrix. The
// value count fails as for pad_columns; a shard past the matrix with
// "index out of bounds: ...".
[[nodiscard]] std::expected<std::vector<float>, vrk_base::Error> try_serialize_a16_row_shards(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const vrk_compiler::rowwise::RowShardPlacement> shards);
std::vector<float> serialize_a16_row_shards(std::span<const float> values, std::size_t rows, std::size_t columns,
                                            std::span<const vrk_compiler::rowwise::RowShardPlacement> shards);

// The elements of `values` in block order: block after block, each in the
// A16 order of its own rows and columns; failures as for the row shards.
[[nodiscard]] std::expected<std::vector<float>, vrk_base::Error> try_serialize_a16_blocks(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const vrk_compiler::BlockPlacement> blocks);
std::vector<float> serialize_a16_blocks(std::span<const float> values, std::size_t rows, std::size_t columns,
                                        std::span<const vrk_compiler::BlockPlacement> blocks);

// An "f16" binding [rows, columns] with one slice per shard, in order, each
// shard rows x columns x 2 bytes on its physical tile at its address. A
// shard off the K710 fails with the exchange error `Tile`.
[[nodiscard]] std::expected<vrk_package::Binding, vrk_base::Error> try_row_shard_binding(
    std::string_view name, std::uint16_t rows, std::uint16_t columns,
    std::span<const vrk_compiler::rowwise::RowShardPlacement> shards);
vrk_package::Binding row_shard_binding(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                       std::span<const vrk_compiler::rowwise::RowShardPlacement> shards);

}  // namespace ulmar
