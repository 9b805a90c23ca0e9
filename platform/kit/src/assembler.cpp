// The stand-in device assembler: parses preprocessed device source into
// sections, symbols and fixups, resolves local fixups, and writes the rest as
// relocations of a Tavrel ELF32 relocatable object.
#include "vrk_kit/assembler.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "text.hpp"
#include "vrk_base/try.hpp"
#include "vrk_kit/elf32_writer.hpp"

namespace vrk_kit {
namespace {

// Largest section, and largest sum of all sections' file bytes, that the
// assembler builds in memory; far above any tile's memory, it keeps a
// runaway .zero from exhausting the host and every file offset of the object
// well inside 32 bits.
constexpr Wide section_size_limit = 0x1000000;

// The object has no extended section numbering: indices from 0xFF00 up are
// reserved, and every section may bring its own ".rela" section.
constexpr std::size_t section_count_limit = 0x7F00;

// Formats the magnitude in lowercase hex with a sign prefix, widening to unsigned __int128 before
// shifting so negating the value stays in range; the do-while gives at least one digit, so 0
// prints as "0x0" and -26 as "-0x1a".
std::string hex(Wide v) {
  static const char digits[] = "0123456789abcdef";
  bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string s;
  do {
    s.insert(s.begin(), digits[static_cast<unsigned>(u & 0xF)]);
    u >>= 4;
  } while (u != 0);
  return (negative ? "-0x" : "0x") + s;
}

// SYM, SYM+N, SYM-N or N.
struct Expr {
  std::string symbol{};  // empty: a plain number
  // For a plain number the whole value sits here; with a symbol it is the signed offset added to
  // the symbol's value.
  Wide addend = 0;
};

// Setzi fills the low 20 bits of an instruction word, Target fills it with a word address, the
// Data kinds fill 1, 2, 4 or 8 data bytes, and Raw is a zero-width .reloc that never gets patched.
enum class FixupKind { Setzi, Target, Data1, Data2, Data4, Data8, Raw };

struct Fixup {
  std::size_t line;
  // Byte position of the field inside the section's data, taken before the placeholder bytes are
  // appended.
  std::uint32_t offset;
  FixupKind kind;
  // Read only for Raw fixups; the other kinds derive their relocation type from the kind.
  std::uint8_t raw_type;  // for Raw
  Expr expr;
};

// One section as it grows; nobits sections keep data empty and count their size in nobits_size
// instead.
struct SectionState {
  std::string name;
  std::uint32_t flags;
  bool nobits;
  std::uint32_t alignment;
  std::vector<std::uint8_t> data;
  Wide nobits_size = 0;
  std::vector<Fixup> fixups;
  // Counted only in finish, as fixups turn into relocations.
  std::size_t relocations = 0;

  Wide size() const { return nobits ? nobits_size : static_cast<Wide>(data.size()); }
};

// Created on first mention by any directive, label or operand, so an entry can exist without a
// definition.
struct SymbolState {
  std::string name;
  std::size_t order = 0;  // first mention
  bool label = false;     // defined as a label
  std::size_t section = 0;
  std::uint32_t value = 0;
  bool absolute = false;  // defined by .set/.equ
  Wide absolute_value = 0;
  bool global = false;
  bool weak = false;
  bool referenced = false;
  std::uint8_t type = stt_notype;
  // Set in finish when the symbol enters the object's symbol table; relocations against exported
  // or undefined symbols use it.
  SymbolHandle handle = 0;

  bool defined() const { return label || absolute; }
  bool exported() const { return global || weak; }
};

// Splits at commas outside quotes and trims each piece; an empty string gives no operands, while
// "a,,b" or a trailing comma yields an empty operand that later fails as a missing operand.
std::vector<std::string_view> split_operands(std::string_view s) {
  std::vector<std::string_view> out;
  s = trim(s);
  if (s.empty()) return out;
  const auto is_comma = [](std::string_view t, std::size_t i) { return t[i] == ','; };
  std::size_t start = 0;
  for (std::size_t comma; (comma = find_unquoted(s, start, is_comma)) != std::string_view::npos;
       start = comma + 1) {
    out.push_back(trim(s.substr(start, comma - start)));
  }
  out.push_back(trim(s.substr(start)));
  return out;
}

// Works line by line, appending bytes and recording fixups whose values may depend on later
// definitions; finish resolves them once every line has been seen.
class Assembler {
 public:
  // The first failing statement stops assembly with the error that fail() stored.
  std::expected<Assembly, AssembleError> run(std::string_view source) {
    std::size_t line_no = 0;
    for (auto line : split_lines(source)) {
      ++line_no;
      line_ = line_no;
      if (!statement(strip_comment(line))) return std::unexpected(error_);
    }
    // Cleared so errors from finish carry no source line unless finish sets one for a specific
    // fixup.
    line_ = 0;
    return finish();
  }

