/*
 * Tests the ELF32 reader against objects built in memory by the kit's writer, some of them then
 * damaged in place. A damaged object starts as a copy of one that is first shown to parse. put_u32
 * then overwrites one header word at an offset taken from the fixed ELF32 layout, so a refusal
 * traces back to that one word. Object::parse, loadable_segments, file_bytes and contents are
 * checked for the values they return or for their exact error text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vrk_elf/reader.hpp"
#include "vrk_kit/elf32_writer.hpp"
#include "vrk_testing/matchers.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vrk_elf::reader::Object;
using vrk_elf::reader::Segment;
using vrk_testing::ErrorIs;

// ELF32: the 52-byte header, then 32-byte program headers; p_filesz is
// their word at byte 16.
constexpr std::size_t kFirstFileSize = 52 + 16;

// Writes value little-endian, lowest byte first. operator[] does not check bounds, so at + 4 must
// not exceed bytes.size().
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reverses put_u32: the bytes 0x78 0x56 0x34 0x12 at `at` give 0x12345678. It has the same bounds
// precondition.
std::uint32_t get_u32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

// ELF32 section headers: 40 bytes each from e_shoff (header byte 32);
// sh_offset at byte 16 and sh_size at byte 20 of an entry.
std::size_t section_header(const Bytes& bytes, std::size_t index) { return get_u32(bytes, 32) + 40 * index; }

// The .note section is given type 4, which is not loadable, so it must drop out of the list. The
// other three must keep the order in which their headers appear.
TEST(ReaderSegments, ListsLoadableSegmentsInHeaderOrderWithTheirFileBytes) {
  const Bytes code{1, 2, 3, 4, 5, 6};
  const Bytes data{9, 8, 7};
  // The first argument matches the .text address. .text has a memory size of 0x40 but only 6 file
  // bytes, and .bss has a memory size but no data.
  const auto bytes = vrk_kit::executable(
      0x4C000, {{.name = ".text", .address = 0x4C000, .data = code, .memory_size = 0x40},
                {.name = ".note", .type = 4, .address = 0x100, .data = {1, 1, 1, 1}},
                {.name = ".data", .address = 0x60000, .data = data},
                {.name = ".bss", .address = 0x70000, .memory_size = 0x20}});
  auto object = Object::parse(bytes);
  ASSERT_TRUE(object) << object.error().message();
  auto segments = object->loadable_segments();
  ASSERT_TRUE(segments) << segments.error().message();
  ASSERT_EQ(segments->size(), 3u);  // the note segment is not loadable
  EXPECT_EQ((*segments)[0].virtual_address, 0x4C000u);
  EXPECT_EQ((*segments)[0].memory_size, 0x40u);
  // file_size is the 6 bytes of code, not the 0x40 of memory. Memory past the file bytes is not
  // file data.
  EXPECT_EQ((*segments)[0].file_size, code.size());
  EXPECT_EQ((*segments)[1].virtual_address, 0x60000u);
  EXPECT_EQ((*segments)[2].virtual_address, 0x70000u);
  EXPECT_EQ((*segments)[2].memory_size, 0x20u);
  // .bss carries only a memory size, so its file range is empty.
  EXPECT_EQ((*segments)[2].file_size, 0u);

  // The memory size beyond the file bytes adds nothing.
  EXPECT_EQ(object->file_bytes((*segments)[0]), code);
  EXPECT_EQ(object->file_bytes((*segments)[1]), data);
  // An empty file range gives an empty vector, not an error.
  EXPECT_EQ(object->file_bytes((*segments)[2]), Bytes{});
}

// A relocatable object has no program headers. Listing its segments succeeds and returns an empty
// list rather than an error.
TEST(ReaderSegments, RelocatableObjectHasNoSegments) {
  vrk_kit::ObjectBuilder b;
  b.add_section({.name = ".text", .data = {0, 0, 0, 0}});
  auto object = Object::parse(b.relocatable());
  ASSERT_TRUE(object) << object.error().message();
  auto segments = object->loadable_segments();
  ASSERT_TRUE(segments) << segments.error().message();
  EXPECT_TRUE(segments->empty());
}

TEST(ReaderSegments, FileBytesPastTheEndOfTheObjectAreAnError) {
  auto bytes = vrk_kit::executable(0x4C000, {{.address = 0x4C000, .data = Bytes(8, 0xAB)}});
  // The first program header begins at byte 52, and its p_filesz sits 16 bytes in, at byte 68.
  // Setting it to 0x10000 (65536) reaches far past the small object. Parsing and listing still
  // succeed, which shows the bounds are checked only when file_bytes reads the segment.
  put_u32(bytes, kFirstFileSize, 0x10000);
  auto object = Object::parse(bytes);
  ASSERT_TRUE(object) << object.error().message();
  auto segments = object->loadable_segments();
  ASSERT_TRUE(segments) << segments.error().message();
  ASSERT_EQ(segments->size(), 1u);
  auto file_bytes = object->file_bytes(segments->front());
  ASSERT_FALSE(file_bytes);
  EXPECT_THAT(file_bytes, ErrorIs("segment lies outside the object"));

  // An offset and size whose sum wraps around is outside as well.
  const Segment wrapping{.virtual_address = 0, .memory_size = 1, .file_offset = 8, .file_size = ~std::uint64_t{0}};
  // With offset 8 and a size of all ones, the sum wraps to 7 in 64 bits. That would look inside
  // the object if only the sum were compared with the length.
  EXPECT_FALSE(object->file_bytes(wrapping));
}

// Each case patches one word of a section header in a fresh copy of a sound object. Parse must
// then refuse it and name the section, or accept it.
TEST(ReaderSections, SectionDataPastTheEndOfTheObjectIsRefusedNamingTheSection) {
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = vrk_kit::shf_alloc | vrk_kit::shf_execinstr,
                                   .alignment = 4, .data = Bytes(8, 0)});
  b.add_section({.name = ".bss", .type = vrk_kit::sht_nobits, .flags = vrk_kit::shf_alloc | vrk_kit::shf_write,
                 .nobits_size = 16});
  b.add_symbol({.name = "start", .section = text, .type = vrk_kit::stt_func});
  const Bytes sound = b.relocatable();
  ASSERT_TRUE(Object::parse(sound));
  // Index 0 is the null section, so index 1 is .text. Its sh_offset sits at byte 16 of its header
  // entry.
  const auto text_offset = get_u32(sound, section_header(sound, 1) + 16);
  // This size makes offset + size land one byte past the end. For example, with offset 52 in a
  // 300-byte object the size is 249, and 52 + 249 = 301.
  const auto one_past_the_end = static_cast<std::uint32_t>(sound.size() - text_offset + 1);

  struct Row {
    const char* name;
    std::size_t section;
    std::size_t field;  // byte of the section header entry
    std::uint32_t value;
    const char* error;  // nullptr: accepted
  };
  // The up_to_the_end row is the boundary: an offset + size equal to the file length is accepted.
  // Row 2 is .bss, a nobits section, so its size is never compared with the file.
  const Row rows[] = {
      {"size_far_past_the_end", 1, 20, 0xF0000000u, "section .text lies outside the object"},
      {"one_byte_past_the_end", 1, 20, one_past_the_end, "section .text lies outside the object"},
      {"up_to_the_end", 1, 20, one_past_the_end - 1, nullptr},
      {"offset_past_the_end", 1, 16, 0xFFFFFFF0u, "section .text lies outside the object"},
      {"nobits_size_is_not_file_data", 2, 20, 0xF0000000u, nullptr},
  };
  // Each row starts again from the sound bytes, so no patch carries over into the next row.
  // SCOPED_TRACE labels any failure with the row's name.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bytes = sound;
    const std::size_t entry = section_header(bytes, row.section);
    put_u32(bytes, entry + row.field, row.value);
    auto object = Object::parse(bytes);
    if (row.error == nullptr) {
      EXPECT_TRUE(object) << object.error().message();
    } else {
      ASSERT_FALSE(object);
      EXPECT_THAT(object, ErrorIs(row.error));
    }
  }

  // Without a readable name the section is named by its index.
  Bytes unnamed = sound;
  // sh_name, at byte 0 of the entry, is set to an offset far beyond the section-name string table.
  // The error therefore falls back to the index form "#1".
  put_u32(unnamed, section_header(unnamed, 1), 0xFFFFFF00u);
  put_u32(unnamed, section_header(unnamed, 1) + 20, 0xF0000000u);
  auto object = Object::parse(unnamed);
  ASSERT_FALSE(object);
  EXPECT_THAT(object, ErrorIs("section #1 lies outside the object"));
}

TEST(ReaderSections, LibelfReadFailuresKeepLibelfsText) {
  // A relocation section of a size that holds no whole number of entries:
  // libelf refuses its data, and its text, not "no error", is shown.
  vrk_kit::ObjectBuilder b;
  // libelf refuses a rela section whose size is not a whole number of entries. Parse still
  // succeeds here, so this section's data is read only when contents asks for it.
  const auto odd = b.add_section({.name = ".odd", .type = vrk_kit::sht_rela, .flags = 0, .data = Bytes(5, 0)});
  auto object = Object::parse(b.relocatable());
  ASSERT_TRUE(object) << object.error().message();
  auto contents = object->contents(odd);
  ASSERT_FALSE(contents);
  // The message must carry libelf's own text, "invalid data", and not a generic "no error".
  EXPECT_THAT(contents, ErrorIs("cannot read the data of section .odd: invalid data"));
}

// Unlike .odd above, these damaged sections make Object::parse itself fail. Relocation and symbol
// sections are therefore read while parsing, and each error names its section.
TEST(ReaderSections, SymbolAndRelocationFailuresNameTheirSection) {
  // Sections: 1 .text, 2 .rela.text, 3 .symtab, 4 .strtab, 5 .shstrtab.
  vrk_kit::ObjectBuilder b;
  const auto text = b.add_section(
      {.name = ".text", .flags = vrk_kit::shf_alloc | vrk_kit::shf_execinstr, .alignment = 4, .data = Bytes(8, 0)});
  const auto callee = b.add_symbol({.name = "callee"});
  // Adding a relocation to .text creates .rela.text as section 2, the section that the rows below
  // patch.
  b.add_relocation(text, {.offset = 4, .symbol = callee, .type = 8});
  const Bytes sound = b.relocatable();
  ASSERT_TRUE(Object::parse(sound));

  struct Row {
    const char* name;
    std::size_t section;
    std::size_t field;  // byte of the section header entry: sh_size 20, sh_info 28
    std::uint32_t value;
    const char* error;
  };
  // 5 and 17 bytes hold no whole number of relocation (12-byte) or symbol
  // (16-byte) entries, so libelf refuses the data.
  const Row rows[] = {
      {"relocation_target_past_the_sections", 2, 28, 99,
       "invalid relocation section target: section .rela.text patches section #99"},
      {"unreadable_relocations", 2, 20, 5, "cannot read relocations of section .rela.text: invalid data"},
      {"unreadable_symbol_table", 3, 20, 17, "cannot read the symbol table (section #3): invalid data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bytes = sound;
    // sh_info of a rela section gives the section it patches. 99 lies past the last section, which
    // is 5.
    put_u32(bytes, section_header(bytes, row.section) + row.field, row.value);
    auto object = Object::parse(bytes);
    ASSERT_FALSE(object);
    EXPECT_THAT(object, ErrorIs(row.error));
  }
}

}  // namespace
