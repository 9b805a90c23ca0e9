#pragma once

// Sparse memory of every tile, and for every written byte the tensor whose
// data it holds and the phase that wrote it, kept as runs of equal holders.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vrk_compiler/ids.hpp"

namespace vrk_sim::interpreter {

// Addresses a tile's memory model covers: the whole data map and more.
inline constexpr std::uint32_t kTileBytes = 0x100000;

// Whose data a byte holds (none: never written) and the phase that wrote it
// (host data: the phase that was next to run).
struct Holder {
  std::optional<vrk_compiler::TensorId> tensor{};
  std::size_t phase = 0;

  friend bool operator==(const Holder&, const Holder&) = default;
};

class TileStore {
 public:
  explicit TileStore(std::size_t tile_count);

  // The range must lie within kTileBytes (callers check).
  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes, Holder holder);
  void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;

  // Calls f(start, end, holder) for consecutive runs covering [address,
  // address + size), a Holder without a tensor for bytes never written.
  template <class F>
  void holders(std::uint16_t tile, std::uint32_t address, std::uint32_t size, F&& f) const {
    const std::map<std::uint32_t, Run>& runs = tiles_[tile].runs;
    const std::uint32_t end = address + size;
    std::uint32_t at = address;
    auto it = runs.upper_bound(address);
    if (it != runs.begin()) --it;
    for (; it != runs.end() && at < end; ++it) {
      if (it->second.end <= at) continue;
      if (it->first >= end) break;
      if (it->first > at) f(at, it->first, Holder{});
      const std::uint32_t run_end = std::min(end, it->second.end);
      f(std::max(at, it->first), run_end, it->second.holder);
      at = run_end;
    }
    if (at < end) f(at, end, Holder{});
  }

 private:
  static constexpr std::uint32_t kPageBytes = 4096;
  using Page = std::array<std::uint8_t, kPageBytes>;
  struct Run {
    std::uint32_t end = 0;
    Holder holder;
  };
  struct Tile {
    std::vector<std::unique_ptr<Page>> pages;
    std::map<std::uint32_t, Run> runs;  // by start; bytes never written have no run
  };

  static void assign(std::map<std::uint32_t, Run>& runs, std::uint32_t start, std::uint32_t end, Holder holder);

  std::vector<Tile> tiles_;
};

}  // namespace vrk_sim::interpreter