 private:
  std::vector<SectionState> sections_;
  std::map<std::string, std::size_t, std::less<>> section_index_;  // name to position in sections_
  // SIZE_MAX means no section yet; section() then opens an implicit .text.
  std::size_t current_ = SIZE_MAX;
  std::map<std::string, SymbolState, std::less<>> symbols_;
  std::size_t next_order_ = 0;
  std::vector<std::string> natives_;
  std::size_t line_ = 0;
  // Counts only progbits bytes, since nobits sections take no space in the file.
  Wide file_bytes_ = 0;  // file bytes of all sections so far
  AssembleError error_;

  // Returns false so callers can write "return fail(...)"; helpers returning optionals call it and
  // then return nullopt.
  bool fail(std::string message) {
    error_ = {line_, std::move(message)};
    return false;
  }

  // Get-or-create; a new entry gets the next order number, because the map itself iterates by
  // name.
  SymbolState& symbol(std::string_view name) {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) {
      it = symbols_.emplace(std::string(name), SymbolState{}).first;
      it->second.name = std::string(name);
      it->second.order = next_order_++;
    }
    return it->second;
  }

  SectionState& section() {
    if (current_ == SIZE_MAX) {
      // Code, data or a label before any .section lands in an allocatable, executable .text at
      // index 0 with word alignment; a later ".section .text" reopens this same entry.
      sections_.push_back({".text", shf_alloc | shf_execinstr, false, 4, {}, 0, {}, 0});
      section_index_.emplace(".text", 0);
      current_ = 0;
    }
    return sections_[current_];
  }

  // --- statements -------------------------------------------------------

  bool statement(std::string_view text) {
    // Any number of leading labels is peeled off first, so "loop: next: br m1" defines loop and
    // next, then assembles br.
    text = trim(text);
    // Leading labels: NAME:
    while (true) {
      std::size_t n = 0;
      while (n < text.size() && is_symbol_char(text[n])) ++n;
      // Stops when no symbol characters lead the text, when they run to the end, or when they are
      // not followed directly by ':'.
      if (n == 0 || n >= text.size() || text[n] != ':') break;
      if (!define_label(text.substr(0, n))) return false;
      text = trim(text.substr(n + 1));
    }
    if (text.empty()) return true;
    std::size_t n = 0;
    while (n < text.size() && text[n] != ' ' && text[n] != '\t') ++n;
    const auto mnemonic = text.substr(0, n);
    const auto operands = split_operands(text.substr(n));
    // A leading '.' selects a directive; everything else is tried as an instruction mnemonic.
    if (mnemonic.front() == '.') return directive(mnemonic, operands, trim(text.substr(n)));
    return instruction(mnemonic, operands);
  }

  bool define_label(std::string_view name) {
    // A label's value is the current size of the section, i.e. the offset where the next byte will
    // go; nobits sections count their reserved size too.
    if (!is_symbol_name(name)) return fail(fmt_str("invalid label name '", name, "'"));
    auto& s = symbol(name);
    if (s.defined()) return fail(fmt_str("symbol '", name, "' is already defined"));
    auto& sec = section();
    if (sec.size() > 0xFFFFFFFF) return fail("section exceeds 32 bits");
    s.label = true;
    s.section = current_;
    s.value = static_cast<std::uint32_t>(sec.size());
    return true;
  }

