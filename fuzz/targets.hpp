#pragma once

// Entry points of the fuzz targets. Each takes one input, keeps no state
// between inputs, returns 0, and ends the process (std::abort) when an
// oracle disagrees with the code under test; memory errors are the
// sanitizers' to find. The libFuzzer programs and the regression test call
// the same functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ulmar_fuzz {

using Input = std::span<const std::uint8_t>;

// The safetensors header reader, then `TensorArchive` through a file when the
// header is accepted.
int safetensors(Input input);
// `SiglipConfigFile::parse`, checked against an independent repeated-key and
// nesting scan.
int siglip_config(Input input);
// A model directory (its "config.json" and "model.safetensors") and a
// reference file, each but the last given as a 4-byte little-endian length
// and its bytes: the model is opened, its tensors are read as the graph
// builders read them, and the reference tensors through their shape check.
int reference_pair(Input input);
// The object check and the ELF reader.
int elf_object(Input input);
// `link` of one object against tile executable regions.
int elf_link(Input input);
// Configuration replay on a fresh simulated K710.
int config_replay(Input input);
// The kit's preprocessor and assembler.
int kit_assembler(Input input);
// The kit's gp container reader.
int kit_gp(Input input);

struct Target {
  std::string_view name;
  int (*run)(Input);
};

inline constexpr Target kTargets[] = {
    {"safetensors", safetensors},     {"siglip_config", siglip_config}, {"elf_object", elf_object},
    {"elf_link", elf_link},           {"config_replay", config_replay}, {"kit_assembler", kit_assembler},
    {"kit_gp", kit_gp},               {"reference_pair", reference_pair},
};

// Turns the product's log lines off: millions of inputs would flood the
// output.
void quiet_logging();

// Prints what disagreed and aborts.
[[noreturn]] void fail(std::string_view what);

}  // namespace ulmar_fuzz
