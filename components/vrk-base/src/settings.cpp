/*
 * Holds a compile-time table of the environment variables the programs read. Each entry gives the
 * type, default, accepted values, meaning and reader. The table is kept sorted by name, so lookups
 * can use binary search, and a static_assert stops the build if entries fall out of order or a
 * name repeats. find returns the entry or null, entry asserts that a name is listed, and raw_value
 * returns a variable's current text from the environment without interpreting it.
 */
#include "vrk_base/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "vrk_base/fatal.hpp"

namespace vrk_base::settings {
namespace {

// Who reads a setting.
constexpr std::string_view kBothRoads = "ulmar: both roads";
// Labels for the reader column. Entries share these constants instead of repeating the text.
constexpr std::string_view kEncoderRoad = "ulmar: encoder road";
constexpr std::string_view kMapOnlyRoad = "ulmar: MAP-only road";
constexpr std::string_view kDeviceRun = "ulmar: both roads, device run";
constexpr std::string_view kProfileRun = "ulmar: encoder road, with a profile";
constexpr std::string_view kRuntime = "runtime (driver's host writes)";
constexpr std::string_view kToolchain = "device-code toolchain";
constexpr std::string_view kLogging = "logging set-up (every program)";
constexpr std::string_view kSimulator = "ulmar-sim and ulmar-sim-mutant";
constexpr std::string_view kMutant = "ulmar-sim-mutant (measuring tool)";
constexpr std::string_view kBenchmarks = "benchmarks";

// Accepted values shared by every precision setting.
constexpr std::string_view kPrecision = "\"f16\", \"f143-expanded\" or \"f143-native\"";
// The default precision depends on how the weights are stored, as the weight storage entry
// selects.
constexpr std::string_view kPrecisionDefault = "\"f16\" with f16 storage, \"f143-expanded\" with f143 storage";
// The activation scale settings have no default; the text states when one is required.
constexpr std::string_view kScaleDefault = "none: required for \"f143-native\"";
// Block-size settings are u16, so 65535 is the top of the range, and 0 leaves the choice to the
// program.
constexpr std::string_view kBlockSize = "0 to 65535 (0: automatic)";

// Sorted by name for the lookup; the page lists them in this order too.
constexpr Setting kTable[] = {
    {"BRISEL_SDK_ENABLED", "text", "required (\"BRISEL_SDK_ENABLED must be set\")", "a directory",
     "root of the device kit: bin/ holds its compiler and object tool, and the default bootloader lies below it",
     kBothRoads},
    {"VRK_BENCH_SIGLIP_MODEL", "path", "the bundled model", "a model directory",
     "model directory that the full-size benchmarks read", kBenchmarks},
    {"VRK_BOOTLOADER", "path", "BRISEL_SDK_ENABLED joined with \"bin/vrk/tile_bootloader_vrk2.elf\"", "an ELF file",
     "tile bootloader image", kDeviceRun},
    {"VRK_CLOCK_HZ", "u64", "1500000000", "an unsigned integer (\"VRK_CLOCK_HZ must be an integer\")",
     "device clock that turns the profile's cycles into time; read only when a profile is decoded", kProfileRun},
    {"VRK_CONFIG", "text", "required for a device run (\"VRK_CONFIG must be set\")", "a configuration image file",
     "captured device configuration image", kDeviceRun},
    {"VRK_DEVICE", "text", "\"/dev/vrk0\"", "a device node", "the card's device node", kDeviceRun},
    {"VRK_F16_MAX_ERROR", "f32", "0.2", "a number",
     "largest accepted absolute error of a checked output (the full model's layer error is only reported)", kBothRoads},
    {"VRK_HOST_WRITE_JITTER_MAX_US", "u64", "unset: no jitter", "decimal, or \"0x\" and hexadecimal digits",
     "largest random delay in microseconds before each host synchronisation write; 0 also means none", kRuntime},
    {"VRK_HOST_WRITE_JITTER_SEED", "u64", "a random seed", "decimal, or \"0x\" and hexadecimal digits",
     "seed of the jitter; read only when VRK_HOST_WRITE_JITTER_MAX_US is set", kRuntime},
    {"VRK_KERNEL_CACHE", "path",
     "XDG_CACHE_HOME joined with \"vrk-stack/kernels\", else HOME joined with \".cache/vrk-stack/kernels\", "
     "else TMPDIR (or /tmp) joined with \"vrk-stack-kernels\"",
     "a directory (empty: the empty root)", "root of the cache of built kernels, used unchanged", kToolchain},
    {"VRK_LOG", "text", "\"info\"", "a level, or \"info,vrk_compiler=debug,vrk_elf=off\"; unparsable: \"info\"",
     "log filter: a default level and levels by target", kLogging},
    {"VRK_LOG_FORMAT", "text", "text lines", "\"json\"; any other value keeps text lines",
     "\"json\" writes one JSON object per log line", kLogging},
    {"VRK_MEMORY_PROFILE_OUTPUT", "path", "unset: not written", "a file to write",
     "where the allocator memory profile is written", kEncoderRoad},
    {"VRK_MUTANT", "text", "unset or empty: the package runs as built",
     "a class name of the tool, optionally prefixed \"record_\"",
     "the kind of compiled word changed in the package before the card runs it; \"record_\" changes the word of the "
     "template record it is loaded from",
     kMutant},
    {"VRK_MUTANT_INSTANCE", "u64", "0", "an instance number, from 0",
     "which instance of VRK_MUTANT's words is changed, counted in physical tile order, then address order", kMutant},
    {"VRK_PROFILE_AGGREGATE", "switch", "off", "present or absent",
     "profile granularity graph, over VRK_PROFILE_GRANULARITY; read only when a profile is requested", kProfileRun},
    {"VRK_PROFILE_GRANULARITY", "text", "\"phase\"", "\"graph\", \"phase\" or \"step\"",
     "samples of the cycle profile; read only when a profile is requested", kProfileRun},
    {"VRK_PROFILE_OUTPUT", "path", "unset: no profile", "a file to write; needs one invocation",
     "where the semantic cycle profile is written", kEncoderRoad},
    {"VRK_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "u16", "0", kBlockSize, "attention key block rows", kEncoderRoad},
    {"VRK_SIGLIP_ATTENTION_OUTPUT_ACTIVATION_SCALE", "i8", kScaleDefault, "-128 to 127",
     "activation scale of the attention output linear when it is \"f143-native\"", kEncoderRoad},
    {"VRK_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", "u16", "0", kBlockSize,
     "output block columns of the attention output GEMM", kEncoderRoad},
    {"VRK_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", "u16", "0", kBlockSize,
     "inner block columns of the attention output GEMM", kEncoderRoad},
    {"VRK_SIGLIP_ATTENTION_OUTPUT_PRECISION", "text", kPrecisionDefault, kPrecision,
     "precision of the attention output linear", kEncoderRoad},
    {"VRK_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", "u16", "0", kBlockSize, "attention query block rows", kEncoderRoad},
    {"VRK_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "u32", "1", "an unsigned integer",
     "nonzero lets the encoder choose its GEMM row blocks", kEncoderRoad},
    {"VRK_SIGLIP_BATCH_SIZE", "u32", "1", "1 to 65535, as many as the patch GEMM's row blocking fits",
     "images per invocation", kEncoderRoad},
    {"VRK_SIGLIP_BUILD_ONLY", "switch", "off", "present or absent",
     "stop after packaging and writing the requested outputs, with status 0; no device, no VRK_CONFIG", kBothRoads},
    {"VRK_SIGLIP_DIAGNOSTIC_BOUNDARIES", "switch", "off", "present or absent",
     "with the full model, also return \"post_layernorm\" from the device", kEncoderRoad},
    {"VRK_SIGLIP_FULL_MODEL", "switch", "off", "present or absent",
     "append the post LayerNorm and the MAP head and check \"pooler_output\" by cosine; every layer, batch 1",
     kEncoderRoad},
    {"VRK_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "u16", "0", kBlockSize, "output block columns of the encoder's GEMMs",
     kEncoderRoad},
    {"VRK_SIGLIP_GEMM_ROW_BLOCK_ROWS", "u16", "0", kBlockSize, "row block rows of the encoder's GEMMs", kEncoderRoad},
    {"VRK_SIGLIP_INPUT_OUTPUT", "path", "unset: not written", "a file to write",
     "where the run's raw input bytes are written", kBothRoads},
    {"VRK_SIGLIP_INVOCATIONS", "u32", "1", "1 to 1048575", "invocations per device run; the input is repeated",
     kBothRoads},
    {"VRK_SIGLIP_LAYER_COUNT", "u64", "1", "1 to the model's layer count", "encoder layers built", kEncoderRoad},
    {"VRK_SIGLIP_MAP_ONLY", "switch", "off", "present or absent",
     "build and check only the post LayerNorm and the MAP head on the reference's \"encoder_layer_26\"", kBothRoads},
    {"VRK_SIGLIP_MIN_COSINE", "f32", "0.995", "a number",
     "smallest accepted cosine of the full model's \"pooler_output\"", kEncoderRoad},
    {"VRK_SIGLIP_MLP_DOWN_ACTIVATION_SCALE", "i8", kScaleDefault, "-128 to 127",
     "activation scale of the MLP down linear when it is \"f143-native\"", kEncoderRoad},
    {"VRK_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", "u16", "0", kBlockSize, "output block columns of the MLP down GEMM",
     kEncoderRoad},
    {"VRK_SIGLIP_MLP_DOWN_PRECISION", "text", kPrecisionDefault, kPrecision, "precision of the MLP down linear",
     kEncoderRoad},
    {"VRK_SIGLIP_MLP_UP_ACTIVATION_SCALE", "i8", kScaleDefault, "-128 to 127",
     "activation scale of the MLP up linear when it is \"f143-native\"", kEncoderRoad},
    {"VRK_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "u16", "0", kBlockSize, "inner block columns of the MLP up GEMM",
     kEncoderRoad},
    {"VRK_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", "u16", "0", kBlockSize, "output block columns of the MLP up GEMM",
     kEncoderRoad},
    {"VRK_SIGLIP_MLP_UP_PRECISION", "text", kPrecisionDefault, kPrecision, "precision of the MLP up linear",
     kEncoderRoad},
    {"VRK_SIGLIP_MODEL", "path", "\"profiles/siglip\"", "a directory with \"config.json\" and \"model.safetensors\"",
     "the model checkpoint", kBothRoads},
    {"VRK_SIGLIP_PACKAGE_OUTPUT", "path", "unset: not written", "a file to write",
     "where the application package is written", kBothRoads},
    {"VRK_SIGLIP_POST_NORM_ONLY", "switch", "off", "present or absent",
     "with VRK_SIGLIP_MAP_ONLY, stop after the post LayerNorm and check \"post_layernorm\"", kMapOnlyRoad},
    {"VRK_SIGLIP_QKV_ACTIVATION_SCALE", "i8", kScaleDefault, "-128 to 127",
     "activation scale of the QKV linear when it is \"f143-native\"", kEncoderRoad},
    {"VRK_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "u16", "0", kBlockSize, "inner block columns of the QKV GEMM", kEncoderRoad},
    {"VRK_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", "u16", "0", kBlockSize, "output block columns of the QKV GEMM",
     kEncoderRoad},
    {"VRK_SIGLIP_QKV_PRECISION", "text", kPrecisionDefault, kPrecision, "precision of the QKV linear", kEncoderRoad},
    {"VRK_SIGLIP_REFERENCE", "path", "\"profiles/siglip/reference-b1.safetensors\"", "a safetensors file",
     "the reference tensors (and the input's \"pixel_values\")", kBothRoads},
    {"VRK_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "u32", "the layer count", "0 to the layer count",
     "leading layers that keep the configured precisions; later \"f16\" linears become \"f143-expanded\"",
     kEncoderRoad},
    {"VRK_SIGLIP_RESIDENT_ORDER", "text", "\"ordinary-high,ordinary-low,interleaved\"",
     "comma-separated \"ordinary-low\", \"interleaved\", \"ordinary-high\" (trimmed)",
     "order of tile-memory regions for resident tensors", kEncoderRoad},
    {"VRK_SIGLIP_RETAIN_PROFILE_METADATA", "switch", "off", "present or absent",
     "keep per-phase profile metadata (also kept for a phase or step profile)", kEncoderRoad},
    {"VRK_SIGLIP_ROW_BLOCK_ROWS", "u16", "chosen by the GEMM planner", "1 to the largest feasible row block",
     "row block of the patch-embedding GEMM", kEncoderRoad},
    {"VRK_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", "u16", "0", kBlockSize, "inner block columns of the row-sharded GEMMs",
     kEncoderRoad},
    {"VRK_SIGLIP_TRANSIENT_ORDER", "text", "\"ordinary-low,interleaved,ordinary-high\"",
     "comma-separated \"ordinary-low\", \"interleaved\", \"ordinary-high\" (trimmed)",
     "order of tile-memory regions for transient tensors", kEncoderRoad},
    {"VRK_SIGLIP_WEIGHT_STORAGE", "text", "\"f143\"", "\"f16\" or \"f143\"",
     "how the encoder's weights are stored: 16-bit, or 8 bits with block scales", kEncoderRoad},
    {"VRK_SIM_HOST_WRITES", "path", "unset: not written", "a file to write",
     "records every host-memory write of the device run (tile, offset, count as little-endian u32, then the "
     "bytes)",
     kSimulator},
    {"VRK_SIM_THREADS", "u32", "one per processor", "0 to 1024 (0: one per processor)",
     "threads that simulate the tiles", kSimulator},
};

// A strict "<" between neighbours proves order and uniqueness at once, because equal names make it
// false. string_view ordering puts a prefix first, so "VRK_LOG" precedes "VRK_LOG_FORMAT".
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kTable); ++i)
    if (!(kTable[i - 1].name < kTable[i].name)) return false;
  return true;
}
// Checked at compile time, so a misplaced entry fails the build instead of making find miss it.
static_assert(sorted_and_unique(), "the settings table is sorted by name, each name once");

// The view points into the process environment, so a later setenv or unsetenv of the same name can
// invalidate it. Unset gives nullopt; set but empty gives an empty view.
std::optional<std::string_view> settings_environment_value(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// A view over the static table, in name order, valid for the whole run.
std::span<const Setting> table() noexcept { return kTable; }

// lower_bound finds the first entry whose name is not less than the key, and only an exact match
// is returned. "VRK_LOG_F" lands on "VRK_LOG_FORMAT" and gets null; an empty name also gets null.
const Setting* find(std::string_view name) noexcept {
  const auto* it = std::lower_bound(std::begin(kTable), std::end(kTable), name,
                                    [](const Setting& setting, std::string_view key) { return setting.name < key; });
  return it != std::end(kTable) && it->name == name ? it : nullptr;
}

// Meant for names known to be listed; an unlisted name fails the assertion with a message naming
// it.
const Setting& entry(std::string_view name) {
  const Setting* setting = find(name);
  VRK_ASSERT_MSG(setting != nullptr, std::string(name) + " is not in the settings table");
  return *setting;
}

// Returns the text as set, without checking it against the accepted values and without filling in
// the default.
std::optional<std::string_view> raw_value(const Setting& setting) noexcept {
  // Every name is a literal of the table, so data() ends with a NUL.
  return settings_environment_value(setting.name.data());
}

// Works for any name, even one missing from the table. The copy into std::string supplies the
// terminating NUL that getenv needs and that a string_view need not have.
std::optional<std::string_view> raw_value(std::string_view name) {
  return settings_environment_value(std::string(name).c_str());
}

}  // namespace vrk_base::settings
