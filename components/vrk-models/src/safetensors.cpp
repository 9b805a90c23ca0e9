/*
 * Checks the layout of a safetensors file: 8 little-endian bytes giving the header length, a UTF-8
 * JSON header, then a data area. parse_safetensors_header checks the length against its cap and
 * the file size, runs utf8_error, and then streams the header through HeaderReader. HeaderReader
 * is a SAX state machine that fills TensorEntry values and keeps the first error message. After
 * that, it refuses repeated tensor names and requires the tensors' byte ranges to tile the data
 * area exactly. Each range must also be as long as the element count times the dtype's size.
 */
#include "safetensors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"

namespace vrk_models::detail {
namespace {

using nlohmann::json;

// This caps the header at 100 million bytes, and the cap also keeps 8 + length from overflowing.
constexpr std::uint64_t kMaxHeaderLength = 100'000'000;

// Gives the byte size of one element. nullopt marks an unknown dtype, which HeaderReader refuses
// while parsing.
std::optional<std::uint64_t> element_size(std::string_view dtype) {
  struct Entry {
    std::string_view name;
    std::uint64_t size;
  };
  static constexpr Entry kTypes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"F8_E8M0", 1},
      {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},     {"U32", 4},
      {"F32", 4},  {"F64", 8}, {"I64", 8}, {"U64", 8},     {"C64", 8},
  };
  for (const auto& entry : kTypes)
    if (entry.name == dtype) return entry.size;
  return std::nullopt;
}

SafeTensorError json_error(std::string text) {
  return SafeTensorError(SafeTensorError::Kind::InvalidHeaderJson, std::move(text));
}

// Reads the header straight into tensor entries, without building a JSON
// tree: every lookup parses the header again, so this is the hot path of
// model loading.
class HeaderReader : public nlohmann::json_sax<json> {
 public:
  std::vector<TensorEntry> tensors;
  std::string error;

  // Outside a skipped field, null is accepted only as the whole __metadata__ value.
  bool null() override { return scalar("null", Scalar::Null); }
  bool boolean(bool value) override { return scalar(fmt::format("boolean `{}`", value), Scalar::Other); }
  bool number_integer(number_integer_t value) override {
    return scalar(fmt::format("integer `{}`", value), Scalar::Other);
  }
  // Non-negative integers arrive here, so shape dimensions and offsets are taken only from this
  // event. Negative ones reach number_integer and are refused.
  bool number_unsigned(number_unsigned_t value) override {
    if (state_ == State::ShapeEntry) {
      tensors.back().shape.push_back(value);
      return true;
    }
    if (state_ == State::OffsetEntry) {
      // Only the first two offsets are stored, but every one is counted so that end_array can
      // refuse [0, 16, 32].
      if (offset_count_ < 2) (offset_count_ == 0 ? tensors.back().begin : tensors.back().end) = value;
      ++offset_count_;
      return true;
    }
    return scalar(fmt::format("integer `{}`", value), Scalar::Other);
  }
  bool number_float(number_float_t value, const string_t& text) override {
    (void)value;
    return scalar(fmt::format("floating point `{}`", text), Scalar::Other);
  }
  bool string(string_t& value) override {
    if (state_ == State::DtypeValue) {
      // The dtype is checked against the size table here, so each accepted entry has a known
      // element size.
      if (!element_size(value)) return fail(fmt::format("tensor `{}`: unknown variant `{}`", name(), value));
      tensors.back().dtype = std::move(value);
      seen_ |= kDtype;
      state_ = State::InTensor;
      return true;
    }
    return scalar(fmt::format("string {}", vrk_base::debug_str(value)), Scalar::String);
  }
  bool binary(binary_t&) override { return scalar("byte array", Scalar::Other); }

