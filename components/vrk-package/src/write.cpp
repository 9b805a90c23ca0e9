/*
 * Serializes an Application into a Cap'n Proto message written to a file descriptor.
 * `Application::write` validates the package, then computes the build digest on a background
 * thread while `detail::encode_blobs` encodes the blobs. It then fills the message through `build`
 * inside `detail::catch_capnp`, and sets the build digest last. `build` fills only the space for
 * each blob's digest and data. It records `Spliced` ranges that point back into the Application's
 * digests and the encoded blobs. `write` sorts those ranges by destination address and passes
 * them, with the message, to `detail::write_message`. Both `encoded` and `blobs` must therefore
 * stay alive until that call returns.
 */
#include <algorithm>
#include <vector>

#include <capnp/message.h>
#include <fmt/format.h>

#include "application.capnp.h"
#include "blob_encoding.hpp"
#include "message_file.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_package/application.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_package {
namespace {

namespace schema = application_capnp;

// Wraps the string's bytes in a reader without copying, so `value` must outlive the setter call
// that copies it into the message.
capnp::Text::Reader text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

// Same as `text`, for raw bytes given by pointer and length.
capnp::Data::Reader data(const std::uint8_t* bytes, std::size_t size) { return capnp::Data::Reader(bytes, size); }

// Expects `out` to have been initialised with exactly `bindings.size()` elements. Each element's
// shape and slices lists are sized before they are filled, because Cap'n Proto lists cannot grow.
void fill_bindings(capnp::List<schema::Binding>::Builder out, const std::vector<Binding>& bindings) {
  for (unsigned int i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto element = out[i];
    element.setName(text(binding.name));
    element.setDtype(text(binding.dtype));
    auto shape = element.initShape(detail::list_length(binding.shape.size()));
    for (unsigned int d = 0; d < binding.shape.size(); ++d) shape.set(d, binding.shape[d]);
    auto slices = element.initSlices(detail::list_length(binding.slices.size()));
    for (unsigned int s = 0; s < binding.slices.size(); ++s) {
      const RegionSlice& slice = binding.slices[s];
      auto target = slices[s];
      target.setTile(slice.tile);
      target.setTileAddress(slice.tile_address);
      target.setFileOffset(slice.file_offset);
      target.setSize(slice.size);
    }
  }
}

// Copies each host slice field by field into a list the caller already sized to `slices.size()`.
void fill_host_slices(capnp::List<schema::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
  for (unsigned int i = 0; i < slices.size(); ++i) {
    auto element = out[i];
    element.setPage(slices[i].page);
    element.setPageOffset(slices[i].page_offset);
    element.setFileOffset(slices[i].file_offset);
    element.setSize(slices[i].size);
  }
}

// Fills the message in the writing order (which is also the order in which
// its objects are laid down) up to, not including, the build digest.
std::expected<void, PackageError> build(const Application& app, const detail::EncodedBlobs& encoded,
                                        schema::Application::Builder root, std::vector<detail::Spliced>& spliced) {
  // The header fields come from package constants; only the compiler version comes from the
  // Application.
  root.setSchemaVersion(kPackageSchemaVersion);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(capnp::Text::Reader(kPackageTarget.data(), kPackageTarget.size()));
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);

  // The message only reserves the blobs' digests and data; the file takes
  // them from where they are. Each digest sits beside its blob's data, so
  // writing it into the message would touch a fresh page per blob.
  auto blobs = root.initBlobs(detail::list_length(app.blobs.size()));
  for (unsigned int i = 0; i < app.blobs.size(); ++i) {
    const Blob& blob = app.blobs[i];
    const detail::StoredBlob& stored = encoded.blobs[i];
    auto element = blobs[i];
    // Reserves a digest-sized list and records a range, so `write_message` later fills it from
    // `blob.digest` without an intermediate copy.
    auto digest = element.initSha256(detail::list_length(blob.digest.size()));
    spliced.push_back(detail::Spliced{digest.begin(), blob.digest.data(), blob.digest.size()});
    element.setUncompressedSize(blob.bytes.size());
    // The uncompressed size is always the raw length, and the codec records whether the stored
    // bytes are a compressed frame.
    element.setCodec(stored.compressed ? schema::BlobCodec::ZSTD : schema::BlobCodec::RAW);
    // An empty stored blob still gets its zero-length list but no spliced range. Every recorded
    // range therefore has a nonzero length.
    auto reserved = element.initData(detail::list_length(stored.size));
    if (stored.size != 0) spliced.push_back(detail::Spliced{reserved.begin(), stored.data, stored.size});
  }

  auto tiles = root.initTiles(detail::list_length(app.tiles.size()));
  for (unsigned int i = 0; i < app.tiles.size(); ++i) {
    const TileImage& tile = app.tiles[i];
    auto element = tiles[i];
    element.setPhysicalTile(tile.physical_tile);
    element.setEntryPoint(tile.entry_point);
    element.setCommandAddress(tile.command_address);
    element.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = element.initSegments(detail::list_length(tile.segments.size()));
    for (unsigned int s = 0; s < tile.segments.size(); ++s) {
      const Segment& segment = tile.segments[s];
      // Segment blob indices are 64-bit in the model but 32-bit in the schema. An index that does
      // not fit aborts the build, and `write` discards the partly filled message.
      const auto blob_index = vrk_base::narrow<std::uint32_t>(segment.blob);
      if (!blob_index) return std::unexpected(PackageError::invalid("blob index overflow"));
      auto target = segments[s];
      target.setAddress(segment.address);
      target.setMemorySize(segment.memory_size);
      target.setBlobIndex(*blob_index);
      target.setBlobOffset(segment.blob_offset);
      target.setFileSize(segment.file_size);
      target.setFlags(segment.flags);
    }
  }

