#pragma once

#include <expected>
#include <string>
#include <utility>

#include "vrk_base/error.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::siglip {

// The SigLIP builders fail with the general error (`Result`); compiler and
// model errors travel inside it with their own display text (VRK_TRY
// converts them).
inline std::unexpected<vrk_base::Error> siglip_error(std::string text) {
  return std::unexpected(vrk_base::Error(std::move(text)));
}

}  // namespace vrk_runtime::siglip
