// Sparse tile memory with an unwritten-byte pattern above each loaded image.
#include "vrk_sim/sparse_memory.hpp"

#include <algorithm>
#include <cstring>

namespace vrk_sim {

// One slot per possible 16-bit tile number, so indexing by tile never goes out of range; a slot
// stays null until its tile is first written or sealed.
SparseMemory::SparseMemory() : tiles_(std::size_t{1} << 16) {}

SparseMemory::~SparseMemory() = default;

// Creates the tile on first use; read and written_end never call it, so reading an untouched tile
// allocates nothing.
SparseMemory::Tile& SparseMemory::tile_of(std::uint16_t tile) {
  std::unique_ptr<Tile>& slot = tiles_[tile];
  if (!slot) slot = std::make_unique<Tile>();
  return *slot;
}

// Before sealing every run reads zero; after it, only a run lying wholly in one zero range does.
// With ranges {[0,100),[200,300)}, address 250 size 20 lands in [200,300) and 270 <= 300 holds,
// while address 150 lands in [0,100) and fails.
bool SparseMemory::reads_zero(const Tile& tile, std::uint64_t address, std::uint64_t size) {
  if (!tile.sealed) return true;
  // The ranges are disjoint and never adjacent: a run that reads zero lies in one.
  const auto after =
      std::ranges::upper_bound(tile.zero_ranges, address, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
  return after != tile.zero_ranges.begin() && address + size <= std::prev(after)->second;
}

// Paints out with what a run without a page reads: zeros for a missing or unsealed tile, otherwise
// kUnwritten with the overlapping zero ranges cleared. The loop skips ranges ending at or before
// address and stops at the first starting at or past the run's end.
void SparseMemory::fill_run(const Tile* tile, std::uint64_t address, std::span<std::uint8_t> out) {
  if (tile == nullptr || !tile->sealed) {
    std::memset(out.data(), 0, out.size());
    return;
  }
  std::memset(out.data(), kUnwritten, out.size());
  const std::uint64_t end = address + out.size();
  for (const auto& [from, to] : tile->zero_ranges) {
    if (to <= address) continue;
    if (from >= end) break;
    const std::uint64_t start = std::max(from, address);
    std::memset(out.data() + (start - address), 0, std::min(to, end) - start);
  }
}

// Seeds a new page through fill_run, so the bytes a partial write leaves untouched read the same
// as before the page existed; pages_ counts each page created.
SparseMemory::Page& SparseMemory::page(Tile& tile, std::uint32_t index) {
  if (index >= tile.pages.size()) tile.pages.resize(index + 1);
  std::unique_ptr<Page>& slot = tile.pages[index];
  if (!slot) {
    slot = std::make_unique<Page>();
    fill_run(&tile, std::uint64_t{index} * kPage, *slot);
    pages_.fetch_add(1, std::memory_order_relaxed);
  }
  return *slot;
}

// Splits the copy at page boundaries: 4 bytes from two before a page end take 2 from that page and
// 2 from the next. Missing pages are synthesized, so reading never allocates.
void SparseMemory::read(std::uint16_t tile_number, std::uint32_t address, std::span<std::uint8_t> out) const {
  const Tile* tile = tiles_[tile_number].get();
  std::uint64_t at = address;
  while (!out.empty()) {
    const std::size_t piece = std::min<std::size_t>(out.size(), kPage - at % kPage);
    const std::uint64_t index = at / kPage;
    const Page* page = nullptr;
    if (tile != nullptr && index < tile->pages.size()) page = tile->pages[index].get();
    if (page != nullptr) {
      std::memcpy(out.data(), page->data() + at % kPage, piece);
    } else {
      fill_run(tile, at, out.first(piece));
    }
    out = out.subspan(piece);
    at += piece;
  }
}

void SparseMemory::write(std::uint16_t tile_number, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  Tile& tile = tile_of(tile_number);
  std::uint64_t at = address;
  const std::uint64_t end = at + bytes.size();
  // Only unsealed tiles extend written_end, clamped to 32 bits since end is computed in 64;
  // seal_image later clips coverage to it.
  if (!tile.sealed) tile.written_end = static_cast<std::uint32_t>(std::max<std::uint64_t>(tile.written_end, std::min<std::uint64_t>(end, 0xFFFFFFFFu)));
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), kPage - at % kPage);
    const std::uint32_t index = static_cast<std::uint32_t>(at / kPage);
    // Zeros over a page that reads zero there leave the page shared (images
    // are zero-filled and padded).
    const bool absent = index >= tile.pages.size() || !tile.pages[index];
    // A block is all zero when its first byte is and it equals itself
    // shifted by one byte, which memcmp checks a word at a time.
    if (absent && reads_zero(tile, at, piece) && bytes[0] == 0 &&
        std::memcmp(bytes.data(), bytes.data() + 1, piece - 1) == 0) {
      bytes = bytes.subspan(piece);
      at += piece;
      continue;
    }
    Page& p = page(tile, index);
    std::memcpy(p.data() + at % kPage, bytes.data(), piece);
    bytes = bytes.subspan(piece);
    at += piece;
  }
}

