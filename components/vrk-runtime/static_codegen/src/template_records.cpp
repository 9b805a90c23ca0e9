// Template records: which value a template body reads as a constant, a shared
// word, a record column or a column plus an offset.

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "vrk_base/fatal.hpp"
#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"

namespace vrk_runtime::static_codegen {

namespace detail {

namespace {

// One multiply-xorshift round per value keeps hash tables with linear
// probing free of clusters.
constexpr std::size_t mix(std::size_t seed, std::uint64_t value) noexcept {
  // The right shift folds high product bits into the low bits, which matters because SlotTable
  // picks a bucket by masking the low bits of the hash.
  std::uint64_t h = (seed ^ value) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

std::size_t RecordWordHash::operator()(const StaticTemplateRecordWord& word) const noexcept {
  // Numbers and symbols start from different seeds, 0 and 1, so a number and a symbol whose string
  // hash equals that number still hash apart.
  if (const std::uint32_t* value = word.as_value()) return mix(0, *value);
  return mix(1, std::hash<std::string>{}(*word.as_symbol()));
}

// The table uses open addressing with linear probing and stores the full hash beside each slot, so
// growing can re-place entries without the key. It grows before the load would pass one half. For
// example, with 64 entries the 33rd insert sees (32 + 1) * 2 = 66 > 64 and moves to 128. The size
// starts at 64 and only doubles, so it stays a power of two, as the mask needs. Equal hash/slot
// pairs are not merged.
void SlotTable::insert(std::size_t hash, std::uint32_t slot) {
  if ((count_ + 1) * 2 > entries_.size()) {
    std::vector<Entry> old =
        std::exchange(entries_, std::vector<Entry>(std::max<std::size_t>(64, entries_.size() * 2)));
    // count_ is rebuilt by the reinserts below. The new table is twice the old one, so they cannot
    // trigger another growth.
    count_ = 0;
    for (const Entry& entry : old)
      if (entry.slot != kEmpty) insert(entry.hash, entry.slot);
  }
  const std::size_t mask = entries_.size() - 1;
  std::size_t i = hash & mask;
  while (entries_[i].slot != kEmpty) i = (i + 1) & mask;
  entries_[i] = Entry{hash, slot};
  ++count_;
}

void SlotTable::clear() {
  // Keeps the vector's size, so a cleared table does not regrow from 64 entries.
  std::ranges::fill(entries_, Entry{});
  count_ = 0;
}

}  // namespace detail

namespace {

using detail::mix;

// setzi loads 20 bits: smaller values need no record word.
constexpr std::uint32_t kSetziLimit = 0x100000;

// A column hashes as its cells; a number hashes as itself, so a column of
// numbers is found the same whether asked for as values or as words. Cells
// are mixed in four independent lanes, folded at the end: a column has a cell
// per instance, and one chain of multiplies over all of them would make every
// lookup wait on the chain.
template <class Key>
std::size_t column_hash(std::size_t count, Key key) noexcept {
  // Each lane starts from a different value, and the column length enters every lane. For example,
  // with count 6, cells 0 to 3 go one per lane and cells 4 and 5 both go into lane 0.
  std::size_t lanes[4] = {count, count ^ 1, count ^ 2, count ^ 3};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4)
    for (std::size_t k = 0; k < 4; ++k) lanes[k] = mix(lanes[k], key(i + k));
  for (; i < count; ++i) lanes[0] = mix(lanes[0], key(i));
  return mix(mix(mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
}

std::size_t number_column_hash(std::span<const std::uint32_t> values) noexcept {
  return column_hash(values.size(), [values](std::size_t i) { return std::uint64_t{values[i]}; });
}

std::size_t word_column_hash(std::span<const StaticTemplateRecordWord> words) noexcept {
  return column_hash(words.size(), [words](std::size_t i) {
    const std::uint32_t* value = words[i].as_value();
    // A number cell yields exactly the key number_column_hash gives it, while a symbol yields its
    // string hash with bit 32 flipped. That lets words() find columns made by values().
    return value ? std::uint64_t{*value} : (std::uint64_t{1} << 32) ^ std::hash<std::string>{}(*words[i].as_symbol());
  });
}

// The offsets of each instance from instance 0.
std::size_t offsets_hash(std::span<const std::uint32_t> values) noexcept {
  return column_hash(values.size(), [values](std::size_t i) {
    // Differences are taken in 64 bits, so negative offsets wrap instead of overflowing. For
    // example, {10, 12, 15} and {100, 102, 105} both hash as {0, 2, 5}.
    return static_cast<std::uint64_t>(std::int64_t{values[i]} - std::int64_t{values.front()});
  });
}

// b is indexed by a's length, so callers pass two columns that are both instances_ long.
bool same_offsets(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::int64_t{a[i]} - std::int64_t{a.front()} != std::int64_t{b[i]} - std::int64_t{b.front()}) return false;
  return true;
}

bool all_numbers(std::span<const StaticTemplateRecordWord> words) noexcept {
  return std::ranges::all_of(words, [](const StaticTemplateRecordWord& word) { return word.as_value() != nullptr; });
}

}  // namespace

TemplateRecords::TemplateRecords(std::size_t instances) : instances_(instances) {}

// Empties both lookup tables and the shared words, so slots count from 0 again.
void TemplateRecords::reset(std::size_t instances) {
  instances_ = instances;
  columns_ = 0;
  numbers_.clear();
  word_column_.clear();
  words_.clear();
  columns_by_content_.clear();
  columns_by_offsets_.clear();
  shared_.clear();
  shared_values_.clear();
}

// This is the slot the next pushed column receives. The narrowing fails once 65536 columns exist.
// With zero instances it stays 0, because columns_ never grows.
Result<std::uint16_t> TemplateRecords::next_slot() const {
  // Without instances every record is empty and stays so.
  return vrk_base::narrow_or_error<std::uint16_t>(instances_ == 0 ? 0 : columns_);
}

void TemplateRecords::push_numbers(std::span<const std::uint32_t> values) {
  // numbers_ is column-major: slot s owns cells [s * instances_, (s + 1) * instances_).
  numbers_.insert(numbers_.end(), values.begin(), values.end());
  // A 0 in word_column_ marks a column whose cells live in numbers_.
  word_column_.push_back(0);
  if (instances_ != 0) ++columns_;
}

std::span<const std::uint32_t> TemplateRecords::numbers(std::uint32_t slot) const {
  return std::span<const std::uint32_t>(numbers_).subspan(std::size_t{slot} * instances_, instances_);
}

// An all-number column is stored as numbers, so patches() can compare it cell by cell. Any other
// column gets zero-filled number cells, which keep slot * instances_ indexing valid. Its
// word_column_ entry is the 1-based index of its block in words_. For example, with 3 instances
// and 6 stored words, place = 6 / 3 + 1 = 3, at words_[6..8].
Result<std::uint16_t> TemplateRecords::push_column(std::span<const StaticTemplateRecordWord> words) {
  VRK_ASSERT(words.size() == instances_);
  VRK_ASSIGN_OR_RETURN(const std::uint16_t slot, next_slot());
  if (all_numbers(words)) {
    for (const StaticTemplateRecordWord& word : words) numbers_.push_back(*word.as_value());
    word_column_.push_back(0);
  } else {
    numbers_.resize(numbers_.size() + instances_, 0);
    word_column_.push_back(static_cast<std::uint32_t>(words_.size() / std::max<std::size_t>(instances_, 1) + 1));
    words_.insert(words_.end(), words.begin(), words.end());
  }
  if (instances_ != 0) ++columns_;
  return slot;
}

// The cheapest form is tried first. An all-equal column becomes a constant or a shared word; next
// comes an identical existing column, then an existing column plus an offset; only after that is a
// new column stored.
Result<TemplateValue> TemplateRecords::values(std::span<const std::uint32_t> values) {
  VRK_ASSERT(values.size() == instances_ && !values.empty());
  const std::uint32_t first = values.front();
  // Without an early exit the comparison runs on vectors.
  std::uint32_t differ = 0;
  for (const std::uint32_t v : values) differ |= v ^ first;
  if (differ == 0) {
    // For example, 0xFFFFF is loaded directly, while 0x100000 becomes a shared word.
    if (first < kSetziLimit) return TemplateValue{TemplateValue::Constant{first}};
    return shared(StaticTemplateRecordWord::value(first));
  }

  const std::size_t hash = number_column_hash(values);
  const auto same_numbers = [&](std::uint32_t slot) {
    // The word_column_ check stops a word column's zero filler cells from matching.
    return word_column_[slot] == 0 && std::ranges::equal(numbers(slot), values);
  };
  if (const auto* found = columns_by_content_.find(hash, same_numbers))
    return TemplateValue{TemplateValue::Record{static_cast<std::uint16_t>(found->slot)}};

  const std::size_t offsets = offsets_hash(values);
  auto* affine =
      columns_by_offsets_.find(offsets, [&](std::uint32_t slot) { return same_offsets(numbers(slot), values); });
  if (affine) {
    // For example, an existing column {10, 12, 15} and values {1010, 1012, 1015} give offset 1000.
    // add_immediate_steps(1000) is 1, which is below the instance count of at least 2.
    const std::int64_t offset = std::int64_t{first} - std::int64_t{numbers(affine->slot).front()};
    // A column plus a constant pays off while the adds cost less than
    // storing the value once per instance.
    if (std::in_range<std::int32_t>(offset) && add_immediate_steps(static_cast<std::int32_t>(offset)) < values.size())
      return TemplateValue{
          TemplateValue::RecordOffset{static_cast<std::uint16_t>(affine->slot), static_cast<std::int32_t>(offset)}};
  }

  VRK_ASSIGN_OR_RETURN(const std::uint16_t slot, next_slot());
  // This point is reached when there is no affine match or when the offset needs too many adds.
  push_numbers(values);
  columns_by_content_.insert(hash, slot);
  if (affine) {
    // The offsets table keeps one slot per pattern, so later offsets are measured from this newest
    // column.
    affine->slot = slot;
  } else {
    columns_by_offsets_.insert(offsets, slot);
  }
  return TemplateValue{TemplateValue::Record{slot}};
}

// Unlike values(), an all-equal column here always becomes a shared word, never a constant.
Result<TemplateValue> TemplateRecords::words(std::span<const StaticTemplateRecordWord> words) {
  VRK_ASSERT(words.size() == instances_ && !words.empty());
  const StaticTemplateRecordWord& first = words.front();
  if (std::ranges::all_of(words, [&first](const StaticTemplateRecordWord& w) { return w == first; }))
    return shared(first);

  const std::size_t hash = word_column_hash(words);
  const auto same_words = [&](std::uint32_t slot) {
    if (const std::uint32_t place = word_column_[slot]; place != 0)
      return std::ranges::equal(std::span(words_).subspan(std::size_t{place - 1} * instances_, instances_), words);
    // For a number column, every word must be a number equal to its cell. That way a column of
    // number words finds a column stored by values().
    const std::span<const std::uint32_t> cells = numbers(slot);
    for (std::size_t i = 0; i < instances_; ++i) {
      const std::uint32_t* value = words[i].as_value();
      if (!value || *value != cells[i]) return false;
    }
    return true;
  };
  if (const auto* found = columns_by_content_.find(hash, same_words))
    return TemplateValue{TemplateValue::Record{static_cast<std::uint16_t>(found->slot)}};
  // Word columns enter only the content table, so values() never builds an offset from them.
  VRK_ASSIGN_OR_RETURN(const std::uint16_t slot, push_column(words));
  columns_by_content_.insert(hash, slot);
  return TemplateValue{TemplateValue::Record{slot}};
}

Result<TemplateValue> TemplateRecords::shared(const StaticTemplateRecordWord& word) {
  if (const auto found = shared_values_.find(word); found != shared_values_.end())
    return TemplateValue{TemplateValue::Shared{found->second}};
  // The narrowing is checked before anything is stored, so a failure leaves shared_ and
  // shared_values_ unchanged.
  VRK_ASSIGN_OR_RETURN(const std::uint16_t slot, vrk_base::narrow_or_error<std::uint16_t>(shared_.size()));
  shared_.push_back(word);
  shared_values_.emplace(word, slot);
  return TemplateValue{TemplateValue::Shared{slot}};
}

// Transposes the column-major store into one row per instance, with columns_ words each. Number
// cells come back as value words. With zero instances the result is empty.
std::vector<std::vector<StaticTemplateRecordWord>> TemplateRecords::rows() const {
  std::vector<std::vector<StaticTemplateRecordWord>> rows(instances_);
  for (std::size_t i = 0; i < instances_; ++i) {
    std::vector<StaticTemplateRecordWord>& row = rows[i];
    row.reserve(columns_);
    for (std::size_t c = 0; c < columns_; ++c) {
      if (const std::uint32_t place = word_column_[c]; place != 0) {
        row.push_back(words_[std::size_t{place - 1} * instances_ + i]);
      } else {
        row.push_back(StaticTemplateRecordWord::value(numbers_[c * instances_ + i]));
      }
    }
  }
  return rows;
}

Result<std::vector<StaticTemplatePatch>> TemplateRecords::patches(bool cyclic) const {
  const std::size_t n = instances_;
  // patches[0] stays empty, since record 0 is the starting state.
  std::vector<StaticTemplatePatch> patches(n + (cyclic && n != 0 ? 1 : 0));
  if (n == 0) return patches;
  // Patch p (from 1) turns record p - 1 into record p; the reset patch turns
  // the last record into the first. A column's cells lie side by side, so
  // each pass reads the columns in order, and a column of numbers (nearly
  // every column) is compared cell by cell without looking at words.
  const std::size_t count = patches.size();
  // For example, with n = 3 and cyclic, count is 4: patch 1 is 0→1, patch 2 is 1→2, and patch 3 is
  // 2→0.
  const auto from_of = [n](std::size_t p) { return p < n ? p - 1 : n - 1; };
  const auto to_of = [n](std::size_t p) { return p < n ? p : 0; };
  const auto word_at = [this](std::uint32_t place, std::size_t i) -> const StaticTemplateRecordWord& {
    return words_[std::size_t{place - 1} * instances_ + i];
  };
  // The counting pass must mirror the emitting pass below condition for condition, or the reserved
  // sizes drift. Reserving is only a capacity hint.
  std::vector<std::size_t> changes(count, 0);
  for (std::size_t c = 0; c < columns_; ++c) {
    if (const std::uint32_t place = word_column_[c]; place != 0) {
      for (std::size_t p = 1; p < count; ++p) changes[p] += word_at(place, from_of(p)) == word_at(place, to_of(p)) ? 0 : 1;
      continue;
    }
    const std::uint32_t* cells = numbers_.data() + c * n;
    for (std::size_t p = 1; p < n; ++p) changes[p] += cells[p] != cells[p - 1] ? 1 : 0;
    // count exceeds n only when cyclic is set, giving the reset patch.
    if (count > n) changes[n] += cells[n - 1] != cells[0] ? 1 : 0;
  }
  for (std::size_t p = 1; p < count; ++p) patches[p].reserve(changes[p]);

  // A change that fits in an int16 is stored as a delta; otherwise the full new value is stored.
  // For example, 40000→39990 gives delta -10, while 100→40000 gives 39900, which is stored as the
  // value 40000.
  const auto add_number = [&patches](std::size_t p, std::uint16_t slot, std::uint32_t before, std::uint32_t after) {
    StaticTemplatePatchEntry& entry = patches[p].emplace_back();
    entry.slot = slot;
    const std::int64_t delta = std::int64_t{after} - std::int64_t{before};
    if (std::in_range<std::int16_t>(delta)) {
      entry.value.value.emplace<StaticTemplatePatchValue::Delta>(static_cast<std::int16_t>(delta));
    } else {
      entry.value.value.emplace<StaticTemplateRecordWord>(StaticTemplateRecordWord::value(after));
    }
  };
  for (std::size_t c = 0; c < columns_; ++c) {
    // The column index becomes the patch slot, and narrowing returns an error if it does not fit.
    VRK_ASSIGN_OR_RETURN(const std::uint16_t slot, vrk_base::narrow_or_error<std::uint16_t>(c));
    if (const std::uint32_t place = word_column_[c]; place != 0) {
      for (std::size_t p = 1; p < count; ++p) {
        const StaticTemplateRecordWord& before = word_at(place, from_of(p));
        const StaticTemplateRecordWord& after = word_at(place, to_of(p));
        if (before == after) continue;
        // A delta needs both sides to be numbers; a change involving a symbol stores the whole new
        // word.
        if (before.as_value() && after.as_value()) {
          add_number(p, slot, *before.as_value(), *after.as_value());
        } else {
          StaticTemplatePatchEntry& entry = patches[p].emplace_back();
          entry.slot = slot;
          entry.value.value.emplace<StaticTemplateRecordWord>(after);
        }
      }
      continue;
    }
    const std::uint32_t* cells = numbers_.data() + c * n;
    for (std::size_t p = 1; p < n; ++p)
      if (cells[p] != cells[p - 1]) add_number(p, slot, cells[p - 1], cells[p]);
    if (count > n && cells[n - 1] != cells[0]) add_number(n, slot, cells[n - 1], cells[0]);
  }
  return patches;
}

std::vector<std::vector<StaticTemplateRecordWord>> TemplateRecords::take_rows() && {
  // Being callable only on an rvalue, this hands off the rows and leaves an empty store with the
  // same instance count.
  std::vector<std::vector<StaticTemplateRecordWord>> out = rows();
  *this = TemplateRecords(instances_);
  return out;
}

std::size_t add_immediate_steps(std::int32_t offset) {
  // One add moves at most 0x7FFF up or 0x8000 down.
  const std::int64_t o = offset;
  // This is a ceiling division by each direction's step. For example, 0 gives 0, 32767 gives 1 and
  // 32768 gives 2; -32768 gives 1 and -32769 gives 2.
  if (o >= 0) return static_cast<std::size_t>((o + 32766) / 32767);
  return static_cast<std::size_t>((-o + 32767) / 32768);
}

}  // namespace vrk_runtime::static_codegen
