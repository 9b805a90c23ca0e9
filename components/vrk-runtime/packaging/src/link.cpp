// Retained symbols, the cached preliminary and final links of the static
// runtime, and the setzi patching of a tile's copy of its linked image.

#include "vrk_runtime/packaging/link.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vrk_base/try.hpp"
#include "vrk_runtime/static_codegen/tile_code.hpp"
#include "vrk_runtime/static_codegen/tile_steps.hpp"

namespace vrk_runtime {

namespace {

// A setzi word keeps its top 12 bits (kSetziKeptBits) and takes a 20-bit immediate in its low
// bits.
constexpr std::uint32_t kSetziImmediateMask = 0xFFFFF;
constexpr std::uint32_t kSetziKeptBits = 0xFFF00000;
constexpr const char* kSetziOutOfRange = "setzi patch is outside its encoding range";

// The entry symbol is always the runtime entry. Only the base, the regions and the retained
// symbols vary between links.
vrk_elf::LinkOptions link_options(std::uint32_t image_base, ExecutableRegions regions,
                                  const RetainedSymbols& retained) {
  vrk_elf::LinkOptions options;
  options.image_base = image_base;
  options.regions = std::move(regions);
  options.entry_symbol = std::string(kRuntimeEntrySymbol);
  options.retained_symbols = retained;
  return options;
}

}  // namespace

// The four base symbols are always kept. Profiling adds two and templates add one, so a profiled,
// templated graph keeps seven.
std::vector<std::string> runtime_symbols(bool profiled, bool templated) {
  std::vector<std::string> symbols{std::string(static_codegen::kWorkerBarrier), std::string(static_codegen::kComplete),
                                   std::string(static_codegen::kHostRun), std::string(static_codegen::kRepeatCall)};
  if (profiled) {
    symbols.emplace_back(static_codegen::kSampleCycle);
    symbols.emplace_back(static_codegen::kSampleCycleNext);
  }
  if (templated) symbols.emplace_back(static_codegen::kTemplatePatch);
  return symbols;
}

RetainedSymbols retained_symbols(std::span<const std::string> runtime_symbols, const TileExchangePlans& plans,
                                 const vrk_compiler::LoweredTileProgram& program) {
  return retained_symbols(runtime_symbols, plans, static_codegen::TileSteps(program).kernels());
}

// The result is sorted and deduplicated, so tiles that need the same symbols give equal lists. The
// link caches use these lists as keys.
RetainedSymbols retained_symbols(std::span<const std::string> runtime_symbols, const TileExchangePlans& plans,
                                 std::span<const std::string_view> kernels) {
  RetainedSymbols symbols(runtime_symbols.begin(), runtime_symbols.end());
  if (!plans.compute_runs.empty()) symbols.emplace_back(static_codegen::kExchangeComputeRun);
  for (const std::string_view operation : kernels) symbols.push_back(static_codegen::kernel_symbol(operation));
  std::ranges::sort(symbols);
  const auto [first, last] = std::ranges::unique(symbols);
  symbols.erase(first, last);
  return symbols;
}

// Links once per distinct symbol set at kPreliminaryImageBase with no regions. Tiles with the same
// set share one cached image.
Result<PreliminaryLinkCache> preliminary_links(std::span<const std::vector<std::uint8_t>> objects,
                                               std::span<const RetainedSymbols> tile_retained_symbols) {
  PreliminaryLinkCache cache;
  for (const RetainedSymbols& retained : tile_retained_symbols) {
    if (cache.contains(retained)) continue;
    VRK_ASSIGN_OR_RETURN(auto image, vrk_elf::link(objects, link_options(kPreliminaryImageBase, {}, retained)),
                         [](vrk_elf::ElfError e) { return vrk_base::Error(e); });
    cache.emplace(retained, std::move(image));
  }
  return cache;
}

// Keyed by (regions, symbols), so tiles with the same pair share one link. If the two spans differ
// in length, the loop stops at the shorter one.
Result<FinalLinkCache> final_links(std::span<const std::vector<std::uint8_t>> objects,
                                   std::span<const ExecutableRegions> tile_regions,
                                   std::span<const RetainedSymbols> tile_retained_symbols) {
  FinalLinkCache cache;
  for (std::size_t i = 0; i < tile_regions.size() && i < tile_retained_symbols.size(); ++i) {
    auto key = std::make_pair(tile_regions[i], tile_retained_symbols[i]);
    if (cache.contains(key)) continue;
    // Checked before the link, whose image base is taken from the first region's start.
    if (key.first.empty()) return std::unexpected(vrk_base::Error("tile has no executable region"));
    VRK_ASSIGN_OR_RETURN(auto image,
                         vrk_elf::link(objects, link_options(key.first.front().first, key.first, key.second)),
                         [](vrk_elf::ElfError e) { return vrk_base::Error(e); });
    cache.emplace(std::move(key), std::move(image));
  }
  return cache;
}

Result<void> patch_setzi_immediate(std::span<std::uint8_t> code, std::size_t offset, std::uint32_t value) {
  // Written as a subtraction so that `offset + 4` cannot overflow. Four bytes must remain after
  // `offset`.
  if (value > kSetziImmediateMask || offset > code.size() || code.size() - offset < 4)
    return std::unexpected(vrk_base::Error(kSetziOutOfRange));
  std::uint32_t word = 0;
  // Reads the word little-endian.
  for (std::size_t i = 0; i < 4; ++i) word |= static_cast<std::uint32_t>(code[offset + i]) << (8 * i);
  // For example, word 0x12345678 with value 0xABCDE becomes 0x123ABCDE.
  word = (word & kSetziKeptBits) | value;
  for (std::size_t i = 0; i < 4; ++i) code[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
  return {};
}

// Turns the symbol's address into an offset in the image bytes through the segment that contains
// it. For example, a symbol at 0x1010 in a segment at 0x1000 with file offset 0x40 and size 0x200
// gives 0x50.
Result<std::size_t> symbol_offset(const vrk_elf::LinkedImage& image, std::string_view name) {
  const auto found = image.symbols.find(std::string(name));
  if (found == image.symbols.end())
    return std::unexpected(vrk_base::Error(fmt::format("static runtime has no {} symbol", name)));
  const std::uint32_t address = found->second;
  for (const vrk_elf::LinkedSegment& segment : image.segments) {
    // Tested by subtraction, so that `segment.address + size` is never computed.
    if (address >= segment.address && address - segment.address < segment.size)
      return segment.offset + (address - segment.address);
  }
  return std::unexpected(vrk_base::Error(fmt::format("{} is outside linked image segments", name)));
}

}  // namespace vrk_runtime
