// The writer is checked against elfutils' reader, an independent parser, so
// that a misreading of the format on our side cannot hide in both ends.
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>

#include <cstring>
#include <string>
#include <vector>

#include "vrk_kit/elf32_writer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns the bytes so the buffer given to elf_memory outlives the Elf handle. elf_version must run
// before libelf will parse. Copying is deleted, since a copy would end the same handle twice.
struct Parsed {
  Bytes bytes;
  Elf* elf = nullptr;
  explicit Parsed(Bytes b) : bytes(std::move(b)) {
    elf_version(EV_CURRENT);
    elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  }
  ~Parsed() { elf_end(elf); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  // Looks the name up in the section-header string table. It returns "<bad>" when the lookup
  // fails, so a name comparison fails rather than crashing.
  std::string section_name(Elf_Scn* scn) const {
    std::size_t shstrndx = 0;
    elf_getshdrstrndx(elf, &shstrndx);
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    const char* n = elf_strptr(elf, shstrndx, sh.sh_name);
    return n ? n : "<bad>";
  }
  // Walks the sections from index 1 and returns the first with that name, or null.
  Elf_Scn* find(const std::string& name) const {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn))
      if (section_name(scn) == name) return scn;
    return nullptr;
  }
};

// Builds a relocatable object with a progbits section and a nobits section, global, undefined and
// local symbols, and four relocations. It then checks each of them through libelf.
TEST(Elf32Writer, RelocatableObjectReadsBackThroughLibelf) {
  vrk_kit::ObjectBuilder b;
  // add_section returns the ELF section index; index 0 is the null section, so the first added
  // section is 1.
  const auto text = b.add_section({.name = ".text.entry",
                                   .flags = vrk_kit::shf_alloc | vrk_kit::shf_execinstr,
                                   .alignment = 4,
                                   .data = {0x00, 0x00, 0x80, 0x19, 0x00, 0x00, 0x00, 0x18}});
  const auto bss = b.add_section({.name = ".bss",
                                  .type = vrk_kit::sht_nobits,
                                  .flags = vrk_kit::shf_alloc | vrk_kit::shf_write,
                                  .alignment = 8,
                                  .nobits_size = 64});
  const auto start = b.add_symbol({.name = "start", .section = text, .type = vrk_kit::stt_func});
  // No section is given, so this symbol is written as undefined (checked by its STB_GLOBAL binding
  // below).
  const auto callee = b.add_symbol({.name = "callee"});
  b.add_symbol({.name = "local_label", .value = 4, .section = text, .binding = vrk_kit::stb_local});
  b.add_relocation(text, {.offset = 4, .symbol = callee, .type = 8});
  // section_symbol yields the handle of the bss section's own symbol, which relocations can refer
  // to.
  b.add_relocation(text, {.offset = 0, .symbol = b.section_symbol(bss), .type = 3, .addend = 16});
  b.add_relocation(text, {.offset = 0, .symbol = start, .type = 4, .addend = -4});
  // 99 is no handle from add_symbol; the writer must pass it through unchanged.
  b.add_relocation(text, {.offset = 4, .symbol = 99, .type = 17});
  EXPECT_EQ(text, 1);
  EXPECT_EQ(bss, 2);

  const Bytes bytes = b.relocatable();
  // Two calls on the same builder must give byte-identical output.
  EXPECT_EQ(bytes, b.relocatable()) << "output must be deterministic";
  Parsed p(bytes);
  ASSERT_NE(p.elf, nullptr) << elf_errmsg(-1);
  ASSERT_EQ(elf_kind(p.elf), ELF_K_ELF);
  GElf_Ehdr eh;
  ASSERT_TRUE(gelf_getehdr(p.elf, &eh));
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(eh.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(eh.e_machine, 248);
  EXPECT_EQ(eh.e_type, ET_REL);

  Elf_Scn* scn = elf_getscn(p.elf, text);
  EXPECT_EQ(p.section_name(scn), ".text.entry");
  Elf_Data* d = elf_getdata(scn, nullptr);
  ASSERT_EQ(d->d_size, 8u);
  const Bytes want{0x00, 0x00, 0x80, 0x19, 0x00, 0x00, 0x00, 0x18};
  EXPECT_EQ(std::memcmp(d->d_buf, want.data(), want.size()), 0);
  GElf_Shdr sh;
  gelf_getshdr(elf_getscn(p.elf, bss), &sh);
  EXPECT_EQ(sh.sh_type, SHT_NOBITS);
  EXPECT_EQ(sh.sh_size, 64u);
  EXPECT_EQ(sh.sh_addralign, 8u);

  // Symbols: null, the two locals (label, section symbol), then globals.
  Elf_Scn* symtab = p.find(".symtab");
  ASSERT_NE(symtab, nullptr);
  GElf_Shdr symsh;
  gelf_getshdr(symtab, &symsh);
  // sh_info 3 means the null entry and both locals come first. local_label was added after start,
  // so the writer must reorder symbols to put locals before globals.
  EXPECT_EQ(symsh.sh_info, 3u);
  Elf_Data* sd = elf_getdata(symtab, nullptr);
  std::vector<std::string> names;
  std::vector<int> binds;
  // Entry count is sh_size over sh_entsize; the null entry at index 0 is included.
  for (std::size_t i = 0; i < symsh.sh_size / symsh.sh_entsize; ++i) {
    GElf_Sym s;
    gelf_getsym(sd, static_cast<int>(i), &s);
    names.emplace_back(elf_strptr(p.elf, symsh.sh_link, s.st_name));
    binds.push_back(GELF_ST_BIND(s.st_info));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"", "local_label", "", "start", "callee"}));
  EXPECT_EQ(binds, (std::vector<int>{0, STB_LOCAL, STB_LOCAL, STB_GLOBAL, STB_GLOBAL}));

  Elf_Scn* rela = p.find(".rela.text.entry");
  ASSERT_NE(rela, nullptr);
  GElf_Shdr rsh;
  gelf_getshdr(rela, &rsh);
  EXPECT_EQ(rsh.sh_type, SHT_RELA);
  // sh_info names the section the entries patch, and sh_link the symbol table their indices refer
  // to.
  EXPECT_EQ(rsh.sh_info, text);
  EXPECT_EQ(elf_getscn(p.elf, rsh.sh_link), symtab);
  Elf_Data* rd = elf_getdata(rela, nullptr);
  struct R { GElf_Addr off; unsigned sym; unsigned type; GElf_Sxword addend; };
  std::vector<R> got;
  // The four entries are read back in the order they were added.
  for (int i = 0; i < 4; ++i) {
    GElf_Rela r;
    gelf_getrela(rd, i, &r);
    got.push_back({r.r_offset, static_cast<unsigned>(GELF_R_SYM(r.r_info)),
                   static_cast<unsigned>(GELF_R_TYPE(r.r_info)), r.r_addend});
  }
  // Handles are remapped to final table indices after the reordering: callee becomes 4, the bss
  // section symbol 2, and start 3.
  EXPECT_EQ(got[0].sym, 4u);
  EXPECT_EQ(got[0].type, 8u);
  EXPECT_EQ(got[1].sym, 2u);
  EXPECT_EQ(got[1].type, 3u);
  EXPECT_EQ(got[1].addend, 16);
  EXPECT_EQ(got[2].sym, 3u);
  EXPECT_EQ(got[2].addend, -4);
  EXPECT_EQ(got[3].sym, 99u) << "a non-handle is written as a raw index";
  EXPECT_EQ(got[3].type, 17u);
}

