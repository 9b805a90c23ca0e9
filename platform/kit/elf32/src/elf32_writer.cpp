/*
 * Serialises the builder's sections, symbols and relocations into an ELF32 little-endian
 * relocatable file, and writes executables from segments. Both writers emit the ELF header with
 * placeholder fields, then append section data with padding to each alignment, then string tables.
 * The section header table goes last, and its offset, count and string-table index are patched
 * back into the header. Symbol handles are positions in symbols_ plus one, and relocatable() maps
 * them to final table indices once locals are placed first.
 */
#include "vrk_kit/elf32_writer.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace vrk_kit {
namespace {

constexpr std::uint32_t ehdr_size = 52;
constexpr std::uint32_t phdr_size = 32;
constexpr std::uint32_t shdr_size = 40;
constexpr std::uint32_t sym_size = 16;
constexpr std::uint32_t rela_size = 12;

class Bytes {
 public:
  std::vector<std::uint8_t> out;

  std::uint32_t size() const { return static_cast<std::uint32_t>(out.size()); }
  void u8(std::uint8_t v) { out.push_back(v); }
  // Values are written low byte first: u16(0x1234) gives 34 12.
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void append(const std::vector<std::uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }
  void pad_to(std::uint32_t alignment) {
    // Alignments 0 and 1 need no padding; pad_to(4) at size 53 appends three zeros.
    if (alignment < 2) return;
    while (out.size() % alignment != 0) out.push_back(0);
  }
};

// Interns names; offset 0 is the empty name.
class StringTable {
 public:
  StringTable() { bytes_.push_back(0); }
  // Each distinct name is stored once: after "a" and "bc" the bytes are 00 a 00 b c 00 with
  // offsets 1 and 3, and adding "a" again returns 1.
  std::uint32_t add(const std::string& s) {
    if (s.empty()) return 0;
    if (auto it = offsets_.find(s); it != offsets_.end()) return it->second;
    auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
    offsets_.emplace(s, offset);
    return offset;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::map<std::string, std::uint32_t> offsets_;
};

struct SectionHeader {
  std::uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0,
                align = 0, entsize = 0;
};

void write_ident(Bytes& b, std::uint16_t type) {
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (auto c : ident) b.u8(c);
  b.u16(type);
  b.u16(em_tavrel);
  b.u32(1);  // EV_CURRENT
}

void write_section_header(Bytes& b, const SectionHeader& h) {
  b.u32(h.name);
  b.u32(h.type);
  b.u32(h.flags);
  b.u32(h.addr);
  b.u32(h.offset);
  b.u32(h.size);
  b.u32(h.link);
  b.u32(h.info);
  b.u32(h.align);
  b.u32(h.entsize);
}

// Appends a string table's bytes as a section of its own. The table's name
// is added before its bytes are taken, so a table may hold its own name.
void append_string_table(Bytes& b, std::vector<SectionHeader>& headers, std::uint32_t name,
                         const StringTable& table) {
  SectionHeader h;
  h.name = name;
  h.type = sht_strtab;
  h.offset = b.size();
  h.size = static_cast<std::uint32_t>(table.bytes().size());
  h.align = 1;
  b.append(table.bytes());
  headers.push_back(h);
}

}  // namespace

std::uint16_t ObjectBuilder::add_section(Section section) {
  sections_.push_back(std::move(section));
  relocations_.emplace_back();
  section_symbols_.emplace_back();
  // The index is the count after appending, so the first section is 1 and 0 stays free for the
  // null section. relocations_ and section_symbols_ grow in step, so index minus one addresses all
  // three.
  return static_cast<std::uint16_t>(sections_.size());
}

SymbolHandle ObjectBuilder::add_symbol(Symbol symbol) {
  symbols_.push_back(std::move(symbol));
  // A handle is the position plus one, so 0 never names an added symbol.
  return static_cast<SymbolHandle>(symbols_.size());
}

SymbolHandle ObjectBuilder::section_symbol(std::uint16_t section) {
  // An index outside the added sections has no cache slot, so each call makes a new symbol; an
  // added section gets one symbol, reused on later calls.
  if (section == 0 || section > sections_.size()) {
    return add_symbol({.section = section, .binding = stb_local, .type = stt_section});
  }
  auto& slot = section_symbols_[section - 1];
  if (!slot) slot = add_symbol({.section = section, .binding = stb_local, .type = stt_section});
  return *slot;
}

void ObjectBuilder::add_relocation(std::uint16_t section, Relocation relocation) {
  if (section == 0 || section > sections_.size()) return;
  relocations_[section - 1].push_back(relocation);
}

std::vector<std::uint8_t> ObjectBuilder::relocatable() const {
  // Final symbol order: null, locals, then the rest; both groups keep the
  // order in which they were added.
  std::vector<std::uint32_t> table_index(symbols_.size() + 1, 0);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i].binding == stb_local) order.push_back(i);
  // The null symbol comes before the locals: with two locals, the first global is table index 3,
  // which becomes sh_info of .symtab.
  const auto first_global = static_cast<std::uint32_t>(order.size() + 1);
  for (std::size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i].binding != stb_local) order.push_back(i);
  // With symbols [global g, local l], order is [1, 0]: l's handle 2 maps to index 1 and g's handle
  // 1 maps to index 2.
  for (std::size_t pos = 0; pos < order.size(); ++pos)
    table_index[order[pos] + 1] = static_cast<std::uint32_t>(pos + 1);

  StringTable shstr;
  StringTable str;
  std::vector<SectionHeader> headers(1);  // null section
  Bytes b;
  write_ident(b, 1);  // ET_REL
  b.u32(0);           // e_entry
  b.u32(0);           // e_phoff
  // e_shoff and e_shnum are known only after every section is written, so their positions are kept
  // for patching.
  auto shoff_at = b.size();
  b.u32(0);  // e_shoff, patched below
  b.u32(0);  // e_flags
  b.u16(ehdr_size);
  b.u16(0);  // e_phentsize
  b.u16(0);  // e_phnum
  b.u16(shdr_size);
  auto shnum_at = b.size();
  b.u16(0);  // e_shnum
  b.u16(0);  // e_shstrndx

  for (const auto& s : sections_) {
    SectionHeader h;
    h.name = shstr.add(s.name);
    h.type = s.type;
    h.flags = s.flags;
    h.align = s.alignment;
    // A nobits section appends no bytes: its offset is where the next section starts, its size is
    // nobits_size, and its data is ignored.
    if (s.type == sht_nobits) {
      b.pad_to(std::max<std::uint32_t>(s.alignment, 1));
      h.offset = b.size();
      h.size = s.nobits_size;
    } else {
      b.pad_to(std::max<std::uint32_t>(s.alignment, 1));
      h.offset = b.size();
      h.size = static_cast<std::uint32_t>(s.data.size());
      b.append(s.data);
    }
    headers.push_back(h);
  }

  const auto rela_count = static_cast<std::uint32_t>(
      std::count_if(relocations_.begin(), relocations_.end(), [](const auto& r) { return !r.empty(); }));
  // Indices of the trailing sections are fixed in advance so that each RELA header can link to
  // .symtab before it is written: with 3 sections, one of them with relocations, .symtab is 5,
  // .strtab 6 and .shstrtab 7.
  const auto symtab_index = static_cast<std::uint32_t>(sections_.size() + 1 + rela_count);
  const auto strtab_index = symtab_index + 1;
  const auto shstrtab_index = strtab_index + 1;

  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (relocations_[i].empty()) continue;
    b.pad_to(4);
    SectionHeader h;
    h.name = shstr.add(".rela" + sections_[i].name);
    h.type = sht_rela;
    h.flags = shf_info_link;
    h.offset = b.size();
    h.link = symtab_index;
    h.info = static_cast<std::uint32_t>(i + 1);
    h.align = 4;
    h.entsize = rela_size;
    for (const auto& r : relocations_[i]) {
      std::uint32_t sym = r.symbol;
      // Handles of this builder become final table indices; 0 and values past the last handle are
      // written unchanged.
      if (sym != 0 && sym <= symbols_.size()) sym = table_index[sym];
      b.u32(r.offset);
      // r_info puts the symbol index above the 8-bit type: index 3 with type 8 gives 0x308.
      b.u32((sym << 8) | r.type);
      b.u32(static_cast<std::uint32_t>(r.addend));
    }
    h.size = b.size() - h.offset;
    headers.push_back(h);
  }

  {
    b.pad_to(4);
    SectionHeader h;
    h.name = shstr.add(".symtab");
    h.type = sht_symtab;
    h.offset = b.size();
    h.link = strtab_index;
    h.info = first_global;
    h.align = 4;
    h.entsize = sym_size;
    // The 16 zero bytes are the null symbol at index 0.
    for (int i = 0; i < 16; ++i) b.u8(0);
    for (auto idx : order) {
      const auto& s = symbols_[idx];
      b.u32(str.add(s.name));
      b.u32(s.value);
      b.u32(s.size);
      // Binding goes in the high nibble and type in the low one: global (1) func (2) gives 0x12.
      b.u8(static_cast<std::uint8_t>((s.binding << 4) | (s.type & 0xF)));
      b.u8(0);  // st_other: default visibility
      b.u16(s.section);
    }
    h.size = b.size() - h.offset;
    headers.push_back(h);
  }
  // .shstrtab is written last, so it holds every section name, its own included.
  append_string_table(b, headers, shstr.add(".strtab"), str);
  append_string_table(b, headers, shstr.add(".shstrtab"), shstr);

  b.pad_to(4);
  const auto shoff = b.size();
  for (const auto& h : headers) write_section_header(b, h);
  auto put16 = [&](std::uint32_t at, std::uint16_t v) {
    b.out[at] = static_cast<std::uint8_t>(v);
    b.out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  for (int i = 0; i < 4; ++i) b.out[shoff_at + i] = static_cast<std::uint8_t>(shoff >> (8 * i));
  put16(shnum_at, static_cast<std::uint16_t>(headers.size()));
  put16(shnum_at + 2, static_cast<std::uint16_t>(shstrtab_index));
  return std::move(b.out);
}

