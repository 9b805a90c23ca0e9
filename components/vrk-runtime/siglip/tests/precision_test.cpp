/*
 * Checks the SigLIP precision types from the outside. It covers the text each debug form prints,
 * how linear precisions compare, and which GEMM data type each linear precision case picks for a
 * given set of weights. The encoder precision bundles four linear precisions and the tuning struct
 * holds block sizes, so both are checked field by field through their debug strings.
 */
#include "vrk_runtime/siglip/precision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::GemmDataType;

TEST(SiglipPrecisionTest, DebugForms) {
  EXPECT_EQ(debug(SiglipWeightStorage::F16), "F16");
  EXPECT_EQ(debug(SiglipWeightStorage::F143), "F143");
  // The integer value of F143 is pinned at 1, so reordering the enumerators breaks this check.
  EXPECT_EQ(static_cast<int>(SiglipWeightStorage::F143), 1);
  EXPECT_EQ(SiglipLinearPrecision::F16().debug(), "F16");
  EXPECT_EQ(SiglipLinearPrecision::F143Expanded().debug(), "F143Expanded");
  // Only the native case carries a field, its activation scale, and the debug text prints it with
  // its sign.
  EXPECT_EQ(SiglipLinearPrecision::F143Native(-3).debug(), "F143Native { activation_scale: -3 }");

  // Positional order is qkv, attention_output, mlp_up, mlp_down, as the expected text spells out.
  const SiglipEncoderPrecision precision{SiglipLinearPrecision::F16(), SiglipLinearPrecision::F143Expanded(),
                                         SiglipLinearPrecision::F143Native(-3), SiglipLinearPrecision::F143Native(2)};
  EXPECT_EQ(precision.debug(),
            "SiglipEncoderPrecision { qkv: F16, attention_output: F143Expanded, mlp_up: F143Native { "
            "activation_scale: -3 }, mlp_down: F143Native { activation_scale: 2 } }");

  SiglipEncoderTuning tuning;
  tuning.gemm_row_block_rows = 61;
  tuning.automatic_gemm_row_blocks = true;
  tuning.row_gemm_inner_block_columns = 64;
  tuning.qkv_inner_block_columns = 128;
  tuning.attention_output_inner_block_columns = 3;
  tuning.mlp_up_inner_block_columns = 4;
  tuning.gemm_output_block_columns = 5;
  tuning.qkv_output_block_columns = 6;
  tuning.attention_output_block_columns = 7;
  tuning.mlp_up_output_block_columns = 8;
  tuning.mlp_down_output_block_columns = 9;
  tuning.attention_query_block_rows = 10;
  tuning.attention_key_block_rows = 65535;
  EXPECT_EQ(tuning.debug(),
            "SiglipEncoderTuning { gemm_row_block_rows: 61, automatic_gemm_row_blocks: true, "
            "row_gemm_inner_block_columns: 64, qkv_inner_block_columns: 128, "
            "attention_output_inner_block_columns: 3, mlp_up_inner_block_columns: 4, "
            "gemm_output_block_columns: 5, qkv_output_block_columns: 6, attention_output_block_columns: 7, "
            "mlp_up_output_block_columns: 8, mlp_down_output_block_columns: 9, attention_query_block_rows: 10, "
            "attention_key_block_rows: 65535 }");
  // A value-initialized tuning prints zero for every number and false for the flag.
  EXPECT_EQ(SiglipEncoderTuning{}.debug(),
            "SiglipEncoderTuning { gemm_row_block_rows: 0, automatic_gemm_row_blocks: false, "
            "row_gemm_inner_block_columns: 0, qkv_inner_block_columns: 0, "
            "attention_output_inner_block_columns: 0, mlp_up_inner_block_columns: 0, "
            "gemm_output_block_columns: 0, qkv_output_block_columns: 0, attention_output_block_columns: 0, "
            "mlp_up_output_block_columns: 0, mlp_down_output_block_columns: 0, attention_query_block_rows: 0, "
            "attention_key_block_rows: 0 }");
}

TEST(SiglipPrecisionTest, EqualityComparesCaseAndScale) {
  EXPECT_EQ(SiglipLinearPrecision::F143Native(-3), SiglipLinearPrecision::F143Native(-3));
  EXPECT_NE(SiglipLinearPrecision::F143Native(-3), SiglipLinearPrecision::F143Native(-2));
  EXPECT_NE(SiglipLinearPrecision::F16(), SiglipLinearPrecision::F143Expanded());
  // Expanded and native with scale 0 still differ, because the case itself differs.
  EXPECT_NE(SiglipLinearPrecision::F143Expanded(), SiglipLinearPrecision::F143Native(0));
  SiglipEncoderPrecision a, b;
  // Default-constructed encoder precisions are equal, and changing mlp_down alone is enough to
  // make them differ.
  EXPECT_EQ(a, b);
  b.mlp_down = SiglipLinearPrecision::F143Expanded();
  EXPECT_NE(a, b);
}

TEST(SiglipPrecisionTest, GemmDataTypeOfEachCase) {
  const std::vector<float> none;
  // F16 ignores the weights entirely, whether the list is empty or holds NaN and infinity.
  const std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(), INFINITY};
  EXPECT_EQ(SiglipLinearPrecision::F16().gemm_data_type(none), GemmDataType::F16());
  EXPECT_EQ(SiglipLinearPrecision::F16().gemm_data_type(odd), GemmDataType::F16());
  // 1000 / 2^3 = 125 <= 240 while 1000 / 2^2 = 250 is not: scale 3.
  const std::vector<float> weights = {0.5F, -1000.0F, 12.0F};
  // The expanded case derives weight scale 3 from the largest magnitude, 1000; the sign of -1000
  // plays no part.
  EXPECT_EQ(SiglipLinearPrecision::F143Expanded().gemm_data_type(weights), GemmDataType::F16F8Weights(3));
  // The native case keeps its activation scale -3 as the first argument and adds the same weight
  // scale 3 as the second.
  EXPECT_EQ(SiglipLinearPrecision::F143Native(-3).gemm_data_type(weights), GemmDataType::F8F143(-3, 3));
}

}  // namespace
}  // namespace vrk_runtime::siglip
