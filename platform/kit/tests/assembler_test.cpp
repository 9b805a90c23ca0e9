/*
 * Checks the kit's assembler and preprocessor through their public calls. compile_source turns
 * source text plus defines into an ELF object, which the tests read back with view_elf and compare
 * section by section, word by word and relocation by relocation. assemble_ok and assemble_error
 * wrap compile_source, so a case records a gtest failure yet still returns something the caller
 * can inspect. The assembler tests pin encodings, relocation types and addends, symbol bindings,
 * section layout and size limits. The preprocessor tests call preprocess and parse_define
 * directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "elf_view.hpp"
#include "vrk_kit/assembler.hpp"

namespace {

using kit_test::ElfView;
using kit_test::view_elf;

// Returns the parsed object of a source that must assemble. On an assembly or ELF-reading failure
// it records the message and line and returns an empty ElfView rather than stopping the test
// itself.
ElfView assemble_ok(const std::string& source, const std::vector<vrk_kit::Define>& defines = {}) {
  auto result = vrk_kit::compile_source(source, defines);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message) << " at line "
                                  << (result ? 0 : result.error().line);
  if (!result) return {};
  auto view = view_elf(result->elf);
  EXPECT_TRUE(view.ok) << view.error;
  return view;
}

// Returns the error of a source that must fail. If the source assembles instead, the failure is
// recorded and a default AssembleError comes back for the caller's line check.
vrk_kit::AssembleError assemble_error(const std::string& source, const std::vector<vrk_kit::Define>& defines = {}) {
  auto result = vrk_kit::compile_source(source, defines);
  EXPECT_FALSE(result.has_value()) << "expected a failure for:\n" << source;
  return result ? vrk_kit::AssembleError{} : result.error();
}

// ---------------------------------------------------------------- encodings

struct EncodingCase {
  const char* statement;
  std::uint32_t word;
};

TEST(Assembler, EncodesInstructionsLikeTheTileInstructionSet) {
  // Each statement assembles alone into one 4-byte .text word. In "setzi m8, 1600", 1600 is 0x640
  // in the low bits with the 8 of m8 above them. "add m15, m0, 32767" puts the second register (0)
  // above the first (F) and the immediate in the low 16 bits, so -1 is 0xFFFF and -32768 is
  // 0x8000. Branch and call targets are stored divided by 4, so 0x1FFFFC gives 0x7FFFF and 0x4C010
  // gives 0x13004.
  const EncodingCase cases[] = {
      {"br m10", 0x43A00000},            {"br m0", 0x43000000},
      {"setzi m8, 1600", 0x19800640},    {"setzi m0, 0xFFFFF", 0x190FFFFF},
      {"put 160, m8", 0x438080A0},       {"put 166, m8", 0x438080A6},
      {"add m1, m2, -1", 0x2221FFFF},    {"add m15, m0, 32767", 0x220F7FFF},
      {"add m0, m0, -32768", 0x22008000}, {"ld32 m1, m2, m3, 4095", 0x01213FFF},
      {"st32 m1, m2, m3, 4", 0x4F213004}, {"brz m0, 0x1FFFFC", 0x1307FFFF},
      {"call m10, 0x4C010", 0x18A13004}, {"sync 3", 0x41800003},
      {"sync 7", 0x41800007},            {"sync 0xF", 0x4180000F},
      {"sync 0", 0x41800000},
  };
  for (const auto& c : cases) {
    auto view = assemble_ok(std::string(c.statement) + "\n");
    const auto* text = view.section(".text");
    ASSERT_NE(text, nullptr) << c.statement;
    ASSERT_EQ(text->data.size(), 4u) << c.statement;
    EXPECT_EQ(text->word(0), c.word) << c.statement;
    EXPECT_TRUE(text->relocations.empty()) << c.statement;
  }
}

TEST(Assembler, RefusesOperandsOutsideTheirFields) {
  const char* cases[] = {
      "setzi m0, 0x100000", "setzi m0, -1",      "brz m0, 0x200000",      "brz m0, 0x1FFFFE",
      "call m10, 2",        "add m1, m2, 32768", "add m1, m2, -32769",    "add m16, m2, 0",
      "ld32 m1, m2, m3, 4096", "st32 m1, m2, m3, -1", "put 256, m8",      "br m16",
      "br r1",              "sync 256",          ".byte 256",             ".byte -129",
      ".half 65536",        ".word 0x100000000", ".word -2147483649",     ".reloc 256, x",
      "frob m1",            ".frob 1",           "setzi m0",              "br m1, m2",
      ".align 3",           ".zero -1",          "setzi m0, x+",          "setzi m0, 1+x",
  };
  for (const char* c : cases) {
    auto error = assemble_error(std::string("\n") + c + "\n");
    EXPECT_EQ(error.line, 2u) << c;
    EXPECT_FALSE(error.message.empty()) << c;
  }
}

TEST(Assembler, EncodesNativeBodiesWithTheReservedOpcode) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The first little-endian word holds the name length in its low byte and 0xFE in its top byte.
  // The name follows, zero-padded to a multiple of 4, so "abcde" takes 12 bytes. Then br m10
  // appears as 00 00 A0 43, the little-endian form of 0x43A00000.
  const Case cases[] = {
      {"abc", {0x03, 0x00, 0x00, 0xFE, 'a', 'b', 'c', 0}},
      {"abcd", {0x04, 0x00, 0x00, 0xFE, 'a', 'b', 'c', 'd'}},
      {"abcde", {0x05, 0x00, 0x00, 0xFE, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vrk_kit::encode_native(c.name), c.bytes) << c.name;
    auto view = assemble_ok(std::string(".native ") + c.name + "\nbr m10\n");
    auto want = c.bytes;
    for (std::uint8_t b : {0x00, 0x00, 0xA0, 0x43}) want.push_back(b);
    EXPECT_EQ(view.section(".text")->data, want) << c.name;
  }
  // No word of the tile instruction set, whatever its operand fields hold,
  // reads as a native word: (fixed bits, operand field bits) of every format.
  const std::pair<std::uint32_t, std::uint32_t> formats[] = {
      {0x43000000, 0x00F00000}, {0x19000000, 0x00FFFFFF}, {0x43008000, 0x00F000FF}, {0x22000000, 0x00FFFFFF},
      {0x13000000, 0x00F7FFFF}, {0x18000000, 0x00F7FFFF}, {0x01000000, 0x00FFFFFF}, {0x4F000000, 0x00FFFFFF},
      {0x40C00000, 0x000000FF}, {0x78000000, 0x07FFFFFF}, {0x70000000, 0x07EFFFFF}, {0x40A00000, 0x0007FFFF},
      {0x60000000, 0x03FFFFFF}, {0x64000000, 0x03FFFFFF}, {0x41800000, 0x000000FF},
  };
  // Four operand patterns are tried per format: none, all field bits, and the field bits split at
  // bit 16 into high and low parts.
  for (const auto& [fixed, fields] : formats)
    for (std::uint32_t operands : {0u, fields, fields & 0x00FF0000u, fields & 0x0000FFFFu})
      EXPECT_NE((fixed | operands) & 0xFF000000u, vrk_kit::native_opcode) << std::hex << fixed;
  EXPECT_EQ(assemble_error(".byte 1\n.native abc\n").line, 2u) << "unaligned native body";
}

// ---------------------------------------------------------------- relocations

TEST(Assembler, EmitsEachRelocationTypeWithItsSymbolAndAddend) {
  // Data directives pack without padding: .byte at 0, .half at 1, .word at 3 and .quad at 7 end at
  // 15. All three .reloc lines land at 15 without adding bytes, leaving 15 zero bytes. In text,
  // setzi uses type 3, while call and brz share type 8.
  auto view = assemble_ok(R"(
    .section .text.k,"ax",4
    .global entry
entry:
    setzi m1, ext+8
    call m10, ext
    brz m2, entry
    .section .data.k,"aw",8
    .byte ext
    .half ext+2
    .word ext-4
    .quad ext
    .reloc 9, entry
    .reloc 17, ext+1
    .reloc 0, 5
)");
  const auto* text = view.section(".text.k");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->relocations.size(), 3u);
  struct R {
    std::uint32_t offset, type;
    const char* symbol;
    std::int32_t addend;
  };
  const R text_want[] = {{0, 3, "ext", 8}, {4, 8, "ext", 0}, {8, 8, "entry", 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text->relocations[i].offset, text_want[i].offset) << i;
    EXPECT_EQ(text->relocations[i].type, text_want[i].type) << i;
    EXPECT_EQ(text->relocations[i].symbol_name, text_want[i].symbol) << i;
    EXPECT_EQ(text->relocations[i].addend, text_want[i].addend) << i;
  }
  // Symbolic fields stay zero apart from the opcode and register.
  EXPECT_EQ(text->word(0), 0x19100000u);
  EXPECT_EQ(text->word(4), 0x18A00000u);
  EXPECT_EQ(text->word(8), 0x13200000u);

  const auto* data = view.section(".data.k");
  ASSERT_NE(data, nullptr);
  const R data_want[] = {{0, 1, "ext", 0},  {1, 2, "ext", 2},   {3, 4, "ext", -4},
                         {7, 5, "ext", 0},  {15, 9, "entry", 0}, {15, 17, "ext", 1},
                         {15, 0, "", 5}};
  ASSERT_EQ(data->relocations.size(), std::size(data_want));
  for (std::size_t i = 0; i < std::size(data_want); ++i) {
    EXPECT_EQ(data->relocations[i].offset, data_want[i].offset) << i;
    EXPECT_EQ(data->relocations[i].type, data_want[i].type) << i;
    EXPECT_EQ(data->relocations[i].symbol_name, data_want[i].symbol) << i;
    EXPECT_EQ(data->relocations[i].addend, data_want[i].addend) << i;
  }
  EXPECT_EQ(data->relocations.back().symbol, 0u) << ".reloc with a constant names no symbol";
  EXPECT_EQ(data->data, std::vector<std::uint8_t>(15, 0));
}

TEST(Assembler, PrivateLabelsBecomeSectionRelativeAndStayOutOfTheSymbolTable) {
  // helper sits 4 bytes into .text.a and table 4 bytes into .data.t, so references to them become
  // section-symbol relocations with addends 4 and, for table+4, 8. The global shared keeps its own
  // name and addend 0.
  auto view = assemble_ok(R"(
    .section .text.a,"ax",4
    .global shared
shared:
    br m10
helper:
    br m10
    .section .text.b,"ax",4
    call m10, helper
    setzi m0, table+4
    call m10, shared
    .section .data.t,"aw",4
    .word 1
table: .word 2, 3
)");
  EXPECT_EQ(view.symbol("helper"), nullptr);
  EXPECT_EQ(view.symbol("table"), nullptr);
  ASSERT_NE(view.symbol("shared"), nullptr);
  const auto* b = view.section(".text.b");
  ASSERT_EQ(b->relocations.size(), 3u);
  EXPECT_EQ(b->relocations[0].symbol_name, ".text.a");
  EXPECT_EQ(b->relocations[0].addend, 4);
  EXPECT_EQ(b->relocations[1].symbol_name, ".data.t");
  EXPECT_EQ(b->relocations[1].addend, 8);
  EXPECT_EQ(b->relocations[2].symbol_name, "shared");
  EXPECT_EQ(b->relocations[2].addend, 0);

  // Locals (the section symbols) come first and sh_info marks the first
  // global.
  ASSERT_GT(view.first_global, 1u);
  // Index 0 is the ELF null symbol, so the check starts at 1: every symbol before first_global
  // must be local and every one from it on must not be.
  for (std::size_t i = 1; i < view.symbols.size(); ++i)
    EXPECT_EQ(view.symbols[i].binding == STB_LOCAL, i < view.first_global) << view.symbols[i].name;
}

TEST(Assembler, SymbolKindsFollowTheirDirectives) {
  // limit is a private .set constant, so limit+1 is folded into the setzi word as 0x101, and .word
  // limit stores 0x100 with no relocation. exported_limit, made global, becomes an absolute
  // symbol. declared_only is global but never defined, so it stays undefined, while soft is weak
  // yet defined in .data.o.
  auto view = assemble_ok(R"(
    .set limit, 0x100
    .equ exported_limit, 0x4C000
    .global exported_limit, fn, declared_only
    .weak soft, weak_undefined
    .type fn, @function
    .type obj, @object
    .global obj
    .section .text.f,"ax",4
fn: setzi m0, limit+1
    call m10, weak_undefined
    .section .data.o,"aw",4
obj:
soft: .word limit
)");
  ASSERT_NE(view.symbol("fn"), nullptr);
  EXPECT_EQ(view.symbol("fn")->type, STT_FUNC);
  EXPECT_EQ(view.symbol("fn")->binding, STB_GLOBAL);
  EXPECT_EQ(view.symbol("obj")->type, STT_OBJECT);
  EXPECT_EQ(view.symbol("soft")->binding, STB_WEAK);
  EXPECT_NE(view.symbol("soft")->section, 0);
  EXPECT_EQ(view.symbol("weak_undefined")->binding, STB_WEAK);
  EXPECT_EQ(view.symbol("weak_undefined")->section, SHN_UNDEF);
  EXPECT_EQ(view.symbol("declared_only")->section, SHN_UNDEF);
  EXPECT_EQ(view.symbol("exported_limit")->section, SHN_ABS);
  EXPECT_EQ(view.symbol("exported_limit")->value, 0x4C000u);
  EXPECT_EQ(view.symbol("limit"), nullptr) << "private constants are substituted";
  EXPECT_EQ(view.section(".text.f")->word(0), 0x19000101u);
  EXPECT_EQ(view.section(".data.o")->word(0), 0x100u);
  EXPECT_EQ(view.section(".data.o")->relocations.size(), 0u);
}

TEST(Assembler, LaysOutSectionsWithTheirFlagsAlignmentAndNobits) {
  // .rodata.x holds byte 1, then seven padding bytes up to offset 8, then half 2, for ten bytes.
  // In .bss.x, .zero 100 followed by .align 64 rounds the size to 128 and raises the section
  // alignment from 32 to 64. Reopening .text.x appends sync 3 after br m10.
  auto view = assemble_ok(R"(
    .section .text.x,"ax"
    br m10
    .section .rodata.x,"a",16
    .byte 1
    .align 8
    .half 2
    .section .bss.x,"aw",32,nobits
    .zero 100
    .align 64
    .section .text.x
    sync 3
)");
  ASSERT_EQ(view.sections.size(), 6u);  // three of ours, .symtab, .strtab, .shstrtab
  const auto* text = view.section(".text.x");
  EXPECT_EQ(text->flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(text->alignment, 4u);
  EXPECT_EQ(text->size, 8u) << "reopening continues the section";
  const auto* ro = view.section(".rodata.x");
  EXPECT_EQ(ro->flags, static_cast<std::uint32_t>(SHF_ALLOC));
  EXPECT_EQ(ro->alignment, 16u);
  EXPECT_EQ(ro->data, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 2, 0}));
  const auto* bss = view.section(".bss.x");
  EXPECT_EQ(bss->type, static_cast<std::uint32_t>(SHT_NOBITS));
  EXPECT_EQ(bss->flags, SHF_ALLOC | SHF_WRITE);
  EXPECT_EQ(bss->alignment, 64u);
  EXPECT_EQ(bss->size, 128u);
}

TEST(Assembler, RejectsMalformedPrograms) {
  struct Case {
    const char* source;
    std::size_t line;
  };
  // The expected line is where each fault appears: a repeated label, a section reopened with other
  // flags, code or data in a nobits section, an instruction one byte in, an unknown flag letter, a
  // second .set, .weak after .global, or an unknown .type. Forward values are blamed on the line
  // that uses them once they prove too large for the field. For far, its offset 4 plus 0x7FFFFFFF
  // passes the signed 32-bit addend range.
  const Case cases[] = {
      {"a:\na:\n", 2},
      {".section .s,\"ax\"\n.section .s,\"aw\"\n", 2},
      {".section .b,\"aw\",8,nobits\nbr m10\n", 2},
      {".section .b,\"aw\",8,nobits\n.word 1\n", 2},
      {".byte 1\nbr m10\n", 2},
      {".section .s,\"aq\"\n", 1},
      {".set x, 1\n.set x, 2\n", 2},
      {".global x\n.weak x\n", 2},
      {"setzi m0, later\n.set later, 0x100000\n", 1},
      {"add m0, m0, later\n.set later, 1\n", 1},
      {".word far+0x7FFFFFFF\n.zero 4\nfar:\n", 1},
      {".type x, @weird\n", 1},
  };
  for (const auto& c : cases) {
    auto error = assemble_error(c.source);
    EXPECT_EQ(error.line, c.line) << c.source << " -> " << error.message;
  }
}

TEST(Assembler, RefusesObjectsBeyondItsLimits) {
  // 16 MiB of file bytes per section and per object; uninitialised sections
  // count only against their own limit.
  EXPECT_TRUE(vrk_kit::compile_source(".section .a,\"a\"\n.zero 0x1000000\n", {}));
  EXPECT_EQ(assemble_error(".section .a,\"a\"\n.zero 0x1000001\n").line, 2u);
  // 0x800000 plus 0x800000 is exactly 16 MiB of file bytes; the 16 MiB nobits section between them
  // does not count toward the object.
  EXPECT_TRUE(vrk_kit::compile_source(
      ".section .a,\"a\"\n.zero 0x800000\n.section .b,\"aw\",4,nobits\n.zero 0x1000000\n"
      ".section .c,\"a\"\n.zero 0x800000\n",
      {}));
  const struct {
    const char* tail;
    std::size_t line;
  } cases[] = {{".byte 1\n", 5}, {".word x\n", 5}, {"br m10\n", 5}, {".native k\n", 5}, {".zero 1\n", 5}};
  for (const auto& c : cases) {
    const auto error =
        assemble_error(std::string(".section .a,\"a\"\n.zero 0x800000\n.section .c,\"ax\"\n.zero 0x800000\n") +
                       c.tail);
    EXPECT_EQ(error.line, c.line) << c.tail;
    EXPECT_NE(error.message.find("object grows beyond"), std::string::npos) << error.message;
  }

  // Without extended section numbering an object holds at most 0x7F00
  // sections (each may bring a relocation section).
  std::string sections;
  for (int i = 0; i < 0x7F00; ++i) sections += ".section .s" + std::to_string(i) + "\n";
  auto at_limit = vrk_kit::compile_source(sections, {});
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->sections.size(), 0x7F00u);
  EXPECT_TRUE(vrk_kit::compile_source(sections + ".section .s0\n", {})) << "reopening adds no section";
  EXPECT_EQ(assemble_error(sections + ".section .one_more\n").line, 0x7F01u);
}

TEST(Assembler, OutputIsDeterministic) {
  // The source mixes globals, an undefined symbol c and relocations in two sections. Two runs over
  // it must give byte-identical objects.
  const std::string source = ".global a, b\na: call m10, b\n.section .d,\"aw\"\n.word a, c\n";
  auto first = vrk_kit::compile_source(source, {});
  auto second = vrk_kit::compile_source(source, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->elf, second->elf);
}

// ---------------------------------------------------------------- preprocessing

TEST(Preprocessor, ReplacesWholeIdentifierTokensOnly) {
  // Only whole identifiers match: foobar, foo_x, x_foo and 0xfoo stay, while .foo and foo+4 change
  // because '.' and '+' end the token. String literals and text after // are left alone. ON,
  // defined without a value, becomes 1, and EMPTY vanishes, leaving both neighbouring spaces.
  const std::vector<vrk_kit::Define> defines = {{"foo", "bar_q16"}, {"ON", std::nullopt}, {"EMPTY", ""}};
  auto out = vrk_kit::preprocess(
      "foo foobar foo_x x_foo .foo foo+4 \"foo\" 0xfoo ON EMPTY // foo\n"
      "foo:\n",
      defines);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "bar_q16 foobar foo_x x_foo .bar_q16 bar_q16+4 \"foo\" 0xfoo 1  // foo\nbar_q16:\n");

  // A value naming the define itself is not expanded again.
  auto self = vrk_kit::preprocess("vrk_stack_x\n", {{"vrk_stack_x", "vrk_stack_x_q1"}});
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, "vrk_stack_x_q1\n");
}

TEST(Preprocessor, EvaluatesConditionals) {
  struct Case {
    const char* source;
    const char* output;
  };
  // Every input line yields one output line, and directive and skipped lines come out empty, so
  // later line numbers still match the source. A skipped region is not parsed, so #error, unknown
  // directives and #include inside it raise nothing. ZERO holds "0" and is false for #if, while A,
  // defined without a value, is true.
  const Case cases[] = {
      {"#ifdef A\na\n#else\nb\n#endif\n", "\na\n\n\n\n"},
      {"#ifndef A\na\n#else\nb\n#endif\n", "\n\n\nb\n\n"},
      {"#ifdef MISSING\na\n#endif\n", "\n\n\n"},
      {"#if ZERO\na\n#else\nb\n#endif\n", "\n\n\nb\n\n"},
      {"#if A\na\n#endif\n", "\na\n\n"},
      {"#if MISSING\na\n#endif\n", "\n\n\n"},
      {"#if 0\na\n#endif\n#if 2\nb\n#endif\n", "\n\n\n\nb\n\n"},
      {"#ifdef A\n#ifdef MISSING\na\n#else\nb\n#endif\n#else\nc\n#endif\n", "\n\n\n\nb\n\n\n\n\n"},
      {"#ifdef MISSING\n#ifdef A\na\n#else\nb\n#endif\n#endif\n", "\n\n\n\n\n\n\n"},
      {"#ifdef MISSING\n#error never\n#frobnicate\n#include \"x\"\n#endif\n", "\n\n\n\n\n"},
      {"  #  ifdef A // comment\na\n#endif\n", "\na\n\n"},
  };
  const std::vector<vrk_kit::Define> defines = {{"A", std::nullopt}, {"ZERO", "0"}};
  for (const auto& c : cases) {
    auto out = vrk_kit::preprocess(c.source, defines);
    ASSERT_TRUE(out) << c.source << ": " << out.error().message;
    EXPECT_EQ(*out, c.output) << c.source;
  }
}

TEST(Preprocessor, ReportsDirectiveErrorsAtTheirLine) {
  struct Case {
    const char* source;
    std::size_t line;
    const char* message;  // a part of the message
  };
  // In the expansion-limit case, P doubles the tokens, Q applies P four times (x16), R applies Q
  // four times (x65536) and S applies R twice.
  const Case cases[] = {
      {"a\n#error GEMM_X must be defined\n", 2, "#error GEMM_X must be defined"},
      {"#include \"other.S\"\n", 1, "#include is not supported"},
      {"\n#define X 1\n", 2, "#define X needs a parameter list"},
      {"#frobnicate\n", 1, "unknown preprocessor directive #frobnicate"},
      {"#define F(a, a) a\n", 1, "#define F: malformed parameter list"},
      {"#define F(a b) a\n", 1, "#define F: malformed parameter list"},
      {"#define F(a\n", 1, "#define F: unclosed parameter list"},
      {"#define F(a) ## a\n", 1, "'##' cannot begin or end a macro body"},
      {"#define F(a) a ##\n", 1, "'##' cannot begin or end a macro body"},
      {"#define F(a) a\n#define F(b) b\n", 2, "#define F: F is already defined"},
      {"#define A(x) x\n", 1, "#define A: A is already defined"},
      {"#define F(a) a\n\nF(1, 2)\n", 3, "macro F takes 1 arguments, not 2"},
      {"#define F(a) a\nF(1 // )\n", 2, "unterminated call of macro F"},
      {"#define F(a) a ## +\nF(x)\n", 2, "pasting \"x\" and \"+\" in macro F does not give a valid token"},
      // Each level doubles the line: 2^32 tokens unless bounded.
      {"#define P(x) x x\n#define Q(x) P(P(P(P(x))))\n#define R(x) Q(Q(Q(Q(x))))\n#define S(x) R(R(x))\nS(1)\n", 5,
       "macro expansion of the line exceeds 65536 tokens"},
      {"#else\n", 1, "#else without #if"},
      {"#endif\n", 1, "#endif without #if"},
      {"#ifdef A\n#else\n#else\n#endif\n", 3, "second #else"},
      {"\n#ifdef A\n", 2, "#if without #endif"},
      {"#if TEXT\n#endif\n", 1, "not an integer"},
      {"#if a + b\n#endif\n", 1, "#if takes a macro name or an integer"},
      {"#ifdef\n#endif\n", 1, "needs one macro name"},
  };
  for (const auto& c : cases) {
    auto out = vrk_kit::preprocess(c.source, {{"A", std::nullopt}, {"TEXT", "abc"}});
    ASSERT_FALSE(out) << c.source;
    EXPECT_EQ(out.error().line, c.line) << c.source;
    EXPECT_NE(out.error().message.find(c.message), std::string::npos) << out.error().message;
  }
}

TEST(Preprocessor, ExpandsFunctionLikeMacrosAfterTheirArguments) {
  struct Case {
    const char* name;
    const char* source;
    const char* output;
  };
  // In "pasted token is scanned again", P(vrk) pastes vrk_x, which then matches its define and
  // becomes "replaced". In the renaming case, the argument vrk_stack_x is first replaced by its
  // define value and only then pasted with _codelet.
  const Case cases[] = {
      {"pasting", "#define CAT(a, b) a ## b\nCAT(x, y) CAT(_q, 16)\n", "\nxy _q16\n"},
      // The argument is renamed first, then pasted: the wrapper's way of
      // naming its codelet.
      {"argument renamed before pasting", "#define CODELET(e) e ## _codelet\nCODELET(vrk_stack_x)\n",
       "\nvrk_stack_x_q16_32_k16_64_codelet\n"},
      {"arguments pasted from define values", "#define V(v, a, b) p_ ## v ## _q ## a ## _ ## b\nV(soft, SMALL, 32)\n",
       "\np_soft_q16_32\n"},
      {"body calls another macro with defines", "#define V(v, n) p_ ## v ## _k ## n\n#define W(v) V(v, N)\nW(soft)\n",
       "\n\np_soft_k64\n"},
      {"body tokens take define values", "#define F(x) .word x, N\nF(1)\n", "\n.word 1, 64\n"},
      {"pasted token is scanned again", "#define P(a) a ## _x\nP(vrk)\n", "\nreplaced\n"},
      {"name without call stays", "#define CAT(a, b) a ## b\nCAT + 1\n", "\nCAT + 1\n"},
      {"no recursion", "#define R(x) x R(x)\nR(1)\n", "\n1 R(1)\n"},
      {"strings and comments kept", "#define Q(x) x\nQ(\"a,b\") // Q(c)\n", "\n\"a,b\" // Q(c)\n"},
      {"nested parentheses", "#define ONE(x) [x]\nONE((a, b))\n", "\n[(a, b)]\n"},
      {"no parameters", "#define Z() zed\nZ() Z( )\n", "\nzed zed\n"},
      {"empty arguments paste to nothing", "#define E(a, b) a ## b\nE(, y) E(x, )\n", "\ny x\n"},
      {"space before the call", "#define ONE(x) [x]\nONE (N)\n", "\n[64]\n"},
      {"defined for #ifdef", "#define F(x) x\n#ifdef F\nyes\n#endif\n", "\n\nyes\n\n"},
      {"skipped definition", "#ifdef MISSING\n#define F(x) x\n#endif\nF(1)\n", "\n\n\nF(1)\n"},
  };
  // These defines also feed arguments and body tokens: SMALL gives 16 in V(soft, SMALL, 32), and N
  // gives 64 in W(soft), F(1) and ONE (N).
  const std::vector<vrk_kit::Define> defines = {{"vrk_stack_x", "vrk_stack_x_q16_32_k16_64"},
                                                {"SMALL", "16"},
                                                {"N", "64"},
                                                {"vrk_x", "replaced"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = vrk_kit::preprocess(c.source, defines);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.output);
  }
}

TEST(Preprocessor, KeepsSourceLineNumbersForAssemblyErrors) {
  auto error = assemble_error("#ifdef A\nbr m1\n#endif\n\nfrob\n", {{"A", std::nullopt}});
  EXPECT_EQ(error.line, 5u);
}

TEST(Preprocessor, ParsesDefineOptions) {
  // Without '=' a define has no value; with '=' its value may be empty. The split is at the first
  // '=', and the name must be an identifier, so "", "=1", "1X" and "A-B=1" are refused.
  EXPECT_EQ(vrk_kit::parse_define("NAME")->value, std::nullopt);
  EXPECT_EQ(vrk_kit::parse_define("NAME=")->value, "");
  EXPECT_EQ(vrk_kit::parse_define("N=a=b")->value, "a=b");
  EXPECT_EQ(vrk_kit::parse_define("N=a=b")->name, "N");
  EXPECT_FALSE(vrk_kit::parse_define(""));
  EXPECT_FALSE(vrk_kit::parse_define("=1"));
  EXPECT_FALSE(vrk_kit::parse_define("1X"));
  EXPECT_FALSE(vrk_kit::parse_define("A-B=1"));
}

}  // namespace
