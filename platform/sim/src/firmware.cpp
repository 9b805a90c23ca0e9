// Routes the card's firmware registers and the host's mark writes to the model
// of what the tiles run at the moment.
#include "firmware.hpp"

#include "vrk_driver/device.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_sim {

Firmware::Firmware(Simulator& card) : card_(card), autoloader_(card) {}

// Every read goes to the autoloader; once it reports a finished copy, a fresh bootloader starts on
// those tiles and any earlier application model is dropped, so stages advance on reads, not
// writes.
std::uint32_t Firmware::read(std::uint32_t offset) {
  const std::uint32_t value = autoloader_.read(offset);
  // The copy to the tiles has just completed: the bootloader runs on them.
  if (auto tiles = autoloader_.take_installed()) {
    stage_ = SimStage::Bootloader;
    bootloader_.emplace(card_, *tiles);
    application_.reset();
    executing_.reset();
  }
  return value;
}

void Firmware::write(std::uint32_t offset, std::uint32_t value) { autoloader_.write(offset, value); }

// Reset accepts every mark with no effect. In the bootloader stage only host-mark writes are
// passed on; the sentinel starts the executing model when the config asks for tile execution, else
// the host-call model, so exactly one answers later marks.
bool Firmware::take_mark(std::uint32_t reg, std::uint32_t mark) {
  switch (stage_) {
    case SimStage::Reset:
      return true;
    case SimStage::Bootloader: {
      if (reg != vrk_driver::kHostMarkRegister) return true;
      const auto taken = bootloader_->take(mark);
      if (taken == Bootloader::Taken::Sentinel) {
        stage_ = SimStage::Application;
        if (card_.config().execute_tiles) {
          executing_.emplace(card_, bootloader_->loaded_tiles());
        } else {
          application_.emplace(card_, package_, program_, bootloader_->batches());
        }
      }
      return taken != Bootloader::Taken::Nothing;
    }
    case SimStage::Application:
      return executing_ ? executing_->take_mark(reg, mark) : application_->take_mark(reg, mark);
  }
  return false;
}

// Kept as a shared copy; only an application model created after this call receives it.
void Firmware::install_application(const vrk_package::Application& app) {
  package_ = std::make_shared<const vrk_package::Application>(app);
}

const std::vector<SimCallRecord>& Firmware::host_calls() const noexcept {
  static const std::vector<SimCallRecord> none;
  return application_ ? application_->calls() : none;
}

// Byte i is input[i % n] + i / n + 1 + invocation, or i + invocation for empty input, kept to 8
// bits: input {10,20}, invocation 0 and 3 bytes give 11, 21, 12.
std::vector<std::uint8_t> default_host_program(const SimCallRecord& record, std::size_t output_bytes) {
  const std::size_t n = record.input.size();
  std::vector<std::uint8_t> out(output_bytes);
  for (std::size_t i = 0; i < output_bytes; ++i) {
    const std::size_t base = n == 0 ? i : record.input[i % n] + i / n + 1;
    out[i] = static_cast<std::uint8_t>(base + record.invocation);
  }
  return out;
}

}  // namespace vrk_sim
