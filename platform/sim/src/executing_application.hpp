#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "vrk_sim/machine.hpp"

namespace vrk_sim {

class Simulator;
struct SimContext;

// The loaded application on the executing device: the supervisor of every
// tile the bootloader wrote an image to runs from the image's first word,
// and the host's mark writes release the tiles' barriers (the startup mark,
// the session start, each host phase's acknowledgement). Everything it runs
// is what the loader and the host session wrote; what the tiles did shows in
// their context states, status words and program counters and in tile
// memory.
class ExecutingApplication {
 public:
  // The static runtime's startup routine waits for this last loader mark, or
  // for the loaded tiles / 64 when a package has no mark of its own.
  static constexpr std::uint32_t kStartupMark = 23;

  ExecutingApplication(Simulator& card, const std::set<std::uint16_t>& loaded_tiles);

  // A nonzero mark the host wrote: whether the device takes it.
  bool take_mark(std::uint32_t reg, std::uint32_t mark);
  const Machine& machine() const noexcept { return machine_; }

 private:
  // Publishes the tiles' states to their debug registers and their new
  // faults to the card's record.
  void publish();

  Simulator& card_;
  std::size_t tiles_ = 0;
  Machine machine_;
  // Each tile's state in the machine and its supervisor's debug context.
  std::vector<std::pair<const MachineTile*, SimContext*>> contexts_;
  std::size_t published_events_ = 0;
};

}  // namespace vrk_sim
