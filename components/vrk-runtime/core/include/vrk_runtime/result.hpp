#pragma once

#include <expected>

#include "vrk_base/error.hpp"

namespace vrk_runtime {

// The outcome of every fallible runtime operation.
template <class T>
using Result = std::expected<T, vrk_base::Error>;

}  // namespace vrk_runtime
