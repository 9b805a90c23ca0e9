// Writes the kit's tile bootloader image: an executable with one loadable
// segment at the secondary-loader address. Its body is a native routine
// that the simulated device runs as the host model of the bootloader.

#include <fstream>
#include <iostream>

#include "vrk_base/tile_memory.hpp"
#include "vrk_kit/assembler.hpp"
#include "vrk_kit/elf32_writer.hpp"

namespace {

// The boot loader occupies the start of tile memory.
constexpr std::uint32_t bootloader_address = vrk_base::kTileMemoryBase;
constexpr std::size_t bootloader_limit = 4096;

constexpr const char* bootloader_source = R"(
    .section .text.bootloader,"ax",4
tile_bootloader:
    .native tile_bootloader
    br m10
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qel-mkboot OUT.elf\n";
    return 2;
  }
  auto assembly = vrk_kit::assemble(bootloader_source);
  if (!assembly) {
    std::cerr << "qel-mkboot: line " << assembly.error().line << ": " << assembly.error().message << "\n";
    return 1;
  }
  // The section's bytes are the segment; a relocation would leave a field
  // unpatched, so the source must not need any.
  if (assembly->sections.size() != 1 || assembly->sections[0].relocations != 0) {
    std::cerr << "qel-mkboot: bootloader must be one section without relocations\n";
    return 1;
  }
  const auto& data = assembly->sections[0].data;
  const std::size_t size = data.size();
  if (size == 0 || size > bootloader_limit) {
    std::cerr << "qel-mkboot: bootloader size " << size << " is outside 1.." << bootloader_limit << "\n";
    return 1;
  }
  vrk_kit::Segment segment{.name = ".text.bootloader",
                           .address = bootloader_address,
                           .data = data,
                           .memory_size = static_cast<std::uint32_t>(size),
                           .alignment = 4};
  const auto bytes = vrk_kit::executable(bootloader_address, {segment});
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "qel-mkboot: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
