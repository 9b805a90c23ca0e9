#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "vrk_base/fatal.hpp"
#include "vrk_driver/driver.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_driver_test {

// A simulated card installed as the driver's platform for one test.
class SimTest : public ::testing::Test {
 protected:
  explicit SimTest(vrk_sim::SimConfig config = {}) : sim(std::move(config)), scope(sim.install()) {}

  // Opens the simulated node; the test fails if that does not work.
  vrk_driver::Device open_device() {
    auto device = vrk_driver::Device::open(sim.config().device_path);
    VRK_ASSERT_MSG(device.has_value(), device.error().message());
    return std::move(*device);
  }

  vrk_driver::Device open_initialized_device() {
    auto device = open_device();
    auto initialized = device.initialize();
    EXPECT_TRUE(initialized) << initialized.error().message();
    sim.clear_trace();
    return device;
  }

  vrk_sim::Simulator sim;
  vrk_driver::ScopedPlatform scope;
};

// A simulated card of its own with an open device, installed while it
// lives: for table rows that each need a fresh card.
struct Card {
  explicit Card(vrk_sim::SimConfig config = {}) : sim(std::move(config)), scope(sim.install()), device(open(sim)) {}

  static vrk_driver::Device open(const vrk_sim::Simulator& sim) {
    auto device = vrk_driver::Device::open(sim.config().device_path);
    VRK_ASSERT_MSG(device.has_value(), device.error().message());
    return std::move(*device);
  }

  vrk_sim::Simulator sim;
  vrk_driver::ScopedPlatform scope;
  vrk_driver::Device device;
};

// The display text of an expected's error, or "ok".
template <class E>
std::string outcome(const E& result) {
  return result ? std::string("ok") : result.error().message();
}

}  // namespace vrk_driver_test
