/*
 * Tests the binary16 comparison metrics and the road that checks a run's device output against a
 * safetensors reference. The metric tests pass bytes built by f16_bytes to verify_linear_f16 and
 * cosine_similarity_f16. They check the returned value, the single diagnostics line logged, and
 * the failures: an error from each try_ variant, and exit code 101 with "Error: ..." on stderr
 * from each plain one. VerificationRoadTest writes a one-layer reference with write_safetensors
 * and lays out device output as the runtime would. That layout is norm2 row shards, then padded
 * GeLU blocks, then the main output. It then runs verify_outputs, with the limit variables unset
 * unless a test sets them.
 */
#include "ulmar/verification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.hpp"
#include "ulmar/host_orders.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/log.hpp"
#include "vrk_testing/matchers.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using ::testing::ExitedWithCode;
using testing::F32Tensor;
using testing::ScopedEnv;
using testing::TempDir;
using vrk_compiler::BlockPlacement;
using vrk_compiler::TensorId;
using vrk_compiler::rowwise::RowShardPlacement;
using vrk_testing::ErrorIs;

// Two bytes per value, low byte first, after rounding to binary16: 1.0 becomes 0x3C00 and so the
// bytes 0x00, 0x3C.
std::vector<std::uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> bytes;
  for (float value : values) {
    const std::uint16_t bits = vrk_base::f32_to_f16_bits(value);
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

// The text of each captured line after its timestamp and level.
std::vector<std::string> events(const vrk_base::log::Capture& capture) {
  std::vector<std::string> out;
  // Keeps what follows the first "INFO ", so the tests capture at level info.
  for (const auto& line : capture.lines()) out.push_back(line.substr(line.find("INFO ") + 5));
  return out;
}

// ---- the metrics ----

TEST(VerifyLinearTest, LargestErrorAndItsDiagnostics) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> observed;
    std::vector<float> expected;
    float error;
    std::string diagnostics;
  } rows[] = {
      // errors 0.5, 0.5, 1.0: the largest is the last
      {"largest last", {1, 2, 3}, {1.5, 2.5, 2.0}, 1.0F,
       "worst_index=2 worst_observed=3 worst_expected=2 observed_min=1 observed_max=3"},
      // errors 0.5, 0.5, 0: the first of the tie
      {"tie keeps the first", {1, 2, 3}, {1.5, 2.5, 3.0}, 0.5F,
       "worst_index=0 worst_observed=1 worst_expected=1.5 observed_min=1 observed_max=3"},
      {"exact", {1, -2, 3}, {1, -2, 3}, 0.0F,
       "worst_index=0 worst_observed=0 worst_expected=0 observed_min=-2 observed_max=3"},
      {"empty", {}, {}, 0.0F,
       "worst_index=0 worst_observed=0 worst_expected=0 observed_min=inf observed_max=-inf"},
      // a NaN expected value is never the worst
      {"NaN expected", {1, 2}, {nan, 2.25}, 0.25F,
       "worst_index=1 worst_observed=2 worst_expected=2.25 observed_min=1 observed_max=2"},
      {"large finite", {65504}, {inf}, inf,
       "worst_index=0 worst_observed=65504 worst_expected=inf observed_min=65504 observed_max=65504"},
  };
  // A fresh capture per row, so each call must log exactly one diagnostics line.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vrk_base::log::Capture capture("info");
    // Every observed value is exact in binary16, so the expected errors are exact too.
    const auto actual = f16_bytes(row.observed);
    EXPECT_EQ(verify_linear_f16(actual, row.expected), row.error);
    EXPECT_EQ(events(capture), std::vector<std::string>{"FP16 comparison diagnostics " + row.diagnostics});
  }
}

