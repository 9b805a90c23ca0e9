/*
 * Checks the relocation helpers. apply_relocation runs over a table of type, value, base and
 * offset cases, each on an eight-byte image pre-filled with a fixed pattern, so the expected image
 * shows both the bits a type writes and the bits it keeps. read_u32 and write are checked at and
 * past the image end. align and align_address are checked for rounding, for alignments that are
 * not powers of two and for overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vrk_elf/relocation.hpp"
#include "vrk_testing/matchers.hpp"

namespace {

using vrk_testing::ErrorIs;

// Every byte is 0xA5, so bytes and bits a relocation leaves alone stay visible in the expected
// image.
constexpr std::uint64_t kPattern = 0xA5A5A5A5A5A5A5A5;

// Lays value out little-endian, so in expected_image byte 0 of the image is the lowest byte of the
// number.
std::vector<std::uint8_t> image_of(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// expected_image is ignored when error is set. In that case the image must stay exactly kPattern.
struct Case {
  std::uint32_t type;
  std::uint64_t value;
  std::uint32_t base;
  std::size_t offset;
  std::uint64_t expected_image;    // when the relocation applies
  std::optional<std::string> error;  // otherwise
};

// hex is written lowercase without leading zeros, as the error text prints it.
std::string unrepresentable(std::uint32_t type, const char* hex) {
  return "link error: unrepresentable relocation type " + std::to_string(type) + " value 0x" + hex;
}

// Worked examples follow. Type 6 with base 0x4C000 and value 0x4C004 writes (0x4C004 - 0x4C000) /
// 4 = 1 into the low 16 bits. Type 7 with 0xFFFFC writes 0x3FFFF into bits 0..17 of the word, and
// the pattern above gives 0xA5A40000 | 0x3FFFF = 0xA5A7FFFF. For type 9, p = (0x508D0 - 0x4C000) /
// 4 = 0x1234: its low 12 bits go to bits 0..11 and its top 4 bits to bits 16..19, giving 0x10234.
TEST(ApplyRelocation, EncodesOrRefusesEveryType) {
  // In the cases with this error, the offset plus the width the type writes passes the 8 bytes: 4
  // bytes at 5, 2 at 7, 8 at 1. Type 0 at offset 1000 is accepted and changes nothing.
  const std::string outside = "link error: relocation outside section";
  const Case cases[] = {
      {0, 5, 0, 1000, kPattern, std::nullopt},
      {1, 0xFF, 0, 7, 0xFFA5A5A5A5A5A5A5, std::nullopt},
      {1, 0x100, 0, 0, 0, unrepresentable(1, "100")},
      {1, 0, 0, 8, 0, unrepresentable(1, "0")},  // offset == length is unrepresentable
      {2, 0xFFFF, 0, 0, 0xA5A5A5A5A5A5FFFF, std::nullopt},
      {2, 0x10000, 0, 0, 0, unrepresentable(2, "10000")},
      {3, 0xFFFFF, 0, 0, 0xA5A5A5A5A5AFFFFF, std::nullopt},
      {3, 0x100000, 0, 0, 0, unrepresentable(3, "100000")},
      {17, 0x100000, 0, 0, 0xA5A5A5A5A5B00000, std::nullopt},
      {17, 0x200000, 0, 0, 0, unrepresentable(17, "200000")},
      {4, 0x12345678, 0, 4, 0x12345678A5A5A5A5, std::nullopt},
      {4, 0x100000000, 0, 0, 0, unrepresentable(4, "100000000")},
      {5, 0x0102030405060708, 0, 0, 0x0102030405060708, std::nullopt},
      {6, 0x4C000, 0x4C000, 0, 0xA5A5A5A5A5A50000, std::nullopt},
      {6, 0x4C004, 0x4C000, 0, 0xA5A5A5A5A5A50001, std::nullopt},
      {6, 0x4BFFC, 0x4C000, 0, 0, unrepresentable(6, "4bffc")},
      {6, 0x4C002, 0x4C000, 0, 0, unrepresentable(6, "2")},
      {6, 0x8C000, 0x4C000, 0, 0, unrepresentable(6, "10000")},
      {7, 0xFFFFC, 0, 0, 0xA5A5A5A5A5A7FFFF, std::nullopt},
      {7, 0x100000, 0, 0, 0, unrepresentable(7, "40000")},
      {7, 0x6, 0, 0, 0, unrepresentable(7, "6")},
      {8, 0x1FFFFC, 0, 0, 0xA5A5A5A5A5A7FFFF, std::nullopt},
      {8, 0x200000, 0, 0, 0, unrepresentable(8, "80000")},
      // p = 0x1234: bits 12..15 and 20..31 of the word are kept.
      {9, 0x508D0, 0x4C000, 0, (kPattern & 0xFFFFFFFF00000000) | ((0xA5A5A5A5 & 0xFFF0F000) | 0x10234), std::nullopt},
      {9, 0x8C000, 0x4C000, 0, 0, unrepresentable(9, "10000")},
      {9, 0x4BFFC, 0x4C000, 0, 0, unrepresentable(9, "4bffc")},
      {9, 0x4C002, 0x4C000, 0, 0, unrepresentable(9, "4c002")},
      {14, 0x7FFF8, 0, 0, 0xA5A5A5A5A5A5FFFF, std::nullopt},
      {14, 0x80000, 0, 0, 0, unrepresentable(14, "10000")},
      {14, 0x4, 0, 0, 0, unrepresentable(14, "4")},
      {15, 0xFFFF0, 0, 0, 0xA5A5A5A5A5A5FFFF, std::nullopt},
      {15, 0x8, 0, 0, 0, unrepresentable(15, "8")},
      {16, 0x1FFFE0, 0, 0, 0xA5A5A5A5A5A5FFFF, std::nullopt},
      {16, 0x200000, 0, 0, 0, unrepresentable(16, "10000")},
      {12, 0, 0, 0, 0, std::string("link error: unknown Tavrel relocation 12")},
      {18, 0, 0, 0, 0, std::string("link error: unknown Tavrel relocation 18")},
      {4, 0, 0, 5, 0, outside},
      {3, 0, 0, 5, 0, outside},
      {2, 0, 0, 7, 0, outside},
      {5, 0, 0, 1, 0, outside},
      {9, 0x4C000, 0x4C000, 6, 0, outside},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh image, so a case that wrongly writes cannot spoil the next one.
    auto image = image_of(kPattern);
    auto result = vrk_elf::apply_relocation(image, c.offset, c.type, c.value, c.base);
    const std::string label = "type " + std::to_string(c.type) + " value " + std::to_string(c.value);
    if (c.error) {
      ASSERT_FALSE(result) << label;
      EXPECT_THAT(result, ErrorIs(*c.error)) << label;
      // A refused relocation must leave every byte untouched, so each check has to happen before
      // any write.
      EXPECT_EQ(image, image_of(kPattern)) << "a failed relocation changed the image: " << label;
    } else {
      ASSERT_TRUE(result) << label << ": " << result.error().message();
      EXPECT_EQ(image, image_of(c.expected_image)) << label;
    }
  }
}

TEST(ApplyRelocation, ReadAndWriteStayInsideTheImage) {
  auto image = image_of(0x0807060504030201);
  // Bytes 4..7 are 05 06 07 08, which read little-endian give 0x08070605.
  EXPECT_EQ(vrk_elf::read_u32(image, 4).value(), 0x08070605u);
  // Offset 5 would need bytes 5..8, and byte 8 is past the end.
  EXPECT_FALSE(vrk_elf::read_u32(image, 5));
  // The largest offset must be refused, not wrapped around into range by adding 4.
  EXPECT_FALSE(vrk_elf::read_u32(image, std::numeric_limits<std::size_t>::max()));
  const std::uint8_t three[] = {9, 9, 9};
  // 6 + 3 = 9 bytes exceeds 8. Neither refused write may change the image, as the next check
  // shows.
  EXPECT_FALSE(vrk_elf::write(image, 6, three));
  EXPECT_FALSE(vrk_elf::write(image, std::numeric_limits<std::size_t>::max(), three));
  EXPECT_EQ(image, image_of(0x0807060504030201));
  // 5 + 3 = 8 fits exactly, and bytes 5, 6 and 7 become 9.
  ASSERT_TRUE(vrk_elf::write(image, 5, three));
  EXPECT_EQ(image, image_of(0x0909090504030201));
}

TEST(Align, RoundsUpToPowersOfTwo) {
  constexpr auto max = std::numeric_limits<std::size_t>::max();
  struct AlignCase {
    std::size_t value, alignment;
    std::optional<std::size_t> expected;
    const char* error;
  };
  // 0 stays 0 at any alignment, and max stays max with alignment 1 since nothing rounds. 0 counts
  // as not a power of two. max - 1 rounded up to 4 would pass max, so it is an overflow.
  const AlignCase cases[] = {
      {5, 4, 8, nullptr},
      {8, 4, 8, nullptr},
      {12345, 1, 12345, nullptr},
      {max, 1, max, nullptr},
      {0, 4096, 0, nullptr},
      {5, 0, std::nullopt, "link error: non-power-of-two section alignment"},
      {5, 6, std::nullopt, "link error: non-power-of-two section alignment"},
      {max - 1, 4, std::nullopt, "link error: alignment overflow"},
  };
  for (const AlignCase& c : cases) {
    auto result = vrk_elf::align(c.value, c.alignment);
    if (c.expected) {
      ASSERT_TRUE(result) << c.value << " to " << c.alignment;
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(result, ErrorIs(c.error));
    }
  }
  // 0x4C010 rounds up to the next multiple of 32, which is 0x4C020.
  EXPECT_EQ(vrk_elf::align_address(0x4C010, 32).value(), 0x4C020u);
  // Rounding 0xFFFFFFF1 up to 16 would give 0x100000000, one past 32 bits, which is refused as an
  // overflow.
  EXPECT_THAT(vrk_elf::align_address(0xFFFFFFF1, 16), ErrorIs("link error: aligned address overflow"));
  EXPECT_THAT(vrk_elf::align_address(0x10, 3), ErrorIs("link error: non-power-of-two section alignment"));
}

}  // namespace
