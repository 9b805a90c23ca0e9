#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vrk_elf/error.hpp"

namespace vrk_elf {

// Encodes a resolved value into the field that Tavrel relocation type
// `relocation` describes at `offset` of `image`. On failure the image is
// unchanged.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base);

// The little-endian word at `offset`, when all four bytes lie in the image.
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::size_t offset);

// Copies all of `bytes` to `offset`, or nothing when they do not fit.
std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                    std::span<const std::uint8_t> bytes);

// Rounds up to a power-of-two alignment.
std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment);
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment);

}  // namespace vrk_elf
