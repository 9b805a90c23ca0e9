#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vrk_sim {

class Simulator;

// The hardware autoloader: data words written to 0x2070 are staged by one
// operation and copied to the first tiles by a second, each started through
// the control register 0x2068 with the descriptor in 0x206C, and each
// reading busy (bit 8) until it completes after the configured latency. The
// image lands at the bootloader's tile address.
class Autoloader {
 public:
  explicit Autoloader(Simulator& card) : card_(card) {}

  static bool owns_register(std::uint32_t offset);
  std::uint32_t read(std::uint32_t offset);
  void write(std::uint32_t offset, std::uint32_t value);
  // The number of tiles the image was copied to, once, right after the copy
  // completed.
  std::optional<std::uint32_t> take_installed() { return std::exchange(installed_, std::nullopt); }

 private:
  struct Operation {
    bool stage = false;           // staging the words, else copying to the tiles
    std::uint32_t tiles = 0;      // tiles 0 to tiles - 1 receive the copy
    std::chrono::nanoseconds due{};
    bool stalled = false;         // stays busy for good
  };
  void start(std::uint32_t control);
  // False when the operation cannot complete: it then stays busy.
  bool complete(const Operation& operation);

  Simulator& card_;
  std::uint32_t control_ = 0;
  std::uint32_t descriptor_ = 0;
  std::vector<std::uint32_t> words_;  // data words since the control register was cleared
  std::vector<std::uint8_t> staged_;
  std::optional<Operation> running_;
  std::uint32_t operations_ = 0;
  std::optional<std::uint32_t> installed_;
};

}  // namespace vrk_sim
