#pragma once

// A simulated card serving one package to the device run, and the checks
// every run against it makes.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "support/card_run.hpp"
#include "vrk_driver/driver.hpp"

namespace vrk_runtime::sim_testing {

// A fresh simulated card serving `app`, installed while it lives. The
// protocol device answers from the package; the executing card runs only
// what the loader writes, reading the bytes no segment covers as unwritten.
struct Card {
  explicit Card(const vrk_package::Application& app, vrk_sim::SimConfig config = {})
      : sim(std::move(config)), scope(sim.install()) {
    sim.set_trace_registers(false);
    if (!sim.config().execute_tiles) {
      sim.install_application(app);
    } else {
      sim.describe_images(app);
    }
  }

  Result<std::vector<std::uint8_t>> run(const vrk_package::Application& app, std::span<const std::uint8_t> input,
                                        HostRunOptions options = {}) {
    // Every wait runs on the card's virtual clock, so no run here sleeps for
    // real; wall time depends on the machine and is left to no assertion.
    auto result = run_on(sim, app, input, options);
    // Whatever the outcome, nothing stays open, mapped or attached.
    EXPECT_EQ(sim.open_descriptors(), 0u);
    EXPECT_FALSE(sim.window_mapped());
    EXPECT_EQ(sim.host_mappings(), 0u);
    EXPECT_TRUE(sim.attachments().empty());
    return result;
  }

  // The outputs the device produced for the "graph" calls, concatenated.
  std::vector<std::uint8_t> graph_outputs() const {
    std::vector<std::uint8_t> out;
    for (const auto& call : sim.host_calls())
      if (call.call == "graph") out.insert(out.end(), call.output.begin(), call.output.end());
    return out;
  }

  vrk_sim::Simulator sim;
  vrk_driver::ScopedPlatform scope;
};

}  // namespace vrk_runtime::sim_testing