  bool directive(std::string_view name, const std::vector<std::string_view>& ops, std::string_view raw) {
    if (name == ".section") return section_directive(ops);
    // Binding may be declared before or after the definition, and the flags persist, so ".global
    // x" then ".weak x" on separate lines also fails.
    if (name == ".global" || name == ".globl" || name == ".weak") {
      if (ops.empty()) return fail(fmt_str(name, " needs at least one symbol"));
      for (auto op : ops) {
        if (!is_symbol_name(op)) return fail(fmt_str("invalid symbol name '", op, "'"));
        auto& s = symbol(op);
        if (name == ".weak") s.weak = true;
        else s.global = true;
        if (s.global && s.weak) return fail(fmt_str("symbol '", op, "' is declared both global and weak"));
      }
      return true;
    }
    if (name == ".type") {
      if (ops.size() != 2 || !is_symbol_name(ops[0])) return fail(".type needs a symbol and a type");
      auto kind = ops[1];
      // Accepts "@function", "%function" or the bare word, and likewise for the other types.
      if (!kind.empty() && (kind.front() == '@' || kind.front() == '%')) kind.remove_prefix(1);
      std::uint8_t type;
      if (kind == "function") type = stt_func;
      else if (kind == "object") type = stt_object;
      else if (kind == "notype") type = stt_notype;
      else return fail(fmt_str("unknown symbol type '", ops[1], "'"));
      symbol(ops[0]).type = type;
      return true;
    }
    // The value must be constant now, so it may use only absolute symbols set earlier; the range
    // INT32_MIN..UINT32_MAX accepts both signed and unsigned 32-bit readings, and ".set x, x+1"
    // fails because x is not yet absolute.
    if (name == ".set" || name == ".equ") {
      if (ops.size() != 2 || !is_symbol_name(ops[0])) return fail(fmt_str(name, " needs a symbol and a value"));
      auto value = constant(ops[1]);
      if (!value) return false;
      if (*value < INT32_MIN || *value > UINT32_MAX)
        return fail(fmt_str("absolute value ", hex(*value), " does not fit 32 bits"));
      auto& s = symbol(ops[0]);
      if (s.defined()) return fail(fmt_str("symbol '", ops[0], "' is already defined"));
      s.absolute = true;
      s.absolute_value = *value;
      return true;
    }
    // Raises the section's alignment and pads to the boundary: at size 6 with a=4, pad is (4-2)%4
    // = 2; at size 8 it is (4-0)%4 = 0; in a nobits section the padding only increases the
    // reserved size.
    if (name == ".align") {
      if (ops.size() != 1) return fail(".align needs one alignment");
      auto value = constant(ops[0]);
      if (!value) return false;
      if (*value < 1 || *value > 0x10000 || (*value & (*value - 1)) != 0)
        return fail(fmt_str("alignment ", ops[0], " is not a power of two up to 65536"));
      auto& sec = section();
      const auto a = static_cast<std::uint32_t>(*value);
      sec.alignment = std::max(sec.alignment, a);
      const Wide pad = (a - sec.size() % a) % a;
      return grow(sec, pad);
    }
    if (name == ".zero") {
      if (ops.size() != 1) return fail(".zero needs one byte count");
      auto value = constant(ops[0]);
      if (!value) return false;
      // Negative counts are refused here; grow then enforces the size limits.
      if (*value < 0) return fail(".zero needs a byte count of at least 0");
      return grow(section(), *value);
    }
    // Each operand reserves zeroed bytes of the given width plus a fixup; finish either writes the
    // value into them or leaves them for a relocation.
    if (name == ".byte" || name == ".half" || name == ".word" || name == ".quad") {
      if (ops.empty()) return fail(fmt_str(name, " needs at least one value"));
      const auto kind = name == ".byte"   ? FixupKind::Data1
                        : name == ".half" ? FixupKind::Data2
                        : name == ".word" ? FixupKind::Data4
                                          : FixupKind::Data8;
      const std::uint32_t width = name == ".byte" ? 1 : name == ".half" ? 2 : name == ".word" ? 4 : 8;
      for (auto op : ops) {
        auto e = expression(op);
        if (!e) return false;
        if (!emit_fixup(kind, 0, *e, width)) return false;
      }
      return true;
    }
    // Records a relocation of the given type at the current offset without reserving any bytes.
    if (name == ".reloc") {
      if (ops.size() != 2) return fail(".reloc needs a type and an expression");
      auto type = constant(ops[0]);
      if (!type) return false;
      if (*type < 0 || *type > 255) return fail(fmt_str("relocation type ", ops[0], " is not in 0..255"));
      auto e = expression(ops[1]);
      if (!e) return false;
      return emit_fixup(FixupKind::Raw, static_cast<std::uint8_t>(*type), *e, 0);
    }
    // Needs a word-aligned place in a progbits section like an instruction; "abc" takes 4 header
    // bytes, 3 name bytes and 1 zero pad, 8 in all, and the name is also listed in
    // Assembly::natives.
    if (name == ".native") {
      if (ops.size() != 1 || !is_symbol_name(ops[0])) return fail(".native needs one routine name");
      if (ops[0].size() > native_name_limit) return fail(".native name is too long");
      if (!code_position()) return false;
      auto bytes = encode_native(ops[0]);
      auto& sec = section();
      if (!room(sec, static_cast<Wide>(bytes.size()))) return false;
      sec.data.insert(sec.data.end(), bytes.begin(), bytes.end());
      natives_.emplace_back(ops[0]);
      return true;
    }
    (void)raw;
    return fail(fmt_str("unknown directive ", name));
  }

