/*
 * Parses JSON with nlohmann's callback parser while recording where every value ends in the text.
 * CountingIterator feeds bytes from a JsonInput, which reads file chunks on demand through has(),
 * and writes the offset just past the last byte it handed out into a counter it shares with
 * Tracker. Tracker reads that counter on each parse event to build the JsonOffsetNode tree, and
 * throws on a repeated key or on too deep nesting. read_json turns those private exceptions, input
 * failures and library exceptions into ModelError values. Later, ParsedJson::end_offset walks the
 * tree and json_error_at turns an offset into a line and a column.
 */
#include "json_reader.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <vector>

#include "vrk_base/display.hpp"

namespace vrk_models::detail {
namespace {

// Iterator over a `JsonInput` that records how far the parser has read and
// where it read a zero byte. The end iterator has no input; comparing with
// it reads on.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // A default-constructed iterator is the end iterator.
  CountingIterator() = default;
  CountingIterator(JsonInput* input, std::size_t* consumed, std::optional<std::size_t>* zero)
      : input_(input), consumed_(consumed), zero_(zero) {}

  // Setting consumed to at_ + 1 means that, once the parser reads a value's last byte, the shared
  // counter holds the offset just past it. The read of input_->at depends on a comparison with the
  // end iterator having run has() for this position first.
  reference operator*() const {
    *consumed_ = at_ + 1;
    const char& byte = input_->at(at_);
    // Only the first zero byte is kept: for the bytes "1\0 \0", zero becomes 1.
    if (byte == '\0' && !*zero_) *zero_ = at_;
    return byte;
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
  // Two end iterators are equal. An end iterator equals a real one once that one has no byte at
  // its position, and has() may read more of the file or throw to decide this. Two real iterators
  // compare their positions.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    if (a.input_ == nullptr) return b.input_ == nullptr || !b.input_->has(b.at_);
    if (b.input_ == nullptr) return !a.input_->has(a.at_);
    return a.at_ == b.at_;
  }

 private:
  JsonInput* input_ = nullptr;
  std::size_t at_ = 0;
  std::size_t* consumed_ = nullptr;
  std::optional<std::size_t>* zero_ = nullptr;
};

// These types are thrown from inside the parse to stop it, and read_json catches each one to build
// its error.
struct InputFailure {
  IoError error;
};

struct InputTooLong {
  std::size_t limit;
};

struct DuplicateKey {
  std::string key;
  std::size_t offset;
};

struct TooDeep {
  std::size_t offset;
};

// An open array or object. pending_key is the key whose value comes next, and add_child uses it to
// link that value.
struct Frame {
  std::size_t node = 0;
  std::string pending_key;
};

// The first event adds node 0 with no open frame, so node 0 is the root.
class Tracker {
 public:
  explicit Tracker(const std::size_t* consumed) : consumed_(consumed) {}

