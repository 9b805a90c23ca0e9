// Packing, lookup and change of a command's name-ordered metadata entries.
#include "vrk_compiler/command_metadata.hpp"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "vrk_base/fatal.hpp"

namespace vrk_compiler {

namespace {

// Each entry is packed as two 32-bit lengths, name then value, followed by the name bytes and the
// value bytes, with no terminator or padding.
constexpr std::size_t kMetadataEntryHeaderBytes = 2 * sizeof(std::uint32_t);

// Lengths are kept in 32 bits, so a larger size ends the process by assertion instead of being cut
// short.
std::uint32_t metadata_length(std::size_t size) {
  VRK_ASSERT_MSG(size <= UINT32_MAX, "metadata over 4 GiB");
  return static_cast<std::uint32_t>(size);
}

// For example, name "ab" with value "xyz" packs into 8 + 2 + 3 = 13 bytes.
std::size_t packed_metadata_bytes(std::string_view name, std::string_view value) {
  return kMetadataEntryHeaderBytes + name.size() + value.size();
}

// Writes one entry at `out` and returns the byte after it.
char* write_metadata_entry(char* out, std::string_view name, std::string_view value) {
  // The lengths go through memcpy because entries start at any byte offset, so `out` need not be
  // aligned for a uint32_t.
  const std::uint32_t sizes[2] = {metadata_length(name.size()), metadata_length(value.size())};
  std::memcpy(out, sizes, sizeof sizes);
  out += sizeof sizes;
  // An empty view's data pointer may be null, and memcpy from null is undefined even for zero
  // bytes, so empty parts are skipped.
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  out += name.size();
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  return out + value.size();
}

}  // namespace

// The returned views point into the block itself, so they stay valid only as long as that block
// does.
CommandMetadata::value_type CommandMetadata::const_iterator::operator*() const noexcept {
  std::uint32_t sizes[2];
  std::memcpy(sizes, at_, sizeof sizes);
  const char* name = at_ + kMetadataEntryHeaderBytes;
  return {std::string_view(name, sizes[0]), std::string_view(name + sizes[0], sizes[1])};
}

// Steps over the header and both lengths: an entry with a 2-byte name and a 3-byte value moves the
// iterator 13 bytes.
CommandMetadata::const_iterator& CommandMetadata::const_iterator::operator++() noexcept {
  std::uint32_t sizes[2];
  std::memcpy(sizes, at_, sizeof sizes);
  at_ += kMetadataEntryHeaderBytes + std::size_t{sizes[0]} + sizes[1];
  return *this;
}

// The block is a Header holding count and byte total, then `bytes` bytes for the caller to fill
// with packed entries.
char* CommandMetadata::allocate_block(std::size_t count, std::size_t bytes) {
  const Header header{metadata_length(count), metadata_length(bytes)};
  char* block = new char[sizeof(Header) + bytes];
  std::memcpy(block, &header, sizeof header);
  return block;
}

// A zero block_ means empty metadata, read as zero entries and zero bytes without touching memory.
CommandMetadata::Header CommandMetadata::header() const noexcept {
  Header header{0, 0};
  if (block_ != 0) std::memcpy(&header, data(), sizeof header);
  return header;
}

CommandMetadata::CommandMetadata(std::initializer_list<value_type> entries) {
  if (entries.size() == 0) return;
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
    // The entry is copied out before the shifting below overwrites its slot.
    const value_type entry = sorted[i];
    std::size_t j = i;
    // The comparison is strict, so an entry never moves ahead of an equal name, which keeps the
    // first of equal names in front.
    for (; j > 0 && entry.first < sorted[j - 1].first; --j) sorted[j] = sorted[j - 1];
    sorted[j] = entry;
  }
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // After sorting, equal names are adjacent, and only the first of each run counts; the writing
    // loop skips by the same test, so the sizes match what is written.
    if (i > 0 && sorted[i].first == sorted[i - 1].first) continue;
    ++count;
    bytes += packed_metadata_bytes(sorted[i].first, sorted[i].second);
  }
  char* block = allocate_block(count, bytes);
  own(block);
  char* out = block + sizeof(Header);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first == sorted[i - 1].first) continue;
    out = write_metadata_entry(out, sorted[i].first, sorted[i].second);
  }
}

// A std::map is already name-ordered with unique names, so entries are sized and packed directly
// in its order.
CommandMetadata::CommandMetadata(const std::map<std::string, std::string>& entries) {
  if (entries.empty()) return;
  std::size_t bytes = 0;
  for (const auto& [name, value] : entries) bytes += packed_metadata_bytes(name, value);
  char* block = allocate_block(entries.size(), bytes);
  own(block);
  char* out = block + sizeof(Header);
  for (const auto& [name, value] : entries) out = write_metadata_entry(out, name, value);
}

