#pragma once

// Sizes of a package's host bindings: packaging lays the streams out by
// them and the device run sizes its host buffers by them.

#include <cstdint>
#include <span>

#include "vrk_package/application.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// Bytes of a binding's host data: the largest slice end (0 without slices).
Result<std::uint64_t> binding_size(const vrk_package::Binding& binding);

// Sum of `binding_size` over the list.
Result<std::uint64_t> bindings_size(std::span<const vrk_package::Binding> bindings);

}  // namespace vrk_runtime