// Extra trailing bytes are never read, while too few bytes or a non-finite observed value is
// refused.
TEST(VerifyLinearTest, ExtraBytesIgnoredAndFailures) {
  const std::vector<float> expected = {1, 2};
  const std::vector<std::uint8_t> longer = {0x00, 0x3C, 0x00, 0x40, 0x00, 0x7C};  // 1.0, 2.0, then +inf
  // Only the first two halves are compared, so the trailing +inf is ignored and the error is 0.
  EXPECT_EQ(verify_linear_f16(longer, expected), 0.0F);
  // Three bytes are fewer than the 2 x 2 that two expected values need.
  EXPECT_THAT(try_verify_linear_f16(std::span(longer).first(3), expected),
              ErrorIs("assertion failed: actual.len() >= expected.len() * 2"));
  EXPECT_EXIT(verify_linear_f16(std::span(longer).first(3), expected), ExitedWithCode(101),
              error_report("assertion failed: actual.len() >= expected.len() * 2"));
  // An infinite observed value is refused even though its expected value, 65504, is binary16's
  // largest finite value.
  const std::vector<std::uint8_t> infinite = {0x00, 0x3C, 0x00, 0x7C};  // 1.0, +inf
  EXPECT_THAT(try_verify_linear_f16(infinite, std::vector<float>{1.0F, 65504.0F}),
              ErrorIs("assertion failed: observed.is_finite()"));
  EXPECT_EXIT(verify_linear_f16(infinite, std::vector<float>{1.0F, 65504.0F}), ExitedWithCode(101),
              error_report("assertion failed: observed.is_finite()"));
  // Refused by the same finiteness assertion as the infinite value above.
  const std::vector<std::uint8_t> not_a_number = {0x01, 0x7E};
  EXPECT_THAT(try_verify_linear_f16(not_a_number, std::vector<float>{0.0F}),
              ErrorIs("assertion failed: observed.is_finite()"));
  EXPECT_EXIT(verify_linear_f16(not_a_number, std::vector<float>{0.0F}), ExitedWithCode(101),
              error_report("assertion failed: observed.is_finite()"));
}

// Each cosine is compared exactly, so the result must come from a single square root of the
// product of the norms.
TEST(CosineTest, AngleBetweenTheVectors) {
  EXPECT_EQ(cosine_similarity_f16(f16_bytes(std::vector<float>{1, 2, 3}), std::vector<float>{1, 2, 3}), 1.0);
  EXPECT_EQ(cosine_similarity_f16(f16_bytes(std::vector<float>{1, 0}), std::vector<float>{0, 5}), 0.0);
  EXPECT_EQ(cosine_similarity_f16(f16_bytes(std::vector<float>{1, 1}), std::vector<float>{-3, -3}), -1.0);
  // dot 1 / sqrt(1 x 2): one square root of the product of the norms.
  EXPECT_EQ(cosine_similarity_f16(f16_bytes(std::vector<float>{1, 0}), std::vector<float>{1, 1}),
            1.0 / std::sqrt(2.0));
  // Empty vectors have zero norm and are refused rather than divided by.
  EXPECT_THAT(try_cosine_similarity_f16({}, std::vector<float>{}),
              ErrorIs("assertion failed: actual_norm > 0.0 && expected_norm > 0.0"));
  // A non-finite actual value is refused before the cosine is computed.
  EXPECT_THAT(try_cosine_similarity_f16(std::vector<std::uint8_t>{0x00, 0xFC}, std::vector<float>{1}),
              ErrorIs("assertion failed: actual.is_finite()"));
  // A single byte holds no whole binary16 value for the one expected value.
  EXPECT_THAT(try_cosine_similarity_f16(std::vector<std::uint8_t>{0x00}, std::vector<float>{1}),
              ErrorIs("assertion failed: actual.len() >= expected.len() * 2"));
  EXPECT_EXIT(cosine_similarity_f16({}, std::vector<float>{}), ExitedWithCode(101),
              error_report("assertion failed: actual_norm > 0.0 && expected_norm > 0.0"));
  // A zero actual vector is refused even when the expected one is not zero.
  EXPECT_EXIT(cosine_similarity_f16(f16_bytes(std::vector<float>{0, 0}), std::vector<float>{1, 1}),
              ExitedWithCode(101), error_report("assertion failed: actual_norm > 0.0 && expected_norm > 0.0"));
  EXPECT_EXIT(cosine_similarity_f16(std::vector<std::uint8_t>{0x00, 0xFC}, std::vector<float>{1}), ExitedWithCode(101),
              error_report("assertion failed: actual.is_finite()"));
  EXPECT_EXIT(cosine_similarity_f16(std::vector<std::uint8_t>{0x00}, std::vector<float>{1}), ExitedWithCode(101),
              error_report("assertion failed: actual.len() >= expected.len() * 2"));
}

