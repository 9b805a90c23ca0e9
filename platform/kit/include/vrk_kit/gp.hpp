#pragma once

// The "gp" container that qelc writes and qel-objdump reads:
//
//   offset 0   8 bytes   magic "QELGP1\0\0"
//              u32       length of the target name, then its bytes ("vrk21")
//              u32       length of the ELF object, then its bytes
//              u32       length of the JSON metadata, then its UTF-8 bytes
//
// All integers little-endian; nothing may follow the metadata.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vrk_kit {

inline constexpr char gp_magic[8] = {'Q', 'E', 'L', 'G', 'P', '1', '\0', '\0'};

struct GpContainer {
  std::string target{};
  std::vector<std::uint8_t> elf{};
  std::string metadata{};
};

std::vector<std::uint8_t> write_gp(const GpContainer& container);

// Fails with a description when the bytes are not a whole container.
std::expected<GpContainer, std::string> read_gp(std::span<const std::uint8_t> bytes);

}  // namespace vrk_kit
