// The tile-image linker: keeps the sections reachable from the entry symbol,
// places them into the memory regions, resolves the symbols and applies the
// relocations (relocation.cpp encodes each field), then merges the placed
// sections into loadable segments.
#include "vrk_elf/link.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "link_internal.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_elf/relocation.hpp"

namespace vrk_elf {
namespace {

constexpr const char* kTarget = "vrk_elf";

ElfError link_error(std::string text) { return ElfError::link(std::move(text)); }

using Region = std::pair<std::uint32_t, std::uint32_t>;

// `placed` is filled in (object, section) order, which `placement` relies on. `length` is the
// image size in bytes: padding inside a region counts toward it, but the address jump between
// regions does not.
struct Layout {
  std::vector<PlacedSection> placed;
  std::size_t length = 0;
};

// Lays the kept, placeable sections out in object order, then section-index order. `address` is
// the device address and `cursor` the byte offset in the image. Regions must be non-empty, sorted
// and each start below its end, which `link` checks first. A section never spans two regions, and
// earlier regions are not revisited once left.
std::expected<Layout, ElfError> place_sections(std::span<const reader::Object> objects,
                                               const std::set<SectionKey>& kept, std::span<const Region> regions) {
  Layout layout;
  std::size_t cursor = 0;
  std::size_t region_index = 0;
  std::uint32_t address = regions.front().first;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const reader::Section& section : objects[o].sections()) {
      if (section.index == 0 || !kept.contains({o, section.index}) || !section.is_placeable()) continue;
      // An alignment of 0 in the header means no constraint and is treated as 1.
      const auto alignment = vrk_base::narrow<std::size_t>(section.alignment == 0 ? 1 : section.alignment);
      if (!alignment) return std::unexpected(link_error("section alignment overflow"));
      const auto size = vrk_base::narrow<std::size_t>(section.size);
      if (!size) return std::unexpected(link_error("section size overflow"));

      // Kept so that, once the section is placed, the padding between the previous end and the
      // aligned start can be counted as image bytes.
      const std::uint32_t previous_address = address;
      const std::size_t previous_region = region_index;
      // Tries the current region, then each later one from its start. Example: region [0x100,
      // 0x200), address 0x1F0, size 0x20: 0x1F0 + 0x20 = 0x210 exceeds 0x200, so the section moves
      // to the next region's start. Past the last region the link fails.
      while (true) {
        VRK_ASSIGN_OR_RETURN(auto aligned, align_address(std::max(address, regions[region_index].first), *alignment));
        address = aligned;
        if (*size > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(link_error("section size exceeds address space"));
        const std::uint64_t end = std::uint64_t{address} + *size;
        if (end <= std::numeric_limits<std::uint32_t>::max() && end <= regions[region_index].second) break;
        ++region_index;
        if (region_index == regions.size())
          return std::unexpected(link_error(fmt::format("retained section {} cannot fit executable regions",
                                                        section.name.value_or("?"))));
        address = regions[region_index].first;
      }
      // Only in the same region does the alignment gap become zero bytes in the image. Example:
      // previous end 0x102 aligned to 0x104 adds 2 to the cursor. After a region change the image
      // stays contiguous and the address jump starts a new segment.
      if (region_index == previous_region) {
        const auto gapped = vrk_base::checked_add<std::size_t>(cursor, address - previous_address);
        if (!gapped) return std::unexpected(link_error("image size overflow"));
        cursor = *gapped;
      }
      layout.placed.push_back(PlacedSection{o, section.index, address, cursor, *size});
      const auto next_cursor = vrk_base::checked_add<std::size_t>(cursor, *size);
      if (!next_cursor) return std::unexpected(link_error("image size overflow"));
      cursor = *next_cursor;
      const auto next_address = vrk_base::checked_add<std::uint64_t>(address, *size);
      if (!next_address || *next_address > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(link_error("image address overflow"));
      address = static_cast<std::uint32_t>(*next_address);
    }
  }
  layout.length = cursor;
  return layout;
}

// Builds the name-to-address map from definitions and from non-local absolute symbols. Unnamed or
// empty names are skipped, as are definitions whose section was not placed. Any name defined
// twice, even once as absolute, is an error.
std::expected<std::map<std::string, std::uint32_t>, ElfError> symbol_map(std::span<const reader::Object> objects,
                                                                         std::span<const PlacedSection> placed) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const reader::Symbol& symbol : objects[o].symbols()) {
      const bool absolute = symbol.is_absolute();
      if (!symbol.is_definition() && !absolute) continue;
      if (!symbol.name || symbol.name->empty()) continue;
      if (absolute && symbol.is_local()) continue;
      std::uint32_t address = 0;
      if (absolute) {
        if (symbol.value > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(link_error("absolute symbol value overflow"));
        address = static_cast<std::uint32_t>(symbol.value);
      } else {
        const auto section = symbol.section();
        if (!section) continue;
        auto where = placement(placed, o, *section);
        if (!where) continue;
        // The placed section's address plus the low 32 bits of the symbol value. Example: a
        // section at 0x1000 and a value of 0x10 give 0x1010. A sum past 32 bits is an error.
        const std::uint64_t sum = std::uint64_t{(*where)->address} + static_cast<std::uint32_t>(symbol.value);
        if (sum > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(link_error("symbol address overflow"));
        address = static_cast<std::uint32_t>(sum);
      }
      if (!symbols.emplace(*symbol.name, address).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", *symbol.name)));
    }
  }
  return symbols;
}

// Gives the address a relocation refers to, before the addend is added. An undefined symbol is
// looked up by name in the resolved map, which by then also holds the externals. An absolute
// symbol gives its value. A section-relative symbol gives its placed section's address plus its
// value. Relocations with no symbol are refused.
std::expected<std::int64_t, ElfError> relocation_target(const reader::Object& object, std::size_t object_index,
                                                        const reader::Relocation& relocation,
                                                        std::span<const PlacedSection> placed,
                                                        const std::map<std::string, std::uint32_t>& symbols) {
  if (relocation.symbol == 0) return std::unexpected(link_error("unsupported relocation target Absolute"));
  VRK_ASSIGN_OR_RETURN(auto symbol, object.symbol_by_index(relocation.symbol));
  const reader::Symbol& s = *symbol;
  if (s.is_undefined()) {
    if (!s.name) {
      return std::unexpected(
          ElfError::object(fmt::format("unreadable name of symbol {} of object {}", s.index, object_index)));
    }
    const auto found = symbols.find(*s.name);
    if (found == symbols.end()) return std::unexpected(link_error(fmt::format("undefined symbol {}", *s.name)));
    return static_cast<std::int64_t>(found->second);
  }
  if (s.is_absolute()) {
    const auto value = vrk_base::narrow<std::int64_t>(s.value);
    if (!value) return std::unexpected(link_error("relocation value overflow"));
    return *value;
  }
  const auto section = s.section();
  if (!section) return std::unexpected(link_error("relocation symbol has no section"));
  // Fails with "symbol refers to discarded section" when the symbol's section was not placed.
  VRK_ASSIGN_OR_RETURN(auto where, placement(placed, object_index, *section));
  const auto value = vrk_base::narrow<std::int64_t>(s.value);
  const auto target = value ? vrk_base::checked_add<std::int64_t>(where->address, *value) : std::nullopt;
  if (!target) return std::unexpected(link_error("relocation value overflow"));
  return *target;
}

// Patches every relocation of every placed section into `bytes`, which must already hold the
// copied section contents. Relocations of unplaced sections are ignored. The final value is target
// plus addend and must not be negative. Each field offset is relative to its section.
std::expected<void, ElfError> apply_relocations(std::span<const reader::Object> objects,
                                                std::span<const PlacedSection> placed,
                                                const std::map<std::string, std::uint32_t>& symbols,
                                                std::uint32_t image_base, std::vector<std::uint8_t>& bytes) {
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const reader::Section& section : objects[o].sections()) {
      if (section.index == 0) continue;
      auto where = placement(placed, o, section.index);
      if (!where) continue;
      const PlacedSection& target_section = **where;
      for (const reader::Relocation& relocation : section.relocations) {
        VRK_ASSIGN_OR_RETURN(auto target, relocation_target(objects[o], o, relocation, placed, symbols));
        const auto value = vrk_base::checked_add<std::int64_t>(target, relocation.addend);
        if (!value) return std::unexpected(link_error("relocation value overflow"));
        if (*value < 0) return std::unexpected(link_error("negative relocation value"));
        const auto in_section = vrk_base::narrow<std::size_t>(relocation.offset);
        const auto location =
            in_section ? vrk_base::checked_add<std::size_t>(target_section.offset, *in_section) : std::nullopt;
        if (!location) return std::unexpected(link_error("relocation offset overflow"));
        // A relocation may only patch its own section: a field past the
        // section's end must not silently change the next section.
        std::span<std::uint8_t> own(bytes.data() + target_section.offset, target_section.size);
        VRK_TRY(apply_relocation(own, *in_section, relocation.type, static_cast<std::uint64_t>(*value), image_base));
      }
    }
  }
  return {};
}