// ---- the verification road ----

// One layer of 2 rows x 16 columns with an intermediate width of 20 (32 on
// the device), in one row shard and one GeLU block each; references written
// by the test.
class VerificationRoadTest : public ::testing::Test {
 protected:
  // An image of 36 pixels in patches of 8 gives a 4 x 4 grid that leaves 36 - 32 = 4 pixels
  // unused, as the summary line reports.
  void SetUp() override {
    config_.image_size = 36;
    config_.patch_size = 8;
    config_.intermediate_size = 20;
    config_.hidden_size = 16;
    inputs_.config = &config_;
    inputs_.sequence_length = 2;
    inputs_.batch_size = 1;
    inputs_.rows = 2;
    inputs_.inner = 192;
    inputs_.columns = 16;
    // The reference GeLU is 20 wide, and the device output pads it to 32 columns.
    inputs_.intermediate_columns = 32;
    inputs_.output_rows = 2;
    inputs_.row_block_dimension = 16;
    inputs_.layer_count = 1;
    inputs_.invocations = 1;
    inputs_.detailed_diagnostics = true;
    inputs_.norm2 = norm2_;
    inputs_.mlp_gelu = gelu_;
    inputs_.output = output_;
    // The only GeLU block covers the whole padded 2 x 32 output from column 0.
    gelu_[0].rows = 2;
    gelu_[0].columns = 32;
    // There are 32 values each for norm2 and the layer output, that is 2 rows x 16 columns.
    for (std::size_t i = 0; i < 32; ++i) {
      norm2_values_.push_back(0.25F * static_cast<float>(i));
      main_values_.push_back(1.0F + 0.5F * static_cast<float>(i));
    }
    // There are 40 reference GeLU values, 2 rows x 20 columns, padded only when the device output
    // is built.
    for (std::size_t i = 0; i < 40; ++i) gelu_values_.push_back(-1.0F + 0.125F * static_cast<float>(i));
    // The pooled reference is the first row of the layer output.
    pooled_values_.assign(main_values_.begin(), main_values_.begin() + 16);
  }

  // Writes the four reference tensors plus any extra ones, then reopens the file into reference_,
  // replacing any earlier archive. An ASSERT failure here only leaves this helper.
  void write_reference(const std::vector<F32Tensor>& extra = {}) {
    std::vector<F32Tensor> tensors = {{"encoder_layer_00_norm2", {1, 2, 16}, norm2_values_},
                                      {"encoder_layer_00_mlp_gelu", {1, 2, 20}, gelu_values_},
                                      {"encoder_layer_00", {1, 2, 16}, main_values_},
                                      {"pooler_output", {1, 16}, pooled_values_}};
    tensors.insert(tensors.end(), extra.begin(), extra.end());
    testing::write_safetensors(dir_.file("reference.safetensors"), tensors);
    auto archive = vrk_models::TensorArchive::open(dir_.file("reference.safetensors"));
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    reference_.emplace(std::move(*archive));
  }

  // One invocation's device output: the diagnostics, then the main output.
  std::vector<std::uint8_t> invocation_output(std::span<const float> main) const {
    // Each part is serialized from the reference values themselves, so unchanged output matches
    // exactly. Per invocation that is 64 bytes of norm2, 128 of GeLU and 64 of main output, 256 in
    // all.
    auto out = f16_bytes(serialize_a16_row_shards(norm2_values_, 2, 16, norm2_));
    const auto gelu = serialize_a16_blocks(pad_columns(gelu_values_, 2, 20, 32), 2, 32, gelu_);
    const auto gelu_bytes = f16_bytes(gelu);
    out.insert(out.end(), gelu_bytes.begin(), gelu_bytes.end());
    const auto main_bytes = f16_bytes(serialize_a16_row_shards(main, 2, 16, output_));
    out.insert(out.end(), main_bytes.begin(), main_bytes.end());
    return out;
  }

