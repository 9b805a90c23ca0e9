#pragma once

// Helpers of code generation: prefetching, kernel symbols and the
// supervisor's registers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <string>
#include <utility>

#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/error.hpp"
#include "vrk_base/try.hpp"
#include "vrk_runtime/address_ranges.hpp"

namespace vrk_runtime::static_codegen::detail {

// Asks for every cache line of the bytes [start, end), which must not be
// empty.
inline void prefetch_bytes(const void* start, const void* end) noexcept {
  const auto* first = static_cast<const char*>(start);
  const auto* last = static_cast<const char*>(end);
  for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(last - 1);
}

inline constexpr std::string_view kKernelSymbolPrefix = "vrk_stack_";

// The address of `kernel_symbol(operation)`, as `symbol` gives it, without
// building the name anew.
std::expected<std::uint32_t, vrk_base::Error> kernel_symbol_address(const std::map<std::string, std::uint32_t>& symbols,
                                                                     std::string_view operation);

}  // namespace vrk_runtime::static_codegen::detail

namespace vrk_runtime::static_codegen {

// The supervisor registers $m0 to $m15 as instruction operands.
inline constexpr std::uint8_t kM0 = 0, kM1 = 1, kM2 = 2, kM3 = 3, kM4 = 4, kM5 = 5, kM6 = 6, kM7 = 7, kM8 = 8, kM9 = 9,
                              kM10 = 10, kM11 = 11, kM12 = 12, kM13 = 13, kM14 = 14, kM15 = 15;

// Changed-slot masks cover 32 slots each.
inline constexpr std::size_t kGroupSlots = 32;

}  // namespace vrk_runtime::static_codegen