// Little-endian: bytes 78 56 34 12 give 0x12345678; going through read lets the word span pages or
// absent pages.
std::uint32_t SparseMemory::word_slow(std::uint16_t tile, std::uint32_t address) const {
  std::array<std::uint8_t, 4> bytes{};
  read(tile, address, bytes);
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void SparseMemory::set_word_slow(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16),
                                          static_cast<std::uint8_t>(value >> 24)};
  write(tile, address, bytes);
}

// Acts once per tile. Covered ranges are clipped to written_end, empty ones dropped, then sorted
// and merged when overlapping or touching: {[0,64),[64,128),[300,400)} with written_end 350 become
// {[0,128),[300,350)}.
void SparseMemory::seal_image(std::uint16_t tile_number,
                              std::span<const std::pair<std::uint32_t, std::uint32_t>> covered) {
  Tile& tile = tile_of(tile_number);
  if (tile.sealed) return;
  const std::uint64_t end = tile.written_end;
  if (covered.empty()) {
    if (end > 0) tile.zero_ranges.emplace_back(0, end);
  } else {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [from, to] : covered)
      if (from < std::min<std::uint64_t>(to, end)) ranges.emplace_back(from, std::min<std::uint64_t>(to, end));
    std::ranges::sort(ranges);
    for (const auto& range : ranges) {
      if (!tile.zero_ranges.empty() && range.first <= tile.zero_ranges.back().second) {
        tile.zero_ranges.back().second = std::max(tile.zero_ranges.back().second, range.second);
      } else {
        tile.zero_ranges.push_back(range);
      }
    }
  }
  tile.sealed = true;
  tile.sealed_end = end;
  // What the loader wrote outside the covered ranges (the frames' zeros past
  // the image, or between its segments) was never the program's.
  std::array<std::uint8_t, kPage> fill_bytes{};
  // Repaints pages made before sealing: each byte fill_run paints nonzero lies outside the zero
  // ranges and becomes kUnwritten; bytes inside keep what was written.
  for (std::size_t index = 0; index < tile.pages.size(); ++index) {
    if (!tile.pages[index]) continue;
    const std::uint64_t base = std::uint64_t{index} * kPage;
    fill_run(&tile, base, fill_bytes);
    Page& page_bytes = *tile.pages[index];
    for (std::uint32_t i = 0; i < kPage; ++i)
      if (fill_bytes[i] != 0) page_bytes[i] = kUnwritten;
  }
}

// A tile never created reports 0.
std::uint32_t SparseMemory::written_end(std::uint16_t tile) const {
  const Tile* found = tiles_[tile].get();
  return found == nullptr ? 0 : found->written_end;
}

}  // namespace vrk_sim
