#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vrk_elf/reader.hpp"
#include "vrk_kit/elf32_writer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vrk_elf::reader::Object;
using vrk_elf::reader::Segment;

// ELF32: the 52-byte header, then 32-byte program headers; p_filesz is
// their word at byte 16.
constexpr std::size_t kFirstFileSize = 52 + 16;

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ReaderSegments, ListsLoadableSegmentsInHeaderOrderWithTheirFileBytes) {
  const Bytes code{1, 2, 3, 4, 5, 6};
  const Bytes data{9, 8, 7};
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
  EXPECT_EQ((*segments)[0].file_size, code.size());
  EXPECT_EQ((*segments)[1].virtual_address, 0x60000u);
  EXPECT_EQ((*segments)[2].virtual_address, 0x70000u);
  EXPECT_EQ((*segments)[2].memory_size, 0x20u);
  EXPECT_EQ((*segments)[2].file_size, 0u);

  // The memory size beyond the file bytes adds nothing.
  EXPECT_EQ(object->file_bytes((*segments)[0]), code);
  EXPECT_EQ(object->file_bytes((*segments)[1]), data);
  EXPECT_EQ(object->file_bytes((*segments)[2]), Bytes{});
}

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
  put_u32(bytes, kFirstFileSize, 0x10000);
  auto object = Object::parse(bytes);
  ASSERT_TRUE(object) << object.error().message();
  auto segments = object->loadable_segments();
  ASSERT_TRUE(segments) << segments.error().message();
  ASSERT_EQ(segments->size(), 1u);
  auto file_bytes = object->file_bytes(segments->front());
  ASSERT_FALSE(file_bytes);
  EXPECT_EQ(file_bytes.error().message(), "segment lies outside the object");

  // An offset and size whose sum wraps around is outside as well.
  const Segment wrapping{.virtual_address = 0, .memory_size = 1, .file_offset = 8, .file_size = ~std::uint64_t{0}};
  EXPECT_FALSE(object->file_bytes(wrapping));
}

}  // namespace
