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

// The display text of an expected's error, or "ok".
template <class E>
std::string outcome(const E& result) {
  return result ? std::string("ok") : result.error().message();
}

}  // namespace vrk_driver_test
