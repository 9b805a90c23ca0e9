/*
 * Checks that raw bytes are a little-endian ELF32 object for the expected machine number, then
 * parses them with the reader and summarises them for a caller. The summary holds the sorted names
 * of defined and of undefined symbols, the names of sections past index 0, and each relocation
 * type used, listed once in ascending order.
 */
#include "vrk_elf/object.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vrk_base/try.hpp"
#include "vrk_elf/reader.hpp"

namespace vrk_elf {
namespace {

constexpr std::uint16_t kTavrelMachine = 248;

}  // namespace

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  // Bytes 4 and 5 are the ELF class and data-encoding identifiers; the 20-byte minimum covers the
  // two-byte machine field read next at offsets 18 and 19.
  const bool elf32_le = bytes.size() >= 20 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
                        bytes[3] == 'F' && bytes[4] == 1 && bytes[5] == 1;
  if (!elf32_le) return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  // The encoding was just confirmed little-endian, so byte 19 is the high byte of the machine
  // number.
  const std::uint16_t machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != kTavrelMachine)
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Tavrel", machine)));

  VRK_ASSIGN_OR_RETURN(auto object, reader::Object::parse(bytes));

  ObjectSummary summary;
  summary.architecture = "Tavrel";
  for (const reader::Symbol& symbol : object.symbols()) {
    const std::string name = symbol.name.value_or(std::string());
    // Unnamed symbols and STT_FILE symbols are left out of both lists.
    if (name.empty() || symbol.is_file()) continue;
    if (symbol.is_undefined()) {
      summary.undefined_symbols.push_back(name);
    } else if (symbol.is_definition()) {
      summary.defined_symbols.push_back(name);
    }
  }
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const reader::Section& section : object.sections()) {
    if (section.index == 0) continue;
    for (const reader::Relocation& relocation : section.relocations) summary.relocation_types.push_back(relocation.type);
    if (section.name) summary.sections.push_back(*section.name);
  }
  // Sorting before std::unique is needed because unique only drops adjacent repeats; the erase
  // then trims the leftover tail.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

}  // namespace vrk_elf
