#pragma once

#include <expected>
#include <string>
#include <utility>

#include "vrk_base/error.hpp"

namespace vrk_runtime::siglip {

// The SigLIP builders fail with the general error; compiler and model errors
// travel inside it with their own display text.
template <class T>
using SiglipResult = std::expected<T, vrk_base::Error>;

inline std::unexpected<vrk_base::Error> siglip_error(std::string text) {
  return std::unexpected(vrk_base::Error(std::move(text)));
}

// The result of a lower layer's call with its error boxed.
template <class T, class E>
SiglipResult<T> boxed(std::expected<T, E> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(vrk_base::Error(result.error()));
}

}  // namespace vrk_runtime::siglip
