#pragma once

// The ELF object reader shared by the object check, the linker and the
// driver's loader: a thin, eagerly indexed view over libelf. Section contents
// and the program headers are read on demand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vrk_elf/error.hpp"

struct Elf;

namespace vrk_elf::reader {

enum class SymbolSection : std::uint8_t { Undefined, Absolute, Common, Index, None };

struct Symbol {
  std::size_t index = 0;
  std::optional<std::string> name;  // nullopt: unreadable
  std::uint64_t value = 0;
  std::uint8_t type = 0;
  std::uint8_t binding = 0;
  SymbolSection section_kind = SymbolSection::Undefined;
  std::size_t section_index = 0;  // meaningful for SymbolSection::Index

  bool is_undefined() const { return section_kind == SymbolSection::Undefined; }
  bool is_local() const;
  bool is_file() const;
  // Section index SHN_ABS and not a file symbol.
  bool is_absolute() const;
  // The definition rule: a real section and an object, a function or an
  // untyped symbol that is not a local "$" label.
  bool is_definition() const;
  std::optional<std::size_t> section() const {
    if (section_kind == SymbolSection::Index) return section_index;
    return std::nullopt;
  }
};

struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t symbol = 0;  // 0: no symbol
  std::int64_t addend = 0;
  std::uint32_t type = 0;
};

struct Section {
  std::size_t index = 0;
  std::optional<std::string> name;  // nullopt: unreadable
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::vector<Relocation> relocations;

  bool is_uninitialised() const;
  // Takes space in a linked image: non-empty allocated program data (not
  // thread-local data) or non-thread-local uninitialised data.
  bool is_placeable() const;
};

// A loadable segment (a program header of the loadable type).
struct Segment {
  std::uint64_t virtual_address = 0;
  std::uint64_t memory_size = 0;
  // Where the segment's file bytes lie in the object.
  std::uint64_t file_offset = 0;
  std::uint64_t file_size = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

class Object {
 public:
  static std::expected<Object, ObjectError> parse(std::span<const std::uint8_t> bytes);

  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  ~Object();

  // All sections by index; index 0 is the null section.
  const std::vector<Section>& sections() const { return sections_; }
  std::expected<const Section*, ObjectError> section_by_index(std::size_t index) const;
  // The symbol table without its null entry, in table order.
  std::span<const Symbol> symbols() const;
  std::expected<const Symbol*, ObjectError> symbol_by_index(std::size_t index) const;
  // The section's bytes, inflated when compressed.
  std::expected<std::vector<std::uint8_t>, ObjectError> contents(std::size_t section_index) const;
  // The loadable segments in program-header order; other program headers
  // are left out.
  std::expected<std::vector<Segment>, ObjectError> loadable_segments() const;
  // The bytes the file stores for a segment (its file size, never its
  // memory size).
  std::expected<std::vector<std::uint8_t>, ObjectError> file_bytes(const Segment& segment) const;

 private:
  Object();

  // libelf reads the object in place: the buffer lives as long as the handle
  // and is declared first so that it is released last.
  std::unique_ptr<char[]> buffer_;
  struct ElfCloser {
    void operator()(Elf* elf) const;
  };
  std::unique_ptr<Elf, ElfCloser> elf_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

}  // namespace vrk_elf::reader
