/*
 * Parses an ELF image with libelf into plain value structs that tests can compare directly.
 * view_elf reads the header fields, copies each section's bytes and the whole symbol table, then
 * attaches every RELA entry to the section it applies to, and finally lists the program headers.
 * Everything is copied out before elf_end, so the returned view holds no pointers into libelf or
 * into the input buffer. ok turns true only when the whole walk has run; an early failure leaves
 * ok false and error holding libelf's message.
 */
#pragma once

// Test-side view of an ELF file through elfutils, an independent reader, so
// that the kit's writer and the checks never share a misreading.

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit_test {

struct SymbolView {
  std::string name;
  std::uint32_t value = 0;
  int binding = 0;
  int type = 0;
  // Raw st_shndx, so for a defined symbol it is one more than its position in ElfView::sections.
  std::uint16_t section = 0;
};

// One RELA entry with r_info split into symbol index and type; the addend is narrowed to 32 bits.
struct RelocationView {
  std::uint32_t offset = 0;
  // Index into ElfView::symbols, which may be out of range when a raw index was written.
  std::uint32_t symbol = 0;
  std::string symbol_name;  // for a section symbol: the section's name
  std::uint32_t type = 0;
  std::int32_t addend = 0;
};

struct SectionView {
  std::size_t index = 0;
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t alignment = 0;
  // For SHT_NOBITS this is sh_size while data stays empty, since such a section occupies no file
  // bytes.
  std::uint32_t size = 0;
  std::vector<std::uint8_t> data;
  std::vector<RelocationView> relocations;  // the RELA entries that apply to it

  // Reads a little-endian word at a byte offset. For example bytes 00 00 80 19 give 0x19800000.
  // data.at throws when fewer than four bytes remain, instead of reading past the end.
  std::uint32_t word(std::size_t offset) const {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(data.at(offset + i)) << (8 * i);
    return w;
  }
};

struct SegmentView {
  std::uint32_t type = 0;
  std::uint32_t address = 0;
  std::uint32_t file_size = 0;
  std::uint32_t memory_size = 0;
};

struct ElfView {
  bool ok = false;
  std::string error;
  int elf_class = 0;
  int data_encoding = 0;
  int type = 0;
  int machine = 0;
  // sh_info of the symbol table: the index of the first non-local symbol.
  std::uint32_t first_global = 0;
  std::vector<SectionView> sections;  // index 1.. (section 0 left out)
  std::vector<SymbolView> symbols;    // whole table including entry 0
  std::vector<SegmentView> segments;

  // Linear search returning the first match, or null. The pointer stays valid only while the
  // vector is left unchanged.
  const SectionView* section(const std::string& name) const {
    for (const auto& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  const SymbolView* symbol(const std::string& name) const {
    for (const auto& s : symbols)
      if (s.name == name) return &s;
    return nullptr;
  }
};

// Takes the bytes by value, so the buffer elf_memory reads lives for the whole parse.
inline ElfView view_elf(std::vector<std::uint8_t> bytes) {
  ElfView v;
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (!elf || elf_kind(elf) != ELF_K_ELF) {
    v.error = elf_errmsg(-1);
    if (elf) elf_end(elf);
    return v;
  }
  GElf_Ehdr eh;
  if (!gelf_getehdr(elf, &eh)) {
    v.error = elf_errmsg(-1);
    elf_end(elf);
    return v;
  }
  v.elf_class = eh.e_ident[EI_CLASS];
  v.data_encoding = eh.e_ident[EI_DATA];
  v.type = eh.e_type;
  v.machine = eh.e_machine;
  std::size_t shstrndx = 0;
  // The section-header string table index is needed to turn each sh_name offset into a string.
  elf_getshdrstrndx(elf, &shstrndx);

  std::vector<GElf_Shdr> headers;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    SectionView s;
    s.index = elf_ndxscn(scn);
    const char* n = elf_strptr(elf, shstrndx, sh.sh_name);
    s.name = n ? n : "";
    s.type = sh.sh_type;
    s.flags = static_cast<std::uint32_t>(sh.sh_flags);
    s.alignment = static_cast<std::uint32_t>(sh.sh_addralign);
    s.size = static_cast<std::uint32_t>(sh.sh_size);
    // NOBITS sections are skipped because libelf has no file bytes to hand back for them.
    if (sh.sh_type != SHT_NOBITS) {
      if (Elf_Data* d = elf_getdata(scn, nullptr); d && d->d_buf) {
        auto* p = static_cast<const std::uint8_t*>(d->d_buf);
        s.data.assign(p, p + d->d_size);
      }
    }
    // Each entry's name comes from the string table named by sh_link. The count is sh_size divided
    // by sh_entsize.
    if (sh.sh_type == SHT_SYMTAB) {
      v.first_global = sh.sh_info;
      Elf_Data* d = elf_getdata(scn, nullptr);
      for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Sym sym;
        gelf_getsym(d, static_cast<int>(i), &sym);
        const char* sn = elf_strptr(elf, sh.sh_link, sym.st_name);
        v.symbols.push_back({sn ? sn : "", static_cast<std::uint32_t>(sym.st_value), GELF_ST_BIND(sym.st_info),
                             GELF_ST_TYPE(sym.st_info), sym.st_shndx});
      }
    }
    v.sections.push_back(std::move(s));
    headers.push_back(sh);
  }
  // Relocations are resolved in a second pass because a RELA section may come before the symbol
  // table, and naming an entry needs the full symbol and section lists. headers and sections are
  // parallel vectors, so headers[i] describes sections[i].
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].sh_type != SHT_RELA) continue;
    Elf_Data* d = elf_getdata(elf_getscn(elf, v.sections[i].index), nullptr);
    // Twelve bytes is the size of one Elf32_Rela entry.
    for (std::size_t k = 0; k < headers[i].sh_size / 12; ++k) {
      GElf_Rela r;
      gelf_getrela(d, static_cast<int>(k), &r);
      RelocationView rv{static_cast<std::uint32_t>(r.r_offset), static_cast<std::uint32_t>(GELF_R_SYM(r.r_info)), "",
                        static_cast<std::uint32_t>(GELF_R_TYPE(r.r_info)), static_cast<std::int32_t>(r.r_addend)};
      // Only in-range indices get a name. A section symbol's name comes from its section; for
      // example st_shndx 2 reads sections[1], because section 0 is left out of the list.
      if (rv.symbol < v.symbols.size()) {
        const auto& sym = v.symbols[rv.symbol];
        rv.symbol_name = sym.type == STT_SECTION && sym.section >= 1 && sym.section <= v.sections.size()
                             ? v.sections[sym.section - 1].name
                             : sym.name;
      }
      // sh_info gives the index of the section the entries apply to.
      for (auto& s : v.sections)
        if (s.index == headers[i].sh_info) s.relocations.push_back(rv);
    }
  }
  // A relocatable object has no program headers, so segments stays empty for it.
  std::size_t phnum = 0;
  elf_getphdrnum(elf, &phnum);
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    gelf_getphdr(elf, static_cast<int>(i), &ph);
    v.segments.push_back({ph.p_type, static_cast<std::uint32_t>(ph.p_vaddr), static_cast<std::uint32_t>(ph.p_filesz),
                          static_cast<std::uint32_t>(ph.p_memsz)});
  }
  v.ok = true;
  elf_end(elf);
  return v;
}

}  // namespace kit_test
