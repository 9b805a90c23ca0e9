#pragma once

// The stand-in device compiler's core: preprocessing and assembly of one
// device source into a Tavrel ELF32 relocatable object. "qelc" is a thin
// command line around it; the bootloader generator and the tests call it
// directly.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk_kit {

// One -D option: NAME, or NAME=VALUE. Without a value NAME stands for "1".
struct Define {
  std::string name{};
  std::optional<std::string> value{};
};

// Parses the text after "-D"; nullopt when NAME is not an identifier.
std::optional<Define> parse_define(std::string_view text);

// A diagnostic: the 1-based source line (0 when no line applies) and text.
struct AssembleError {
  std::size_t line = 0;
  std::string message{};
};

// Runs the preprocessor: conditionals, #error, #include refusal, the
// source's function-like macros and whole token replacement of the defines. Every source line yields exactly one
// output line (directives and skipped lines become empty), so assembler
// diagnostics keep the source's line numbers.
std::expected<std::string, AssembleError> preprocess(std::string_view source,
                                                     const std::vector<Define>& defines);

struct SectionSummary {
  std::string name{};
  std::string flags{};  // letters of "awx" that are set
  bool nobits = false;
  std::uint32_t alignment = 1;
  std::uint32_t size = 0;
  std::uint32_t relocations = 0;
  std::vector<std::uint8_t> data{};  // final bytes (empty for nobits)
};

struct SymbolSummary {
  std::string name{};
  std::string binding{};  // "global" or "weak"
  std::string type{};     // "notype", "object" or "function"
  // Section name, "*ABS*" for an absolute symbol, "*UND*" when undefined.
  std::string section{};
  std::uint32_t value = 0;
};

struct Assembly {
  std::vector<std::uint8_t> elf{};
  std::vector<SectionSummary> sections{};
  std::vector<SymbolSummary> symbols{};  // the symbol table's named symbols
  std::vector<std::string> natives{};    // .native names in source order
};

// Assembles preprocessed source text.
std::expected<Assembly, AssembleError> assemble(std::string_view source);

// preprocess, then assemble.
std::expected<Assembly, AssembleError> compile_source(std::string_view source,
                                                      const std::vector<Define>& defines);

// The reserved opcode of a .native body: its first word is
// native_opcode | (name length in bytes), followed by the name's bytes,
// zero-padded to a whole number of words. No instruction encoder of the tile
// instruction set produces the top byte 0xFE.
inline constexpr std::uint32_t native_opcode = 0xFE000000;
inline constexpr std::uint32_t native_opcode_mask = 0xFFFF0000;
inline constexpr std::size_t native_name_limit = 0xFFFF;

std::vector<std::uint8_t> encode_native(std::string_view name);

}  // namespace vrk_kit
