#pragma once

// The last check of packaging: no tensor allocation may overlap any static
// object of its tile, whatever its lifetime.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vrk_compiler/schedule.hpp"
#include "vrk_elf/link.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// One tile's static objects after the final link and code generation.
struct TileStaticObjects {
  const vrk_elf::LinkedImage* image = nullptr;
  std::uint32_t program_base = 0;
  std::size_t program_bytes = 0;
  std::uint32_t runtime_end = 0;  // the plan region is [0x58000, runtime_end)
  std::span<const AddressRange> host_runtime_ranges{};
  std::span<const AddressRange> template_record_ranges{};
};

// Tests every allocation against its tile's linked image segments, program,
// plan region, host runtime ranges and template data, in that order, on
// oneTBB's workers; reports the first failing allocation in schedule order.
// `tiles` is indexed by logical tile.
Result<void> check_static_overlaps(std::span<const vrk_compiler::Allocation> allocations,
                                   std::span<const TileStaticObjects> tiles);

}  // namespace vrk_runtime
