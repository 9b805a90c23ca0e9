#include "json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <optional>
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

struct TooDeep {
  std::size_t offset;
};

struct Frame {
  std::size_t node = 0;
  std::string pending_key;
};

class Tracker {
 public:
  explicit Tracker(const std::size_t* consumed) : consumed_(consumed) {}

  bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        if (frames_.size() >= kMaxJsonDepth) throw TooDeep{*consumed_};
        const std::size_t node = add_child();
        nodes_[node].is_object = event == E::object_start;
        frames_.push_back(Frame{node, {}});
        break;
      }
      case E::key: {
        Frame& frame = frames_.back();
        frame.pending_key = parsed.get<std::string>();
        if (!nodes_[frame.node].members.try_emplace(frame.pending_key, 0).second)
          throw DuplicateKey{frame.pending_key, *consumed_};
        break;
      }
      case E::value:
        nodes_[add_child()].end = *consumed_;
        break;
      case E::object_end:
      case E::array_end:
        nodes_[frames_.back().node].end = *consumed_;
        frames_.pop_back();
        break;
    }
    return true;
  }

  std::vector<JsonOffsetNode> take_nodes() { return std::move(nodes_); }

 private:
  // A node for the value that starts now, linked from its container.
  std::size_t add_child() {
    const std::size_t node = nodes_.size();
    nodes_.emplace_back();
    if (!frames_.empty()) {
      Frame& frame = frames_.back();
      JsonOffsetNode& parent = nodes_[frame.node];
      if (parent.is_object) {
        parent.members[frame.pending_key] = node;
      } else {
        parent.elements.push_back(node);
      }
    }
    return node;
  }

  const std::size_t* consumed_;
  std::vector<Frame> frames_;
  std::vector<JsonOffsetNode> nodes_;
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

std::optional<std::size_t> ParsedJson::end_offset(std::string_view path) const {
  if (nodes.empty()) return std::nullopt;
  std::size_t at = 0;
  while (!path.empty()) {
    if (path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    const std::size_t cut = path.find('/');
    const std::string_view segment = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut);
    const JsonOffsetNode& node = nodes[at];
    if (node.is_object) {
      auto it = node.members.find(std::string(segment));
      if (it == node.members.end()) return std::nullopt;
      at = it->second;
    } else {
      std::size_t index = 0;
      const auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
      if (error != std::errc() || end != segment.data() + segment.size() || index >= node.elements.size())
        return std::nullopt;
      at = node.elements[index];
    }
  }
  return nodes[at].end;
}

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
    return ParsedJson{std::move(value), tracker.take_nodes()};
  } catch (const TooDeep& deep) {
    return std::unexpected(
        json_error_at(fmt::format("nesting deeper than {} levels", kMaxJsonDepth), text, deep.offset));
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
