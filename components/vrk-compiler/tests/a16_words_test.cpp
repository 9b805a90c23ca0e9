/*
 * Tests the packing of two reblock control words, checking both the bit position of each field and
 * the rejection of out-of-range input. Both functions return a value-or-error result. Every
 * failure case must be a graph-kind error with an exact message. Each test is table-driven, and
 * SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using vrk_testing::ErrorIs;

// The expected words follow second * 1024 + first. For example, 1023 and 1023 give 1023 * 1024 +
// 1023 = 0xFFFFF, which is the widest twenty-bit word.
TEST(PackReblockRowPair, SecondFieldAboveTheFirst) {
  struct Row {
    const char* name;
    std::uint16_t first, second;
    std::uint32_t word;
  };
  const Row rows[] = {
      // A 32-row block fed by a 24-row and a 36-row shard: 32 * 1024 + 24 and 32 * 1024 + 36.
      {"source and destination heights", 24, 32, 0x8018},
      {"other shard", 36, 32, 0x8024},
      {"row offsets 0 and 8", 0, 8, 0x2000},
      {"largest fields", 1023, 1023, 0xFFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto word = pack_reblock_row_pair(row.first, row.second);
    // ASSERT rather than EXPECT, so the dereference on the next line never touches an error
    // result; the streamed message shows why packing failed.
    ASSERT_TRUE(word.has_value()) << word.error().message();
    EXPECT_EQ(*word, row.word);
  }
}

TEST(PackReblockRowPair, FieldsOf1024OrMoreFail) {
  const std::string text = "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024";
  // Each field alone at 1024 must fail, and 65535 (the uint16 maximum) in both fields takes the
  // same path.
  for (auto [first, second] : {std::pair<std::uint16_t, std::uint16_t>{1024, 0}, {0, 1024}, {65535, 65535}}) {
    auto word = pack_reblock_row_pair(first, second);
    ASSERT_FALSE(word.has_value());
    EXPECT_EQ(word.error().kind(), CompileError::Kind::Graph);
    EXPECT_THAT(word, ErrorIs(text));
  }
}

// The expected words are copy_rows + six-bit scale * 1024 + panels * 65536. Panels are 16-column
// units without a scale and 32-column units with one, so 64 columns give 4 or 2 panels.
TEST(PackA16ReblockCount, Words) {
  struct Row {
    const char* name;
    std::uint16_t copy_rows, columns;
    std::optional<std::int8_t> scale;
    std::uint32_t word;
  };
  const Row rows[] = {
      // 8 rows + 4 panels * 65536.
      {"FP16 eight rows of 64 columns", 8, 64, std::nullopt, 8 + 4 * 65536},
      {"FP16 24 rows", 24, 64, std::nullopt, 24 + 4 * 65536},
      {"48 columns without a scale are three panels", 5, 48, std::nullopt, 5 + 3 * 65536},
      // -3 is the byte 0xFD; its low six bits are 0x3D = 61; 64 columns / 32 = 2.
      {"FP8 scale -3", 8, 64, std::int8_t{-3}, 8 + 61 * 1024 + 2 * 65536},
      {"scale -32 gives bits 32", 1, 32, std::int8_t{-32}, 1 + 32 * 1024 + 65536},
      {"scale 31 gives bits 31", 1, 32, std::int8_t{31}, 1 + 31 * 1024 + 65536},
      {"scale 0 with a scale present counts 32-column units", 0, 64, std::int8_t{0}, 2 * 65536},
      // 256 FP16 columns are 16 panels: the word passes 20 bits and is still produced.
      {"inner block 256 passes 20 bits", 12, 256, std::nullopt, 0x100000 + 12},
      {"largest copy count", 1023, 16, std::nullopt, 1023 + 65536},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto word = pack_a16_reblock_count(row.copy_rows, row.columns, row.scale);
    ASSERT_TRUE(word.has_value()) << word.error().message();
    EXPECT_EQ(*word, row.word);
  }
}

// The rows fix the order of the checks. A copy count of 1024 with zero columns reports the copy
// count, so that check runs before the column rules.
TEST(PackA16ReblockCount, FailuresInOrder) {
  struct Row {
    const char* name;
    std::uint16_t copy_rows, columns;
    std::optional<std::int8_t> scale;
    const char* message;
  };
  // The 32-column rule applies only when a scale is present: 48 columns pass the 16 check here but
  // fail the 32 check. Scales must lie in -32 through 31.
  const Row rows[] = {
      {"copy count 1024", 1024, 64, std::nullopt, "invalid graph: row reblocking supports copy counts below 1024"},
      {"copy count before columns", 1024, 0, std::nullopt,
       "invalid graph: row reblocking supports copy counts below 1024"},
      {"zero columns", 8, 0, std::nullopt, "invalid graph: A16 reblocking requires columns divisible by 16"},
      {"columns not a multiple of 16", 8, 40, std::nullopt,
       "invalid graph: A16 reblocking requires columns divisible by 16"},
      {"48 columns with a scale", 8, 48, std::int8_t{0},
       "invalid graph: A16 reblocking requires columns divisible by 32"},
      {"scale -33 does not fit six bits", 8, 64, std::int8_t{-33},
       "invalid graph: A16 reblocking input scale -33 is outside the signed six-bit range"},
      {"scale 32 does not fit six bits", 8, 64, std::int8_t{32},
       "invalid graph: A16 reblocking input scale 32 is outside the signed six-bit range"},
      {"scale -128", 8, 64, std::int8_t{-128},
       "invalid graph: A16 reblocking input scale -128 is outside the signed six-bit range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto word = pack_a16_reblock_count(row.copy_rows, row.columns, row.scale);
    // Every rejection is a graph-kind error, and ErrorIs compares the whole message text.
    ASSERT_FALSE(word.has_value());
    EXPECT_EQ(word.error().kind(), CompileError::Kind::Graph);
    EXPECT_THAT(word, ErrorIs(row.message));
  }
}

}  // namespace
}  // namespace vrk_compiler
