#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace vrk_sim {

// The memory of every simulated tile: 4 KiB pages made on first write,
// every page nothing wrote reading as the one shared zero page. Once a
// tile's image is sealed (the application starts), bytes at and above the
// highest byte its loader wrote read 0x7E (an FP16 NaN pattern) until
// something writes them, so a read of data nobody produced stands out.
class SparseMemory {
 public:
  static constexpr std::uint32_t kPage = 4096;
  static constexpr std::uint8_t kUnwritten = 0x7E;

  void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::uint32_t word(std::uint16_t tile, std::uint32_t address) const;
  void set_word(std::uint16_t tile, std::uint32_t address, std::uint32_t value);

  // From now on, unwritten bytes of the tile at and above the end of what
  // was written so far read 0x7E.
  void seal_image(std::uint16_t tile);
  // The end of the highest write so far (0 when nothing was written).
  std::uint32_t written_end(std::uint16_t tile) const;
  // Pages made so far, over all tiles.
  std::size_t pages() const noexcept { return pages_; }

 private:
  using Page = std::array<std::uint8_t, kPage>;
  struct Tile {
    std::vector<std::unique_ptr<Page>> pages;
    std::uint32_t written_end = 0;
    bool sealed = false;
    std::uint64_t sealed_end = 0;
  };
  std::uint8_t fill(const Tile& tile, std::uint64_t address) const;
  Page& page(Tile& tile, std::uint32_t index);

  std::unordered_map<std::uint16_t, Tile> tiles_;
  std::size_t pages_ = 0;
};

}  // namespace vrk_sim