  // Returning true keeps every value in the library's result.
  bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // frames_.size() counts the open containers, so 128 nested levels are accepted and the
        // 129th throws at the current consumed offset.
        if (frames_.size() >= kMaxJsonDepth) throw TooDeep{*consumed_};
        // The node is added before its frame is pushed, so it links into the enclosing container
        // and not into itself.
        const std::size_t node = add_child();
        nodes_[node].is_object = event == E::object_start;
        frames_.push_back(Frame{node, {}});
        break;
      }
      case E::key: {
        Frame& frame = frames_.back();
        frame.pending_key = parsed.get<std::string>();
        // The placeholder 0 only marks the key as seen, and add_child overwrites it with the
        // value's node. For {"a":1,"a":2}, the second "a" throws.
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

  // Moves the nodes out, which leaves the tracker empty.
  std::vector<JsonOffsetNode> take_nodes() { return std::move(nodes_); }

 private:
  // A node for the value that starts now, linked from its container.
  std::size_t add_child() {
    // The new node's index is the size before emplace_back.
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

// For example, with {"a":[x,y,z]}, the path "/a/2" goes from the root's member "a" to that array's
// element 2 and returns z's end offset. Segments are matched literally as keys.
std::optional<std::size_t> ParsedJson::end_offset(std::string_view path) const {
  if (nodes.empty()) return std::nullopt;
  std::size_t at = 0;
  while (!path.empty()) {
    if (path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    const std::size_t cut = path.find('/');
    const std::string_view segment = path.substr(0, cut);
    // The rest keeps its leading '/', so the next round checks it again.
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut);
    const JsonOffsetNode& node = nodes[at];
    if (node.is_object) {
      auto it = node.members.find(std::string(segment));
      if (it == node.members.end()) return std::nullopt;
      at = it->second;
    } else {
      std::size_t index = 0;
      // from_chars accepts only plain digits here: "", "-1", "+1" and "1x" all return nullopt.
      const auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
      if (error != std::errc() || end != segment.data() + segment.size() || index >= node.elements.size())
        return std::nullopt;
      at = node.elements[index];
    }
  }
  return nodes[at].end;
}

JsonError json_error_at(std::string text_of_error, std::string_view text, std::size_t offset) {
  // An offset past the end is clamped, so the loop never reads out of range.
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

bool JsonInput::has(std::size_t offset) {
  if (offset < text_.size()) return true;
  // A negative fd_ stands for an in-memory text or a file already read to its end.
  if (fd_ < 0) return false;
  const std::size_t kept = buffer_.size();
  // At the bound one byte more is asked for: only the end of the file tells
  // a text of exactly `limit_` bytes, which is read, from a longer one.
  const std::size_t room = kept < limit_ ? limit_ - kept : 1;
  // Each call reads at most 64 KiB.
  buffer_.resize(kept + std::min<std::size_t>(room, std::size_t{1} << 16));
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + kept, buffer_.size() - kept);
    // The loop repeats only when a read is interrupted by a signal.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      buffer_.resize(kept);
      // Resizing may move buffer_, so text_ is set again after every resize. Here it keeps the
      // bytes read before the failure.
      text_ = buffer_;
      throw InputFailure{IoError{code, {}, {}}};
    }
    buffer_.resize(kept + static_cast<std::size_t>(got));
    // With limit 10 and 10 bytes kept, room is 1. One more byte makes 11 > 10, so the buffer is
    // cut back to 10 and InputTooLong is thrown.
    if (buffer_.size() > limit_) {
      buffer_.resize(limit_);
      text_ = buffer_;
      throw InputTooLong{limit_};
    }
    text_ = buffer_;
    // A read of zero bytes is end of file. The descriptor is not closed because it is not owned.
    if (got == 0) fd_ = -1;
    // The iterator advances one byte at a time, so offset equals the bytes kept, and any nonzero
    // read makes this true.
    return offset < text_.size();
  }
}

std::expected<ParsedJson, ModelError> read_json(std::string_view text) {
  // This input has no descriptor, so has() never reads.
  JsonInput input(text);
  return read_json(input);
}

std::expected<ParsedJson, ModelError> read_json(JsonInput& input) {
  // The iterators and the tracker share these through pointers, so they must outlive the parse.
  std::size_t consumed = 0;
  std::optional<std::size_t> zero;
  Tracker tracker(&consumed);
  try {
    nlohmann::json value = nlohmann::json::parse(
        CountingIterator(&input, &consumed, &zero), CountingIterator(),
        [&tracker](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          return tracker.on_event(event, parsed);
        });
    // The parser ends the text at a zero byte; nothing but white space may
    // follow the value.
    if (zero) return std::unexpected(json_error_at("trailing characters", input.text(), *zero + 1));
    return ParsedJson{std::move(value), tracker.take_nodes()};
  } catch (const InputFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const InputTooLong& long_input) {
    // The error is placed at the end of the text that was kept, which is the bound.
    return std::unexpected(json_error_at(fmt::format("JSON text longer than {} bytes", long_input.limit),
                                         input.text(), input.text().size()));
  } catch (const TooDeep& deep) {
    return std::unexpected(
        json_error_at(fmt::format("nesting deeper than {} levels", kMaxJsonDepth), input.text(), deep.offset));
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(
        json_error_at(fmt::format("duplicate field `{}`", duplicate.key), input.text(), duplicate.offset));
  } catch (const nlohmann::json::exception& error) {
    // The library's text already carries the line and column.
    return std::unexpected(JsonError{strip_exception_prefix(error.what()), 0, 0});
  }
}

// Signed and unsigned numbers both read as "integer". Floats use dump() to keep the library's
// spelling, and a discarded value is shown as null.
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
  // Reached only for a type value that the switch does not list.
  return "value";
}

}  // namespace vrk_models::detail
