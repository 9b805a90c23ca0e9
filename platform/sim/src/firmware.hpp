#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_sim/device.hpp"
#include "application.hpp"
#include "autoloader.hpp"
#include "bootloader.hpp"
#include "executing_application.hpp"

namespace vrk_sim {

class Simulator;

// What runs behind the registers: the autoloader always, then the
// bootloader it installs, then the application the bootloader starts. Routes
// the autoloader's registers and the host's mark writes to the model of the
// current stage.
class Firmware {
 public:
  explicit Firmware(Simulator& card);

  static bool owns_register(std::uint32_t offset) { return Autoloader::owns_register(offset); }
  std::uint32_t read(std::uint32_t offset);
  void write(std::uint32_t offset, std::uint32_t value);
  // A nonzero mark the host wrote into a mark register: whether the device
  // takes it (and clears the register after the latency).
  bool take_mark(std::uint32_t reg, std::uint32_t mark);

  void install_application(const vrk_package::Application& app);
  void set_host_program(SimHostProgram program) { program_ = std::move(program); }

  SimStage stage() const noexcept { return stage_; }
  std::size_t batches_taken() const noexcept { return bootloader_ ? bootloader_->batches() : 0; }
  const std::vector<SimCallRecord>& host_calls() const noexcept;
  const Machine* machine() const noexcept { return executing_ ? &executing_->machine() : nullptr; }

 private:
  Simulator& card_;
  SimStage stage_ = SimStage::Reset;
  Autoloader autoloader_;
  std::optional<Bootloader> bootloader_;
  std::optional<ApplicationModel> application_;
  std::optional<ExecutingApplication> executing_;
  std::shared_ptr<const vrk_package::Application> package_;
  SimHostProgram program_ = default_host_program;
};

}  // namespace vrk_sim
