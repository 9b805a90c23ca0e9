// The simulated secondary bootloader's batch protocol. It checks every frame
// the way the driver's loader promises to lay it out, so a malformed batch is
// reported as a device fault instead of landing silently.
#include "bootloader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vrk_driver/loader.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_sim {
namespace {

namespace drv = vrk_driver;

constexpr std::size_t kTileMemoryEnd = vrk_package::kTileMemoryEnd;

// The read is used without a check, so callers must keep offset + 4 inside `bytes`.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return *drv::read_u32(bytes, offset);
}

bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return std::ranges::all_of(bytes, [value](std::uint8_t byte) { return byte == value; });
}

}  // namespace

Bootloader::Taken Bootloader::take(std::uint32_t mark) {
  if (mark != 1) {
    card_.report_device_fault(fmt::format("bootloader saw host mark {}", mark));
    return Taken::Nothing;
  }
  const std::span<const std::uint8_t> transport = card_.attached_memory(drv::kTransportIndex);
  if (transport.size() < drv::kTransportDirectoryBytes) {
    card_.report_device_fault("bootloader has no transport buffer");
    return Taken::Nothing;
  }
  const auto directory = transport.first(drv::kTransportDirectoryBytes);
  // A first word of all ones selects the sentinel. The whole directory must then be sentinel
  // bytes, so a partly overwritten directory is refused instead of being read as a batch.
  if (u32_at(directory, 0) == 0xFFFFFFFF) {
    if (!all_bytes(directory, drv::kExecuteSentinelByte)) {
      card_.report_device_fault("execute sentinel with a partial directory");
      return Taken::Nothing;
    }
    if (card_.injected(SimFault::at(SimFault::Step::Sentinel))) {
      card_.note_device("bootloader stalls at the execute sentinel");
      return Taken::Nothing;
    }
    card_.note_device("bootloader execute sentinel");
    return Taken::Sentinel;
  }
  // The fault index is the number of batches already taken, so an injected stall at index 2
  // refuses the third batch.
  if (card_.injected(SimFault::at(SimFault::Step::Batch, static_cast<std::uint32_t>(batches_)))) {
    card_.note_device(fmt::format("bootloader stalls at batch {}", batches_));
    return Taken::Nothing;
  }
  if (!take_batch(transport)) return Taken::Nothing;
  ++batches_;
  // Once the last batch the tile count calls for has been taken, an injected BeforeSentinel fault
  // raises the host mark again after the host's clear is observed.
  if (batches_ == tiles_ / drv::kBatchTiles && card_.injected(SimFault::at(SimFault::Step::BeforeSentinel))) {
    card_.raise_after_observed_clear(drv::kHostMarkRegister);
  }
  return Taken::Batch;
}

bool Bootloader::take_batch(std::span<const std::uint8_t> transport) {
  std::size_t tiles = 0;
  std::size_t frames = 0;
  for (std::size_t slot = 0; slot < drv::kBatchTiles; ++slot) {
    // A slot with a zero frame count is empty and skipped. The first bad slot rejects the whole
    // batch, but tiles written from earlier slots keep their bytes.
    if (u32_at(transport, drv::kTransportDirectoryEntryBytes * slot + 4) == 0) continue;
    if (!take_tile(transport, slot, frames)) return false;
    ++tiles;
  }
  card_.note_device(fmt::format("bootloader batch {}: {} tiles, {} frames", batches_, tiles, frames));
  return true;
}

bool Bootloader::take_tile(std::span<const std::uint8_t> transport, std::size_t slot, std::size_t& frames) {
  const std::size_t offset = u32_at(transport, drv::kTransportDirectoryEntryBytes * slot);
  const std::size_t count = u32_at(transport, drv::kTransportDirectoryEntryBytes * slot + 4);
  const auto fault = [&](std::string_view what) {
    card_.report_device_fault(fmt::format("batch {} slot {}: {}", batches_, slot, what));
    return false;
  };
  // Comparing the count with the room divided by the frame size avoids computing offset + count ×
  // frame bytes, which could overflow. Frames must also start after the directory.
  if (offset < drv::kTransportDirectoryBytes || offset > transport.size() ||
      count > (transport.size() - offset) / drv::kFrameBytes) {
    return fault("frames outside the transport buffer");
  }
  const std::uint32_t tile = u32_at(transport, offset + 4);
  if (tile >= tiles_) return fault(fmt::format("tile {} has no bootloader", tile));
  for (std::size_t i = 0; i < count; ++i) {
    const auto frame = transport.subspan(offset + i * drv::kFrameBytes, drv::kFrameBytes);
    // Frames are numbered from 0 and must all name the same tile. Only the final frame carries the
    // last-frame flag, the fourth header word is 0, and the trailer is all 0xFF.
    const std::uint32_t flags = i + 1 == count ? drv::kLastFrameFlag : 0;
    if (u32_at(frame, 0) != i || u32_at(frame, 4) != tile || u32_at(frame, 8) != flags || u32_at(frame, 12) != 0 ||
        !all_bytes(frame.last(drv::kFrameTrailerBytes), 0xFF)) {
      return fault(fmt::format("malformed frame {}", i));
    }
    // The last frame's zero fill may run past the end of tile memory; image
    // bytes may not.
    const std::size_t address = drv::kSecondaryLoaderAddress + i * drv::kFrameDataBytes;
    auto data = frame.subspan(drv::kFrameHeaderBytes, drv::kFrameDataBytes);
    // `room` is the number of bytes left before the end of tile memory, or 0 at or past it. Bytes
    // beyond `room` must be zero and are dropped instead of written.
    const std::size_t room = address < kTileMemoryEnd ? kTileMemoryEnd - address : 0;
    if (data.size() > room) {
      if (!all_bytes(data.subspan(room), 0)) return fault(fmt::format("frame {} reaches past tile memory", i));
      data = data.first(room);
    }
    card_.write_tile_memory(static_cast<std::uint16_t>(tile), static_cast<std::uint32_t>(address), data);
  }
  frames += count;
  // A tile counts as loaded only after every one of its frames has been checked and written.
  loaded_.insert(static_cast<std::uint16_t>(tile));
  return true;
}

}  // namespace vrk_sim
