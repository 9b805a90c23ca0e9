#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

namespace vrk_sim {

class Simulator;

// The secondary bootloader, running on the tiles the autoloader reached.
// Each time the host raises the host mark to 1 it reads host buffer 0: a
// directory of 64 (offset, frame count) entries and the frames they point
// to, whose images it writes into tile memory from the secondary-loader
// address on; a directory of 0xFF bytes is the execute sentinel, which
// starts the application.
class Bootloader {
 public:
  enum class Taken : std::uint8_t { Nothing, Batch, Sentinel };

  Bootloader(Simulator& card, std::uint32_t tiles) : card_(card), tiles_(tiles) {}

  // The host raised the host mark to `mark`. Nothing when the device does
  // not take it (a fault, injected or found).
  Taken take(std::uint32_t mark);
  std::size_t batches() const noexcept { return batches_; }
  // The tiles that received an image, and the application's entry on each:
  // the first byte the frames wrote.
  const std::set<std::uint16_t>& loaded_tiles() const noexcept { return loaded_; }

 private:
  bool take_batch(std::span<const std::uint8_t> transport);
  bool take_tile(std::span<const std::uint8_t> transport, std::size_t slot, std::size_t& frames);

  Simulator& card_;
  std::uint32_t tiles_;
  std::size_t batches_ = 0;
  std::set<std::uint16_t> loaded_;
};

}  // namespace vrk_sim
