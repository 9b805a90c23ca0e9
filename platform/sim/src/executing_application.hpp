#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vrk_package/application.hpp"
#include "vrk_sim/machine.hpp"

namespace vrk_sim {

class Simulator;

// The loaded application on the executing device: every tile image's
// supervisor runs from its entry point, and the host's mark writes release
// the tiles' barriers (the startup mark, the session start, each host
// phase's acknowledgement). What the tiles did shows in their context
// states, status words and program counters and in tile memory.
class ExecutingApplication {
 public:
  ExecutingApplication(Simulator& card, std::shared_ptr<const vrk_package::Application> package);

  // A nonzero mark the host wrote: whether the device takes it.
  bool take_mark(std::uint32_t reg, std::uint32_t mark);
  const Machine& machine() const noexcept { return machine_; }

 private:
  // Publishes the tiles' states to their debug registers and their new
  // faults to the card's record.
  void publish();

  Simulator& card_;
  std::shared_ptr<const vrk_package::Application> package_;
  Machine machine_;
  std::size_t published_events_ = 0;
};

}  // namespace vrk_sim