  std::expected<VerificationResults, vrk_base::Error> verify(std::span<const std::uint8_t> actual) {
    return verify_outputs(inputs_, *reference_, actual);
  }

  TempDir dir_;
  // Unsets both limit variables for the whole test, so verify uses its defaults: a 0.2 error limit
  // and the minimum cosine.
  ScopedEnv env_{{"VRK_F16_MAX_ERROR", std::nullopt}, {"VRK_SIGLIP_MIN_COSINE", std::nullopt}};
  vrk_models::SiglipVisionConfig config_;
  VerificationInputs inputs_;
  RowShardPlacement norm2_[1] = {{0, 0, 2, 16, TensorId(1), 0x88000}};
  BlockPlacement gelu_[1] = {};
  RowShardPlacement output_[1] = {{1, 0, 2, 16, TensorId(3), 0x88000}};
  std::vector<float> norm2_values_, gelu_values_, main_values_, pooled_values_;
  std::optional<vrk_models::TensorArchive> reference_;
};

// Each of the three stages logs its diagnostics line and then its error, followed by the results
// and the pass summary. The cosine is absent because this is not a full-model run.
TEST_F(VerificationRoadTest, OneInvocationLogsEachStageAfterItsDiagnostics) {
  write_reference();
  vrk_base::log::Capture capture("info");
  const auto results = verify(invocation_output(main_values_)).value();
  EXPECT_EQ(results.norm2_error, 0.0F);
  EXPECT_EQ(results.mlp_gelu_error, 0.0F);
  EXPECT_EQ(results.layer_error, 0.0F);
  EXPECT_EQ(results.cosine_similarity, std::nullopt);
  EXPECT_EQ(results.limit, 0.2F);
  const auto lines = events(capture);
  ASSERT_EQ(lines.size(), 8u);
  for (std::size_t i : {0, 2, 4}) EXPECT_TRUE(lines[i].starts_with("FP16 comparison diagnostics ")) << lines[i];
  EXPECT_EQ(lines[1], R"(SigLIP invocation error invocation=0 error=0 stage="norm2")");
  EXPECT_EQ(lines[3], R"(SigLIP invocation error invocation=0 error=0 stage="mlp_gelu")");
  EXPECT_EQ(lines[5], R"(SigLIP invocation error invocation=0 error=0 stage="output")");
  EXPECT_EQ(lines[6],
            "SigLIP verification results norm2_error=Some(0) mlp_gelu_error=Some(0) layer_error=0 "
            "cosine_similarity=None limit=0.2");
  EXPECT_EQ(lines[7],
            "SigLIP encoder prefix passed against Hugging Face image_size=36 patch_size=8 patch_grid=4 "
            "discarded_pixels=4 batch_size=1 sequence_length=2 rows=2 inner=192 columns=16 intermediate_columns=32 "
            "row_block_dimension=16 layer_count=1 invocations=1 norm2_error=Some(0) mlp_gelu_error=Some(0) "
            "layer_error=0 cosine_similarity=None full_model=false");
}