  // Takes NAME, then an optional quoted flag string only in second position, then an alignment
  // and/or nobits in any order.
  bool section_directive(const std::vector<std::string_view>& ops) {
    if (ops.empty() || ops.size() > 4) return fail(".section needs NAME,\"flags\"[,ALIGN][,nobits]");
    const auto name = ops[0];
    if (!is_symbol_name(name) && !(name.size() > 0 && name.front() == '.'))
      return fail(fmt_str("invalid section name '", name, "'"));
    for (char c : name)
      if (!is_symbol_char(c) && c != '-') return fail(fmt_str("invalid section name '", name, "'"));
    std::uint32_t flags = 0;
    bool flags_given = false;
    std::uint32_t alignment = 1;
    bool nobits = false;
    for (std::size_t i = 1; i < ops.size(); ++i) {
      auto op = ops[i];
      // A quoted operand after the second position falls through to constant() and fails as an
      // expression.
      if (i == 1 && !op.empty() && op.front() == '"') {
        if (op.size() < 2 || op.back() != '"') return fail("unterminated section flags");
        flags_given = true;
        for (char c : op.substr(1, op.size() - 2)) {
          if (c == 'a') flags |= shf_alloc;
          else if (c == 'w') flags |= shf_write;
          else if (c == 'x') flags |= shf_execinstr;
          else return fail(fmt_str("unknown section flag '", c, "'"));
        }
      } else if (op == "nobits" || op == "@nobits" || op == "%nobits") {
        nobits = true;
      } else {
        auto value = constant(op);
        if (!value) return false;
        if (*value < 1 || *value > 0x10000 || (*value & (*value - 1)) != 0)
          return fail(fmt_str("alignment ", op, " is not a power of two up to 65536"));
        alignment = static_cast<std::uint32_t>(*value);
      }
    }
    // On reopening, flags are compared only when given, and nobits whenever any operand follows
    // the name: ".section .bss" reopens a nobits .bss unchecked, but ".section .bss,8" fails
    // because nobits was not repeated.
    if (auto it = section_index_.find(name); it != section_index_.end()) {
      auto& sec = sections_[it->second];
      if ((flags_given && sec.flags != flags) || (ops.size() > 1 && nobits != sec.nobits))
        return fail(fmt_str("section ", name, " reopened with other flags"));
      sec.alignment = std::max(sec.alignment, alignment);
      current_ = it->second;
      return true;
    }
    // The count limit applies only when a new section would be created.
    if (sections_.size() >= section_count_limit)
      return fail(fmt_str("more than ", section_count_limit, " sections"));
    // Without a flag string a new section is allocatable only.
    if (!flags_given) flags = shf_alloc;
    sections_.push_back({std::string(name), flags, nobits, alignment, {}, 0, {}, 0});
    current_ = sections_.size() - 1;
    section_index_.emplace(std::string(name), current_);
    return true;
  }

  // Accounts for `bytes` more in `sec`, or explains which limit they break.
  bool room(const SectionState& sec, Wide bytes) {
    // The per-section limit also covers nobits sections; the object-wide total counts only bytes
    // that occupy the file and is updated here, before the caller appends them.
    if (sec.size() + bytes > section_size_limit)
      return fail(fmt_str("section ", sec.name, " grows beyond ", hex(section_size_limit), " bytes"));
    if (sec.nobits) return true;
    if (file_bytes_ + bytes > section_size_limit)
      return fail(fmt_str("object grows beyond ", hex(section_size_limit), " bytes"));
    file_bytes_ += bytes;
    return true;
  }

  bool grow(SectionState& sec, Wide bytes) {
    if (!room(sec, bytes)) return false;
    // New progbits bytes are zero-filled.
    if (sec.nobits) sec.nobits_size += bytes;
    else sec.data.resize(sec.data.size() + static_cast<std::size_t>(bytes), 0);
    return true;
  }

