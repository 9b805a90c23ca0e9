/*
 * Serializes a `MemoryProfile` as a schema-version-1 Cap'n Proto message and writes it to a file
 * descriptor. `build` copies the memory window and, for each tile, its logical and physical
 * numbers and its regions in order. `write` owns the descriptor from the start, so the descriptor
 * is closed on every path.
 */
#include <capnp/message.h>

#include "memory_profile.capnp.h"
#include "message_file.hpp"
#include "vrk_package/memory_profile.hpp"

namespace vrk_package::memory_profile {
namespace {

namespace schema = memory_profile_capnp;

constexpr std::uint32_t kSchemaVersion = 1;

// The reader only views the string's bytes. The text setters copy them into the message.
capnp::Text::Reader text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

void build(const MemoryProfile& profile, schema::MemoryProfile::Builder root) {
  root.setSchemaVersion(kSchemaVersion);
  root.setMemoryBase(profile.memory_base);
  root.setMemorySize(profile.memory_size);
  // `list_length` throws the message library's exception beyond 2^29 - 1 entries, which
  // `catch_capnp` in `write` turns into a `Capnp` error.
  auto tiles = root.initTiles(detail::list_length(profile.tiles.size()));
  for (unsigned int t = 0; t < profile.tiles.size(); ++t) {
    const TileMemory& tile = profile.tiles[t];
    auto tile_out = tiles[t];
    tile_out.setLogicalTile(tile.logical_tile);
    tile_out.setPhysicalTile(tile.physical_tile);
    auto regions = tile_out.initRegions(detail::list_length(tile.regions.size()));
    for (unsigned int r = 0; r < tile.regions.size(); ++r) {
      const MemoryRegion& region = tile.regions[r];
      auto out = regions[r];
      out.setAddress(region.address);
      out.setSize(region.size);
      out.setCategory(text(region.category));
      out.setName(text(region.name));
      out.setHasTensor(region.tensor.has_value());
      // An absent tensor is written as `hasTensor` false with tensor 0.
      out.setTensor(region.tensor.value_or(0));
      out.setLiveFrom(region.live_from);
      out.setLiveUntil(region.live_until);
    }
  }
}

}  // namespace

std::expected<void, PackageError> MemoryProfile::write(int fd) const {
  detail::OwnedFd file(fd);
  capnp::MallocMessageBuilder message;
  auto built = detail::catch_capnp([&]() -> std::expected<void, PackageError> {
    build(*this, message.initRoot<schema::MemoryProfile>());
    return {};
  });
  // If building fails, `file` is closed by its destructor and the build error is returned. On
  // success, `write_message` closes it and reports a failed close.
  if (!built) return built;
  return detail::write_message(message, file);
}

}  // namespace vrk_package::memory_profile
