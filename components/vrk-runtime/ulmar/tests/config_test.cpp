/*
 * Tests the environment-driven encoder configuration: weight storage, per-linear precision and
 * activation scale, the resident f16 layer prefix, memory-region orders and arenas, tuning
 * integers, and the order in which configure_encoder reads them. Most readers come in pairs: a
 * try_ form returns an error, and the plain form exits with code 101 after printing the same
 * report, which EXPECT_EXIT checks. The fixture unsets every variable the configuration reads, so
 * each test starts from the defaults. Tests then set values through the fixture or through nested
 * ScopedEnv scopes that restore on exit.
 */
#include "ulmar/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support.hpp"
#include "ulmar/env.hpp"
#include "vrk_base/log.hpp"
#include "vrk_testing/matchers.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using testing::ScopedEnv;
using vrk_compiler::MemoryArena;
using vrk_compiler::Vrk21MemoryRegion;
using ::testing::ExitedWithCode;
using Precision = SiglipLinearPrecision;
using vrk_testing::ErrorIs;
using vrk_testing::IsOkAndHolds;

// Every variable the configuration reads, unset for each test.
class ConfigTest : public ::testing::Test {
 protected:
  // Each of the four linears has a precision variable and an activation-scale variable, both named
  // from the prefix. All are unset here along with every other variable the configuration reads.
  void SetUp() override {
    for (const char* prefix : {"VRK_SIGLIP_QKV", "VRK_SIGLIP_ATTENTION_OUTPUT", "VRK_SIGLIP_MLP_UP", "VRK_SIGLIP_MLP_DOWN"}) {
      env_.set(std::string(prefix) + "_PRECISION", std::nullopt);
      env_.set(std::string(prefix) + "_ACTIVATION_SCALE", std::nullopt);
    }
    for (const char* name :
         {"VRK_SIGLIP_WEIGHT_STORAGE", "VRK_SIGLIP_RESIDENT_ORDER", "VRK_SIGLIP_TRANSIENT_ORDER",
          "VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS",
          "VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "VRK_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS",
          "VRK_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "VRK_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS",
          "VRK_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "VRK_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS",
          "VRK_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", "VRK_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS",
          "VRK_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", "VRK_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS",
          "VRK_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", "VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS"})
      env_.set(name, std::nullopt);
  }

  // Goes through the fixture's ScopedEnv, so everything set here is restored when the test ends.
  void set(const std::string& name, const std::string& value) { env_.set(name, value); }

 private:
  ScopedEnv env_;
};

// The four fields are in the order QKV, attention output, MLP up, MLP down, as the golden log line
// below prints them.
SiglipEncoderPrecision all(Precision linear) { return {linear, linear, linear, linear}; }

TEST_F(ConfigTest, WeightStorageAndItsFallbackPrecision) {
  // With nothing set, storage is F143. Its fallback gives every linear expanded FP8, while F16
  // storage falls back to f16 everywhere.
  EXPECT_THAT(siglip_weight_storage(), IsOkAndHolds(SiglipWeightStorage::F143));
  EXPECT_EQ(siglip_encoder_precision(SiglipWeightStorage::F143), all(Precision::F143Expanded()));
  EXPECT_EQ(siglip_encoder_precision(SiglipWeightStorage::F16), all(Precision::F16()));
  set("VRK_SIGLIP_WEIGHT_STORAGE", "f16");
  EXPECT_THAT(siglip_weight_storage(), IsOkAndHolds(SiglipWeightStorage::F16));
  set("VRK_SIGLIP_WEIGHT_STORAGE", "f143");
  EXPECT_THAT(siglip_weight_storage(), IsOkAndHolds(SiglipWeightStorage::F143));
  set("VRK_SIGLIP_WEIGHT_STORAGE", "\xFF");
  EXPECT_THAT(siglip_weight_storage(), IsOkAndHolds(SiglipWeightStorage::F143));
  // Only exact lower-case names are accepted: upper case, a leading blank and an empty string are
  // errors that echo the value.
  for (const char* value : {"F16", " f16", ""}) {
    SCOPED_TRACE(value);
    set("VRK_SIGLIP_WEIGHT_STORAGE", value);
    EXPECT_THAT(siglip_weight_storage(), ErrorIs(std::string("unsupported SigLIP weight storage ") + value));
  }
}

