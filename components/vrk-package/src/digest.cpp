/*
 * Computes the package digest by feeding a fixed, canonical serialization of an `Application` to
 * SHA-256, and renders a digest as hex. `CanonicalHasher` writes every integer little-endian,
 * every count as 8 bytes, and every text as its length followed by its bytes. Small writes collect
 * in a 4096-byte buffer that is flushed to the hash only when full or at `finish`. Because
 * `build_digest` hashes fields in a fixed order, reordering or adding fields changes every digest.
 */
#include <array>
#include <cstring>
#include <string_view>

#include "vrk_base/sha256.hpp"
#include "vrk_package/application.hpp"

namespace vrk_package {
namespace {

// Feeds the canonical form to SHA-256 through a small buffer, so that the
// many 4- and 8-byte fields do not each cost a library call.
class CanonicalHasher {
 public:
  // Only the low 4 bytes are written, so both widths give the same bytes on any host byte order.
  void u32(std::uint32_t value) { little_endian(value, 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  // A count always takes 8 bytes, whatever the width of `size_t`.
  void count(std::size_t value) { u64(value); }
  void text(std::string_view value) {
    // The length prefix keeps field boundaries apart: "ab" then "c" hashes differently from "a"
    // then "bc".
    u64(value.size());
    raw(value.data(), value.size());
  }
  void raw(const void* data, std::size_t size) {
    // When the bytes do not fit, the buffer is flushed first so the hashed order is kept. For
    // example, with 4090 bytes used, an 8-byte write flushes and then lands in the empty buffer,
    // while a write of more than 4096 bytes goes straight to the hash.
    if (size > buffer_.size() - used_) {
      flush();
      if (size > buffer_.size()) {
        sha_.update(data, size);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  // This must come after every field has been added, since buffered bytes reach the hash only
  // here.
  Digest finish() {
    flush();
    return sha_.finish();
  }

 private:
  void little_endian(std::uint64_t value, std::size_t bytes) {
    std::array<std::uint8_t, 8> out{};
    // For example, 0x01020304 with 4 bytes gives 04 03 02 01.
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    raw(out.data(), bytes);
  }
  void flush() {
    if (used_ != 0) sha_.update(buffer_.data(), used_);
    used_ = 0;
  }

  vrk_base::Sha256 sha_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace

Digest Application::build_digest() const {
  CanonicalHasher h;
  h.u32(kPackageSchemaVersion);
  h.text(kPackageTarget);
  h.u32(kTileMemoryBase);
  h.u32(kTileMemorySize);
  h.text(compiler_version);

  h.count(blobs.size());
  // Each blob contributes only its stored digest, not its bytes, so a blob's content enters the
  // package digest through that digest.
  for (const Blob& blob : blobs) h.raw(blob.digest.data(), blob.digest.size());

  h.count(tiles.size());
  for (const TileImage& tile : tiles) {
    h.u32(tile.physical_tile);
    h.u32(tile.entry_point);
    h.u32(tile.command_address);
    h.u32(tile.diagnostic_address);
    h.count(tile.segments.size());
    for (const Segment& segment : tile.segments) {
      h.u32(segment.address);
      h.u32(segment.memory_size);
      h.u64(segment.blob);
      h.u64(segment.blob_offset);
      h.u32(segment.file_size);
      h.u32(segment.flags);
    }
  }

  // All three lists use the same layout and each has its own count, so moving a binding from
  // inputs to outputs still changes the digest.
  for (const std::vector<Binding>* list : {&inputs, &outputs, &weights}) {
    h.count(list->size());
    for (const Binding& binding : *list) {
      h.text(binding.name);
      h.text(binding.dtype);
      h.count(binding.shape.size());
      for (std::uint32_t dimension : binding.shape) h.u32(dimension);
      h.count(binding.slices.size());
      for (const RegionSlice& slice : binding.slices) {
        h.u32(slice.tile);
        h.u32(slice.tile_address);
        h.u64(slice.file_offset);
        h.u64(slice.size);
      }
    }
  }

  const HostExchange& exchange = host_exchange;
  h.u32(exchange.startup_mark);
  h.u32(exchange.command_page);
  h.u64(exchange.command_offset);
  h.count(exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    h.u32(page.index);
    h.u64(page.size);
  }
  h.count(exchange.attach_order.size());
  for (std::uint32_t index : exchange.attach_order) h.u32(index);
  h.count(exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    h.text(call.name);
    h.u32(call.command);
    h.u32(call.phases);
    h.u32(call.invocations);
    // Inputs are hashed before outputs, each with its own count.
    for (const std::vector<HostSlice>* slices : {&call.inputs, &call.outputs}) {
      h.count(slices->size());
      for (const HostSlice& slice : *slices) {
        h.u32(slice.page);
        h.u64(slice.page_offset);
        h.u64(slice.file_offset);
        h.u64(slice.size);
      }
    }
  }

  h.count(entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    h.text(entry.name);
    h.u32(entry.command);
    // A zero value adds no bytes at all. A non-zero value adds the untagged-length tag text and
    // then the value.
    if (entry.external_syncs != 0) {
      // Tagged so that packages written before the field existed keep their digest.
      constexpr std::string_view kTag = "external-syncs";
      h.raw(kTag.data(), kTag.size());
      h.u32(entry.external_syncs);
    }
  }

  h.count(device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    h.u32(write.offset);
    h.u32(write.value);
  }
  return h.finish();
}

// Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
std::string hex_digest(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

}  // namespace vrk_package
