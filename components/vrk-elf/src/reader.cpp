// The ELF32 object reader: parses a relocatable or executable object through
// libelf into its sections, symbols, relocations and loadable segments, and
// rejects what the linker and the loader could not handle.
#include "vrk_elf/reader.hpp"

#include <gelf.h>
#include <libelf.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"

namespace vrk_elf::reader {
namespace {

// libelf requires elf_version before its other routines; call_once makes that happen a single time
// even when several threads parse objects.
void ensure_libelf_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { (void)elf_version(EV_CURRENT); });
}

// Reading the error number clears it, so the code is read once and handed to
// elf_errmsg; elf_errmsg(-1) after a clearing read would say "no error".
ObjectError libelf_error(std::string what, int code) {
  // A code of 0 means no libelf error, so the message is returned without a detail; an empty
  // libelf text is treated the same way.
  const char* detail = code == 0 ? nullptr : elf_errmsg(code);
  if (detail == nullptr || *detail == '\0') return ObjectError{std::move(what)};
  return ObjectError{std::move(what) + ": " + detail};
}

// Reads, and by that clears, libelf's current error number.
ObjectError libelf_error(std::string what) { return libelf_error(std::move(what), elf_errno()); }

std::optional<std::string> read_string(Elf* elf, std::size_t table, std::size_t offset) {
  // A null result, from a bad table index or an offset outside the table, becomes an absent name
  // rather than an error.
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// The object's sections in index order, with the raw headers that the later
// steps read offsets and links from.
struct SectionTable {
  std::vector<GElf_Shdr> headers;
  std::vector<Section> sections;
};

// "section .text" when the name is readable, else "section #3".
std::string section_label(const std::vector<Section>& sections, std::size_t index) {
  if (index < sections.size() && sections[index].name) return "section " + *sections[index].name;
  return fmt::format("section #{}", index);
}

// libelf reads a section header table that lies past the end of the data as
// no sections at all; such a file is truncated, not empty.
std::expected<void, ObjectError> check_section_header_table(Elf* elf, const GElf_Ehdr& ehdr, std::size_t byte_count) {
  if (ehdr.e_shoff != 0) {
    const std::size_t entry = gelf_fsize(elf, ELF_T_SHDR, 1, EV_CURRENT);
    // With e_shnum 0 but a table present, the real count is kept in the first header, so only that
    // one entry has to fit here.
    const std::uint64_t headers = ehdr.e_shnum == 0 ? 1 : ehdr.e_shnum;
    const auto table_size = vrk_base::checked_mul<std::uint64_t>(headers, entry);
    const auto table_end = table_size ? vrk_base::checked_add<std::uint64_t>(ehdr.e_shoff, *table_size) : std::nullopt;
    // Example in ELF32: 3 headers of 40 bytes at offset 1000 end at 1120, which must not exceed
    // the byte count; a zero entry size or an overflowing product or sum is also refused.
    if (entry == 0 || !table_end || *table_end > byte_count)
      return std::unexpected(ObjectError{"section header table lies outside the object"});
  } else if (ehdr.e_shnum != 0) {
    return std::unexpected(ObjectError{"section headers are counted but have no table"});
  }
  return {};
}

std::expected<SectionTable, ObjectError> read_sections(Elf* elf, const GElf_Ehdr& ehdr) {
  std::size_t section_count = 0;
  // elf_getshdrnum also resolves the extended count held in the first header.
  if (elf_getshdrnum(elf, &section_count) != 0) return std::unexpected(libelf_error("cannot count section headers"));
  // A zero e_shnum is exempt because of extended numbering; otherwise libelf's count must match
  // the header's.
  if (ehdr.e_shnum != 0 && section_count != ehdr.e_shnum)
    return std::unexpected(ObjectError{"section header table lies outside the object"});
  std::size_t names_index = 0;
  // With no sections no name table is looked up, names_index stays 0 and the loop below does not
  // run.
  if (section_count > 0 && elf_getshdrstrndx(elf, &names_index) != 0)
    return std::unexpected(libelf_error("cannot find the section name table"));

  // Both vectors are sized in advance so that position i in each is section index i, the null
  // section 0 included.
  SectionTable table{std::vector<GElf_Shdr>(section_count), std::vector<Section>(section_count)};
  for (std::size_t i = 0; i < section_count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    if (scn == nullptr || gelf_getshdr(scn, &table.headers[i]) == nullptr)
      return std::unexpected(libelf_error(fmt::format("invalid header of section #{}", i)));
    const GElf_Shdr& h = table.headers[i];
    Section& section = table.sections[i];
    section.index = i;
    // Stays empty when the name offset cannot be resolved in the name table.
    section.name = read_string(elf, names_index, h.sh_name);
    section.type = h.sh_type;
    section.flags = h.sh_flags;
    section.size = h.sh_size;
    section.alignment = h.sh_addralign;
  }
  return table;
}

// libelf trusts a section's declared size and would copy or convert that many
// bytes on the first read; a range past the end of the object is refused
// here, before anything is sized from it.
std::expected<void, ObjectError> check_section_ranges(const SectionTable& table, std::size_t byte_count) {
  // Starts at 1 to skip the null section; NOBITS sections and empty ones occupy no file bytes and
  // need no range. Example: offset 0x200 with size 0x80 ends at 0x280, which must be at most the
  // byte count.
  for (std::size_t i = 1; i < table.headers.size(); ++i) {
    const GElf_Shdr& h = table.headers[i];
    if (h.sh_type == SHT_NOBITS || h.sh_size == 0) continue;
    const auto end = vrk_base::checked_add<std::uint64_t>(h.sh_offset, h.sh_size);
    if (!end || *end > byte_count)
      return std::unexpected(ObjectError{section_label(table.sections, i) + " lies outside the object"});
  }
  return {};
}

// The first symbol table; an object has at most one.
std::optional<std::size_t> symbol_table_index(const std::vector<GElf_Shdr>& headers) {
  for (std::size_t i = 1; i < headers.size(); ++i) {
    // Returns the lowest index of type SHT_SYMTAB.
    if (headers[i].sh_type == SHT_SYMTAB) return i;
  }
  return std::nullopt;
}

// The symbol table in table order (entry 0 included), with its extended
// section indices when present.
std::expected<std::vector<Symbol>, ObjectError> read_symbols(Elf* elf, const std::vector<GElf_Shdr>& headers,
                                                             std::size_t symtab) {
  Elf_Data* data = elf_getdata(elf_getscn(elf, symtab), nullptr);
  // A table of declared size 0 may give no data; that yields zero symbols rather than an error.
  if (data == nullptr && headers[symtab].sh_size != 0)
    return std::unexpected(libelf_error(fmt::format("cannot read the symbol table (section #{})", symtab)));
  Elf_Data* extended = nullptr;
  for (std::size_t i = 1; i < headers.size(); ++i) {
    // Only an SHT_SYMTAB_SHNDX section linked to this symbol table applies; the first one found is
    // used.
    if (headers[i].sh_type == SHT_SYMTAB_SHNDX && headers[i].sh_link == symtab) {
      extended = elf_getdata(elf_getscn(elf, i), nullptr);
      if (extended == nullptr)
        return std::unexpected(libelf_error(fmt::format("cannot read extended section indices (section #{})", i)));
      break;
    }
  }
  const std::size_t entry = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
  // Example in ELF32: 160 bytes of 16-byte entries give 10 symbols, entry 0 included.
  const std::size_t count = (data == nullptr || entry == 0) ? 0 : data->d_size / entry;
  const std::size_t names = headers[symtab].sh_link;
  std::vector<Symbol> symbols;
  symbols.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    Elf32_Word xindex = 0;
    // When an extended table is given, xindex receives the symbol's entry from it.
    if (gelf_getsymshndx(data, extended, static_cast<int>(i), &sym, &xindex) == nullptr)
      return std::unexpected(libelf_error(fmt::format("invalid symbol {}", i)));
    Symbol symbol;
    symbol.index = i;
    symbol.name = read_string(elf, names, sym.st_name);
    symbol.value = sym.st_value;
    symbol.type = GELF_ST_TYPE(sym.st_info);
    symbol.binding = GELF_ST_BIND(sym.st_info);
    // SHN_ABS, SHN_COMMON and SHN_XINDEX all lie in the reserved range, so they are tested before
    // the generic SHN_LORESERVE test, which would otherwise swallow them.
    if (sym.st_shndx == SHN_UNDEF) {
      symbol.section_kind = SymbolSection::Undefined;
    } else if (sym.st_shndx == SHN_ABS) {
      symbol.section_kind = SymbolSection::Absolute;
    } else if (sym.st_shndx == SHN_COMMON) {
      symbol.section_kind = SymbolSection::Common;
    } else if (sym.st_shndx == SHN_XINDEX) {
      if (extended == nullptr)
        return std::unexpected(ObjectError{fmt::format("missing extended section index table for symbol {}", i)});
      symbol.section_kind = SymbolSection::Index;
      symbol.section_index = xindex;
    } else if (sym.st_shndx >= SHN_LORESERVE) {
      // Other reserved indices name no section, so section_index is left unset.
      symbol.section_kind = SymbolSection::None;
    } else {
      symbol.section_kind = SymbolSection::Index;
      symbol.section_index = sym.st_shndx;
    }
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

// Relocation sections against the symbol table, attached to the section they
// patch. SHT_REL entries carry no addend: it is never read from the patched
// bytes.
std::expected<void, ObjectError> attach_relocations(Elf* elf, const std::vector<GElf_Shdr>& headers, std::size_t symtab,
                                                    std::vector<Section>& sections) {
  for (std::size_t i = 1; i < headers.size(); ++i) {
    const GElf_Shdr& h = headers[i];
    // Skips non-relocation sections, relocations against another symbol table, and those with no
    // target section (sh_info 0).
    if ((h.sh_type != SHT_RELA && h.sh_type != SHT_REL) || h.sh_link != symtab || h.sh_info == 0) continue;
    // The target index is checked before it is used to index sections.
    if (h.sh_info >= headers.size()) {
      return std::unexpected(ObjectError{fmt::format("invalid relocation section target: {} patches section #{}",
                                                     section_label(sections, i), h.sh_info)});
    }
    Elf_Data* rdata = elf_getdata(elf_getscn(elf, i), nullptr);
    if (rdata == nullptr) {
      // An empty relocation section contributes nothing, so missing data is only an error when the
      // size is nonzero.
      if (h.sh_size == 0) continue;
      return std::unexpected(libelf_error(fmt::format("cannot read relocations of {}", section_label(sections, i))));
    }
    const bool rela = h.sh_type == SHT_RELA;
    const std::size_t rentry = gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    const std::size_t rcount = rentry == 0 ? 0 : rdata->d_size / rentry;
    // Entries are appended, so several relocation sections patching one target are concatenated in
    // the order of their own section indices.
    auto& target = sections[h.sh_info].relocations;
    for (std::size_t r = 0; r < rcount; ++r) {
      Relocation relocation;
      // Builds the error for the current entry r of section i, carrying libelf's detail.
      const auto invalid = [&] {
        return std::unexpected(libelf_error(fmt::format("invalid relocation {} of {}", r, section_label(sections, i))));
      };
      if (rela) {
        GElf_Rela entry_value;
        if (gelf_getrela(rdata, static_cast<int>(r), &entry_value) == nullptr) return invalid();
        relocation.offset = entry_value.r_offset;
        relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(entry_value.r_info));
        relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(entry_value.r_info));
        relocation.addend = entry_value.r_addend;
      } else {
        GElf_Rel entry_value;
        if (gelf_getrel(rdata, static_cast<int>(r), &entry_value) == nullptr) return invalid();
        relocation.offset = entry_value.r_offset;
        relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(entry_value.r_info));
        relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(entry_value.r_info));
      }
      target.push_back(relocation);
    }
  }
  return {};
}

}  // namespace

