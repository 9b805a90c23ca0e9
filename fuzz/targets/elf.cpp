#include <string>
#include <utility>
#include <vector>

#include "targets.hpp"
#include "vrk_elf/link.hpp"
#include "vrk_elf/object.hpp"
#include "vrk_elf/reader.hpp"

namespace ulmar_fuzz {
namespace {

bool is_tavrel_elf32(Input input) {
  return input.size() >= 20 && input[0] == 0x7F && input[1] == 'E' && input[2] == 'L' && input[3] == 'F' &&
         input[4] == 1 && input[5] == 1 && (input[18] | input[19] << 8) == 248;
}

std::uint32_t elf_u32_at(Input input, std::size_t at) {
  return static_cast<std::uint32_t>(input[at] | input[at + 1] << 8 | input[at + 2] << 16) |
         static_cast<std::uint32_t>(input[at + 3]) << 24;
}

// Read from the section header table directly: whether a section other than
// an uninitialised one declares file data past the end of the object. Such
// an object must be refused before anything is sized from it.
bool declares_data_past_the_end(Input input) {
  if (input.size() < 52 || input[4] != 1 || input[5] != 1) return false;
  const std::uint64_t table = elf_u32_at(input, 32);
  const std::uint32_t entry = input[46] | input[47] << 8;
  const std::uint32_t count = input[48] | input[49] << 8;
  if (table == 0 || entry != 40 || count == 0 || count >= 0xFF00 || table + 40ull * count > input.size())
    return false;
  for (std::uint32_t i = 1; i < count; ++i) {
    const std::size_t at = table + 40ull * i;
    const std::uint32_t type = elf_u32_at(input, at + 4);
    const std::uint64_t offset = elf_u32_at(input, at + 16);
    const std::uint64_t size = elf_u32_at(input, at + 20);
    if (type != 8 /* SHT_NOBITS */ && size != 0 && offset + size > input.size()) return true;
  }
  return false;
}

// libelf's text must come with its code, never as "no error". Only the
// reader's own texts ("cannot ...", "invalid ...") carry libelf's text; other
// texts may quote names from the object.
void check_text(const std::string& text) {
  if ((text.starts_with("cannot ") || text.starts_with("invalid ")) && text.ends_with(": no error"))
    fail("a libelf failure lost its code: " + text);
}

void check_text(const vrk_elf::ElfError& error) {
  if (error.kind() == vrk_elf::ElfError::Kind::Object) check_text(error.text());
}

// Executable regions as packaging gives a tile: the first starts just past
// the entry stub at the bottom of tile memory, the others are free 16 KiB
// granules between the tile's allocations.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kTileRegions = {
    {0x4C010, 0x54000}, {0x60000, 0x64000}, {0x70000, 0x7C000}};

}  // namespace

int elf_object(Input input) {
  auto summary = vrk_elf::inspect_object(input);
  auto object = vrk_elf::reader::Object::parse(input);
  if (is_tavrel_elf32(input) && summary.has_value() != object.has_value())
    fail("the object check and the reader disagree about an object");
  if (!summary) check_text(summary.error());
  if (!object) {
    check_text(object.error().message());
    return 0;
  }
  if (declares_data_past_the_end(input)) fail("a section with data past the end of the object is accepted");

  for (const auto& section : object->sections()) {
    if (section.index == 0) continue;
    auto contents = object->contents(section.index);
    if (!contents) check_text(contents.error().message());
    if (contents && section.type != 8 /* SHT_NOBITS */ && (section.flags & 0x800 /* SHF_COMPRESSED */) == 0 &&
        contents->size() != section.size)
      fail("a section's contents differ in size from its header");
    if (contents && contents->size() > input.size() && (section.flags & 0x800) == 0)
      fail("an uncompressed section is larger than its object");
  }
  for (const auto& symbol : object->symbols()) {
    if (symbol.section()) (void)object->section_by_index(*symbol.section());
  }
  if (auto segments = object->loadable_segments()) {
    for (const auto& segment : *segments) {
      auto bytes = object->file_bytes(segment);
      if (bytes && bytes->size() != segment.file_size) fail("a segment's file bytes differ from its file size");
    }
  }
  return 0;
}

int elf_link(Input input) {
  auto summary = vrk_elf::inspect_object(input);
  if (!summary || summary->defined_symbols.empty()) return 0;
  vrk_elf::LinkOptions options;
  options.regions = kTileRegions;
  options.image_base = kTileRegions.front().first;
  options.entry_symbol = summary->defined_symbols.front();
  options.retained_symbols = summary->defined_symbols;
  const std::vector<std::vector<std::uint8_t>> objects{std::vector<std::uint8_t>(input.begin(), input.end())};
  auto image = vrk_elf::link(objects, options);
  if (image && declares_data_past_the_end(input)) fail("an object with data past its end is linked");
  if (!image) {
    check_text(image.error());
    return 0;
  }
  for (const auto& segment : image->segments) {
    bool inside = false;
    for (const auto& [start, end] : kTileRegions)
      inside = inside || (segment.address >= start && segment.size <= end - segment.address);
    if (!inside) fail("a linked segment lies outside every executable region");
    if (segment.offset > image->bytes.size() || segment.size > image->bytes.size() - segment.offset)
      fail("a linked segment lies outside the image bytes");
  }
  return 0;
}

}  // namespace ulmar_fuzz