// The two invocations' outputs are concatenated. The second differs only at main element 5, so the
// layer error is the larger of 0 and 0.125. The events are grouped by stage, then by invocation.
TEST_F(VerificationRoadTest, TwoInvocationsStageByStage) {
  write_reference();
  inputs_.invocations = 2;
  auto actual = invocation_output(main_values_);
  auto off = main_values_;
  off[5] += 0.125F;
  const auto second = invocation_output(off);
  actual.insert(actual.end(), second.begin(), second.end());
  vrk_base::log::Capture capture("info");
  EXPECT_EQ(verify(actual).value().layer_error, 0.125F);
  std::vector<std::string> invocation_events;
  for (const auto& line : events(capture))
    if (line.starts_with("SigLIP invocation error")) invocation_events.push_back(line);
  EXPECT_EQ(invocation_events, (std::vector<std::string>{
                                   R"(SigLIP invocation error invocation=0 error=0 stage="norm2")",
                                   R"(SigLIP invocation error invocation=1 error=0 stage="norm2")",
                                   R"(SigLIP invocation error invocation=0 error=0 stage="mlp_gelu")",
                                   R"(SigLIP invocation error invocation=1 error=0 stage="mlp_gelu")",
                                   R"(SigLIP invocation error invocation=0 error=0 stage="output")",
                                   R"(SigLIP invocation error invocation=1 error=0.125 stage="output")",
                               }));
}

TEST_F(VerificationRoadTest, LimitsAndTheirMessages) {
  write_reference();
  auto off = main_values_;
  // Element 7 is 1 + 0.5 x 7 = 4.5, which becomes 5.0, exact in binary16. That is an error of 0.5
  // against the default limit of 0.2.
  off[7] += 0.5F;
  const auto actual = invocation_output(off);
  EXPECT_THAT(verify(actual), ErrorIs("encoder layer max error 0.5 exceeds 0.2"));
  {
    ScopedEnv env{{"VRK_F16_MAX_ERROR", "0.5"}};  // an error equal to the limit passes
    vrk_base::log::Capture capture("off");
    EXPECT_EQ(verify(actual).value().layer_error, 0.5F);
  }
  {
    // Norm2 is checked first, and its error of 0 is refused when the limit is NaN.
    ScopedEnv env{{"VRK_F16_MAX_ERROR", "NaN"}};  // a NaN limit fails the first check that runs
    EXPECT_THAT(verify(actual), ErrorIs("norm2 max error 0 exceeds NaN"));
  }
  {
    ScopedEnv env{{"VRK_F16_MAX_ERROR", "x"}};
    EXPECT_THAT(verify(actual), ErrorIs(R"(invalid VRK_F16_MAX_ERROR value "x": invalid float literal)"));
  }
  // Diagnostic checks come before the main output's.
  auto diagnostics_off = actual;
  // The first GeLU value (after 2 x 16 x 2 bytes of norm2): -1.0 becomes -2.0 (0xC000).
  diagnostics_off[64] = 0x00;
  // The GeLU error of 1 is reported rather than the main output's 0.5, because the diagnostics are
  // checked first.
  diagnostics_off[65] = 0xC0;
  // The GeLU stage appears as "MLP GeLU" in the message.
  EXPECT_THAT(verify(diagnostics_off), ErrorIs("MLP GeLU max error 1 exceeds 0.2"));
}

// In full-model mode without diagnostics, the main output is 12 rows of the pooled vector, and its
// cosine is checked against the pooled reference.
TEST_F(VerificationRoadTest, FullModelChecksTheCosineAfterTheBoundaries) {
  write_reference();
  inputs_.detailed_diagnostics = false;
  inputs_.full_model = true;
  inputs_.output_rows = 12;
  RowShardPlacement map_output[1] = {{2, 0, 12, 16, TensorId(4), 0x88000}};
  inputs_.output = map_output;
  std::vector<float> pooled_rows;
  for (int i = 0; i < 12; ++i) pooled_rows.insert(pooled_rows.end(), pooled_values_.begin(), pooled_values_.end());
  // "post_layernorm" (2 x 16 values of 100) before the pooled rows.
  auto actual = f16_bytes(std::vector<float>(32, 100.0F));
  const auto main = f16_bytes(serialize_a16_row_shards(pooled_rows, 12, 16, map_output));
  actual.insert(actual.end(), main.begin(), main.end());
  {
    // With the bound set, the 64 post-layernorm bytes before the rows are accounted for, so the
    // rows compare with a cosine of exactly 1.
    inputs_.post_layernorm_bound = true;
    ScopedEnv env{{"VRK_SIGLIP_MIN_COSINE", "1"}};  // a cosine equal to the minimum passes
    vrk_base::log::Capture capture("off");
    const auto results = verify(actual).value();
    EXPECT_EQ(results.cosine_similarity, 1.0);
    // Without detailed diagnostics, no norm2 error is computed.
    EXPECT_EQ(results.norm2_error, std::nullopt);
  }
  // Read from the wrong offset, the rows are not parallel to the pooled vector.
  inputs_.post_layernorm_bound = false;
  // Dropping 64 bytes leaves 12 x 16 x 2 = 384, the size of the rows alone. Read from offset 0,
  // the rows then take in the constant 100s, and the cosine falls below the minimum.
  auto short_actual = std::vector<std::uint8_t>(actual.begin(), actual.end() - 64);
  // The message prints the default minimum, a float 0.995 widened to double.
  EXPECT_THAT(verify(short_actual),
              ErrorIs(::testing::MatchesRegex("pooler output cosine 0\\.[0-9]+ is below 0\\.9950000047683716")));
}

