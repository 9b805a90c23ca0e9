/*
 * Tests vrk_elf::inspect_object, which reads one relocatable object and summarises its
 * architecture, section names, defined and undefined symbol names and relocation types.
 * sample_object builds an object holding each kind of symbol that the summary sorts. Other tests
 * patch bytes of it to show the identification checks that run before parsing and the reader
 * failures reported as object errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vrk_elf/object.hpp"
#include "vrk_kit/elf32_writer.hpp"
#include "vrk_testing/matchers.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
using vrk_testing::ErrorIs;

// One object with every kind of symbol the check sorts.
Bytes sample_object() {
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = vrk_kit::shf_alloc | vrk_kit::shf_execinstr,
                                   .alignment = 4, .data = Bytes(16, 0)});
  const auto data = b.add_section({.name = ".data", .flags = vrk_kit::shf_alloc | vrk_kit::shf_write,
                                   .alignment = 4, .data = Bytes(8, 0)});
  // An unnamed, unflagged section, so the section list must keep an empty name in its place.
  b.add_section({.name = "", .type = vrk_kit::sht_progbits, .flags = 0, .data = {1}});
  b.add_symbol({.name = "kernel.s", .section = vrk_kit::shn_abs, .binding = vrk_kit::stb_local,
                .type = vrk_kit::stt_file});
  // A section symbol only, which appears in neither symbol list.
  b.section_symbol(text);
  b.add_symbol({.name = "zeta", .section = text, .binding = vrk_kit::stb_global, .type = vrk_kit::stt_func});
  // Two local functions named "twice" in different sections both appear, so names are not
  // deduplicated.
  b.add_symbol({.name = "twice", .section = text, .binding = vrk_kit::stb_local, .type = vrk_kit::stt_func});
  b.add_symbol({.name = "twice", .value = 4, .section = data, .binding = vrk_kit::stb_local,
                .type = vrk_kit::stt_func});
  // Local "$" labels are left out, while the global "$global_label" is kept.
  b.add_symbol({.name = "$local_label", .section = text, .binding = vrk_kit::stb_local});
  b.add_symbol({.name = "label", .value = 8, .section = text, .binding = vrk_kit::stb_local});
  b.add_symbol({.name = "$global_label", .section = text, .binding = vrk_kit::stb_global});
  b.add_symbol({.name = "object", .section = data, .binding = vrk_kit::stb_weak, .type = vrk_kit::stt_object});
  b.add_symbol({.name = "absolute", .value = 0x1234, .section = vrk_kit::shn_abs});
  b.add_symbol({.name = "common", .value = 4, .section = vrk_kit::shn_common, .type = vrk_kit::stt_object});
  // Undefined symbols that differ only by case, so the byte-by-byte order puts "Callee" first.
  const auto callee = b.add_symbol({.name = "callee"});
  const auto after = b.add_symbol({.name = "Callee"});
  // Relocation types 9, 3 and 3 summarise to the sorted, deduplicated list 3, 9.
  b.add_relocation(text, {.offset = 0, .symbol = callee, .type = 9});
  b.add_relocation(text, {.offset = 4, .symbol = after, .type = 3});
  b.add_relocation(data, {.offset = 0, .symbol = callee, .type = 3});
  return b.relocatable();
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  auto summary = vrk_elf::inspect_object(sample_object());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Tavrel");
  // The two relocation sections and the symbol and string tables follow the three added sections,
  // in this order.
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".data", "", ".rela.text", ".rela.data", ".symtab", ".strtab",
                                             ".shstrtab"));
  // "$" labels only count when they are global; the file, section, absolute
  // and common symbols are in neither list; names sort byte by byte.
  EXPECT_THAT(summary->defined_symbols, ElementsAre("$global_label", "label", "object", "twice", "twice", "zeta"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("Callee", "callee"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(3, 9));
}

TEST(InspectObject, RefusesASectionPastTheEndOfTheObject) {
  Bytes object = sample_object();
  const std::size_t shoff = object[32] | object[33] << 8 | object[34] << 16 | object[35] << 24;
  const std::size_t size_field = shoff + 40 * 2 + 20;  // .data's sh_size
  // Sets the top byte of .data's sh_size to 0xF0, far beyond the object's length.
  object[size_field + 3] = 0xF0;
  auto summary = vrk_elf::inspect_object(object);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), vrk_elf::ElfError::Kind::Object);
  EXPECT_THAT(summary, ErrorIs("object error: section .data lies outside the object"));
}

TEST(InspectObject, EmptyObjectHasNoSymbolsOrRelocations) {
  vrk_kit::ObjectBuilder b;
  // No symbols or relocations are added, so the summary lists are empty but the object still
  // parses.
  b.add_section({.name = ".text", .data = {0, 0, 0, 0}});
  auto summary = vrk_elf::inspect_object(b.relocatable());
  ASSERT_TRUE(summary);
  EXPECT_THAT(summary->defined_symbols, IsEmpty());
  EXPECT_THAT(summary->undefined_symbols, IsEmpty());
  EXPECT_THAT(summary->relocation_types, IsEmpty());
}

Bytes patched(Bytes bytes, std::size_t offset, std::initializer_list<std::uint8_t> values) {
  // at() throws if a patch runs past the end instead of writing out of range.
  for (std::uint8_t v : values) bytes.at(offset++) = v;
  return bytes;
}

TEST(InspectObject, RejectsWrongHeadersBeforeParsing) {
  const Bytes good = sample_object();
  // These identification checks report link errors, unlike the object errors from the reader.
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  struct Case {
    const char* label;
    Bytes bytes;
    std::string error;
  };
  // A short object, wrong magic, a 64-bit class (byte 4) or big-endian data (byte 5) all give one
  // message. A wrong e_machine at byte 18 is read little-endian and printed in hex, so the swapped
  // bytes 0x00, 0xF8 read as 0xf800.
  const Case cases[] = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), not_elf32},
      {"empty", Bytes{}, not_elf32},
      {"bad magic", patched(good, 1, {'e'}), not_elf32},
      {"64-bit class", patched(good, 4, {2}), not_elf32},
      {"big-endian", patched(good, 5, {2}), not_elf32},
      {"machine bytes swapped", patched(good, 18, {0x00, 0xF8}), "link error: ELF machine 0xf800 is not Tavrel"},
      {"x86-64 machine", patched(good, 18, {62, 0}), "link error: ELF machine 0x3e is not Tavrel"},
  };
  for (const Case& c : cases) {
    auto summary = vrk_elf::inspect_object(c.bytes);
    ASSERT_FALSE(summary) << c.label;
    EXPECT_THAT(summary, ErrorIs(c.error)) << c.label;
  }
}

TEST(InspectObject, ReaderFailuresAreObjectErrors) {
  const Bytes good = sample_object();
  // A section header table past the end of the bytes (e_shoff at 32).
  const Bytes beyond = patched(good, 32, {0x00, 0x00, 0x01, 0x00});
  // A header that passes the identification checks but is cut short.
  const Bytes truncated(good.begin(), good.begin() + 40);
  // e_shoff 0x00010000 points past the object, and 40 bytes fall short of the 52-byte ELF32
  // header. Both fail in the reader and come back as Object errors.
  for (const Bytes& bytes : {beyond, truncated}) {
    auto summary = vrk_elf::inspect_object(bytes);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), vrk_elf::ElfError::Kind::Object) << summary.error().message();
  }
}

}  // namespace