TEST(Elf32Writer, ExecutableHasOneLoadableSegment) {
  // 1000 file bytes with a 1024-byte memory size; the remaining 24 bytes exist only in memory, as
  // p_memsz minus p_filesz.
  vrk_kit::Segment seg{.address = 0x4C000, .data = Bytes(1000, 0xAB), .memory_size = 1024};
  const Bytes bytes = vrk_kit::executable(0x4C000, {seg});
  Parsed p(bytes);
  ASSERT_NE(p.elf, nullptr);
  GElf_Ehdr eh;
  ASSERT_TRUE(gelf_getehdr(p.elf, &eh));
  EXPECT_EQ(eh.e_type, ET_EXEC);
  EXPECT_EQ(eh.e_entry, 0x4C000u);
  std::size_t n = 0;
  // elf_getphdrnum returns 0 on success.
  ASSERT_EQ(elf_getphdrnum(p.elf, &n), 0);
  ASSERT_EQ(n, 1u);
  GElf_Phdr ph;
  gelf_getphdr(p.elf, 0, &ph);
  EXPECT_EQ(ph.p_type, PT_LOAD);
  EXPECT_EQ(ph.p_vaddr, 0x4C000u);
  EXPECT_EQ(ph.p_filesz, 1000u);
  EXPECT_EQ(ph.p_memsz, 1024u);
  // The segment's file range must lie inside the output, and both its first and last data bytes
  // must hold the fill value.
  ASSERT_LE(ph.p_offset + ph.p_filesz, bytes.size());
  EXPECT_EQ(bytes[ph.p_offset], 0xAB);
  EXPECT_EQ(bytes[ph.p_offset + 999], 0xAB);
  EXPECT_NE(p.find(".text"), nullptr);
}

}  // namespace
