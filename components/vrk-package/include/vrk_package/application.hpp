#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_package/error.hpp"

namespace vrk_package {

// A SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

// The digest is already uniformly distributed: its first eight bytes are a
// perfectly good hash.
struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept {
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

// One stored blob: its content and the SHA-256 of that content.
struct Blob {
  Digest digest{};
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const Blob&, const Blob&) = default;
};

// One loadable piece of a tile image. The bytes past `file_size` up to
// `memory_size` are zero.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;  // index into Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;  // carried through untouched

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The loadable image of one physical tile.
struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

// One piece of a binding's host bytes and its place in tile memory.
struct RegionSlice {
  std::uint32_t tile = 0;  // physical tile
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// A named host tensor and where its bytes live in tile memory.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

// A byte range of a host page mapped to a range of a call's input or output.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// How the host talks to the running program. A default-constructed value has
// every number 0 and every list empty.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;  // 0: none

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // byte offset in the configuration window
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

// The package file's schema version and target, as the file and its build
// digest carry them.
inline constexpr std::uint32_t kPackageSchemaVersion = 2;
inline constexpr std::string_view kPackageTarget = "vrk21";

// The tile-memory window every segment and binding slice must lie in.
using vrk_base::kTileMemoryBase;
inline constexpr std::uint32_t kTileMemoryEnd = vrk_base::kTileMemoryLimit;
inline constexpr std::uint32_t kTileMemorySize = kTileMemoryEnd - kTileMemoryBase;

// The application package in memory. A default-constructed package is the
// empty package of compiler version "0.1.0".
struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  // Digest -> index into `blobs`, kept in step by `add_blob`.
  std::unordered_map<Digest, std::uint64_t, DigestHash> blob_indices;

  // Adds `bytes` as a blob unless an identical blob is stored already;
  // returns the index of the blob that holds them.
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  // `add_blob` for each element of `blobs` in turn, with the hashing spread
  // over oneTBB's workers; returns the same indices as those calls.
  std::vector<std::uint64_t> add_blobs(std::vector<std::vector<std::uint8_t>> blobs);

  // `add_blob` for each blob of `other` in turn, with the digest `other`
  // computed for it, moving the bytes out of `other` (left with no blobs);
  // returns the indices here of `other`'s blobs. Lets packages built apart,
  // each with its own `add_blob` calls, join in a fixed order.
  std::vector<std::uint64_t> take_blobs(Application& other);

  // `take_blobs` for each of `others` in turn; returns the indices here of
  // each one's blobs. Repeated bytes are compared, and the copies not taken
  // freed, on oneTBB's workers.
  std::vector<std::vector<std::uint64_t>> take_blobs(std::span<Application* const> others);

  // The memory image of one physical tile; its first byte belongs at the
  // lowest segment address. Expects a validated package.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;

  // Checks the structural promises that the writer, `tile_image` and the
  // host session rely on; the first failed check is reported.
  std::expected<void, PackageError> validate() const;

  // Writes the package file to `fd`, which this call takes over and closes,
  // whatever the outcome. An invalid package leaves the file empty.
  std::expected<void, PackageError> write(int fd) const;

  // SHA-256 over the canonical little-endian form of the package.
  Digest build_digest() const;
};

// 64 lower-case hexadecimal digits, high nibble first.
std::string hex_digest(const Digest& digest);

}  // namespace vrk_package
