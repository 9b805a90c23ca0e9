#include "json_reader.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <unordered_set>
#include <vector>

#include "vrk_base/display.hpp"

namespace vrk_models::detail {
namespace {

// Input iterator that records how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* begin, const char* at, std::size_t* consumed)
      : begin_(begin), at_(at), consumed_(consumed) {}

  reference operator*() const {
    *consumed_ = static_cast<std::size_t>(at_ - begin_) + 1;
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++at_;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

struct DuplicateKey {
  std::string key;
  std::size_t offset;
};

struct Frame {
  bool is_object = false;
  std::string path;
  std::unordered_set<std::string> keys;
  std::string pending_key;
  std::size_t index = 0;
};

class Tracker {
 public:
  explicit Tracker(const std::size_t* consumed) : consumed_(consumed) {}

  bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        frames_.push_back(Frame{event == E::object_start, child_path(), {}, {}, 0});
        break;
      case E::key: {
        Frame& frame = frames_.back();
        frame.pending_key = parsed.get<std::string>();
        if (!frame.keys.insert(frame.pending_key).second) throw DuplicateKey{frame.pending_key, *consumed_};
        break;
      }
      case E::value:
        end_offsets_[child_path()] = *consumed_;
        advance();
        break;
      case E::object_end:
      case E::array_end:
        end_offsets_[frames_.back().path] = *consumed_;
        frames_.pop_back();
        advance();
        break;
    }
    return true;
  }

  std::unordered_map<std::string, std::size_t> take_offsets() { return std::move(end_offsets_); }

 private:
  std::string child_path() const {
    if (frames_.empty()) return {};
    const Frame& frame = frames_.back();
    if (frame.is_object) return frame.path + "/" + frame.pending_key;
    return fmt::format("{}/{}", frame.path, frame.index);
  }
  void advance() {
    if (!frames_.empty()) ++frames_.back().index;
  }

  const std::size_t* consumed_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, std::size_t> end_offsets_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
// without the library's bracketed prefix.
std::string strip_exception_prefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

JsonError json_error_at(std::string text_of_error, std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return JsonError{std::move(text_of_error), line, column};
}

std::expected<ParsedJson, JsonError> read_json(std::string_view text) {
  std::size_t consumed = 0;
  Tracker tracker(&consumed);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data(), text.data() + text.size(), &consumed);
  try {
    nlohmann::json value = nlohmann::json::parse(
        first, last, [&tracker](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          return tracker.on_event(event, parsed);
        });
    return ParsedJson{std::move(value), tracker.take_offsets()};
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(json_error_at(fmt::format("duplicate field `{}`", duplicate.key), text, duplicate.offset));
  } catch (const nlohmann::json::exception& error) {
    // The library's text already carries the line and column.
    return std::unexpected(JsonError{strip_exception_prefix(error.what()), 0, 0});
  }
}

std::string describe_unexpected(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return "null";
    case T::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case T::string:
      return fmt::format("string {}", vrk_base::debug_str(value.get<std::string>()));
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
  }
  return "value";
}

}  // namespace vrk_models::detail
