#pragma once

// The safetensors header reader: the 8-byte length, the UTF-8 JSON header and
// the checks that the tensors' byte ranges tile the data area exactly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vrk_models/error.hpp"

namespace vrk_models::detail {

struct TensorEntry {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;  // within the data area
  std::uint64_t end = 0;
};

struct SafeTensorHeader {
  std::size_t data_start = 0;  // offset of the data area in the file
  std::vector<TensorEntry> tensors;
};

std::expected<SafeTensorHeader, SafeTensorError> parse_safetensors_header(std::span<const std::byte> file);

// Text of the first UTF-8 error ("invalid utf-8 sequence ..."), or an empty
// string when `bytes` is valid.
std::string utf8_error(std::span<const std::byte> bytes);

}  // namespace vrk_models::detail