// Merges a placed section into the previous segment only when it follows on exactly in both
// address and image offset. Example: 0x100 at offset 0 with size 0x10, then 0x110 at offset 0x10,
// give one segment of size 0x20. A section aligned up to 0x120 at offset 0x20 starts a new one, so
// padding splits segments.
std::vector<LinkedSegment> merge_segments(std::span<const PlacedSection> placed) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& section : placed) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      if (std::uint64_t{last.address} + last.size == section.address && last.offset + last.size == section.offset) {
        last.size += section.size;
        continue;
      }
    }
    segments.push_back(LinkedSegment{section.address, section.offset, section.size});
  }
  return segments;
}

// Renders in the map's name order, such as {"entry": 4096, "table": 4200}.
std::string debug_symbols(const std::map<std::string, std::uint32_t>& symbols) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, address] : symbols) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", vrk_base::debug_str(name), address);
  }
  return out + "}";
}

}  // namespace

// Finds the sections to keep, starting from the root symbols. First it indexes every named,
// non-local definition by name to its (object, section); a duplicate name is an error. Each root
// must be in that index. Then a worklist follows the relocations of each kept section.
std::expected<std::set<SectionKey>, ElfError> reachable_sections(std::span<const reader::Object> objects,
                                                                 std::span<const std::string> roots) {
  std::unordered_map<std::string, SectionKey> definitions;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const reader::Symbol& symbol : objects[o].symbols()) {
      if (!symbol.is_definition() || symbol.is_local() || !symbol.name) continue;
      const auto section = symbol.section();
      if (!section) continue;
      if (!definitions.emplace(*symbol.name, SectionKey{o, *section}).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", *symbol.name)));
    }
  }

  std::vector<SectionKey> worklist;
  for (const std::string& root : roots) {
    const auto found = definitions.find(root);
    if (found == definitions.end())
      return std::unexpected(link_error(fmt::format("missing retained symbol {}", root)));
    worklist.push_back(found->second);
  }

  std::set<SectionKey> kept;
  while (!worklist.empty()) {
    const SectionKey key = worklist.back();
    worklist.pop_back();
    // An already kept section is skipped, which ends cycles between sections that refer to each
    // other.
    if (!kept.insert(key).second) continue;
    const reader::Object& object = objects[key.first];
    VRK_ASSIGN_OR_RETURN(auto section, object.section_by_index(key.second));
    for (const reader::Relocation& relocation : section->relocations) {
      if (relocation.symbol == 0) continue;
      VRK_ASSIGN_OR_RETURN(auto symbol, object.symbol_by_index(relocation.symbol));
      // A symbol with a section index, including a local or section symbol, keeps that section of
      // the same object.
      if (const auto target = symbol->section()) {
        worklist.emplace_back(key.first, *target);
        continue;
      }
      if (!symbol->name)
        return std::unexpected(
            ElfError::object(fmt::format("unreadable name of symbol {} of object {}", symbol->index, key.first)));
      // Names with no definition, such as externals, are left for symbol resolution to resolve or
      // reject.
      const auto found = definitions.find(*symbol->name);
      if (found != definitions.end()) worklist.push_back(found->second);
    }
  }
  return kept;
}