  bool start_object(std::size_t) override {
    switch (state_) {
      case State::Root:
        state_ = State::InRoot;
        return true;
      case State::TensorValue:
        state_ = State::InTensor;
        // seen_ is reset for each tensor and collects the kDtype, kShape and kOffsets bits as
        // those fields finish.
        seen_ = 0;
        return true;
      case State::MetadataValue:
        state_ = State::InMetadata;
        return true;
      case State::Skip:
        // Containers nested inside an unknown field are counted, so that their ends can be
        // matched.
        ++skip_depth_;
        return true;
      default:
        return unexpected("map");
    }
  }
  bool key(string_t& key) override {
    switch (state_) {
      case State::InRoot:
        if (key == "__metadata__") {
          // A repeated metadata key is caught here. Repeated tensor names are checked after the
          // parse.
          if (seen_metadata_) return fail("duplicate field `__metadata__`");
          seen_metadata_ = true;
          state_ = State::MetadataValue;
          return true;
        }
        // Every other root key is a tensor name whose value must be an object.
        tensors.push_back(TensorEntry{std::move(key), {}, {}, 0, 0});
        state_ = State::TensorValue;
        return true;
      case State::InTensor: {
        // Unknown fields get bit 0 and are skipped whatever their value holds.
        unsigned bit = key == "dtype" ? kDtype : key == "shape" ? kShape : key == "data_offsets" ? kOffsets : 0;
        if (bit != 0 && (seen_ & bit) != 0) return fail(fmt::format("tensor `{}`: duplicate field `{}`", name(), key));
        state_ = bit == kDtype     ? State::DtypeValue
                 : bit == kShape   ? State::ShapeValue
                 : bit == kOffsets ? State::OffsetsValue
                                   : State::Skip;
        // skip_depth_ starts at 0, so a scalar value ends the skip at once, and a container raises
        // the depth first.
        if (state_ == State::Skip) skip_depth_ = 0;
        return true;
      }
      case State::InMetadata:
        state_ = State::MetadataEntry;
        return true;
      case State::Skip:
        return true;
      default:
        return fail("unexpected key");
    }
  }
  bool end_object() override {
    switch (state_) {
      case State::InRoot:
        state_ = State::Done;
        return true;
      case State::InTensor:
        // All three fields are required, and the first missing one is reported in the order dtype,
        // shape, data_offsets.
        for (auto [bit, field] : {std::pair{kDtype, "dtype"}, {kShape, "shape"}, {kOffsets, "data_offsets"}})
          if ((seen_ & bit) == 0) return fail(fmt::format("tensor `{}`: missing field `{}`", name(), field));
        state_ = State::InRoot;
        return true;
      case State::InMetadata:
        state_ = State::InRoot;
        return true;
      case State::Skip:
        return end_skipped();
      default:
        return fail("unexpected end of map");
    }
  }
  bool start_array(std::size_t) override {
    switch (state_) {
      case State::ShapeValue:
        state_ = State::ShapeEntry;
        return true;
      case State::OffsetsValue:
        state_ = State::OffsetEntry;
        offset_count_ = 0;
        return true;
      case State::Skip:
        ++skip_depth_;
        return true;
      default:
        return unexpected("sequence");
    }
  }
  bool end_array() override {
    switch (state_) {
      case State::ShapeEntry:
        // An empty shape [] is accepted and gives one element.
        seen_ |= kShape;
        state_ = State::InTensor;
        return true;
      case State::OffsetEntry:
        if (offset_count_ != 2)
          return fail(fmt::format("tensor `{}`: data_offsets must hold two unsigned integers", name()));
        seen_ |= kOffsets;
        state_ = State::InTensor;
        return true;
      case State::Skip:
        return end_skipped();
      default:
        return fail("unexpected end of sequence");
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // The Value states wait for a field's value, the In states are inside an object, and the Entry
  // states are inside an array.
  enum class State {
    Root,
    InRoot,
    TensorValue,
    InTensor,
    DtypeValue,
    ShapeValue,
    ShapeEntry,
    OffsetsValue,
    OffsetEntry,
    MetadataValue,
    InMetadata,
    MetadataEntry,
    Skip,
    Done,
  };
  enum class Scalar { Null, String, Other };
  static constexpr unsigned kDtype = 1, kShape = 2, kOffsets = 4;

  const std::string& name() const { return tensors.back().name; }

  // Only the first message is kept, because returning false stops sax_parse.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  // A value of another kind where the state expects something else.
  bool unexpected(std::string_view what) {
    switch (state_) {
      case State::Root:
        return fail(fmt::format("invalid type: {}, expected a map of tensors", what));
      case State::TensorValue:
        return fail(fmt::format("tensor `{}`: invalid type: {}, expected struct TensorInfo", name(), what));
      case State::DtypeValue:
        return fail(fmt::format("tensor `{}`: invalid type: {}, expected a dtype name", name(), what));
      case State::ShapeValue:
        return fail(fmt::format("tensor `{}`: invalid type: {}, expected a sequence", name(), what));
      case State::ShapeEntry:
        return fail(fmt::format("tensor `{}`: invalid shape entry {}, expected usize", name(), what));
      case State::OffsetsValue:
      case State::OffsetEntry:
        return fail(fmt::format("tensor `{}`: data_offsets must hold two unsigned integers", name()));
      case State::MetadataValue:
      case State::MetadataEntry:
        return fail("`__metadata__` must map texts to texts");
      default:
        return fail(fmt::format("unexpected {}", what));
    }
  }
  // A scalar at skip depth 0 is the whole skipped value, so it ends the skip. __metadata__ may be
  // null, and its entries must be strings.
  bool scalar(const std::string& what, Scalar kind) {
    switch (state_) {
      case State::Skip:
        if (skip_depth_ == 0) state_ = State::InTensor;
        return true;
      case State::MetadataValue:
        if (kind != Scalar::Null) return unexpected(what);
        state_ = State::InRoot;
        return true;
      case State::MetadataEntry:
        if (kind != Scalar::String) return unexpected(what);
        state_ = State::InMetadata;
        return true;
      default:
        return unexpected(what);
    }
  }
  // For "extra":{"a":[1]}, the depth goes 1, 2, stays at the 1, then drops to 1 and to 0, and the
  // tensor resumes at that last close.
  bool end_skipped() {
    if (--skip_depth_ == 0) state_ = State::InTensor;
    return true;
  }

  State state_ = State::Root;
  unsigned seen_ = 0;
  unsigned offset_count_ = 0;
  unsigned skip_depth_ = 0;
  bool seen_metadata_ = false;
};

}  // namespace

// Returns an empty text when the bytes are valid UTF-8, and otherwise a message giving the start
// index of the first bad sequence. Lead bytes C2–DF, E0–EF and F0–F4 start sequences of 2, 3 and 4
// bytes, and low and high narrow the second byte for E0, ED, F0 and F4.
std::string utf8_error(std::span<const std::byte> bytes) {
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned>(bytes[i]); };
  std::size_t i = 0;
  while (i < n) {
    unsigned b0 = at(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5 and above fails here as a sequence of 1 byte.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned b = at(i + k);
      bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      // k counts the bytes accepted so far, so E2 41 reports a sequence of 1 byte.
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return {};
}

std::expected<SafeTensorHeader, SafeTensorError> parse_safetensors_header(std::span<const std::byte> file) {
  using Kind = SafeTensorError::Kind;
  if (file.size() < 8) return std::unexpected(SafeTensorError(Kind::HeaderTooSmall));
  std::uint64_t header_length = 0;
  // The bytes are read from last to first, which makes them little-endian: 10 00 00 00 00 00 00 00
  // gives 16.
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | static_cast<std::uint8_t>(file[i]);
  if (header_length > kMaxHeaderLength) return std::unexpected(SafeTensorError(Kind::HeaderTooLarge));
  // header_length is small here, so 8 + header_length cannot overflow.
  const std::uint64_t data_start = 8 + header_length;
  // The header must fit inside the file.
  if (data_start > file.size()) return std::unexpected(SafeTensorError(Kind::InvalidHeaderLength));

  auto header_bytes = file.subspan(8, header_length);
  if (auto bad = utf8_error(header_bytes); !bad.empty())
    return std::unexpected(SafeTensorError(Kind::InvalidHeaderUtf8, std::move(bad)));
  std::string_view text(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size());

  HeaderReader reader;
  // A false result means either a syntax error, with the library's message, or a refusal by the
  // reader, with its own message.
  if (!json::sax_parse(text, &reader)) return std::unexpected(json_error(reader.error));

  SafeTensorHeader header;
  header.data_start = static_cast<std::size_t>(data_start);
  header.tensors = std::move(reader.tensors);

  // A name given twice would otherwise be read as whichever came last.
  {
    std::vector<const std::string*> names;
    names.reserve(header.tensors.size());
    for (const auto& entry : header.tensors) names.push_back(&entry.name);
    // The names are sorted through pointers, so equal names become neighbours and the first repeat
    // can be reported.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    auto twice = std::adjacent_find(names.begin(), names.end(),
                                    [](const std::string* a, const std::string* b) { return *a == *b; });
    if (twice != names.end()) return std::unexpected(json_error(fmt::format("duplicate field `{}`", **twice)));
  }

  // The byte ranges, in order of their start, must tile the data area.
  std::vector<const TensorEntry*> order;
  order.reserve(header.tensors.size());
  for (const auto& entry : header.tensors) order.push_back(&entry);
  // The sort is stable, so ranges that are equal keep their header order.
  std::stable_sort(order.begin(), order.end(), [](const TensorEntry* a, const TensorEntry* b) {
    return std::pair(a->begin, a->end) < std::pair(b->begin, b->end);
  });
  std::uint64_t next = 0;
  for (const TensorEntry* entry : order) {
    // The first range must start at 0, and each later one where the previous ended: [0,16] then
    // [16,48] passes, while [0,16] then [20,48] fails at the second. Empty ranges may share a
    // position.
    if (entry->begin != next || entry->end < entry->begin)
      return std::unexpected(SafeTensorError(Kind::InvalidOffset, entry->name));
    next = entry->end;
    // The element count first, then its size: a zero dimension makes an
    // empty tensor however large the other dimensions are.
    std::optional<std::uint64_t> elements = 1;
    for (std::uint64_t dim : entry->shape) {
      elements = vrk_base::checked_mul(*elements, dim);
      if (!elements) return std::unexpected(SafeTensorError(Kind::ValidationOverflow));
    }
    // element_size has a value here because HeaderReader refused unknown dtypes and required a
    // dtype for every tensor.
    auto bytes = vrk_base::checked_mul(*elements, *element_size(entry->dtype));
    if (!bytes) return std::unexpected(SafeTensorError(Kind::ValidationOverflow));
    // For example, F32 with shape [2, 3] needs 24 bytes, so its range must be 24 long.
    if (entry->end - entry->begin != *bytes) return std::unexpected(SafeTensorError(Kind::TensorInvalidInfo, entry->name));
  }
  // The ranges must reach the end of the file: with a 100-byte header in a 1000-byte file,
  // data_start is 108 and the ranges must end at 892.
  if (next != file.size() - data_start) return std::unexpected(SafeTensorError(Kind::MetadataIncompleteBuffer));
  return header;
}

}  // namespace vrk_models::detail
