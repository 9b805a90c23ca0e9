#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vrk_sim {

// The memory of every simulated tile: 4 KiB pages made on first write,
// every page nothing wrote reading as the one shared zero page. Once a
// tile's image is sealed (the application starts), bytes at and above the
// highest byte its loader wrote read 0x7E (an FP16 NaN pattern) until
// something writes them, so a read of data nobody produced stands out. When
// the image's segments are known, so do the bytes below that end that no
// segment covers: the loader's frames carry zeros there, but no part of the
// program put them.
//
// Different tiles' memories may be read and written from different threads
// at once once each of them exists (a write or `seal_image` made it); one
// tile's memory is never shared between threads.
class SparseMemory {
 public:
  static constexpr std::uint32_t kPage = 4096;
  static constexpr std::uint8_t kUnwritten = 0x7E;

  SparseMemory();
  ~SparseMemory();
  SparseMemory(const SparseMemory&) = delete;
  SparseMemory& operator=(const SparseMemory&) = delete;

  void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Little-endian words; an aligned word on a page that exists is read or
  // written in place (instruction fetches and the runtime's loads and stores).
  std::uint32_t word(std::uint16_t tile, std::uint32_t address) const {
    if (const std::uint8_t* at = existing(tile, address); at != nullptr) {
      std::uint32_t value;
      std::memcpy(&value, at, 4);
      return value;
    }
    return word_slow(tile, address);
  }
  void set_word(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
    // Before the seal a write also moves the image's end.
    const Tile* t = tiles_[tile].get();
    if (std::uint8_t* at = const_cast<std::uint8_t*>(existing(tile, address)); at != nullptr && t->sealed) {
      std::memcpy(at, &value, 4);
      return;
    }
    set_word_slow(tile, address, value);
  }

  // The bytes of page `index` of the tile, or null while nothing made it. A
  // page, once made, stays where it is for the memory's life.
  const std::uint8_t* page_bytes(std::uint16_t tile, std::uint32_t index) const {
    const Tile* t = tiles_[tile].get();
    if (t == nullptr || index >= t->pages.size() || !t->pages[index]) return nullptr;
    return t->pages[index]->data();
  }

  // From now on, unwritten bytes of the tile at and above the end of what
  // was written so far read 0x7E; with `covered` (the image's segments,
  // [start, end) address ranges in any order), so do those below it outside
  // every range. Without it the whole image counts as covered.
  void seal_image(std::uint16_t tile, std::span<const std::pair<std::uint32_t, std::uint32_t>> covered = {});
  // The end of the highest write so far (0 when nothing was written).
  std::uint32_t written_end(std::uint16_t tile) const;
  // Pages made so far, over all tiles.
  std::size_t pages() const noexcept { return pages_.load(std::memory_order_relaxed); }

 private:
  using Page = std::array<std::uint8_t, kPage>;
  struct Tile {
    std::vector<std::unique_ptr<Page>> pages;
    std::uint32_t written_end = 0;
    bool sealed = false;
    std::uint64_t sealed_end = 0;
    // Sorted, disjoint, non-adjacent ranges below `sealed_end` that read zero
    // where nothing wrote; the whole image when the segments are unknown.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zero_ranges;
  };
  static_assert(std::endian::native == std::endian::little, "tile words are little-endian in host memory");

  // The byte at `address` when the aligned word there lies on a page that exists.
  const std::uint8_t* existing(std::uint16_t tile, std::uint32_t address) const {
    const Tile* t = tiles_[tile].get();
    const std::uint32_t index = address / kPage;
    if (t == nullptr || address % 4 != 0 || index >= t->pages.size() || !t->pages[index]) return nullptr;
    return t->pages[index]->data() + address % kPage;
  }
  std::uint32_t word_slow(std::uint16_t tile, std::uint32_t address) const;
  void set_word_slow(std::uint16_t tile, std::uint32_t address, std::uint32_t value);
  Tile& tile_of(std::uint16_t tile);
  // Whether the `size` bytes from `address` read zero where nothing wrote them.
  static bool reads_zero(const Tile& tile, std::uint64_t address, std::uint64_t size);
  // The unwritten fill of [address, address + out.size()).
  static void fill_run(const Tile* tile, std::uint64_t address, std::span<std::uint8_t> out);
  Page& page(Tile& tile, std::uint32_t index);

  // By tile number: every number has its slot, so that making one tile's
  // memory never moves another's.
  std::vector<std::unique_ptr<Tile>> tiles_;
  std::atomic<std::size_t> pages_ = 0;
};

}  // namespace vrk_sim