  // Instructions and .native bodies need a word-aligned place with bytes.
  bool code_position() {
    // Rejects misaligned code, for example after ".byte 1" leaves the data size at 1; raising the
    // alignment to 4 keeps every word aligned once the section is placed.
    auto& sec = section();
    if (sec.nobits) return fail(fmt_str("code in nobits section ", sec.name));
    if (sec.data.size() % 4 != 0) return fail("instruction is not 4-byte aligned");
    sec.alignment = std::max<std::uint32_t>(sec.alignment, 4);
    return true;
  }

  // Appends the word least significant byte first.
  bool emit_word(std::uint32_t word) {
    auto& sec = section();
    if (!room(sec, 4)) return false;
    for (int i = 0; i < 4; ++i) sec.data.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    return true;
  }

  bool emit_fixup(FixupKind kind, std::uint8_t raw_type, const Expr& e, std::uint32_t width) {
    auto& sec = section();
    // Data in a nobits section is refused because the placeholder bytes must be stored.
    if (sec.nobits) return fail(fmt_str("data in nobits section ", sec.name));
    if (!room(sec, width)) return false;
    // Marking the symbol referenced is what later puts an otherwise unmentioned undefined symbol
    // into the symbol table.
    if (!e.symbol.empty()) symbol(e.symbol).referenced = true;
    sec.fixups.push_back({line_, static_cast<std::uint32_t>(sec.data.size()), kind, raw_type, e});
    sec.data.resize(sec.data.size() + width, 0);
    return true;
  }

  // --- operands ---------------------------------------------------------

  std::optional<std::uint32_t> reg(std::string_view op) {
    // Accepts m0 through m15; the digit check on op[1] refuses a sign after the 'm'.
    if (op.size() >= 2 && op.size() <= 3 && op[0] == 'm') {
      if (auto v = parse_integer(op.substr(1)); v && *v >= 0 && *v <= 15 && is_digit(op[1]))
        return static_cast<std::uint32_t>(*v);
    }
    fail(fmt_str("expected a register m0..m15, found '", op, "'"));
    return std::nullopt;
  }

  // Accepts a number, SYMBOL, or SYMBOL followed by one '+' or '-' and an unsigned number: "buf +
  // 8" gives {buf, 8}, "buf-4" gives {buf, -4}, and "buf+-4" fails because a second sign is
  // refused.
  std::optional<Expr> expression(std::string_view op) {
    op = trim(op);
    if (op.empty()) {
      fail("missing operand");
      return std::nullopt;
    }
    if (auto v = parse_integer(op)) return Expr{{}, *v};
    std::size_t n = 0;
    while (n < op.size() && is_symbol_char(op[n])) ++n;
    const auto name = op.substr(0, n);
    if (!is_symbol_name(name)) {
      fail(fmt_str("invalid expression '", op, "'"));
      return std::nullopt;
    }
    auto rest = trim(op.substr(n));
    Wide addend = 0;
    if (!rest.empty()) {
      const char sign = rest.front();
      auto number = parse_integer(trim(rest.substr(1)));
      if ((sign != '+' && sign != '-') || !number || trim(rest.substr(1)).front() == '-' ||
          trim(rest.substr(1)).front() == '+') {
        fail(fmt_str("invalid expression '", op, "': expected SYMBOL, SYMBOL+N, SYMBOL-N or N"));
        return std::nullopt;
      }
      addend = sign == '+' ? *number : -*number;
    }
    return Expr{std::string(name), addend};
  }

  // An expression whose value is known now: a number or an absolute symbol
  // defined earlier plus a number.
  std::optional<Wide> constant(std::string_view op) {
    // Looks symbols up without creating them, so only an absolute symbol defined on an earlier
    // line counts; a label or a later .set fails here.
    auto e = expression(op);
    if (!e) return std::nullopt;
    if (e->symbol.empty()) return e->addend;
    auto it = symbols_.find(e->symbol);
    if (it != symbols_.end() && it->second.absolute) return it->second.absolute_value + e->addend;
    fail(fmt_str("'", op, "' is not a constant"));
    return std::nullopt;
  }

  bool expect_operands(std::string_view mnemonic, const std::vector<std::string_view>& ops, std::size_t n,
                       std::string_view form) {
    if (ops.size() == n) return true;
    // Produces messages such as "br takes 1 operand: br mR".
    return fail(fmt_str(mnemonic, " takes ", n, " operand", n == 1 ? "" : "s", ": ", form));
  }

