/*
 * Serializes a `ProfileReport` as a schema-version-3 Cap'n Proto message: the clock rate, then
 * each tile's cycle samples. Each sample carries a start and end cycle and the step it ran, with
 * the step's kind, kernel and name/value metadata in order. `write` builds the whole message first
 * and writes it only when building succeeded. It owns the descriptor, so the descriptor is closed
 * whether building or writing fails.
 */
#include <capnp/message.h>

#include "message_file.hpp"
#include "profile.capnp.h"
#include "vrk_package/profile.hpp"

namespace vrk_package {
namespace {

constexpr std::uint32_t kSchemaVersion = 3;

// Maps each `ProfileStepKind` to the schema's enumerant of the same meaning.
profile_capnp::StepKind step_kind(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return profile_capnp::StepKind::EXCHANGE;
    case ProfileStepKind::Compute:
      return profile_capnp::StepKind::COMPUTE;
    case ProfileStepKind::Synchronization:
      return profile_capnp::StepKind::SYNCHRONIZATION;
    case ProfileStepKind::Idle:
      return profile_capnp::StepKind::IDLE;
  }
  // Only a value cast from outside the enumeration gets here; keep its number.
  return static_cast<profile_capnp::StepKind>(kind);
}

capnp::Text::Reader capnp_text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

// Every list is sized through `list_length`, so an oversized list throws inside `catch_capnp`
// rather than being truncated.
void build_profile(const ProfileReport& report, profile_capnp::Profile::Builder root) {
  root.setSchemaVersion(kSchemaVersion);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(detail::list_length(report.tiles.size()));
  for (unsigned int t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    auto tile_out = tiles[t];
    tile_out.setPhysicalTile(tile.physical_tile);
    auto samples = tile_out.initSamples(detail::list_length(tile.samples.size()));
    for (unsigned int s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      auto sample_out = samples[s];
      sample_out.setStartCycle(sample.start_cycle);
      sample_out.setEndCycle(sample.end_cycle);
      auto step = sample_out.initStep();
      step.setLocalIndex(sample.step.local_index);
      step.setPhase(sample.step.phase);
      step.setEpoch(sample.step.epoch);
      step.setOperation(capnp_text(sample.step.operation));
      step.setKind(step_kind(sample.step.kind));
      step.setKernel(capnp_text(sample.step.kernel));
      // Metadata keeps the report's order, and duplicate names are written as they stand.
      auto metadata = step.initMetadata(detail::list_length(sample.step.metadata.size()));
      for (unsigned int m = 0; m < sample.step.metadata.size(); ++m) {
        metadata[m].setName(capnp_text(sample.step.metadata[m].name));
        metadata[m].setValue(capnp_text(sample.step.metadata[m].value));
      }
    }
  }
}

}  // namespace

std::expected<void, PackageError> ProfileReport::write(int fd) const {
  detail::OwnedFd file(fd);
  capnp::MallocMessageBuilder message;
  auto built = detail::catch_capnp([&]() -> std::expected<void, PackageError> {
    build_profile(*this, message.initRoot<profile_capnp::Profile>());
    return {};
  });
  // A build failure returns before anything is written, so the file gets either a whole message or
  // nothing from this call.
  if (!built) return built;
  return detail::write_message(message, file);
}

}  // namespace vrk_package
