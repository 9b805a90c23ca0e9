// The executing device behind the host's marks: tiles run until they wait,
// and each mark the host writes releases the barrier it belongs to.
#include "executing_application.hpp"

#include <algorithm>

#include "kernel_runner.hpp"
#include "vrk_driver/device.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_sim {

ExecutingApplication::ExecutingApplication(Simulator& card, std::shared_ptr<const vrk_package::Application> package)
    : card_(card),
      package_(std::move(package)),
      machine_(
          card.tile_memory(), [&card](std::uint32_t index) { return card.attached_memory(index); },
          card.config().machine) {
  machine_.set_kernel_runner(run_native_kernel);
  if (package_) {
    for (const vrk_package::TileImage& image : package_->tiles) {
      const auto physical = static_cast<std::uint16_t>(image.physical_tile);
      card_.tile_memory().seal_image(physical);
      machine_.add_tile(physical, image.entry_point);
    }
  }
  machine_.run();
  publish();
}

bool ExecutingApplication::take_mark(std::uint32_t reg, std::uint32_t mark) {
  if (!package_) return true;
  const vrk_package::HostExchange& exchange = package_->host_exchange;
  bool taken = false;
  if (reg == vrk_driver::kHostMarkRegister) {
    // The session's host mark stays 1: the tiles only look at it when the
    // session's acknowledgement comes.
    if (machine_.all_waiting(TileWait::Startup)) {
      const std::uint32_t expected =
          exchange.startup_mark != 0 ? exchange.startup_mark : static_cast<std::uint32_t>(package_->tiles.size() / 64);
      taken = machine_.startup_mark(mark, expected);
    }
  } else {
    bool attached = true;
    for (const std::uint32_t index : exchange.attach_order) {
      const auto page = std::ranges::find(exchange.pages, index, &vrk_package::HostPage::index);
      if (page == exchange.pages.end() || card_.attached_memory(index).size() != page->size) attached = false;
    }
    const bool host_mark = (card_.peek(vrk_driver::kHostMarkRegister) & 0xFFFFu) == 1;
    taken = machine_.acknowledge(host_mark, attached);
  }
  publish();
  return taken;
}

void ExecutingApplication::publish() {
  for (const std::uint16_t physical : machine_.physical_tiles()) {
    const MachineTile& tile = machine_.tile(physical);
    SimContext& supervisor = card_.tile(physical).contexts[0];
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