  bool instruction(std::string_view m, const std::vector<std::string_view>& ops) {
    if (m == "br") {
      if (!expect_operands(m, ops, 1, "br mR")) return false;
      auto r = reg(ops[0]);
      if (!r || !code_position()) return false;
      // The register goes to bits 20 and up: "br m3" gives 0x43000000 | 3<<20 = 0x43300000.
      return emit_word(0x43000000u | *r << 20);
    }
    // The fixup reserves a zeroed word first, and only then are opcode and register written into
    // those last 4 bytes; the value bits are ORed in later, by patch_constant or by the linker
    // through the relocation.
    if (m == "setzi" || m == "call" || m == "brz") {
      if (!expect_operands(m, ops, 2, fmt_str(m, " mR, ", m == "setzi" ? "VALUE" : "TARGET"))) return false;
      auto r = reg(ops[0]);
      if (!r) return false;
      auto e = expression(ops[1]);
      if (!e || !code_position()) return false;
      const std::uint32_t base = m == "setzi" ? 0x19000000u : m == "call" ? 0x18000000u : 0x13000000u;
      if (!emit_fixup(m == "setzi" ? FixupKind::Setzi : FixupKind::Target, 0, *e, 4)) return false;
      write_word(section(), section().data.size() - 4, base | *r << 20);
      return true;
    }
    if (m == "add") {
      if (!expect_operands(m, ops, 3, "add mD, mS, IMMEDIATE")) return false;
      auto d = reg(ops[0]);
      if (!d) return false;
      auto s = reg(ops[1]);
      if (!s) return false;
      auto imm = constant(ops[2]);
      if (!imm) return false;
      if (*imm < -32768 || *imm > 32767)
        return fail(fmt_str("add immediate ", ops[2], " is outside -32768..32767"));
      if (!code_position()) return false;
      // The immediate is range-checked as signed and stored in the low 16 bits: "add m1, m2, -1"
      // gives 0x22000000 | 2<<20 | 1<<16 | 0xFFFF = 0x2221FFFF.
      return emit_word(0x22000000u | *s << 20 | *d << 16 | (static_cast<std::uint32_t>(*imm) & 0xFFFF));
    }
    if (m == "ld32" || m == "st32") {
      if (!expect_operands(m, ops, 4, fmt_str(m, m == "ld32" ? " mD" : " mS", ", mBASE, mDELTA, WORD_OFFSET")))
        return false;
      auto a = reg(ops[0]);
      if (!a) return false;
      auto base = reg(ops[1]);
      if (!base) return false;
      auto delta = reg(ops[2]);
      if (!delta) return false;
      auto offset = constant(ops[3]);
      if (!offset) return false;
      if (*offset < 0 || *offset > 4095) return fail(fmt_str(m, " word offset ", ops[3], " is outside 0..4095"));
      if (!code_position()) return false;
      const std::uint32_t opcode = m == "ld32" ? 0x01000000u : 0x4F000000u;
      // Base register at bit 20, data register at bit 16, delta register at bit 12, and the word
      // offset in the low 12 bits, which is why it is limited to 0..4095.
      return emit_word(opcode | *base << 20 | *a << 16 | *delta << 12 | static_cast<std::uint32_t>(*offset));
    }
    if (m == "put") {
      if (!expect_operands(m, ops, 2, "put SPECIAL, mR")) return false;
      auto special = constant(ops[0]);
      if (!special) return false;
      if (*special < 0 || *special > 255) return fail(fmt_str("special register ", ops[0], " is outside 0..255"));
      auto r = reg(ops[1]);
      if (!r || !code_position()) return false;
      // Shares its top byte with br; the set bit 15 and the special register number in the low
      // byte tell the two apart.
      return emit_word(0x43008000u | *r << 20 | static_cast<std::uint32_t>(*special));
    }
    if (m == "sync") {
      if (!expect_operands(m, ops, 1, "sync SELECTOR")) return false;
      auto selector = constant(ops[0]);
      if (!selector) return false;
      if (*selector < 0 || *selector > 255) return fail(fmt_str("sync selector ", ops[0], " is outside 0..255"));
      if (!code_position()) return false;
      // The selector occupies the low 8 bits of the fixed opcode.
      return emit_word(0x41800000u | static_cast<std::uint32_t>(*selector));
    }
    return fail(fmt_str("unknown instruction '", m, "'"));
  }

  // Little-endian, like emit_word; callers pass an offset with four bytes of data behind it.
  static std::uint32_t read_word(const SectionState& sec, std::size_t at) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(sec.data[at + i]) << (8 * i);
    return w;
  }
  static void write_word(SectionState& sec, std::size_t at, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) sec.data[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
  }

