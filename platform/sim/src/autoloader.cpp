// The simulated hardware autoloader. The descriptor and control words it
// expects are those the driver's loader writes: staging takes
// (kib << 10) | 0x2000000 and control bit 20, the copy takes kib | 0x209C000
// and the last tile number in control bits 9 to 19.
#include "autoloader.hpp"

#include <fmt/format.h>

#include "vrk_driver/loader.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_sim {
namespace {

constexpr std::uint32_t kStageBit = 0x100000;
// The staging descriptor's fixed bits; its KiB count sits in bits 10 to 19, which are masked off
// before comparing.
constexpr std::uint32_t kStageZone = 0x2000000;
// The copy descriptor's fixed bits; its low 10 bits hold the size in KiB.
constexpr std::uint32_t kCopyDescriptor = 0x209C000;

}  // namespace

bool Autoloader::owns_register(std::uint32_t offset) {
  return offset == vrk_driver::kAutoloaderControlRegister || offset == vrk_driver::kAutoloaderDescriptorRegister ||
         offset == vrk_driver::kAutoloaderDataRegister;
}

std::uint32_t Autoloader::read(std::uint32_t offset) {
  if (offset == vrk_driver::kAutoloaderDescriptorRegister) return descriptor_;
  if (offset == vrk_driver::kAutoloaderDataRegister) return 0;
  // An operation completes lazily, on the first control read at or after its due time. When
  // completion fails, the operation is marked stalled, so it is never retried and stays busy for
  // good.
  if (running_ && !running_->stalled && card_.now() >= running_->due) {
    if (complete(*running_)) {
      running_.reset();
    } else {
      running_->stalled = true;
    }
  }
  // The busy bit comes from whether an operation is running, not from the stored control word.
  return running_ ? control_ | vrk_driver::kAutoloaderBusy : control_ & ~vrk_driver::kAutoloaderBusy;
}

void Autoloader::write(std::uint32_t offset, std::uint32_t value) {
  if (offset == vrk_driver::kAutoloaderDescriptorRegister) {
    descriptor_ = value;
  } else if (offset == vrk_driver::kAutoloaderDataRegister) {
    words_.push_back(value);
  } else {
    control_ = value;
    // Writing 0 to control discards the collected data words, so the next staging starts from an
    // empty list.
    if (value == 0) words_.clear();
    if ((value & vrk_driver::kAutoloaderBusy) != 0) start(value);
  }
}

void Autoloader::start(std::uint32_t control) {
  if (running_) {
    card_.report_device_fault("autoloader started while busy");
    return;
  }
  Operation operation;
  operation.stage = (control & kStageBit) != 0;
  // Bits 9 to 19 hold the last tile number, so a field of 3 copies to tiles 0 to 3. Staging
  // ignores it.
  operation.tiles = (control >> 9 & 0x7FF) + 1;
  operation.due = card_.later(card_.config().autoloader_latency);
  // `operations_` numbers every start, staging and copy alike, so an injected Autoloader fault
  // picks its operation by that running index.
  operation.stalled = card_.injected(SimFault::at(SimFault::Step::Autoloader, operations_++));
  if (operation.stalled) card_.note_device(fmt::format("autoloader operation {} stalls", operations_ - 1));
  // The load pointer names the last word of the staged image, modulo 64.
  const auto words = static_cast<std::uint32_t>(operation.stage ? words_.size() : staged_.size() / 4);
  // The low 6 bits must equal (words - 1) mod 64: staging 512 words expects 511 & 63 = 63.
  if ((control & 0x3F) != ((words - 1) & 0x3F)) {
    card_.report_device_fault(fmt::format("autoloader load pointer 0x{:x} for {} words", control & 0x3F, words));
    operation.stalled = true;
  }
  running_ = operation;
}

bool Autoloader::complete(const Operation& operation) {
  if (operation.stage) {
    const std::size_t kib = descriptor_ >> 10 & 0x3FF;
    // The fixed bits must match exactly, and the word count must be the KiB count times 256: 2 KiB
    // needs 512 words.
    if ((descriptor_ & ~(0x3FFu << 10)) != kStageZone || kib * 256 != words_.size()) {
      card_.report_device_fault(
          fmt::format("autoloader staging descriptor 0x{:x} for {} words", descriptor_, words_.size()));
      return false;
    }
    staged_.clear();
    // Each word unpacks little-endian into 4 bytes, so 512 words stage 2048 bytes.
    for (const std::uint32_t word : words_) {
      for (int i = 0; i < 4; ++i) staged_.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    card_.note_device(fmt::format("autoloader staged {} bytes", staged_.size()));
    return true;
  }
  const std::size_t kib = descriptor_ & 0x3FF;
  // The copy's KiB count must match the staged bytes exactly, and an empty staging is refused.
  if ((descriptor_ & ~0x3FFu) != kCopyDescriptor || kib * 1024 != staged_.size() || staged_.empty()) {
    card_.report_device_fault(
        fmt::format("autoloader copy descriptor 0x{:x} for {} staged bytes", descriptor_, staged_.size()));
    return false;
  }
  for (std::uint32_t tile = 0; tile < operation.tiles; ++tile) {
    // Every tile from 0 to tiles - 1 gets the same image at the bootloader address. `installed_`
    // then hands the tile count out once, through `take_installed`.
    card_.write_tile_memory(static_cast<std::uint16_t>(tile), vrk_driver::kBootloaderAddress, staged_);
  }
  card_.note_device(fmt::format("autoloader installed {} bytes on tiles 0..{}", staged_.size(), operation.tiles - 1));
  installed_ = operation.tiles;
  return true;
}

}  // namespace vrk_sim
