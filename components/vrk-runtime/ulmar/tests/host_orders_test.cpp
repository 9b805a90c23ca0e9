/*
 * Tests the host-side reorderings that turn row-major float matrices into device order: padding
 * each row with zeros, taking row shards or blocks in 16-column panels, and describing row shards
 * as byte slices of a binding. Values made by `numbered` encode their own row and column, so each
 * expected result, built with `row_range` and `concat`, reads as the order in which elements are
 * taken. Each `try_` function returns an error, and its plain counterpart exits with code 101 and
 * reports the same message.
 */
#include "ulmar/host_orders.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "support.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_testing/matchers.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using ::testing::ExitedWithCode;
using vrk_compiler::BlockPlacement;
using vrk_compiler::TensorId;
using vrk_compiler::rowwise::RowShardPlacement;
using vrk_testing::ErrorIs;
using vrk_testing::IsOkAndHolds;

// m[r][c] = 1000 r + c, row-major.
std::vector<float> numbered(std::size_t rows, std::size_t columns) {
  // The values stay distinct only while columns is below 1000, so row and column can be read back
  // from each value.
  std::vector<float> values(rows * columns);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) values[r * columns + c] = static_cast<float>(1000 * r + c);
  return values;
}

// Both ends are inclusive and use the same encoding as `numbered`: row_range(1, 16, 31) gives the
// 16 values 1016 to 1031.
std::vector<float> row_range(std::size_t row, std::size_t first, std::size_t last) {
  std::vector<float> out;
  for (std::size_t c = first; c <= last; ++c) out.push_back(static_cast<float>(1000 * row + c));
  return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each row of `columns` values is followed by padded_columns - columns zeros; with equal widths
// the input comes back unchanged, and zero rows give an empty result.
TEST(PadColumnsTest, ZerosAfterEachRow) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  EXPECT_THAT(try_pad_columns(values, 2, 3, 4), IsOkAndHolds(std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_THAT(try_pad_columns(values, 2, 3, 3), IsOkAndHolds(values));
  EXPECT_THAT(try_pad_columns({}, 0, 3, 5), IsOkAndHolds(std::vector<float>{}));
  EXPECT_THAT(try_pad_columns(values, 2, 3, 2), ErrorIs("assertion failed: padded_columns >= columns"));
  // The length check reports the supplied count first and rows x columns second: 5 against 2 x 3 =
  // 6.
  EXPECT_THAT(try_pad_columns(std::span(values).first(5), 2, 3, 4),
              ErrorIs("assertion failed: values.len() == rows * columns (5 != 6)"));
  EXPECT_EXIT(pad_columns(values, 2, 3, 2), ExitedWithCode(101),
              error_report("assertion failed: padded_columns >= columns"));
}

TEST(SerializeRowShardsTest, PanelsThenRows) {
  // One shard of a 2 x 32 matrix: panel 0 row by row, then panel 1.
  const RowShardPlacement shard{0, 0, 2, 32, TensorId(1), 0x88000};
  // The result holds 64 values: 0 to 15, then 1000 to 1015, then 16 to 31, then 1016 to 1031.
  EXPECT_THAT(
      try_serialize_a16_row_shards(numbered(2, 32), 2, 32, {&shard, 1}),
      IsOkAndHolds(concat({row_range(0, 0, 15), row_range(1, 0, 15), row_range(0, 16, 31), row_range(1, 16, 31)})));
  // A shard's columns past its last whole panel are never taken.
  const RowShardPlacement wide{0, 0, 2, 40, TensorId(1), 0x88000};
  EXPECT_THAT(
      try_serialize_a16_row_shards(numbered(2, 40), 2, 40, {&wide, 1}),
      IsOkAndHolds(concat({row_range(0, 0, 15), row_range(1, 0, 15), row_range(0, 16, 31), row_range(1, 16, 31)})));
  // Shards in list order, each from its own first row; coverage is not checked.
  const RowShardPlacement shards[] = {{3, 2, 1, 16, TensorId(2), 0}, {1, 0, 1, 16, TensorId(3), 0}};
  // Row 1 belongs to no shard, so it is absent from the 32 values and no error is raised.
  EXPECT_THAT(try_serialize_a16_row_shards(numbered(3, 16), 3, 16, shards),
              IsOkAndHolds(concat({row_range(2, 0, 15), row_range(0, 0, 15)})));
  // The length is checked against the declared 2 x 32 shape, not against the shards: 32 values
  // against 64.
  EXPECT_THAT(try_serialize_a16_row_shards(numbered(2, 16), 2, 32, {&shard, 1}),
              ErrorIs("assertion failed: values.len() == rows * columns (32 != 64)"));
  // A shard past the matrix is not read beyond it: row 2 of a 2 x 16 matrix
  // starts at element 2 x 16 = 32.
  const RowShardPlacement past{0, 2, 1, 16, TensorId(4), 0};
  EXPECT_THAT(try_serialize_a16_row_shards(numbered(2, 16), 2, 16, {&past, 1}),
              ErrorIs("index out of bounds: the len is 32 but the index is 32"));
  EXPECT_EXIT(serialize_a16_row_shards(numbered(2, 16), 2, 16, {&past, 1}), ExitedWithCode(101),
              error_report("index out of bounds: the len is 32 but the index is 32"));
}

TEST(SerializeBlocksTest, A16OrderInsideEachBlock) {
  // A 2-row, 32-column block at (row 1, column 16) of a 3 x 48 matrix, then a
  // 1-row block at the origin.
  BlockPlacement first{};
  first.row_start = 1;
  first.rows = 2;
  first.column_start = 16;
  first.columns = 32;
  // Value-initialization leaves row_start and column_start of `second` at zero, which puts it at
  // the origin.
  BlockPlacement second{};
  second.rows = 1;
  second.columns = 16;
  const BlockPlacement blocks[] = {first, second};
  // Each block is taken in panel order relative to its own start: columns 16 to 31 for rows 1 and
  // 2, then columns 32 to 47, then the second block's row 0, columns 0 to 15.
  EXPECT_THAT(try_serialize_a16_blocks(numbered(3, 48), 3, 48, blocks),
              IsOkAndHolds(concat({row_range(1, 16, 31), row_range(2, 16, 31), row_range(1, 32, 47),
                                   row_range(2, 32, 47), row_range(0, 0, 15)})));
  // Declaring 47 columns gives 3 x 47 = 141 expected values against the 144 supplied.
  EXPECT_THAT(try_serialize_a16_blocks(numbered(3, 48), 3, 47, blocks),
              ErrorIs("assertion failed: values.len() == rows * columns (144 != 141)"));
  EXPECT_EXIT(serialize_a16_blocks(numbered(3, 48), 3, 47, blocks), ExitedWithCode(101),
              error_report("assertion failed: values.len() == rows * columns (144 != 141)"));
}

// The binding keeps the name, sets dtype "f16" and shape rows x columns, and makes one slice per
// shard in list order: physical tile, the shard's address, a file offset equal to the sizes before
// it, and rows x columns x 2 bytes.
TEST(RowShardBindingTest, SlicesInShardOrder) {
  const RowShardPlacement shards[] = {{5, 0, 4, 32, TensorId(1), 0x88000}, {1471, 4, 2, 32, TensorId(2), 0x90020}};
  const auto binding = try_row_shard_binding("layer_norm2", 6, 32, shards).value();
  EXPECT_EQ(binding.name, "layer_norm2");
  EXPECT_EQ(binding.dtype, "f16");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{6, 32}));
  // 4 x 32 x 2 = 256 bytes, then 2 x 32 x 2 = 128 bytes.
  EXPECT_EQ(binding.slices,
            (std::vector<vrk_package::RegionSlice>{
                {vrk_exchange::k710_logical_to_physical(5), 0x88000, 0, 256},
                {vrk_exchange::k710_logical_to_physical(1471), 0x90020, 256, 128}}));
  // Logical tile 1471 is accepted above, but 1472 is rejected, and a single rejected shard fails
  // the whole binding even though the first shard is valid.
  const RowShardPlacement off_card[] = {{0, 0, 1, 16, TensorId(1), 0}, {1472, 1, 1, 16, TensorId(2), 0}};
  EXPECT_THAT(try_row_shard_binding("x", 2, 16, off_card), ErrorIs("logical tile 1472 is out of range"));
  EXPECT_EXIT(row_shard_binding("x", 2, 16, off_card), ExitedWithCode(101),
              error_report("logical tile 1472 is out of range"));
}

}  // namespace
}  // namespace ulmar
