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

// The bytes that a JSON value is read from: a text in memory, or a file read
// in chunks as the parser asks for them. The bytes read are kept, for the
// positions of later errors, up to a bound: a file that never ends (a device)
// or a huge one fails there rather than filling the memory.
class JsonInput {
 public:
  explicit JsonInput(std::string_view text) : text_(text) {}
  // Reads from `fd` (not owned), at most `limit` bytes.
  JsonInput(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
  JsonInput(const JsonInput&) = delete;
  JsonInput& operator=(const JsonInput&) = delete;

  // Whether there is a byte at `offset`, reading on when it is not yet read.
  // A read failure or the bound throws (caught by `read_json`).
  bool has(std::size_t offset);
  const char& at(std::size_t offset) const { return text_[offset]; }
  // Every byte read so far.
  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
  std::string buffer_;
  int fd_ = -1;
  std::size_t limit_ = 0;
};

// Reads one JSON value from `input`, then requires only white space to its
// end (a zero byte after the value included, which the parser would take for
// the end). An input that cannot be read is an `Io` error; everything else a
// `Json` one.
std::expected<ParsedJson, ModelError> read_json(JsonInput& input);
std::expected<ParsedJson, ModelError> read_json(std::string_view text);

// An error placed at `offset` of `text` (line and column of that character).
JsonError json_error_at(std::string text_of_error, std::string_view text, std::size_t offset);

// Description of a value that has the wrong type, as type errors show it:
// "integer `5`", "floating point `1.5`", "string \"x\"", "map", ...
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace vrk_models::detail