  // --- the object ---------------------------------------------------------

  // Puts a known value into the field, or explains why it does not fit.
  bool patch_constant(SectionState& sec, const Fixup& f, Wide v) {
    // Setzi takes 0..0xFFFFF as is, while Target takes a byte address that must be word-aligned
    // and below 0x200000 and stores it divided by 4, so 0x1000 becomes 0x400.
    switch (f.kind) {
      case FixupKind::Setzi:
        if (v < 0 || v >= 0x100000) return fail(fmt_str("setzi value ", hex(v), " does not fit 20 bits"));
        write_word(sec, f.offset, read_word(sec, f.offset) | static_cast<std::uint32_t>(v));
        return true;
      case FixupKind::Target:
        if (v < 0 || v >= 0x200000 || v % 4 != 0)
          return fail(fmt_str("branch target ", hex(v), " is not a word address below 0x200000"));
        write_word(sec, f.offset, read_word(sec, f.offset) | static_cast<std::uint32_t>(v >> 2));
        return true;
      case FixupKind::Data1:
      case FixupKind::Data2:
      case FixupKind::Data4:
      // Accepts anything from the signed minimum to the unsigned maximum of the width, so ".byte
      // -1" and ".byte 255" both write 0xFF while ".byte 256" fails.
      case FixupKind::Data8: {
        const int width = f.kind == FixupKind::Data1 ? 1 : f.kind == FixupKind::Data2 ? 2 : f.kind == FixupKind::Data4 ? 4 : 8;
        const Wide bits = static_cast<Wide>(8 * width);
        const Wide unsigned_max = width == 8 ? static_cast<Wide>(UINT64_MAX) : (Wide{1} << bits) - 1;
        const Wide signed_min = width == 8 ? static_cast<Wide>(INT64_MIN) : -(Wide{1} << (bits - 1));
        if (v < signed_min || v > unsigned_max)
          return fail(fmt_str("value ", hex(v), " does not fit ", width * 8, " bits"));
        for (int i = 0; i < width; ++i) sec.data[f.offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return true;
      }
      case FixupKind::Raw:
        // Raw fixups are never treated as constant, so nothing reaches this point.
        break;
    }
    return true;
  }

  // Maps each fixup kind to the relocation type number written into the object; Raw uses the
  // number given to .reloc.
  static std::uint8_t relocation_type(const Fixup& f) {
    switch (f.kind) {
      case FixupKind::Setzi: return 3;
      case FixupKind::Target: return 8;
      case FixupKind::Data1: return 1;
      case FixupKind::Data2: return 2;
      case FixupKind::Data4: return 4;
      case FixupKind::Data8: return 5;
      case FixupKind::Raw: return f.raw_type;
    }
    return 0;
  }

  // A fixup whose value is known is patched into the bytes; the others
  // become relocations.
  bool is_constant(const Fixup& f) const {
    // A Raw fixup stays a relocation even with a plain number; the lookup below needs no end check
    // because emit_fixup created every named symbol.
    if (f.kind == FixupKind::Raw) return false;
    if (f.expr.symbol.empty()) return true;
    return symbols_.find(f.expr.symbol)->second.absolute;
  }

  // Patches constant fixups first, then adds sections, then symbols, then relocations; symbols
  // must come before relocations because relocations name their handles.
  std::expected<Assembly, AssembleError> finish() {
    for (auto& sec : sections_) {
      for (const auto& f : sec.fixups) {
        if (!is_constant(f)) continue;
        // Lets a range error from patch_constant report the line where the fixup was written.
        line_ = f.line;
        Wide v = f.expr.addend;
        if (!f.expr.symbol.empty()) v += symbols_.find(f.expr.symbol)->second.absolute_value;
        if (!patch_constant(sec, f, v)) return std::unexpected(error_);
      }
    }

    ObjectBuilder b;
    Assembly out;
    for (auto& sec : sections_) {
      // Sections are added in order, so section i receives index i+1 in the object, after the
      // reserved null section.
      Section s{.name = sec.name,
                .type = sec.nobits ? sht_nobits : sht_progbits,
                .flags = sec.flags,
                .alignment = sec.alignment};
      // The value fits 32 bits because room() keeps every section below section_size_limit.
      if (sec.nobits) s.nobits_size = static_cast<std::uint32_t>(sec.nobits_size);
      else s.data = sec.data;
      b.add_section(std::move(s));
    }

    // Exported and undefined symbols, in order of first mention.
    std::vector<SymbolState*> ordered;
    for (auto& [name, s] : symbols_) ordered.push_back(&s);
    // The map iterates by name, so sorting by order restores first-mention order.
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* c) { return a->order < c->order; });
    for (auto* s : ordered) {
      // Only exported or undefined symbols reach the table, so anything not weak gets global
      // binding.
      const auto binding = s->weak ? stb_weak : stb_global;
      Symbol sym{.name = s->name, .binding = binding, .type = s->type};
      std::string where;
      if (s->label) {
        if (!s->exported()) continue;  // labels not meant to be shared stay private
        sym.section = static_cast<std::uint16_t>(s->section + 1);
        sym.value = s->value;
        where = sections_[s->section].name;
      } else if (s->absolute) {
        if (!s->exported()) continue;
        sym.section = shn_abs;
        // The stored value is reduced to 32 bits, so an absolute -1 becomes 0xFFFFFFFF.
        sym.value = static_cast<std::uint32_t>(s->absolute_value);
        where = "*ABS*";
      } else if (s->exported() || s->referenced) {
        sym.section = shn_undef;
        where = "*UND*";
      } else {
        continue;
      }
      s->handle = b.add_symbol(sym);
      out.symbols.push_back({s->name, s->weak ? "weak" : "global",
                             s->type == stt_func ? "function" : s->type == stt_object ? "object" : "notype",
                             where, sym.value});
    }

