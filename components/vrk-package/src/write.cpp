#include <cstring>
#include <memory>
#include <vector>

#include <capnp/message.h>
#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "application.capnp.h"
#include "message_file.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/log.hpp"
#include "vrk_package/application.hpp"

namespace vrk_package {
namespace {

namespace schema = application_capnp;

constexpr std::uint32_t kSchemaVersion = 2;
constexpr const char* kTarget = "vrk21";
constexpr int kZstdLevel = 3;

struct ZstdContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using ZstdContext = std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter>;

std::unexpected<PackageError> zstd_failure(std::size_t code) {
  return std::unexpected(PackageError::io(static_cast<std::int64_t>(ZSTD_getErrorCode(code)), ZSTD_getErrorName(code)));
}

// One zstd frame of `bytes` at level 3 into the front of `out`; returns its
// length. `out` only grows (to the compressor's worst-case bound), so it is
// allocated and zeroed a few times per package, not once per blob.
std::expected<std::size_t, PackageError> compress(ZSTD_CCtx* context, const std::vector<std::uint8_t>& bytes,
                                                  std::vector<std::uint8_t>& out) {
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  if (ZSTD_isError(bound)) return zstd_failure(bound);
  if (out.size() < bound) out.resize(bound);
  const std::size_t written = ZSTD_compress2(context, out.data(), bound, bytes.data(), bytes.size());
  if (ZSTD_isError(written)) return zstd_failure(written);
  return written;
}

capnp::Text::Reader text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

capnp::Data::Reader data(const std::uint8_t* bytes, std::size_t size) { return capnp::Data::Reader(bytes, size); }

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
std::expected<void, PackageError> build(const Application& app, schema::Application::Builder root) {
  root.setSchemaVersion(kSchemaVersion);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(kTarget);
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);

  ZstdContext context(ZSTD_createCCtx());
  if (!context) return std::unexpected(PackageError::io(0, "cannot create a zstd compression context"));
  if (const std::size_t set = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel);
      ZSTD_isError(set)) {
    return zstd_failure(set);
  }
  std::vector<std::uint8_t> compressed;
  auto blobs = root.initBlobs(detail::list_length(app.blobs.size()));
  for (unsigned int i = 0; i < app.blobs.size(); ++i) {
    const Blob& blob = app.blobs[i];
    auto element = blobs[i];
    element.setSha256(data(blob.digest.data(), blob.digest.size()));
    element.setUncompressedSize(blob.bytes.size());
    const auto compressed_size = compress(context.get(), blob.bytes, compressed);
    if (!compressed_size) return std::unexpected(compressed_size.error());
    VRK_DEBUG("vrk_package", "encoded package blob", {"blob", i}, {"raw_bytes", blob.bytes.size()},
              {"compressed_bytes", *compressed_size});
    if (*compressed_size < blob.bytes.size()) {
      element.setCodec(schema::BlobCodec::ZSTD);
      element.setData(data(compressed.data(), *compressed_size));
    } else {
      element.setCodec(schema::BlobCodec::RAW);
      element.setData(data(blob.bytes.data(), blob.bytes.size()));
    }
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

  fill_bindings(root.initInputs(detail::list_length(app.inputs.size())), app.inputs);
  fill_bindings(root.initOutputs(detail::list_length(app.outputs.size())), app.outputs);
  fill_bindings(root.initWeights(detail::list_length(app.weights.size())), app.weights);

  const HostExchange& exchange = app.host_exchange;
  auto host = root.initHostExchange();
  host.setStartupMark(exchange.startup_mark);
  host.setCommandPage(exchange.command_page);
  host.setCommandOffset(exchange.command_offset);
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

std::expected<void, PackageError> Application::write(int fd) const {
  detail::OwnedFd file(fd);
  // An invalid package is reported as such; nothing was written, so a failed
  // close of the still empty file loses nothing.
  if (auto valid = validate(); !valid) return valid;
  VRK_INFO("vrk_package", "writing application package", {"tiles", tiles.size()}, {"blobs", blobs.size()});

  capnp::MallocMessageBuilder message;
  Digest digest{};
  auto built = detail::catch_capnp([&]() -> std::expected<void, PackageError> {
    auto root = message.initRoot<application_capnp::Application>();
    if (auto filled = build(*this, root); !filled) return filled;
    digest = build_digest();
    root.setBuildDigest(data(digest.data(), digest.size()));
    return {};
  });
  if (!built) return built;

  if (auto written = detail::write_message(message, file); !written) return written;
  VRK_INFO("vrk_package", "application package written", {"digest", vrk_base::log::display(hex_digest(digest))});
  return {};
}

}  // namespace vrk_package
