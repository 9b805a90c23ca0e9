#pragma once

// Which symbols each tile's static runtime image keeps, the two links of the
// runtime (one per distinct key, cached for one packaging call), and the
// patch points that packaging rewrites in a tile's copy of its image.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_elf/link.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

// Byte-sorted, duplicate-free symbol names that a tile's image keeps.
using RetainedSymbols = std::vector<std::string>;

// Ascending, disjoint [start, end) ranges in which a tile's image may lie.
using ExecutableRegions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Where the entry stub lies, and where the preliminary link places the image.
inline constexpr std::uint32_t kEntryStubAddress = vrk_base::kTileEntryAddress;
inline constexpr std::uint32_t kPreliminaryImageBase = vrk_base::kTileEntryAddress;
inline constexpr std::string_view kRuntimeEntrySymbol = "vrk_stack_static_start";

// The routines every tile keeps: the four always-needed ones, then the two
// sampling routines of a profiled package, then the template patch routine
// of a package with template regions.
std::vector<std::string> runtime_symbols(bool profiled, bool templated);

// One tile's retained list: the runtime symbols, the compact-run routine when
// the tile's plans hold runs, and the kernel of every compute step.
RetainedSymbols retained_symbols(std::span<const std::string> runtime_symbols, const TileExchangePlans& plans,
                                 const vrk_compiler::LoweredTileProgram& program);
// The same from the program's distinct kernel names, as
// `static_codegen::TileSteps::kernels` gives them.
RetainedSymbols retained_symbols(std::span<const std::string> runtime_symbols, const TileExchangePlans& plans,
                                 std::span<const std::string_view> kernels);

// Preliminary images by retained list.
using PreliminaryLinkCache = std::map<RetainedSymbols, vrk_elf::LinkedImage>;

// Final images by (executable regions, retained list).
using FinalLinkCache = std::map<std::pair<ExecutableRegions, RetainedSymbols>, vrk_elf::LinkedImage>;

// Links every distinct list once, tiles in ascending order, with no regions
// and the image at 0x4C010. A link error ends the call with its text.
Result<PreliminaryLinkCache> preliminary_links(std::span<const std::vector<std::uint8_t>> objects,
                                               std::span<const RetainedSymbols> tile_retained_symbols);

// Links every distinct (regions, list) pair once, tiles in ascending order,
// the image based at the first region's start ("tile has no executable
// region" without one).
Result<FinalLinkCache> final_links(std::span<const std::vector<std::uint8_t>> objects,
                                   std::span<const ExecutableRegions> tile_regions,
                                   std::span<const RetainedSymbols> tile_retained_symbols);

// Rewrites the 20-bit immediate of the little-endian setzi word at `offset`,
// keeping bits 20-31. A value above 0xFFFFF or a word that does not lie
// wholly inside `code` fails with "setzi patch is outside its encoding
// range" and leaves `code` unchanged. The word is not checked to be a setzi.
Result<void> patch_setzi_immediate(std::span<std::uint8_t> code, std::size_t offset, std::uint32_t value);

// The byte offset in `image.bytes` of the symbol `name`: "static runtime has
// no {} symbol" when the image lacks it, "{} is outside linked image
// segments" when no segment holds its address.
Result<std::size_t> symbol_offset(const vrk_elf::LinkedImage& image, std::string_view name);

}  // namespace vrk_runtime
