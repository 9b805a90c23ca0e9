// The executing device behind the host's marks: tiles run until they wait,
// and each mark the host writes releases the barrier it belongs to.
#include "executing_application.hpp"


#include "kernel_runner.hpp"
#include "vrk_driver/device.hpp"
#include "vrk_driver/loader.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_sim {

ExecutingApplication::ExecutingApplication(Simulator& card, const std::set<std::uint16_t>& loaded_tiles)
    : card_(card),
      tiles_(loaded_tiles.size()),
      machine_(
          card.tile_memory(), [&card](std::uint32_t index) { return card.attached_memory(index); },
          card.config().machine) {
  machine_.set_kernel_runner(run_native_kernel);
  for (const std::uint16_t physical : loaded_tiles) {
    card_.tile_memory().seal_image(physical, card_.image_coverage(physical));
    machine_.add_tile(physical, vrk_driver::kSecondaryLoaderAddress);
  }
  for (const std::uint16_t physical : loaded_tiles) {
    contexts_.emplace_back(&machine_.tile(physical), &card_.tile(physical).contexts[0]);
  }
  machine_.run();
  publish();
}

bool ExecutingApplication::take_mark(std::uint32_t reg, std::uint32_t mark) {
  bool taken = false;
  if (reg == vrk_driver::kHostMarkRegister) {
    // The session's host mark stays 1: the tiles only look at it when the
    // session's acknowledgement comes.
    if (machine_.all_waiting(TileWait::Startup)) {
      const auto batches = static_cast<std::uint32_t>(tiles_ / vrk_driver::kBatchTiles);
      taken = machine_.startup_mark(mark, mark == kStartupMark ? kStartupMark : batches);
    }
  } else {
    // The session's pages: the command page and the data page.
    const bool attached = !card_.attached_memory(0).empty() && !card_.attached_memory(1).empty();
    const bool host_mark = (card_.peek(vrk_driver::kHostMarkRegister) & 0xFFFFu) == 1;
    taken = machine_.acknowledge(host_mark, attached);
  }
  publish();
  return taken;
}

void ExecutingApplication::publish() {
  for (const auto& [machine_tile, context] : contexts_) {
    const MachineTile& tile = *machine_tile;
    SimContext& supervisor = *context;
    // A context the debug interface holds stopped keeps that state until it
    // is resumed; a stopped supervisor shows its exception and where it stopped.
    if (tile.state == 3 || !supervisor.held_by_break) supervisor.state = tile.state;
    supervisor.status = tile.status;
    supervisor.program_counter = tile.pc;
  }
  const auto& events = machine_.events();
  for (; published_events_ < events.size(); ++published_events_) card_.report_device_fault(events[published_events_].text);
}

}  // namespace vrk_sim