// A reference value that is not finite is refused by tensor and element on
// every compared output: an expected NaN is never the largest error, and an
// infinite one would make the pooled output's cosine infinite.
TEST_F(VerificationRoadTest, BadReferencesAndOutputs) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    std::vector<float>* values;
    std::size_t index;
    float value;
    bool full_model;
    std::string report;
  };
  const std::vector<Row> rows{
      {"NaN in norm2", &norm2_values_, 3, kNaN, false, "encoder_layer_00_norm2 holds NaN at element 3"},
      {"-inf in the GeLU", &gelu_values_, 21, -kInf, false, "encoder_layer_00_mlp_gelu holds -inf at element 21"},
      {"inf in the layer output", &main_values_, 31, kInf, false, "encoder_layer_00 holds inf at element 31"},
      {"inf in the pooled output", &pooled_values_, 2, kInf, true, "pooler_output holds inf at element 2"},
  };
  // Each row corrupts one reference value, writes the file, and restores the member, so the device
  // output built below stays finite.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> kept = *row.values;
    (*row.values)[row.index] = row.value;
    write_reference();
    *row.values = kept;
    // The pooled output is compared only in full-model mode, and the other rows need diagnostics
    // on to reach norm2 and the GeLU.
    inputs_.detailed_diagnostics = !row.full_model;
    inputs_.full_model = row.full_model;
    EXPECT_THAT(verify(invocation_output(main_values_)), ErrorIs(row.report));
  }
  write_reference();
  inputs_.detailed_diagnostics = true;
  inputs_.full_model = false;
  // The message reports both the expected and the received byte counts.
  inputs_.invocations = 2;
  EXPECT_THAT(verify(std::vector<std::uint8_t>(7)),
              ErrorIs("runtime returned a partial invocation output: expected 6 bytes, got 7"));
}

// A reference of the right size but another shape is refused by name, and
// one of another size as well, instead of being compared element by element.
TEST_F(VerificationRoadTest, ReferencesOfAnotherShapeAreRefused) {
  // Without diagnostics, only encoder_layer_00 is read from the archive, which holds nothing else.
  inputs_.detailed_diagnostics = false;
  struct Row {
    std::vector<std::uint64_t> shape;
    std::size_t values;
    std::string error;
  };
  // The first two rows have the right count of 32 values and are refused only for their shape. The
  // last has 64 values.
  const Row rows[] = {
      {{1, 16, 2}, 32, "invalid SigLIP model: reference encoder_layer_00 has shape [1, 16, 2], expected [1, 2, 16]"},
      {{2, 1, 16}, 32, "invalid SigLIP model: reference encoder_layer_00 has shape [2, 1, 16], expected [1, 2, 16]"},
      {{1, 4, 16}, 64, "invalid SigLIP model: reference encoder_layer_00 has shape [1, 4, 16], expected [1, 2, 16]"},
  };
  for (const Row& row : rows) {
    testing::write_safetensors(dir_.file("shaped.safetensors"),
                               {{"encoder_layer_00", row.shape, std::vector<float>(row.values, 1.0F)}});
    auto archive = vrk_models::TensorArchive::open(dir_.file("shaped.safetensors"));
    ASSERT_TRUE(archive.has_value());
    const auto output = f16_bytes(serialize_a16_row_shards(main_values_, 2, 16, output_));
    EXPECT_THAT(verify_outputs(inputs_, *archive, output), ErrorIs(row.error));
  }
}

