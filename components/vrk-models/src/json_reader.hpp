#pragma once

// Strict JSON reading for "config.json": repeated keys are refused (the
// underlying parser would keep the last silently), and the end offset of
// every value is remembered by its path so that later type errors can name a
// place in the text.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vrk_models/error.hpp"

namespace vrk_models::detail {

struct ParsedJson {
  nlohmann::json value;
  // Path ("" for the root, "/key" or "/3" below it) -> offset just past the
  // value's last character.
  std::unordered_map<std::string, std::size_t> end_offsets;
};

std::expected<ParsedJson, JsonError> read_json(std::string_view text);

// An error placed at `offset` of `text` (line and column of that character).
JsonError json_error_at(std::string text_of_error, std::string_view text, std::size_t offset);

// Description of a value that has the wrong type, as type errors show it:
// "integer `5`", "floating point `1.5`", "string \"x\"", "map", ...
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace vrk_models::detail
