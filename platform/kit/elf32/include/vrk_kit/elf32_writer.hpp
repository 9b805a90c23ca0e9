#pragma once

// ELF32 little-endian writer for Tavrel (machine 248) device objects and
// executables.
//
// The stand-in kit's assembler and the toolchain tests both build device
// objects with it, so it is deliberately small: sections, symbols and RELA
// relocations in, file bytes out. The output depends only on what was added
// (no timestamps, no paths), so equal inputs give equal bytes.
//
// Relocatable objects:
//
//   vrk_kit::ObjectBuilder b;
//   auto text = b.add_section({.name = ".text.entry",
//                              .flags = vrk_kit::shf_alloc | vrk_kit::shf_execinstr,
//                              .alignment = 4,
//                              .data = bytes});
//   auto bss = b.add_section({.name = ".bss", .type = vrk_kit::sht_nobits,
//                             .flags = vrk_kit::shf_alloc | vrk_kit::shf_write,
//                             .alignment = 8, .nobits_size = 64});
//   auto start = b.add_symbol({.name = "start", .value = 0, .section = text,
//                              .binding = vrk_kit::stb_global,
//                              .type = vrk_kit::stt_func});
//   auto callee = b.add_symbol({.name = "callee"});   // undefined global
//   b.add_relocation(text, {.offset = 4, .symbol = callee, .type = 8});
//   b.add_relocation(text, {.offset = 8, .symbol = b.section_symbol(bss),
//                           .type = 3, .addend = 16});
//   std::vector<std::uint8_t> elf = b.relocatable();
//
// File layout: user sections get the ELF indices 1, 2, ... in the order they
// were added (the index `add_section` returns); after them come one ".rela"
// + name section per section with relocations (in section order), then
// ".symtab", ".strtab" and ".shstrtab". The symbol table holds the null
// symbol, then every local symbol, then every other symbol, each group in
// the order added; `sh_info` of ".symtab" is the first non-local index.
// Relocations name symbols by the handle `add_symbol`/`section_symbol`
// returned; the writer maps handles to final table indices.
//
// Executables (the bootloader image and test fixtures): `executable()` writes
// an ELF header, one program header per segment and, per segment with file
// bytes, a section of the segment's name so that section-based readers see
// the contents too.
//
// At most 0xFEFF sections (no extended section numbering). Nothing here
// validates beyond what is needed to produce well-formed bytes:
// tests use it to build deliberately odd objects (any section index on a
// symbol, any relocation type, relocations against raw symbol indices).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrk_kit {

inline constexpr std::uint16_t em_tavrel = 248;

// Section types.
inline constexpr std::uint32_t sht_null = 0;
inline constexpr std::uint32_t sht_progbits = 1;
inline constexpr std::uint32_t sht_symtab = 2;
inline constexpr std::uint32_t sht_strtab = 3;
inline constexpr std::uint32_t sht_rela = 4;
inline constexpr std::uint32_t sht_nobits = 8;

// Section flags.
inline constexpr std::uint32_t shf_write = 0x1;
inline constexpr std::uint32_t shf_alloc = 0x2;
inline constexpr std::uint32_t shf_execinstr = 0x4;
inline constexpr std::uint32_t shf_info_link = 0x40;

// Special section indices.
inline constexpr std::uint16_t shn_undef = 0;
inline constexpr std::uint16_t shn_abs = 0xFFF1;
inline constexpr std::uint16_t shn_common = 0xFFF2;

// Symbol bindings and types.
inline constexpr std::uint8_t stb_local = 0;
inline constexpr std::uint8_t stb_global = 1;
inline constexpr std::uint8_t stb_weak = 2;
inline constexpr std::uint8_t stt_notype = 0;
inline constexpr std::uint8_t stt_object = 1;
inline constexpr std::uint8_t stt_func = 2;
inline constexpr std::uint8_t stt_section = 3;
inline constexpr std::uint8_t stt_file = 4;

// Program header type and segment flags.
inline constexpr std::uint32_t pt_load = 1;
inline constexpr std::uint32_t pf_x = 0x1;
inline constexpr std::uint32_t pf_w = 0x2;
inline constexpr std::uint32_t pf_r = 0x4;

struct Section {
  std::string name{};
  std::uint32_t type = sht_progbits;
  std::uint32_t flags = shf_alloc;
  std::uint32_t alignment = 1;
  // Contents of a section with file bytes; must stay empty for sht_nobits.
  std::vector<std::uint8_t> data{};
  // Size of a sht_nobits section (ignored for other types).
  std::uint32_t nobits_size = 0;
};

struct Symbol {
  std::string name{};  // empty: no name (string table offset 0)
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  // An index returned by add_section, or shn_undef / shn_abs / shn_common /
  // any raw index.
  std::uint16_t section = shn_undef;
  std::uint8_t binding = stb_global;
  std::uint8_t type = stt_notype;
};

// A handle returned by add_symbol or section_symbol; 0 means "no symbol".
using SymbolHandle = std::uint32_t;

struct Relocation {
  std::uint32_t offset = 0;  // byte offset inside the target section
  // Handle of the symbol; 0 writes symbol index 0. A value that is not a
  // handle of this builder is written unchanged as a raw table index.
  SymbolHandle symbol = 0;
  std::uint8_t type = 0;  // Tavrel relocation type number
  std::int32_t addend = 0;
};

class ObjectBuilder {
 public:
  // Appends a section and returns its ELF section index (1, 2, ...).
  std::uint16_t add_section(Section section);
  // Appends a symbol and returns its handle.
  SymbolHandle add_symbol(Symbol symbol);
  // The local STT_SECTION symbol of a section, created on first use.
  SymbolHandle section_symbol(std::uint16_t section);
  // Adds a RELA relocation that applies to `section` (an add_section index;
  // any other index is ignored).
  void add_relocation(std::uint16_t section, Relocation relocation);

  const std::vector<Section>& sections() const noexcept { return sections_; }
  const std::vector<Symbol>& symbols() const noexcept { return symbols_; }

  // The relocatable object (ET_REL) as file bytes.
  std::vector<std::uint8_t> relocatable() const;

 private:
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<std::vector<Relocation>> relocations_;  // per section
  std::vector<std::optional<SymbolHandle>> section_symbols_;
};

struct Segment {
  std::string name = ".text";  // name of the section that mirrors it
  std::uint32_t type = pt_load;
  std::uint32_t flags = pf_r | pf_x;
  std::uint32_t address = 0;  // virtual and physical address
  std::vector<std::uint8_t> data{};  // file bytes
  // Memory size; below data.size() it is raised to data.size().
  std::uint32_t memory_size = 0;
  std::uint32_t alignment = 4;
};

// An executable (ET_EXEC) with the given entry and segments, in order.
std::vector<std::uint8_t> executable(std::uint32_t entry,
                                     const std::vector<Segment>& segments);

}  // namespace vrk_kit