// Finds a section's placement by binary search; fails when the section was not placed. Discarded
// and non-placeable sections are both absent.
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placed,
                                                        std::size_t object_index, std::size_t section_index) {
  // Placement order follows (object, section) order, so the list is sorted.
  const auto found = std::lower_bound(placed.begin(), placed.end(), SectionKey{object_index, section_index},
                                      [](const PlacedSection& p, const SectionKey& key) {
                                        return SectionKey{p.object_index, p.section_index} < key;
                                      });
  if (found == placed.end() || found->object_index != object_index || found->section_index != section_index)
    return std::unexpected(link_error("symbol refers to discarded section"));
  return &*found;
}

// Runs the steps in this order: parse, find reachable sections, check regions, place, copy
// contents, resolve symbols, apply relocations, then build segments. Any failure returns an error
// before an image is produced.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  VRK_INFO(kTarget, "linking tile image", {"objects", objects.size()},
           {"base", vrk_base::log::display(fmt::format("0x{:x}", options.image_base))},
           {"entry", options.entry_symbol});

  std::vector<reader::Object> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) {
    VRK_ASSIGN_OR_RETURN(auto object, reader::Object::parse(bytes));
    parsed.push_back(std::move(object));
  }

  std::vector<std::string> roots;
  roots.reserve(1 + options.retained_symbols.size());
  // The entry symbol is always the first root, so its section is kept and must be defined.
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());

  VRK_ASSIGN_OR_RETURN(auto kept, reachable_sections(parsed, roots));
  VRK_DEBUG(kTarget, "retained reachable sections", {"sections", kept.size()});

  std::vector<Region> regions = options.regions;
  // With no regions given, one region runs from `image_base` to the top of the 32-bit space.
  if (regions.empty()) regions.emplace_back(options.image_base, std::numeric_limits<std::uint32_t>::max());
  std::sort(regions.begin(), regions.end());
  for (const Region& region : regions)
    if (region.first >= region.second) return std::unexpected(link_error("invalid executable region"));
  // After sorting, the base is the lowest region start, which may differ from
  // `options.image_base`. Relocations receive this value.
  const std::uint32_t image_base = regions.front().first;

  VRK_ASSIGN_OR_RETURN(auto layout, place_sections(parsed, kept, regions));

  LinkedImage image;
  image.base = image_base;
  // Zero-filled, so alignment padding and uninitialised sections read as zero.
  image.bytes.assign(layout.length, 0);
  for (const PlacedSection& placed : layout.placed) {
    VRK_ASSIGN_OR_RETURN(auto section, parsed[placed.object_index].section_by_index(placed.section_index));
    if (section->is_uninitialised()) continue;
    VRK_ASSIGN_OR_RETURN(auto contents, parsed[placed.object_index].contents(placed.section_index));
    // The stored or inflated bytes must match the section header's size that was used for
    // placement.
    if (contents.size() != placed.size) return std::unexpected(link_error("section data size mismatch"));
    std::copy(contents.begin(), contents.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(placed.offset));
  }

  VRK_ASSIGN_OR_RETURN(auto symbols, symbol_map(parsed, layout.placed));
  // Externals overwrite same-named definitions. They are merged before relocation, so undefined
  // references can resolve to them.
  for (const auto& [name, address] : options.externals) symbols[name] = address;
  // Packaging links many times: render the whole map only when it is shown.
  VRK_DEBUG(kTarget, "resolved linked symbols", {"symbols", vrk_base::log::display(debug_symbols(symbols))});

  VRK_TRY(apply_relocations(parsed, layout.placed, symbols, image_base, image.bytes));

  // Looked up in the final map, so an external of the same name sets the entry address.
  const auto entry = symbols.find(options.entry_symbol);
  if (entry == symbols.end())
    return std::unexpected(link_error(fmt::format("missing entry symbol {}", options.entry_symbol)));
  image.entry = entry->second;
  image.segments = merge_segments(layout.placed);
  image.symbols = std::move(symbols);

  VRK_INFO(kTarget, "tile image linked", {"bytes", image.bytes.size()}, {"symbols", image.symbols.size()},
           {"entry", vrk_base::log::display(fmt::format("0x{:x}", image.entry))});
  return image;
}

}  // namespace vrk_elf
