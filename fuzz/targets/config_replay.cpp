#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "targets.hpp"
#include "vrk_driver/device.hpp"
#include "vrk_sim/simulator.hpp"

namespace ulmar_fuzz {
namespace {

using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::uint32_t u32_at(Input input, std::size_t at) {
  return static_cast<std::uint32_t>(input[at] | input[at + 1] << 8 | input[at + 2] << 16) |
         static_cast<std::uint32_t>(input[at + 3]) << 24;
}

struct Expected {
  std::string outcome = "ok";
  Writes writes;
};

// What replay must do, from the image format alone: "VRKCFG1\0", a record
// count and exactly that many (offset, value) records; the records are
// written in order, writes to the two mark registers are skipped, a bad
// offset stops the replay with the records before it written, and a
// complete replay ends by clearing both marks.
Expected expected_replay(Input input) {
  static constexpr std::uint8_t kMagic[] = {'V', 'R', 'K', 'C', 'F', 'G', '1', 0};
  Expected e;
  if (input.size() < 12 || !std::equal(std::begin(kMagic), std::end(kMagic), input.begin())) {
    e.outcome = "invalid device data: bad configuration image";
    return e;
  }
  const std::uint64_t count = u32_at(input, 8);
  if (count * 8 + 12 != input.size()) {
    e.outcome = "invalid device data: bad configuration image size";
    return e;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t offset = u32_at(input, 12 + 8 * i);
    const std::uint32_t value = u32_at(input, 16 + 8 * i);
    if (offset == 0x302C || offset == 0x3030) continue;
    if (offset % 4 != 0 || offset >= vrk_driver::kConfigWindowSize) {
      e.outcome = fmt::format("invalid device data: configuration offset 0x{:x}", offset);
      return e;
    }
    e.writes.emplace_back(offset, value);
  }
  e.writes.emplace_back(0x302C, 0);
  e.writes.emplace_back(0x3030, 0);
  return e;
}

}  // namespace

int config_replay(Input input) {
  vrk_sim::Simulator sim;
  const vrk_driver::ScopedPlatform scope(sim.install());
  auto device = vrk_driver::Device::open(sim.config().device_path);
  if (!device) fail("the simulated card does not open: " + device.error().message());
  sim.clear_trace();

  auto result = device->replay_configuration(input);
  const std::string outcome = result ? std::string("ok") : result.error().message();
  const Expected expected = expected_replay(input);
  if (outcome != expected.outcome) fail("replay ended with \"" + outcome + "\", expected \"" + expected.outcome + "\"");
  if (sim.register_writes() != expected.writes) fail("replay wrote other registers than the image says");
  return 0;
}

}  // namespace ulmar_fuzz
