// Packing, lookup and change of a command's name-ordered metadata entries.
#include "vrk_compiler/command_metadata.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "vrk_base/fatal.hpp"

namespace vrk_compiler {

namespace {

constexpr std::size_t kMetadataHeaderBytes = 2 * sizeof(std::uint32_t);

std::uint32_t metadata_length(std::size_t size) {
  VRK_ASSERT_MSG(size <= UINT32_MAX, "a metadata text over 4 GiB");
  return static_cast<std::uint32_t>(size);
}

void append_metadata_entry(std::string& packed, std::string_view name, std::string_view value) {
  char header[kMetadataHeaderBytes];
  const std::uint32_t sizes[2] = {metadata_length(name.size()), metadata_length(value.size())};
  std::memcpy(header, sizes, sizeof header);
  packed.append(header, sizeof header);
  packed.append(name);
  packed.append(value);
}

std::size_t packed_metadata_bytes(std::string_view name, std::string_view value) {
  return kMetadataHeaderBytes + name.size() + value.size();
}

// Name order as std::map<std::string, ...> has it.
bool metadata_name_less(const CommandMetadata::value_type& a, const CommandMetadata::value_type& b) noexcept {
  return a.first < b.first;
}

}  // namespace

CommandMetadata::value_type CommandMetadata::const_iterator::operator*() const noexcept {
  std::uint32_t sizes[2];
  std::memcpy(sizes, at_, sizeof sizes);
  const char* name = at_ + kMetadataHeaderBytes;
  return {std::string_view(name, sizes[0]), std::string_view(name + sizes[0], sizes[1])};
}

CommandMetadata::const_iterator& CommandMetadata::const_iterator::operator++() noexcept {
  std::uint32_t sizes[2];
  std::memcpy(sizes, at_, sizeof sizes);
  at_ += kMetadataHeaderBytes + std::size_t{sizes[0]} + sizes[1];
  return *this;
}

CommandMetadata::CommandMetadata(std::initializer_list<value_type> entries) {
  // Lists are short and nearly always given in name order: sorted on the
  // stack, stably, so that the first of equal names stays in front, where it
  // is kept.
  constexpr std::size_t kOnStack = 16;
  std::array<value_type, kOnStack> on_stack;
  std::vector<value_type> on_heap;
  std::span<value_type> sorted;
  if (entries.size() <= kOnStack) {
    std::ranges::copy(entries, on_stack.begin());
    sorted = std::span(on_stack).first(entries.size());
  } else {
    on_heap.assign(entries.begin(), entries.end());
    sorted = on_heap;
  }
  // Insertion sort: stable and without the scratch buffer of std::stable_sort.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const value_type entry = sorted[i];
    std::size_t j = i;
    for (; j > 0 && metadata_name_less(entry, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
    sorted[j] = entry;
  }
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first == sorted[i - 1].first) continue;
    bytes += packed_metadata_bytes(sorted[i].first, sorted[i].second);
  }
  packed_.reserve(bytes);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first == sorted[i - 1].first) continue;
    append_metadata_entry(packed_, sorted[i].first, sorted[i].second);
    ++count_;
  }
}

CommandMetadata::CommandMetadata(const std::map<std::string, std::string>& entries) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : entries) bytes += packed_metadata_bytes(name, value);
  packed_.reserve(bytes);
  for (const auto& [name, value] : entries) append_metadata_entry(packed_, name, value);
  count_ = metadata_length(entries.size());
}

CommandMetadata::const_iterator CommandMetadata::find(std::string_view name) const noexcept {
  for (const_iterator it = begin(); it != end(); ++it) {
    const std::string_view entry = (*it).first;
    if (entry == name) return it;
    if (name < entry) break;
  }
  return end();
}

std::string_view CommandMetadata::at(std::string_view name) const {
  const const_iterator it = find(name);
  VRK_ASSERT_MSG(it != end(), "no metadata entry of that name");
  return (*it).second;
}

void CommandMetadata::insert_or_assign(std::string_view name, std::string_view value) {
  // `name` and `value` may view this metadata's own buffer: copied before the
  // buffer changes.
  const std::string copied_name(name);
  const std::string copied(value);
  name = copied_name;
  const_iterator it = begin();
  for (; it != end(); ++it) {
    if (!((*it).first < name)) break;
  }
  const std::size_t at = static_cast<std::size_t>(it.at_ - packed_.data());
  if (it != end() && (*it).first == name) {
    const auto [old_name, old_value] = *it;
    const std::size_t value_at = at + kMetadataHeaderBytes + old_name.size();
    packed_.replace(value_at, old_value.size(), copied);
    const std::uint32_t value_size = metadata_length(copied.size());
    std::memcpy(packed_.data() + at + sizeof(std::uint32_t), &value_size, sizeof value_size);
    return;
  }
  std::string entry;
  entry.reserve(packed_metadata_bytes(name, copied));
  append_metadata_entry(entry, name, copied);
  packed_.insert(at, entry);
  ++count_;
}

void CommandMetadata::clear() noexcept {
  std::string().swap(packed_);
  count_ = 0;
}

bool operator==(const CommandMetadata& a, const std::map<std::string, std::string>& b) noexcept {
  if (a.size() != b.size()) return false;
  auto other = b.begin();
  for (const auto [name, value] : a) {
    if (name != other->first || value != other->second) return false;
    ++other;
  }
  return true;
}

}  // namespace vrk_compiler