std::vector<std::uint8_t> executable(std::uint32_t entry, const std::vector<Segment>& segments) {
  Bytes b;
  write_ident(b, 2);  // ET_EXEC
  b.u32(entry);
  // e_phoff is 0 without segments; otherwise the program headers directly follow the 52-byte
  // header.
  b.u32(segments.empty() ? 0 : ehdr_size);  // e_phoff
  auto shoff_at = b.size();
  b.u32(0);  // e_shoff
  b.u32(0);  // e_flags
  b.u16(ehdr_size);
  b.u16(phdr_size);
  b.u16(static_cast<std::uint16_t>(segments.size()));
  b.u16(shdr_size);
  auto shnum_at = b.size();
  b.u16(0);
  b.u16(0);

  // Program headers first, their file offsets patched once the data lands.
  const auto phdr_at = b.size();
  for (std::size_t i = 0; i < segments.size(); ++i)
    for (std::uint32_t k = 0; k < phdr_size; ++k) b.u8(0);

  StringTable shstr;
  std::vector<SectionHeader> headers(1);
  std::vector<std::uint32_t> offsets;
  for (const auto& s : segments) {
    // Segment data is aligned to at least 4, even when the segment asks for less.
    b.pad_to(std::max<std::uint32_t>(s.alignment, 4));
    // An offset is recorded for each segment, empty ones included, so every program header has
    // one.
    offsets.push_back(b.size());
    // Only segments with file bytes get a mirroring section; an empty segment has a program header
    // but no section.
    if (!s.data.empty()) {
      SectionHeader h;
      h.name = shstr.add(s.name);
      h.type = sht_progbits;
      h.flags = shf_alloc | ((s.flags & pf_x) ? shf_execinstr : 0) | ((s.flags & pf_w) ? shf_write : 0);
      h.addr = s.address;
      h.offset = b.size();
      h.size = static_cast<std::uint32_t>(s.data.size());
      h.align = s.alignment;
      headers.push_back(h);
    }
    b.append(s.data);
  }
  append_string_table(b, headers, shstr.add(".shstrtab"), shstr);
  b.pad_to(4);
  const auto shoff = b.size();
  for (const auto& h : headers) write_section_header(b, h);

  Bytes ph;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    const auto file_size = static_cast<std::uint32_t>(s.data.size());
    ph.u32(s.type);
    ph.u32(offsets[i]);
    ph.u32(s.address);
    ph.u32(s.address);
    ph.u32(file_size);
    // p_memsz is never below the file size: memory_size 0 with 100 data bytes gives 100.
    ph.u32(std::max(s.memory_size, file_size));
    ph.u32(s.flags);
    ph.u32(s.alignment);
  }
  // ph holds exactly 32 bytes per segment and overwrites the zero placeholders.
  std::copy(ph.out.begin(), ph.out.end(), b.out.begin() + phdr_at);
  for (int i = 0; i < 4; ++i) b.out[shoff_at + i] = static_cast<std::uint8_t>(shoff >> (8 * i));
  const auto shnum = static_cast<std::uint16_t>(headers.size());
  // .shstrtab was pushed last, so its index is that of the last header.
  const auto shstrndx = static_cast<std::uint16_t>(headers.size() - 1);
  b.out[shnum_at] = static_cast<std::uint8_t>(shnum);
  b.out[shnum_at + 1] = static_cast<std::uint8_t>(shnum >> 8);
  b.out[shnum_at + 2] = static_cast<std::uint8_t>(shstrndx);
  b.out[shnum_at + 3] = static_cast<std::uint8_t>(shstrndx >> 8);
  return std::move(b.out);
}

}  // namespace vrk_kit