// An owned block is copied whole, header and packed bytes, so the copy owns a block of its own.
CommandMetadata::CommandMetadata(const CommandMetadata& other) {
  // A copy of a view is a view of the same block.
  if (other.block_ == 0 || other.is_borrowed()) {
    block_ = other.block_;
    return;
  }
  const std::size_t total = sizeof(Header) + other.header().bytes;
  char* block = new char[total];
  std::memcpy(block, other.data(), total);
  own(block);
}

CommandMetadata& CommandMetadata::operator=(const CommandMetadata& other) {
  // Builds the copy first and then assigns it, so a self-assignment is skipped outright.
  if (this != &other) *this = CommandMetadata(other);
  return *this;
}

// The view holds the owner's block with kBorrowedTag set, and the copy constructor keeps such
// views as views.
CommandMetadata CommandMetadata::borrowed(const CommandMetadata& owner) noexcept {
  CommandMetadata view;
  // An empty metadata has no block to share.
  if (owner.block_ != 0) view.block_ = owner.block_ | kBorrowedTag;
  return view;
}

CommandMetadata::const_iterator CommandMetadata::begin() const noexcept {
  // Empty metadata gives null for both begin and end, so loops over it run zero times.
  return const_iterator(block_ == 0 ? nullptr : data() + sizeof(Header));
}

CommandMetadata::const_iterator CommandMetadata::end() const noexcept {
  return const_iterator(block_ == 0 ? nullptr : data() + sizeof(Header) + header().bytes);
}

std::size_t CommandMetadata::size() const noexcept { return header().count; }

// Names are ascending, so the scan stops once it passes `name`: looking for "b" among "a" and "c"
// stops at "c".
CommandMetadata::const_iterator CommandMetadata::find(std::string_view name) const noexcept {
  const const_iterator last = end();
  for (const_iterator it = begin(); it != last; ++it) {
    const std::string_view entry = (*it).first;
    if (entry == name) return it;
    if (name < entry) break;
  }
  return last;
}

std::string_view CommandMetadata::at(std::string_view name) const {
  const const_iterator it = find(name);
  VRK_ASSERT_MSG(it != end(), "no metadata entry of that name");
  return (*it).second;
}

void CommandMetadata::insert_or_assign(std::string_view name, std::string_view value) {
  // A new block is written before the old one goes: `name` and `value` may
  // view the old one.
  const const_iterator first = begin();
  const const_iterator last = end();
  const_iterator at = first;
  // Stops at the first entry whose name is not less than `name`, the place where it belongs.
  for (; at != last && (*at).first < name; ++at) {
  }
  const bool replaces = at != last && (*at).first == name;
  const const_iterator after = replaces ? std::next(at) : at;
  // Byte counts of the entries kept before and after the new one, measured between iterator
  // positions.
  const std::size_t before_bytes = static_cast<std::size_t>(at.at_ - first.at_);
  const std::size_t after_bytes = static_cast<std::size_t>(last.at_ - after.at_);
  const Header old = header();
  char* block =
      allocate_block(old.count + (replaces ? 0 : 1), before_bytes + packed_metadata_bytes(name, value) + after_bytes);
  char* out = block + sizeof(Header);
  if (before_bytes != 0) std::memcpy(out, first.at_, before_bytes);
  out = write_metadata_entry(out + before_bytes, name, value);
  if (after_bytes != 0) std::memcpy(out, after.at_, after_bytes);
  clear();
  own(block);
}

bool operator==(const CommandMetadata& a, const CommandMetadata& b) noexcept {
  // Empty metadata equals only empty metadata; otherwise equal headers mean equal byte totals, so
  // the second memcmp reads the same length from both.
  if (a.block_ == 0 || b.block_ == 0) return a.block_ == b.block_;
  const CommandMetadata::Header header = a.header();
  return std::memcmp(a.data(), b.data(), sizeof header) == 0 &&
         std::memcmp(a.data() + sizeof header, b.data() + sizeof header, header.bytes) == 0;
}

bool operator==(const CommandMetadata& a, const std::map<std::string, std::string>& b) noexcept {
  // With equal sizes and both sides in name order, walking the two together never runs past the
  // map's end.
  if (a.size() != b.size()) return false;
  auto other = b.begin();
  for (const auto [name, value] : a) {
    if (name != other->first || value != other->second) return false;
    ++other;
  }
  return true;
}

}  // namespace vrk_compiler