bool Symbol::is_local() const { return binding == STB_LOCAL; }

bool Symbol::is_file() const { return type == STT_FILE; }

// STT_FILE symbols, which also carry an absolute index, are not counted as absolute.
bool Symbol::is_absolute() const { return section_kind == SymbolSection::Absolute && !is_file(); }

bool Symbol::is_definition() const {
  if (section_kind != SymbolSection::Index) return false;
  switch (type) {
    case STT_OBJECT:
    case STT_FUNC: return true;
    // Global and weak untyped symbols always count; a local one counts unless its name starts with
    // '$', and an unnamed local counts.
    case STT_NOTYPE: return !is_local() || !name.has_value() || !name->starts_with('$');
    default: return false;
  }
}

// Thread-local NOBITS sections are excluded.
bool Section::is_uninitialised() const { return type == SHT_NOBITS && (flags & SHF_TLS) == 0; }

// Placeable means nonzero size and either allocated PROGBITS, which is refused when it is
// thread-local and not executable, or non-TLS NOBITS; the NOBITS case does not test SHF_ALLOC.
bool Section::is_placeable() const {
  if (size == 0) return false;
  if (type == SHT_PROGBITS && (flags & SHF_ALLOC) != 0)
    return (flags & SHF_TLS) == 0 || (flags & SHF_EXECINSTR) != 0;
  return is_uninitialised();
}