// The device output is serialized from the reference itself. Rounding to binary16 is then the only
// difference, which keeps each error within half an ulp.
TEST(VerificationRoundTripTest, TinyReferenceWithinHalfAnUlp) {
  auto reference = vrk_models::TensorArchive::open(ULMAR_SIGLIP_PROFILE_DIR "/reference-b1.safetensors");
  ASSERT_TRUE(reference.has_value());
  vrk_models::SiglipVisionConfig config;
  config.image_size = 36;
  config.patch_size = 8;
  config.intermediate_size = 100;
  // 16 rows x 64 columns in two shards; the GeLU (100 wide, 128 on the device) in two column blocks.
  const RowShardPlacement shards[] = {{0, 0, 8, 64, TensorId(1), 0x88000}, {1, 8, 8, 64, TensorId(2), 0x88000}};
  BlockPlacement left{}, right{};
  left.rows = right.rows = 16;
  left.columns = right.columns = 64;
  right.column_start = 64;
  // Blocks are listed right before left, so this also checks that the GeLU is read in the
  // placement's order.
  const BlockPlacement blocks[] = {right, left};
  VerificationInputs inputs{.config = &config, .sequence_length = 16, .batch_size = 1, .rows = 16, .inner = 192,
                            .columns = 64, .intermediate_columns = 128, .output_rows = 16, .row_block_dimension = 16,
                            .layer_count = 1, .invocations = 1, .detailed_diagnostics = true, .norm2 = shards,
                            .mlp_gelu = blocks, .output = shards};
  const auto norm2 = *reference->tensor_f32("encoder_layer_00_norm2");
  const auto gelu = *reference->tensor_f32("encoder_layer_00_mlp_gelu");
  const auto main = *reference->tensor_f32("encoder_layer_00");
  auto actual = f16_bytes(serialize_a16_row_shards(norm2, 16, 64, shards));
  const auto gelu_bytes = f16_bytes(serialize_a16_blocks(pad_columns(gelu, 16, 100, 128), 16, 128, blocks));
  const auto main_bytes = f16_bytes(serialize_a16_row_shards(main, 16, 64, shards));
  actual.insert(actual.end(), gelu_bytes.begin(), gelu_bytes.end());
  actual.insert(actual.end(), main_bytes.begin(), main_bytes.end());
  // Half an ulp of binary16 at the largest magnitude of each tensor.
  const auto half_ulp = [](const std::vector<float>& values) {
    float largest = 0;
    for (float v : values) largest = std::max(largest, std::fabs(v));
    // Binary16 keeps 10 fraction bits, so half an ulp at exponent e is 2^(e - 11). For a largest
    // value of 3.0, ilogb gives 1 and the bound is 2^-10.
    return std::ldexp(1.0F, std::ilogb(largest) - 11);
  };
  ScopedEnv env{{"VRK_F16_MAX_ERROR", std::nullopt}};
  vrk_base::log::Capture capture("off");
  const auto results = verify_outputs(inputs, *reference, actual).value();
  EXPECT_LE(*results.norm2_error, half_ulp(norm2));
  EXPECT_LE(*results.mlp_gelu_error, half_ulp(gelu));
  EXPECT_LE(results.layer_error, half_ulp(main));
  // A nonzero layer error shows that rounding really happened, so the bounds above are not met
  // trivially.
  EXPECT_GT(results.layer_error, 0.0F);
}

}  // namespace
}  // namespace ulmar
