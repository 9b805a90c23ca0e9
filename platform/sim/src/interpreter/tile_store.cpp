// Sparse tile memory: 4 KiB pages made on first write, holders as runs.

#include "tile_store.hpp"

#include <algorithm>
#include <cstring>

namespace vrk_sim::interpreter {

// Keeps each tile's memory as page pointers allocated on first write, plus a map from run start to
// run end and holder recording which tensor and phase wrote each byte. write copies page by page
// and then reassigns the holder range, while read copies pages and gives zeros for pages never
// written. assign keeps runs non-overlapping and merges neighbours with equal holders. No tile or
// address bounds are checked here.
TileStore::TileStore(std::size_t tile_count) : tiles_(tile_count) {
  for (Tile& tile : tiles_) tile.pages.resize(kTileBytes / kPageBytes);
}

void TileStore::write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes,
                      Holder holder) {
  // An empty write returns before assign, which would otherwise insert a zero-length run.
  if (bytes.empty()) return;
  Tile& t = tiles_[tile];
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    std::unique_ptr<Page>& page = t.pages[at / kPageBytes];
    if (!page) page = std::make_unique<Page>(Page{});
    const std::size_t offset = at % kPageBytes;
    // Each copy stops at a page end: with 4096-byte pages, 20 bytes at 4090 copy 6 bytes, then 14
    // into the next page.
    const std::size_t count = std::min(bytes.size() - done, kPageBytes - offset);
    std::memcpy(page->data() + offset, bytes.data() + done, count);
    done += count;
  }
  assign(t.runs, address, address + static_cast<std::uint32_t>(bytes.size()), holder);
}

void TileStore::read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) const {
  const Tile& t = tiles_[tile];
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::unique_ptr<Page>& page = t.pages[at / kPageBytes];
    const std::size_t offset = at % kPageBytes;
    const std::size_t count = std::min(out.size() - done, kPageBytes - offset);
    if (page) {
      std::memcpy(out.data() + done, page->data() + offset, count);
    } else {
      std::memset(out.data() + done, 0, count);
    }
    done += count;
  }
}

void TileStore::assign(std::map<std::uint32_t, Run>& runs, std::uint32_t start, std::uint32_t end,
                       Holder holder) {
  // Cut a run that starts before `start` and reaches into the range.
  auto it = runs.lower_bound(start);
  if (it != runs.begin()) {
    auto previous = std::prev(it);
    // A run that starts before `start` and reaches into the range is cut at `start`; if it also
    // reaches past `end`, its tail is re-inserted at `end`.
    if (previous->second.end > start) {
      const Run tail = previous->second;
      previous->second.end = start;
      if (tail.end > end) runs.emplace(end, tail);
    }
  }
  // Drop the runs that start inside the range, keeping the part of the last one past it.
  it = runs.lower_bound(start);
  while (it != runs.end() && it->first < end) {
    const Run run = it->second;
    it = runs.erase(it);
    if (run.end > end) {
      runs.emplace(end, run);
      break;
    }
  }
  auto inserted = runs.emplace(start, Run{end, holder}).first;
  // Merging with the next and then the previous run keeps one run per stretch of equal holders.
  if (auto next = std::next(inserted); next != runs.end() && next->first == end && next->second.holder == holder) {
    inserted->second.end = next->second.end;
    runs.erase(next);
  }
  if (inserted != runs.begin()) {
    auto previous = std::prev(inserted);
    if (previous->second.end == start && previous->second.holder == holder) {
      previous->second.end = inserted->second.end;
      runs.erase(inserted);
    }
  }
}

}  // namespace vrk_sim::interpreter
