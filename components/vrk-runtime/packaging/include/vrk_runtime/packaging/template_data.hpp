#pragma once

// The data of a tile's static templates in tile memory: where the stored
// record, the shared words and every stored patch part are placed, the
// segments that hold them, and the two reports about template sizes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/packaging/tile_image.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/tile_code.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

// The address that an object of 0 words gets; it takes no tile memory.
inline constexpr std::uint32_t kEmptyTemplateDataAddress = vrk_base::kTileMemoryBase;

// One placeable piece of the templates of a tile, identified by the
// template's position among the tile's templates.
struct TemplateDataObject {
  enum class Kind : std::uint8_t { RecordPrimary, RecordSecondary, Shared, Patch };
  Kind kind = Kind::RecordPrimary;
  std::size_t template_index = 0;
  std::size_t patch = 0;  // `Patch` only: index from 1, the reset patch last
  std::size_t part = 0;   // `Patch` only: 0 to 3
  std::size_t words = 0;

  friend bool operator==(const TemplateDataObject&, const TemplateDataObject&) = default;
};

// The objects of each template in order: primary record part, secondary
// record part, shared words, then the four parts of every patch from index 1.
std::vector<TemplateDataObject> template_data_objects(std::span<const StaticTemplatePlan> templates);

// What template data must stay clear of on one tile, besides its
// allocations and the fixed reserved ranges.
struct TemplatePlacementContext {
  std::span<const AddressRange> allocation_ranges{};
  std::uint16_t tile = 0;  // logical
  std::uint32_t runtime_end = 0;
  std::span<const AddressRange> host_runtime_ranges{};
  AddressRange program_reservation{};
  AddressRange support_reservation{};
};

// Places the tile's template objects, largest first (equal sizes keep their
// order), each 4-aligned at the first free address, and writes the addresses
// into the plans. Gives the placed ranges in placement order.
Result<std::vector<AddressRange>> place_template_data(std::vector<StaticTemplatePlan>& templates,
                                                      const TemplatePlacementContext& context);

// The tile's template data as (address, bytes) runs, one segment each:
// shared words and record parts placed next to each other join one run,
// every stored patch part starts its own. Symbols take their address in
// `symbols` (the tile's final linked image).
Result<std::vector<AddressedBytes>> template_data_segments(std::span<const StaticTemplatePlan> templates,
                                                           const static_codegen::SymbolMap& symbols);

// The template with the most record words over all tiles (the last on ties).
struct TemplateRecordSet {
  std::uint16_t logical_tile = 0;
  std::string name{};
  std::size_t instances = 0;
  std::size_t record_words = 0;
  std::size_t adjacent_changed_words = 0;
  std::size_t narrow_delta_words = 0;

  friend bool operator==(const TemplateRecordSet&, const TemplateRecordSet&) = default;
};

// `plans[i]` belongs to `programs[i]`; none when no tile has templates.
std::optional<TemplateRecordSet> largest_template_record_set(std::span<const TileExchangePlans> plans,
                                                             std::span<const vrk_compiler::LoweredTileProgram> programs);

// Instances over all the templates (records of each).
std::size_t template_instances(std::span<const StaticTemplatePlan> templates);

// Bytes of stored template data: instance 0's record, the shared words and
// the storage of every nonempty patch, the reset patch included.
std::size_t template_record_bytes(std::span<const StaticTemplatePlan> templates);

}  // namespace vrk_runtime
