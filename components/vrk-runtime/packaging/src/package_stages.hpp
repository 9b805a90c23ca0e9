#pragma once

// What the packaging stages share: the allocation ranges by tile.

#include <cstddef>
#include <span>
#include <vector>

#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"

namespace vrk_runtime::packaging_detail {

// Every allocation's [address, end) on its tile, each tile's sorted and
// merged (`sort_and_merge`): the placers only ask which bytes some
// allocation holds, and a tile's thousands of allocations reuse a few
// hundred ranges. An empty range stays where no other range reaches, where
// it still divides a gap as it would among all the ranges. The first
// allocation (in schedule order) off the tiles or past 32 bits fails the
// call: "allocation tile exceeds schedule tile count" or "allocation
// address overflow".
Result<std::vector<std::vector<AddressRange>>> allocation_ranges_by_tile(
    std::span<const vrk_compiler::Allocation> allocations, std::size_t tile_count);

}  // namespace vrk_runtime::packaging_detail
