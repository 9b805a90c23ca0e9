// Template records: which value a template body reads as a constant, a shared
// word, a record column or a column plus an offset.

#include <algorithm>
#include <functional>
#include <limits>

#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_runtime/codegen/templates.hpp"

namespace vrk_runtime::static_codegen {

namespace detail {

namespace {

// Folds value into seed together with shifted copies of the seed, so the order in which values are
// mixed changes the result; every hash below is built from it.
constexpr std::size_t mix(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

// Value words and symbol words are mixed from different seeds, 0 and 1. A Value word hashes as
// mix(0, value), which is exactly what the span overload below computes for each raw value.
std::size_t RecordWordHash::operator()(const StaticTemplateRecordWord& word) const noexcept {
  if (const std::uint32_t* value = word.as_value()) return mix(0, *value);
  return mix(1, std::hash<std::string>{}(*word.as_symbol()));
}

// Seeds with the column length and mixes each word's hash in order. For an all-Value column this
// must equal the span overload, because columns_ is searched both with a word vector and with raw
// values.
std::size_t RecordColumnHash::operator()(const std::vector<StaticTemplateRecordWord>& column) const noexcept {
  std::size_t seed = column.size();
  for (const StaticTemplateRecordWord& word : column) seed = mix(seed, RecordWordHash{}(word));
  return seed;
}

// The hash of the column of these values as `Value` words.
std::size_t RecordColumnHash::operator()(std::span<const std::uint32_t> values) const noexcept {
  std::size_t seed = values.size();
  for (const std::uint32_t value : values) seed = mix(seed, mix(0, value));
  return seed;
}

// Equality for the raw-value lookup into columns_. A column matches only when it has the same
// length and every word is a Value equal to the raw value at that place; any symbol word makes it
// unequal.
bool RecordColumnEqual::operator()(std::span<const std::uint32_t> values,
                                   const std::vector<StaticTemplateRecordWord>& column) const noexcept {
  if (values.size() != column.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t* value = column[i].as_value();
    if (!value || *value != values[i]) return false;
  }
  return true;
}

// Negative offsets wrap into size_t before mixing; the offset count seeds the hash, as with
// columns.
std::size_t OffsetsHash::operator()(std::span<const std::int64_t> offsets) const noexcept {
  std::size_t seed = offsets.size();
  for (const std::int64_t offset : offsets) seed = mix(seed, static_cast<std::size_t>(offset));
  return seed;
}

}  // namespace detail

namespace {

// setzi loads 20 bits: smaller values need no record word.
constexpr std::uint32_t kSetziLimit = 0x100000;

// Wraps each raw value as a Value word, in order, so the column can be pushed into rows_ and used
// as a key in columns_.
std::vector<StaticTemplateRecordWord> as_words(std::span<const std::uint32_t> values) {
  std::vector<StaticTemplateRecordWord> words;
  words.reserve(values.size());
  for (const std::uint32_t value : values) words.push_back(StaticTemplateRecordWord::value(value));
  return words;
}

}  // namespace

// One row per instance. Each pushed column adds one word to every row, so all rows keep the same
// length.
TemplateRecords::TemplateRecords(std::size_t instances) : rows_(instances) {}

// The new column's slot is the current row length, which is the index its words land at; with zero
// instances the slot is 0. If that index does not fit in 16 bits, the error returns before any row
// grows.
Result<std::uint16_t> TemplateRecords::push_column(std::span<const StaticTemplateRecordWord> words) {
  VRK_ASSERT(words.size() == rows_.size());
  const std::size_t length = rows_.empty() ? 0 : rows_.front().size();
  const std::uint16_t slot = CODEGEN_TRY(detail::narrow<std::uint16_t>(length));
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i].push_back(words[i]);
  return slot;
}

// Picks the cheapest reading of one value per instance. Example with three instances: {5,5,5}
// becomes Constant 5, and {0x200000,0x200000,0x200000} becomes a Shared word. {10,20,30} is stored
// as a new column; a later {13,23,33} has the same offsets {0,10,20} with base 10, so it reads as
// that column plus 3, because one add is fewer than 3 instances.
Result<TemplateValue> TemplateRecords::values(std::span<const std::uint32_t> values) {
  VRK_ASSERT(values.size() == rows_.size() && !values.empty());
  const std::uint32_t first = values.front();
  if (std::ranges::all_of(values, [first](std::uint32_t v) { return v == first; })) {
    if (first < kSetziLimit) return TemplateValue{TemplateValue::Constant{first}};
    return shared(StaticTemplateRecordWord::value(first));
  }

  if (const auto found = columns_.find(values); found != columns_.end())
    return TemplateValue{TemplateValue::Record{found->second}};

  // offsets_ is a member buffer reused and cleared on every call. It holds each value minus the
  // first, so any two columns that differ by one constant have equal offsets.
  std::vector<std::int64_t>& offsets = offsets_;
  offsets.clear();
  for (const std::uint32_t value : values) offsets.push_back(std::int64_t{value} - std::int64_t{first});
  if (const auto affine = affine_columns_.find(std::span<const std::int64_t>(offsets));
      affine != affine_columns_.end()) {
    const auto [slot, base] = affine->second;
    // base is the first value of the stored column, so the new values equal that column plus first
    // - base at every instance.
    const std::int64_t offset = std::int64_t{first} - std::int64_t{base};
    // A column plus a constant pays off while the adds cost less than
    // storing the value once per instance.
    if (std::in_range<std::int32_t>(offset) &&
        add_immediate_steps(static_cast<std::int32_t>(offset)) < values.size())
      return TemplateValue{TemplateValue::RecordOffset{slot, static_cast<std::int32_t>(offset)}};
  }

  // Nothing cheaper fits, so the values become a new column. It is recorded for exact reuse, and
  // insert_or_assign makes it, rather than any earlier column with the same offsets, the column
  // later sets read relative to.
  std::vector<StaticTemplateRecordWord> column = as_words(values);
  const std::uint16_t slot = CODEGEN_TRY(push_column(column));
  columns_.emplace(std::move(column), slot);
  affine_columns_.insert_or_assign(offsets, std::pair{slot, first});
  return TemplateValue{TemplateValue::Record{slot}};
}

// Works like values() for words that may be symbols. Equal words always become a shared word, even
// small values, since there is no Constant path; repeated columns reuse their slot; no offset
// reading is tried.
Result<TemplateValue> TemplateRecords::words(std::span<const StaticTemplateRecordWord> words) {
  VRK_ASSERT(words.size() == rows_.size() && !words.empty());
  const StaticTemplateRecordWord& first = words.front();
  if (std::ranges::all_of(words, [&first](const StaticTemplateRecordWord& w) { return w == first; }))
    return shared(first);

  std::vector<StaticTemplateRecordWord> column(words.begin(), words.end());
  if (const auto found = columns_.find(column); found != columns_.end())
    return TemplateValue{TemplateValue::Record{found->second}};
  const std::uint16_t slot = CODEGEN_TRY(push_column(column));
  columns_.emplace(std::move(column), slot);
  return TemplateValue{TemplateValue::Record{slot}};
}

// Equal words get a single slot in shared_, found through shared_values_. A new slot is shared_'s
// current size, and the call fails before anything is added if that size does not fit in 16 bits.
Result<TemplateValue> TemplateRecords::shared(const StaticTemplateRecordWord& word) {
  if (const auto found = shared_values_.find(word); found != shared_values_.end())
    return TemplateValue{TemplateValue::Shared{found->second}};
  const std::uint16_t slot = CODEGEN_TRY(detail::narrow<std::uint16_t>(shared_.size()));
  shared_.push_back(word);
  shared_values_.emplace(word, slot);
  return TemplateValue{TemplateValue::Shared{slot}};
}

std::size_t add_immediate_steps(std::int32_t offset) {
  // One add moves at most 0x7FFF up or 0x8000 down.
  const std::int64_t o = offset;
  // Rounds up: 0 needs 0 adds, 32767 needs 1 and 32768 needs 2; on the negative side -32768 needs
  // 1 and -32769 needs 2.
  if (o >= 0) return static_cast<std::size_t>((o + 32766) / 32767);
  return static_cast<std::size_t>((-o + 32767) / 32768);
}

}  // namespace vrk_runtime::static_codegen