Object::Object() = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

void Object::ElfCloser::operator()(Elf* elf) const { elf_end(elf); }

std::expected<Object, ObjectError> Object::parse(std::span<const std::uint8_t> bytes) {
  ensure_libelf_initialised();
  Object object;
  // At least one byte is allocated so that the buffer exists even for empty input; elf_memory
  // reads from this buffer, which the Object keeps.
  object.buffer_ = std::make_unique<char[]>(bytes.size() == 0 ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(object.buffer_.get(), bytes.data(), bytes.size());
  // The real size, zero included, is passed, so an empty input is judged by libelf.
  object.elf_.reset(elf_memory(object.buffer_.get(), bytes.size()));
  Elf* elf = object.elf_.get();
  if (elf == nullptr) return std::unexpected(libelf_error("cannot read ELF object"));
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(ObjectError{"not an ELF object"});

  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return std::unexpected(libelf_error("invalid ELF header"));
  // The section header table is checked before the headers are read, and the section ranges before
  // any section data is read, because libelf would otherwise size reads from unchecked headers.
  VRK_TRY(check_section_header_table(elf, ehdr, bytes.size()));
  VRK_ASSIGN_OR_RETURN(SectionTable table, read_sections(elf, ehdr));
  VRK_TRY(check_section_ranges(table, bytes.size()));
  object.sections_ = std::move(table.sections);
  // Without a symbol table the object has no symbols and no relocations are attached.
  if (const std::optional<std::size_t> symtab = symbol_table_index(table.headers)) {
    VRK_ASSIGN_OR_RETURN(object.symbols_, read_symbols(elf, table.headers, *symtab));
    VRK_TRY(attach_relocations(elf, table.headers, *symtab, object.sections_));
  }
  return object;
}

std::expected<const Section*, ObjectError> Object::section_by_index(std::size_t index) const {
  if (index >= sections_.size()) return std::unexpected(ObjectError{"invalid section index " + std::to_string(index)});
  return &sections_[index];
}

std::span<const Symbol> Object::symbols() const {
  if (symbols_.empty()) return {};
  // Entry 0 is dropped so that callers never see the null symbol; each Symbol still carries its
  // table index.
  return std::span<const Symbol>(symbols_).subspan(1);
}

std::expected<const Symbol*, ObjectError> Object::symbol_by_index(std::size_t index) const {
  // Index 0, the null symbol, is refused just like an index past the end.
  if (index == 0 || index >= symbols_.size())
    return std::unexpected(ObjectError{"invalid symbol index " + std::to_string(index)});
  return &symbols_[index];
}

std::expected<std::vector<std::uint8_t>, ObjectError> Object::contents(std::size_t section_index) const {
  if (section_index == 0 || section_index >= sections_.size())
    return std::unexpected(ObjectError{"invalid section index " + std::to_string(section_index)});
  const std::string label = section_label(sections_, section_index);
  Elf_Scn* scn = elf_getscn(elf_.get(), section_index);
  if (scn == nullptr) return std::unexpected(libelf_error("invalid " + label));
  GElf_Shdr header;
  if (gelf_getshdr(scn, &header) == nullptr) return std::unexpected(libelf_error("invalid header of " + label));
  // A compressed section is inflated in place before its data is read.
  if ((header.sh_flags & SHF_COMPRESSED) != 0 && elf_compress(scn, 0, 0) < 0)
    return std::unexpected(libelf_error("cannot inflate " + label));
  std::vector<std::uint8_t> out;
  (void)elf_errno();  // start from a clear error state
  Elf_Data* data = nullptr;
  // A section's data may come in several blocks, which are concatenated; a block with no buffer
  // adds nothing.
  while ((data = elf_getdata(scn, data)) != nullptr) {
    if (data->d_buf == nullptr) continue;
    const auto* begin = static_cast<const std::uint8_t*>(data->d_buf);
    out.insert(out.end(), begin, begin + data->d_size);
  }
  // elf_getdata returns null both at the end and on failure; only the error number tells the two
  // apart.
  if (const int code = elf_errno(); code != 0)
    return std::unexpected(libelf_error("cannot read the data of " + label, code));
  return out;
}

std::expected<std::vector<Segment>, ObjectError> Object::loadable_segments() const {
  std::size_t count = 0;
  if (elf_getphdrnum(elf_.get(), &count) != 0) return std::unexpected(libelf_error("cannot count program headers"));
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf_.get(), static_cast<int>(i), &header) == nullptr)
      return std::unexpected(libelf_error("invalid program header"));
    // Only PT_LOAD headers become segments; the others are skipped.
    if (header.p_type != PT_LOAD) continue;
    segments.push_back(Segment{.virtual_address = header.p_vaddr,
                               .memory_size = header.p_memsz,
                               .file_offset = header.p_offset,
                               .file_size = header.p_filesz});
  }
  return segments;
}

std::expected<std::vector<std::uint8_t>, ObjectError> Object::file_bytes(const Segment& segment) const {
  std::size_t size = 0;
  // These are the bytes that parse copied into the object's buffer.
  const char* raw = elf_rawfile(elf_.get(), &size);
  if (raw == nullptr) return std::unexpected(libelf_error("cannot read the object's bytes"));
  const auto end = vrk_base::checked_add<std::uint64_t>(segment.file_offset, segment.file_size);
  // The end is checked for overflow as well as against the object's size before any bytes are
  // copied.
  if (!end || *end > size) return std::unexpected(ObjectError{"segment lies outside the object"});
  const auto* begin = reinterpret_cast<const std::uint8_t*>(raw) + segment.file_offset;
  return std::vector<std::uint8_t>(begin, begin + segment.file_size);
}

}  // namespace vrk_elf::reader
