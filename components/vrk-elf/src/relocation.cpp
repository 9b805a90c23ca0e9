/*
 * Bounds-checked byte patching for the Tavrel link: little-endian reads and writes into a section
 * image, power-of-two alignment with overflow checks, and apply_relocation, which encodes a
 * resolved value into the field of each numbered relocation type. Each write goes through write or
 * read_u32, so an offset past the image becomes a link error. A value that does not fit its field,
 * or misses a required alignment, is rejected through unrepresentable, which names the type and
 * the offending quantity.
 */
#include "vrk_elf/relocation.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "vrk_base/align.hpp"
#include "vrk_base/try.hpp"

namespace vrk_elf {
namespace {

ElfError unrepresentable(std::uint32_t type, std::uint64_t quantity) {
  return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, quantity));
}

template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, N> out{};
  // Byte i takes bits 8i to 8i+7; bits beyond N bytes are dropped.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

template <std::size_t N>
std::expected<void, ElfError> write_le(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t value) {
  const auto bytes = little_endian<N>(value);
  return write(image, offset, bytes);
}

// Replaces the low `bits` bits of the word at `offset` by `field`.
std::expected<void, ElfError> patch_low_bits(std::span<std::uint8_t> image, std::size_t offset, unsigned bits,
                                             std::uint32_t field) {
  VRK_ASSIGN_OR_RETURN(auto word, read_u32(image, offset));
  // Example: 20 bits give the mask 0xFFFFF; the caller has already checked that field fits in it.
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  return write_le<4>(image, offset, (word & ~mask) | field);
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  // Comparing the remaining space with 4 avoids the overflow that offset + 4 could cause.
  if (offset > image.size() || image.size() - offset < 4)
    return std::unexpected(ElfError::link("relocation outside section"));
  return static_cast<std::uint32_t>(image[offset]) | (static_cast<std::uint32_t>(image[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(image[offset + 2]) << 16) | (static_cast<std::uint32_t>(image[offset + 3]) << 24);
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                    std::span<const std::uint8_t> bytes) {
  // The same subtraction form as in read_u32, so a huge offset cannot wrap around.
  if (offset > image.size() || image.size() - offset < bytes.size())
    return std::unexpected(ElfError::link("relocation outside section"));
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment) {
  if (!std::has_single_bit(alignment)) return std::unexpected(ElfError::link("non-power-of-two section alignment"));
  // Reached only with a power-of-two alignment; overflow of size_t is still reported.
  const std::optional<std::size_t> aligned = vrk_base::checked_align_up(value, alignment);
  if (!aligned) return std::unexpected(ElfError::link("alignment overflow"));
  return *aligned;
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment) {
  VRK_ASSIGN_OR_RETURN(auto aligned, align(address, alignment));
  // Example: 0xFFFFFFF1 aligned to 16 becomes 0x100000000, which no longer fits 32 bits.
  if (aligned > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ElfError::link("aligned address overflow"));
  return static_cast<std::uint32_t>(aligned);
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  switch (relocation) {
    // Type 0 changes nothing.
    case 0: return {};
    case 1:
      if (value > 0xFF || offset >= image.size()) return std::unexpected(unrepresentable(relocation, value));
      image[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:
    case 6:
    case 14:
    case 15:
    case 16: {
      // The shift is the number of low zero bits dropped: 0 for type 2, 2 for type 6, then 3, 4
      // and 5 for types 14, 15 and 16. Example for type 15: 0x1230 has clear low 4 bits and is
      // stored as 0x123.
      const unsigned shift = relocation == 2 ? 0 : relocation == 6 ? 2 : relocation - 11;
      std::uint64_t v = value;
      if (relocation == 6) {
        if (value < image_base) return std::unexpected(unrepresentable(relocation, value));
        // Type 6 encodes the distance from image_base, so a value below the base is refused.
        v = value - image_base;
      }
      // The dropped low bits must be zero, otherwise the stored field would lose them.
      if ((v & ((std::uint64_t{1} << shift) - 1)) != 0) return std::unexpected(unrepresentable(relocation, v));
      v >>= shift;
      if (v > 0xFFFF) return std::unexpected(unrepresentable(relocation, v));
      return write_le<2>(image, offset, v);
    }
    case 3:
    case 17: {
      const unsigned bits = relocation == 3 ? 20 : 21;
      // Type 3 must fit in 20 bits and type 17 in 21; the remaining high bits of the word are
      // kept.
      if (value >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(relocation, value));
      return patch_low_bits(image, offset, bits, static_cast<std::uint32_t>(value));
    }
    case 4:
      if (value > 0xFFFFFFFF) return std::unexpected(unrepresentable(relocation, value));
      return write_le<4>(image, offset, value);
    case 5: return write_le<8>(image, offset, value);
    case 7:
    case 8: {
      // The value must be a multiple of 4 and is stored divided by 4, in 18 bits for type 7 and 19
      // for type 8.
      if (value % 4 != 0) return std::unexpected(unrepresentable(relocation, value));
      const std::uint64_t q = value >> 2;
      const unsigned bits = relocation == 7 ? 18 : 19;
      if (q >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(relocation, q));
      return patch_low_bits(image, offset, bits, static_cast<std::uint32_t>(q));
    }
    case 9: {
      if (value % 4 != 0 || value < image_base) return std::unexpected(unrepresentable(relocation, value));
      const std::uint64_t p = (value - image_base) >> 2;
      if (p > 0xFFFF) return std::unexpected(unrepresentable(relocation, p));
      VRK_ASSIGN_OR_RETURN(auto word, read_u32(image, offset));
      // The 16-bit word index is split: bits 12 to 15 move to bits 16 to 19, bits 0 to 11 stay in
      // place, and the mask keeps all other bits of the word. Example: p 0x1234 gives the field
      // 0x10234.
      const auto field = static_cast<std::uint32_t>(((p & 0xF000) << 4) | (p & 0xFFF));
      return write_le<4>(image, offset, (word & 0xFFF0F000u) | field);
    }
    default: return std::unexpected(ElfError::link(fmt::format("unknown Tavrel relocation {}", relocation)));
  }
}

}  // namespace vrk_elf