TEST_F(ConfigTest, LinearPrecisionKeywords) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> scale;
    Precision expected;
  } rows[] = {
      {"unset takes the fallback", std::nullopt, "1", Precision::F16()},
      {"not UTF-8 takes the fallback", "\xFF", std::nullopt, Precision::F16()},
      {"f16", "f16", std::nullopt, Precision::F16()},
      {"f143-expanded", "f143-expanded", std::nullopt, Precision::F143Expanded()},
      {"native", "f143-native", "-3", Precision::F143Native(-3)},
      {"native lowest scale", "f143-native", "-128", Precision::F143Native(-128)},
      {"native highest scale", "f143-native", "+127", Precision::F143Native(127)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A nullopt entry unsets its variable, so each row sees exactly its two values.
    ScopedEnv env{{"VRK_SIGLIP_QKV_PRECISION", row.value}, {"VRK_SIGLIP_QKV_ACTIVATION_SCALE", row.scale}};
    // Both forms must give the same precision for every accepted row.
    EXPECT_EQ(linear_precision("VRK_SIGLIP_QKV", Precision::F16()), row.expected);
    EXPECT_THAT(try_linear_precision("VRK_SIGLIP_QKV", Precision::F16()), IsOkAndHolds(row.expected));
  }
}

TEST_F(ConfigTest, LinearPrecisionFailures) {
  const struct {
    const char* name;
    std::string prefix;
    std::string value;
    std::optional<std::string> scale;
    std::string report;
  } rows[] = {
      {"native without scale", "VRK_SIGLIP_QKV", "f143-native", std::nullopt,
       "VRK_SIGLIP_QKV_ACTIVATION_SCALE is required for native FP8"},
      {"native with a scale that is not UTF-8", "VRK_SIGLIP_QKV", "f143-native", "\xFF",
       "VRK_SIGLIP_QKV_ACTIVATION_SCALE is required for native FP8"},
      {"scale 128", "VRK_SIGLIP_QKV", "f143-native", "128", "VRK_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"scale x", "VRK_SIGLIP_QKV", "f143-native", "x", "VRK_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"scale empty", "VRK_SIGLIP_QKV", "f143-native", "", "VRK_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"bf16", "VRK_SIGLIP_MLP_UP", "bf16", std::nullopt,
       R"(unsupported precision "bf16" in VRK_SIGLIP_MLP_UP_PRECISION)"},
      {"upper case", "VRK_SIGLIP_MLP_UP", "F16", std::nullopt,
       R"(unsupported precision "F16" in VRK_SIGLIP_MLP_UP_PRECISION)"},
      {"empty", "VRK_SIGLIP_MLP_DOWN", "", std::nullopt, R"(unsupported precision "" in VRK_SIGLIP_MLP_DOWN_PRECISION)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{row.prefix + "_PRECISION", row.value}, {row.prefix + "_ACTIVATION_SCALE", row.scale}};
    EXPECT_THAT(try_linear_precision(row.prefix, Precision::F16()), ErrorIs(row.report));
    // The plain form prints the same report and exits with code 101.
    EXPECT_EXIT(linear_precision(row.prefix, Precision::F16()), ExitedWithCode(101), error_report(row.report));
  }
}

TEST_F(ConfigTest, EncoderPrecisionReadsTheLinearsInOrder) {
  set("VRK_SIGLIP_QKV_PRECISION", "f143-native");
  set("VRK_SIGLIP_QKV_ACTIVATION_SCALE", "-3");
  set("VRK_SIGLIP_MLP_UP_PRECISION", "f16");
  // Linears left unset take the storage fallback, F143Expanded, while MLP up takes its explicit
  // f16.
  EXPECT_EQ(siglip_encoder_precision(SiglipWeightStorage::F143),
            (SiglipEncoderPrecision{Precision::F143Native(-3), Precision::F143Expanded(), Precision::F16(),
                                    Precision::F143Expanded()}));
  // The first bad linear in the order QKV, attention output, MLP up, MLP down.
  set("VRK_SIGLIP_QKV_PRECISION", "bad");
  set("VRK_SIGLIP_MLP_DOWN_PRECISION", "worse");
  EXPECT_THAT(try_siglip_encoder_precision(SiglipWeightStorage::F16),
              ErrorIs(R"(unsupported precision "bad" in VRK_SIGLIP_QKV_PRECISION)"));
  EXPECT_EXIT(siglip_encoder_precision(SiglipWeightStorage::F16), ExitedWithCode(101),
              error_report(R"(unsupported precision "bad" in VRK_SIGLIP_QKV_PRECISION)"));
}

TEST_F(ConfigTest, ResidentPrefixAndExpandedFallback) {
  set("VRK_SIGLIP_WEIGHT_STORAGE", "f16");
  set("VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "2");
  set("VRK_SIGLIP_QKV_PRECISION", "f16");
  set("VRK_SIGLIP_ATTENTION_OUTPUT_PRECISION", "f143-native");
  set("VRK_SIGLIP_ATTENTION_OUTPUT_ACTIVATION_SCALE", "-3");
  set("VRK_SIGLIP_MLP_DOWN_PRECISION", "f143-expanded");
  vrk_base::log::Capture capture;
  // value() throws if configuration failed, which ends the test as a failure.
  const EncoderConfiguration configuration = configure_encoder(4).value();
  const SiglipEncoderPrecision configured{Precision::F16(), Precision::F143Native(-3), Precision::F16(),
                                          Precision::F143Expanded()};
  const SiglipEncoderPrecision expanded{Precision::F143Expanded(), Precision::F143Native(-3),
                                        Precision::F143Expanded(), Precision::F143Expanded()};
  // The configured precision is kept as set; the prefix decides per layer which precision applies.
  EXPECT_EQ(configuration.precision, configured);
  EXPECT_EQ(configuration.resident_f16_layers, 2u);
  EXPECT_EQ(layer_precision(configuration, 0), configured);
  EXPECT_EQ(layer_precision(configuration, 1), configured);
  // From layer 2, the index equal to the prefix, the expanded fallback applies: each f16 linear
  // becomes F143Expanded while native FP8 keeps its scale.
  EXPECT_EQ(layer_precision(configuration, 2), expanded);
  EXPECT_EQ(layer_precision(configuration, 3), expanded);
  // Applying the fallback to a set already in the expanded form changes nothing.
  EXPECT_EQ(expanded_storage_fallback(expanded), expanded);
}

TEST_F(ConfigTest, ResidentPrefixBounds) {
  // When unset, the prefix is the whole layer count.
  EXPECT_THAT(resident_f16_layers(4), IsOkAndHolds(4u));
  set("VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "0");
  EXPECT_THAT(resident_f16_layers(4), IsOkAndHolds(0u));
  set("VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "4");
  EXPECT_THAT(resident_f16_layers(4), IsOkAndHolds(4u));
  set("VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "5");
  // The prefix may equal the layer count but not exceed it.
  EXPECT_THAT(resident_f16_layers(4), ErrorIs("assertion failed: resident_f16_layers <= layer_count"));
  // The default is the layer count in 32 bits.
  EXPECT_THAT(resident_f16_layers(std::size_t{1} << 32), ErrorIs("out of range integral type conversion attempted"));
}

// The readers take any name by their own rules, not only the system's own.
TEST_F(ConfigTest, ReadersTakeAnyName) {
  // Names outside the system's own variables, including one unset through nullopt.
  ScopedEnv env{{"MY_SETTING", "text"},
                {"MY_COUNT", "7"},
                {"MY_RATIO", "0.5"},
                {"MY_LINEAR_PRECISION", "f143-native"},
                {"MY_LINEAR_ACTIVATION_SCALE", "-3"},
                {"MY_ORDER", "interleaved"},
                {"MY_UNSET", std::nullopt}};
  constexpr Vrk21MemoryRegion kDefault[] = {Vrk21MemoryRegion::OrdinaryLow};
  EXPECT_EQ(required_env("MY_SETTING"), "text");
  // An unset name takes the given default, here 1.
  EXPECT_EQ(env_u32("MY_COUNT", 1), 7u);
  EXPECT_EQ(env_u32("MY_UNSET", 1), 1u);
  EXPECT_EQ(env_f32("MY_RATIO", 1.0F), 0.5F);
  EXPECT_EQ(linear_precision("MY_LINEAR", Precision::F16()), Precision::F143Native(-3));
  EXPECT_EQ(memory_region_order("MY_ORDER", kDefault), std::vector<Vrk21MemoryRegion>{Vrk21MemoryRegion::Interleaved});
  // required_env has no fallback, so an unset name exits with code 101.
  EXPECT_EXIT(required_env("MY_UNSET"), ExitedWithCode(101), error_report("MY_UNSET must be set"));
}

TEST_F(ConfigTest, RegionOrders) {
  constexpr Vrk21MemoryRegion kDefault[] = {Vrk21MemoryRegion::OrdinaryLow};
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::vector<Vrk21MemoryRegion> expected;
  } rows[] = {
      {"unset", std::nullopt, {Vrk21MemoryRegion::OrdinaryLow}},
      {"not UTF-8", "\xFF", {Vrk21MemoryRegion::OrdinaryLow}},
      {"blanks around names", " interleaved , ordinary-high ",
       {Vrk21MemoryRegion::Interleaved, Vrk21MemoryRegion::OrdinaryHigh}},
      {"tabs and no-break spaces", "\tordinary-high\xC2\xA0", {Vrk21MemoryRegion::OrdinaryHigh}},
      {"repeats kept", "interleaved,interleaved", {Vrk21MemoryRegion::Interleaved, Vrk21MemoryRegion::Interleaved}},
      {"all three", "ordinary-low,interleaved,ordinary-high",
       {Vrk21MemoryRegion::OrdinaryLow, Vrk21MemoryRegion::Interleaved, Vrk21MemoryRegion::OrdinaryHigh}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{"VRK_SIGLIP_RESIDENT_ORDER", row.value}};
    EXPECT_EQ(memory_region_order("VRK_SIGLIP_RESIDENT_ORDER", kDefault), row.expected);
    EXPECT_THAT(try_memory_region_order("VRK_SIGLIP_RESIDENT_ORDER", kDefault), IsOkAndHolds(row.expected));
  }
  const struct {
    const char* name;
    std::string value;
    std::string report;
  } failures[] = {
      {"empty piece", "interleaved,,ordinary-high", "invalid VRK21 SRAM region "},
      {"empty value", "", "invalid VRK21 SRAM region "},
      {"blank value", "  ", "invalid VRK21 SRAM region "},
      {"trailing comma", "interleaved,", "invalid VRK21 SRAM region "},
      {"unknown name", "interleaved, Ordinary-High ", "invalid VRK21 SRAM region Ordinary-High"},
  };
  for (const auto& row : failures) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{"VRK_SIGLIP_RESIDENT_ORDER", row.value}};
    EXPECT_THAT(try_memory_region_order("VRK_SIGLIP_RESIDENT_ORDER", kDefault), ErrorIs(row.report));
    EXPECT_EXIT(memory_region_order("VRK_SIGLIP_RESIDENT_ORDER", kDefault), ExitedWithCode(101),
                error_report(row.report));
  }
}

TEST_F(ConfigTest, EncoderMemoryPolicy) {
  // With no order set, resident uses high, low, interleaved and transient uses low, interleaved,
  // high.
  const MemoryArena low{0x6C000, 0x80000}, interleaved{0x80000, 0x88000}, high{0x88000, 0xE8000};
  {
    const auto policy = encoder_memory_policy(0xE8000);
    EXPECT_EQ(policy.resident, (std::vector<MemoryArena>{high, low, interleaved}));
    EXPECT_EQ(policy.transient, (std::vector<MemoryArena>{low, interleaved, high}));
  }
  set("VRK_SIGLIP_TRANSIENT_ORDER", "ordinary-high");
  // One region may stand alone; resident keeps its default.
  EXPECT_EQ(encoder_memory_policy(0xE8000).transient, std::vector<MemoryArena>{high});
  set("VRK_SIGLIP_RESIDENT_ORDER", "interleaved,interleaved");
  // The repeated region passes the order reader but is refused when the policy builds its arenas.
  EXPECT_THAT(try_encoder_memory_policy(0xE8000),
              ErrorIs("SRAM allocation failed: invalid allocatable VRK21 SRAM bounds"));
  EXPECT_EXIT(encoder_memory_policy(0xE8000), ExitedWithCode(101),
              error_report("SRAM allocation failed: invalid allocatable VRK21 SRAM bounds"));
}

TEST_F(ConfigTest, TuningValues) {
  { EXPECT_THAT(siglip_encoder_tuning(), IsOkAndHolds(SiglipEncoderTuning{.automatic_gemm_row_blocks = true})); }
  set("VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "65535");
  set("VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "0");
  set("VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "+64");
  SiglipEncoderTuning tuning = siglip_encoder_tuning().value();
  EXPECT_EQ(tuning.gemm_row_block_rows, 65535);
  EXPECT_FALSE(tuning.automatic_gemm_row_blocks);
  EXPECT_EQ(tuning.attention_key_block_rows, 64);
  set("VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "7");
  EXPECT_TRUE(siglip_encoder_tuning().value().automatic_gemm_row_blocks);
  set("VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "4294967295");
  EXPECT_TRUE(siglip_encoder_tuning().value().automatic_gemm_row_blocks);
}

TEST_F(ConfigTest, TuningFailures) {
  const struct {
    const char* name;
    std::string variable;
    std::string value;
    std::string report;
  } rows[] = {
      {"row block rows 65536", "VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "65536", "GEMM row block rows exceed u16"},
      {"row block rows hex", "VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "0x40",
       R"(invalid VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS value "0x40": invalid digit found in string)"},
      {"row block rows above u32", "VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "4294967296",
       R"(invalid VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS value "4294967296": number too large to fit in target type)"},
      {"automatic empty", "VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "",
       R"(invalid VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS value "": cannot parse integer from empty string)"},
      {"row GEMM inner", "VRK_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", "65536",
       "row-sharded GEMM inner block columns exceed u16"},
      {"QKV inner", "VRK_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "65536", "QKV inner block columns exceed u16"},
      {"attention-output inner", "VRK_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", "65536",
       "attention-output inner block columns exceed u16"},
      {"MLP-up inner", "VRK_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "65536", "MLP-up inner block columns exceed u16"},
      {"GEMM output", "VRK_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "65536", "GEMM output block columns exceed u16"},
      {"QKV output", "VRK_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", "65536", "QKV output block columns exceed u16"},
      {"attention-output output", "VRK_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", "65536",
       "attention-output block columns exceed u16"},
      {"MLP-up output", "VRK_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", "65536", "MLP-up output block columns exceed u16"},
      {"MLP-down output", "VRK_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", "65536",
       "MLP-down output block columns exceed u16"},
      {"query rows", "VRK_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", "65536", "attention query block rows exceed u16"},
      {"key rows", "VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "65536", "attention key block rows exceed u16"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env{{row.variable, row.value}};
    EXPECT_THAT(siglip_encoder_tuning(), ErrorIs(row.report));
  }
  // Field order decides which of two bad settings is reported.
  ScopedEnv env{{"VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "70000"}, {"VRK_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "70000"}};
  EXPECT_THAT(siglip_encoder_tuning(), ErrorIs("QKV inner block columns exceed u16"));
}

TEST_F(ConfigTest, ConfigurationReadOrder) {
  // The memory policy is read before the storage, the storage before the
  // precision, the precision before the prefix, the prefix before the tuning.
  set("VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "65536");
  set("VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "9");
  EXPECT_THAT(configure_encoder(4), ErrorIs("assertion failed: resident_f16_layers <= layer_count"));
  set("VRK_SIGLIP_MLP_UP_PRECISION", "bf16");
  EXPECT_THAT(configure_encoder(4), ErrorIs(R"(unsupported precision "bf16" in VRK_SIGLIP_MLP_UP_PRECISION)"));
  set("VRK_SIGLIP_WEIGHT_STORAGE", "f8");
  EXPECT_THAT(configure_encoder(4), ErrorIs("unsupported SigLIP weight storage f8"));
  set("VRK_SIGLIP_TRANSIENT_ORDER", "nowhere");
  EXPECT_THAT(configure_encoder(4), ErrorIs("invalid VRK21 SRAM region nowhere"));
}

TEST_F(ConfigTest, ConfigurationEventGolden) {
  set("VRK_SIGLIP_QKV_PRECISION", "f143-native");
  set("VRK_SIGLIP_QKV_ACTIVATION_SCALE", "-3");
  set("VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "32");
  set("VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "0");
  set("VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "128");
  vrk_base::log::Capture capture("info", vrk_base::log::Format::Text);
  // A successful configuration logs exactly one line.
  ASSERT_TRUE(configure_encoder(4).has_value());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Arenas in decimal: 0x6C000 = 442368, 0x80000 = 524288, 0x88000 = 557056, 0xE8000 = 950272.
  const std::string line = lines[0].substr(lines[0].find(' '));
  EXPECT_EQ(line,
            "  INFO configured encoder tile-memory policy "
            "transient=[MemoryArena { base: 442368, limit: 524288 }, MemoryArena { base: 524288, limit: 557056 }, "
            "MemoryArena { base: 557056, limit: 950272 }] "
            "resident=[MemoryArena { base: 557056, limit: 950272 }, MemoryArena { base: 442368, limit: 524288 }, "
            "MemoryArena { base: 524288, limit: 557056 }] "
            "weight_storage=F143 "
            "precision=SiglipEncoderPrecision { qkv: F143Native { activation_scale: -3 }, "
            "attention_output: F143Expanded, mlp_up: F143Expanded, mlp_down: F143Expanded } "
            "resident_f16_layers=4 "
            "tuning=SiglipEncoderTuning { gemm_row_block_rows: 32, automatic_gemm_row_blocks: false, "
            "row_gemm_inner_block_columns: 0, qkv_inner_block_columns: 0, attention_output_inner_block_columns: 0, "
            "mlp_up_inner_block_columns: 0, gemm_output_block_columns: 0, qkv_output_block_columns: 0, "
            "attention_output_block_columns: 0, mlp_up_output_block_columns: 0, mlp_down_output_block_columns: 0, "
            "attention_query_block_rows: 0, attention_key_block_rows: 128 }");
}

}  // namespace
}  // namespace ulmar
