#pragma once

// Strict JSON reading for "config.json": repeated keys are refused (the
// underlying parser would keep the last silently), nesting is capped, and the
// end offset of every value is remembered in a tree that mirrors the value so
// that later type errors can name a place in the text. Path texts are built
// only by an error that needs one: a text per value would cost time and memory
// quadratic in the nesting depth.

#include <cstddef>
#include <expected>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vrk_models/error.hpp"

namespace vrk_models::detail {

// Deeper arrays and objects are refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Where one value of the parsed text ends, and where its members or elements
// are.
struct JsonOffsetNode {
  std::size_t end = 0;  // offset just past the value's last character
  bool is_object = false;
  std::vector<std::size_t> elements;                      // arrays: node indices in order
  std::unordered_map<std::string, std::size_t> members;  // objects: key -> node index (lookup only)
};

struct ParsedJson {
  nlohmann::json value;
  // The root is node 0.
  std::vector<JsonOffsetNode> nodes;

  // The end offset of the value at `path` ("" for the root, "/key" or "/3"
  // below it); nullopt when there is no such value.
  std::optional<std::size_t> end_offset(std::string_view path) const;
};

std::expected<ParsedJson, JsonError> read_json(std::string_view text);

// An error placed at `offset` of `text` (line and column of that character).
JsonError json_error_at(std::string text_of_error, std::string_view text, std::size_t offset);

// Description of a value that has the wrong type, as type errors show it:
// "integer `5`", "floating point `1.5`", "string \"x\"", "map", ...
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace vrk_models::detail