    for (std::size_t i = 0; i < sections_.size(); ++i) {
      auto& sec = sections_[i];
      const auto index = static_cast<std::uint16_t>(i + 1);
      for (const auto& f : sec.fixups) {
        if (is_constant(f)) continue;
        SymbolHandle target = 0;
        Wide addend = f.expr.addend;
        if (!f.expr.symbol.empty()) {
          const auto& s = symbols_.find(f.expr.symbol)->second;
          // A private label is reached through its section's symbol with the label's offset added,
          // so L at 0x10 with L+4 gives addend 0x14.
          if (s.label && !s.exported()) {
            target = b.section_symbol(static_cast<std::uint16_t>(s.section + 1));
            addend += s.value;
          } else if (s.absolute && !s.exported()) {
            // A raw relocation against a private constant names no symbol;
            // the value travels in the addend.
            addend += s.absolute_value;
          } else {
            // Exported symbols and referenced undefined ones were both given handles in the symbol
            // pass above.
            target = s.handle;
          }
        }
        // Addends are checked only here, after private label offsets and constants have been added
        // in.
        if (addend < INT32_MIN || addend > INT32_MAX)
          return std::unexpected(AssembleError{f.line, fmt_str("addend ", hex(addend), " does not fit 32 bits")});
        b.add_relocation(index, {.offset = f.offset, .symbol = target, .type = relocation_type(f),
                                 .addend = static_cast<std::int32_t>(addend)});
        ++sec.relocations;
      }
      std::string flags;
      if (sec.flags & shf_alloc) flags += 'a';
      if (sec.flags & shf_write) flags += 'w';
      if (sec.flags & shf_execinstr) flags += 'x';
      out.sections.push_back({sec.name, flags, sec.nobits, sec.alignment, static_cast<std::uint32_t>(sec.size()),
                              static_cast<std::uint32_t>(sec.relocations), sec.data});
    }
    // Summaries report the final bytes, including the values patched into them above.
    out.elf = b.relocatable();
    out.natives = std::move(natives_);
    return out;
  }
};

}  // namespace

std::vector<std::uint8_t> encode_native(std::string_view name) {
  std::vector<std::uint8_t> bytes;
  // The low 16 bits hold the name length; .native rejects longer names before calling this.
  const auto word = native_opcode | static_cast<std::uint32_t>(name.size() & 0xFFFF);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  bytes.insert(bytes.end(), name.begin(), name.end());
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  return bytes;
}

// A fresh Assembler per call, so no sections or symbols carry over between sources.
std::expected<Assembly, AssembleError> assemble(std::string_view source) { return Assembler{}.run(source); }

std::expected<Assembly, AssembleError> compile_source(std::string_view source, const std::vector<Define>& defines) {
  // A preprocessor error ends the call before assembly; because preprocess keeps one output line
  // per source line, assembler errors carry the source's line numbers.
  VRK_ASSIGN_OR_RETURN(auto text, preprocess(source, defines));
  return assemble(text);
}

}  // namespace vrk_kit
