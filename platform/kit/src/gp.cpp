/*
 * Builds and parses a binary container that holds three byte blobs: a target name, an ELF object
 * and metadata. write_gp writes the magic prefix and then each blob as a 4-byte little-endian
 * length followed by its bytes, in the order target, object, metadata. read_gp checks the magic
 * and reads the three blobs back in that same order. It rejects a short container and one with
 * bytes left over after the metadata.
 */
#include "vrk_kit/gp.hpp"

#include <cstring>

#include "vrk_base/try.hpp"

namespace vrk_kit {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Writes the lowest byte first, so 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_blob(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

}  // namespace

std::vector<std::uint8_t> write_gp(const GpContainer& c) {
  std::vector<std::uint8_t> out(gp_magic, gp_magic + sizeof gp_magic);
  put_blob(out, c.target.data(), c.target.size());
  put_blob(out, c.elf.data(), c.elf.size());
  put_blob(out, c.metadata.data(), c.metadata.size());
  return out;
}

std::expected<GpContainer, std::string> read_gp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof gp_magic || std::memcmp(bytes.data(), gp_magic, sizeof gp_magic) != 0)
    return std::unexpected("not a gp container (bad magic)");
  std::size_t at = sizeof gp_magic;
  auto blob = [&](const char* what) -> std::expected<std::span<const std::uint8_t>, std::string> {
    // `at` never passes bytes.size(), so this subtraction cannot wrap, while adding 4 to `at`
    // could.
    if (bytes.size() - at < 4) return std::unexpected(std::string("truncated gp container: no ") + what + " length");
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    at += 4;
    // Checking n against the remaining space, instead of computing at + n, keeps a huge declared
    // length from overflowing.
    if (bytes.size() - at < n) return std::unexpected(std::string("truncated gp container: short ") + what);
    auto s = bytes.subspan(at, n);
    at += n;
    return s;
  };
  GpContainer c;
  VRK_ASSIGN_OR_RETURN(auto target, blob("target"));
  c.target.assign(target.begin(), target.end());
  VRK_ASSIGN_OR_RETURN(auto elf, blob("object"));
  c.elf.assign(elf.begin(), elf.end());
  VRK_ASSIGN_OR_RETURN(auto metadata, blob("metadata"));
  c.metadata.assign(metadata.begin(), metadata.end());
  // Every byte must belong to one of the three blobs, so a longer input is refused rather than
  // ignored.
  if (at != bytes.size()) return std::unexpected("gp container has trailing bytes");
  return c;
}

}  // namespace vrk_kit