  // Inputs, outputs and weights are filled in that order, which keeps the writing order the
  // message is laid down in.
  fill_bindings(root.initInputs(detail::list_length(app.inputs.size())), app.inputs);
  fill_bindings(root.initOutputs(detail::list_length(app.outputs.size())), app.outputs);
  fill_bindings(root.initWeights(detail::list_length(app.weights.size())), app.weights);

  const HostExchange& exchange = app.host_exchange;
  auto host = root.initHostExchange();
  host.setStartupMark(exchange.startup_mark);
  host.setCommandPage(exchange.command_page);
  host.setCommandOffset(exchange.command_offset);
  // Host pages, attach order and calls are sized and filled in turn under the one host exchange
  // struct.
  auto pages = host.initPages(detail::list_length(exchange.pages.size()));
  for (unsigned int i = 0; i < exchange.pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  auto attach = host.initAttachOrder(detail::list_length(exchange.attach_order.size()));
  for (unsigned int i = 0; i < exchange.attach_order.size(); ++i) attach.set(i, exchange.attach_order[i]);
  auto calls = host.initCalls(detail::list_length(exchange.calls.size()));
  for (unsigned int i = 0; i < exchange.calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    auto element = calls[i];
    element.setName(text(call.name));
    element.setCommand(call.command);
    element.setPhases(call.phases);
    element.setInvocations(call.invocations);
    fill_host_slices(element.initInputs(detail::list_length(call.inputs.size())), call.inputs);
    fill_host_slices(element.initOutputs(detail::list_length(call.outputs.size())), call.outputs);
  }

  // Entry points and device config writes are the last lists, so the build digest set by the
  // caller comes after them.
  auto entries = root.initEntryPoints(detail::list_length(app.entry_points.size()));
  for (unsigned int i = 0; i < app.entry_points.size(); ++i) {
    entries[i].setName(text(app.entry_points[i].name));
    entries[i].setCommand(app.entry_points[i].command);
    entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
  }

  auto writes = root.initDeviceConfigWrites(detail::list_length(app.device_config_writes.size()));
  for (unsigned int i = 0; i < app.device_config_writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
  return {};
}

}  // namespace

// The descriptor is wrapped at once, so every return path, including a failed validation, passes
// through `OwnedFd`.
std::expected<void, PackageError> Application::write(int fd) const {
  detail::OwnedFd file(fd);
  // An invalid package is reported as such; nothing was written, so a failed
  // close of the still empty file loses nothing.
  VRK_TRY(validate());
  VRK_INFO("vrk_package", "writing application package", {"tiles", tiles.size()}, {"blobs", blobs.size()});

  // The build digest reads the package alone, on one thread: it is worked
  // out while the workers compress the blobs.
  Digest digest{};
  // The lambda writes into the local `digest` by reference. Therefore `wait` must run before any
  // return, including when encoding failed.
  vrk_parallel::Background digesting;
  digesting.run([&] { digest = build_digest(); });
  auto encoding = detail::encode_blobs(blobs);
  digesting.wait();
  // An encoding error is returned only after the digest thread has finished.
  VRK_ASSIGN_OR_RETURN(const auto encoded, std::move(encoding));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    // `frame_size` is logged as the compressed size next to the raw length of each blob.
    VRK_DEBUG("vrk_package", "encoded package blob", {"blob", i}, {"raw_bytes", blobs[i].bytes.size()},
              {"compressed_bytes", encoded.blobs[i].frame_size});
  }

  detail::MappedMessageBuilder message;
  std::vector<detail::Spliced> spliced;
  // The whole fill runs under `catch_capnp`, so any failure inside Cap'n Proto comes back as a
  // PackageError rather than escaping `write`.
  auto built = detail::catch_capnp([&]() -> std::expected<void, PackageError> {
    auto root = message.initRoot<application_capnp::Application>();
    VRK_TRY(build(*this, encoded, root, spliced));
    // The build digest is set only after `build` succeeds, because it is the one field `build`
    // leaves out.
    root.setBuildDigest(data(digest.data(), digest.size()));
    return {};
  });
  if (!built) return built;

  // Two ranges per blob; no two start at one address.
  vrk_parallel::sort(spliced.begin(), spliced.end(),
                     [](const detail::Spliced& a, const detail::Spliced& b) { return std::less<>{}(a.at, b.at); });
  // The ranges reach `write_message` sorted by destination address. `std::less<>` is used because
  // it gives a total order even on pointers into different allocations.
  VRK_TRY(detail::write_message(message, spliced, file));
  // The digest is logged as hex, which is the form the tests compare against.
  VRK_INFO("vrk_package", "application package written", {"digest", vrk_base::log::display(hex_digest(digest))});
  return {};
}

}  // namespace vrk_package
