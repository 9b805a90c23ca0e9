#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_driver/error.hpp"
#include "vrk_package/application.hpp"

namespace vrk_driver {

// The bytes a call's input or output slices span: the largest `file_offset`
// + `size`, 0 without slices. `kind` ("input" or "output") names the slices
// in the error of an end beyond 64 bits.
std::expected<std::uint64_t, DriverError> slices_span(const vrk_package::HostCall& call,
                                                      std::span<const vrk_package::HostSlice> slices,
                                                      std::string_view kind);

// A zeroed output buffer of `size` bytes for the call; `Invalid` when it
// cannot be allocated.
std::expected<std::vector<std::uint8_t>, DriverError> allocate_output(const vrk_package::HostCall& call,
                                                                      std::uint64_t size);

}  // namespace vrk_driver
