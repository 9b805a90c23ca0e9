#pragma once

// The profile metadata of a kernel command: a few name/value texts, ordered by
// name, each name at most once. An encoder layer plans hundreds of thousands
// of commands, so the entries are packed into one heap block (none while
// empty, and the metadata itself is one pointer) instead of a tree node and
// two strings each; reads hand out views into that block. Commands planned
// alike in many layers can share one block: a borrowed metadata views a block
// that another one owns.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vrk_compiler {

class CommandMetadata {
 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;
  using size_type = std::size_t;

  // Visits the entries in name order; an entry is a pair of views into the
  // metadata, valid until it next changes.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CommandMetadata::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const noexcept { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const noexcept;
    pointer operator->() const noexcept { return pointer{**this}; }
    const_iterator& operator++() noexcept;
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const_iterator a, const_iterator b) noexcept { return a.at_ == b.at_; }

   private:
    friend class CommandMetadata;
    explicit const_iterator(const char* at) noexcept : at_(at) {}
    const char* at_ = nullptr;
  };
  using iterator = const_iterator;

  // Assigns one entry through `metadata[name] = value`.
  class EntrySlot {
   public:
    EntrySlot& operator=(std::string_view value) {
      metadata_->insert_or_assign(name_, value);
      return *this;
    }

   private:
    friend class CommandMetadata;
    EntrySlot(CommandMetadata* metadata, std::string_view name) noexcept : metadata_(metadata), name_(name) {}
    CommandMetadata* metadata_;
    std::string_view name_;
  };

  CommandMetadata() = default;
  CommandMetadata(const CommandMetadata& other);
  CommandMetadata& operator=(const CommandMetadata& other);
  // A moved-from metadata is empty.
  CommandMetadata(CommandMetadata&& other) noexcept : block_(std::exchange(other.block_, 0)) {}
  CommandMetadata& operator=(CommandMetadata&& other) noexcept {
    if (this != &other) {
      clear();
      block_ = std::exchange(other.block_, 0);
    }
    return *this;
  }
  ~CommandMetadata() { clear(); }

  // As a map built from the list: a name given twice keeps its first value.
  CommandMetadata(std::initializer_list<value_type> entries);
  CommandMetadata(const std::map<std::string, std::string>& entries);

  // The entries of `owner` without a copy: the result, and every copy of it,
  // views the block that `owner` holds, which must neither change nor go
  // while they exist (moving `owner` hands the block on unchanged). Changing
  // a borrowed metadata first gives it a block of its own; clearing it lets
  // go of the view.
  static CommandMetadata borrowed(const CommandMetadata& owner) noexcept;
  bool is_borrowed() const noexcept { return (block_ & kBorrowedTag) != 0; }

  std::size_t size() const noexcept;
  bool empty() const noexcept { return block_ == 0; }
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  // The entry named `name`, or end().
  const_iterator find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != end(); }
  std::size_t count(std::string_view name) const noexcept { return contains(name) ? 1 : 0; }
  // The value named `name`, which must be present.
  std::string_view at(std::string_view name) const;

  // Sets the value of `name`, adding the entry in its place when it is new.
  void insert_or_assign(std::string_view name, std::string_view value);
  EntrySlot operator[](std::string_view name) noexcept { return EntrySlot(this, name); }
  // Removes every entry and gives the buffer back (a borrowed one stays with
  // its owner).
  void clear() noexcept {
    if (!is_borrowed()) delete[] reinterpret_cast<char*>(block_);
    block_ = 0;
  }

  friend bool operator==(const CommandMetadata& a, const CommandMetadata& b) noexcept;
  friend bool operator==(const CommandMetadata& a, const std::map<std::string, std::string>& b) noexcept;

 private:
  // The block: this header, then each entry as the name's and the value's
  // byte counts (32 bits each) and the name's and the value's bytes, in name
  // order. No block while there are no entries.
  struct Header {
    std::uint32_t count;
    std::uint32_t bytes;  // of the entries
  };
  static char* allocate_block(std::size_t count, std::size_t bytes);
  Header header() const noexcept;
  const char* data() const noexcept { return reinterpret_cast<const char*>(block_ & ~kBorrowedTag); }
  void own(char* block) noexcept { block_ = reinterpret_cast<std::uintptr_t>(block); }

  // The block's address, plus kBorrowedTag while the block is another
  // metadata's and so never freed here: one word, as a command holds one
  // metadata and a schedule millions of commands. Blocks come from new[],
  // aligned to at least 16 bytes, so the lowest bit is free.
  static constexpr std::uintptr_t kBorrowedTag = 1;
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ > kBorrowedTag);
  std::uintptr_t block_ = 0;
};

}  // namespace vrk_compiler
