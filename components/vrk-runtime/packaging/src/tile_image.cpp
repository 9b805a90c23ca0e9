// Assembly of one tile's image from blobs and segments, with the tile's
// values patched into its copy of the linked static runtime, and the fields
// that complete the package after the last tile.

#include "vrk_runtime/packaging/tile_image.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_runtime/address_ranges.hpp"
#include "vrk_runtime/packaging/link.hpp"

namespace vrk_runtime {

namespace {

// Sizes above 0xFFFFFFFF fail with the narrowing error instead of being truncated.
Result<std::uint32_t> byte_length(std::size_t size) {
  if (auto length = vrk_base::narrow<std::uint32_t>(size)) return *length;
  return std::unexpected(vrk_base::Error(vrk_base::kNarrowingFailure));
}

// Words go out low byte first, the same way the template data is encoded.
void append_word(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// One segment over a whole blob of `length` bytes.
vrk_package::Segment whole_blob_segment(std::uint32_t address, std::uint32_t length, std::uint64_t blob,
                                        std::uint32_t flags) {
  return {.address = address, .memory_size = length, .blob = blob, .blob_offset = 0, .file_size = length,
          .flags = flags};
}

// The length is checked before the bytes are moved into the blob. After that move, `bytes` no
// longer holds the data.
Result<vrk_package::Segment> data_segment(vrk_package::Application& app, std::uint32_t address,
                                          std::vector<std::uint8_t> bytes, std::uint32_t flags) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t length, byte_length(bytes.size()));
  const std::uint64_t blob = app.add_blob(std::move(bytes));
  return whole_blob_segment(address, length, blob, flags);
}

}  // namespace

// The stub holds two words, a `setzi` of the image entry on operand 0 and a `br` on operand 0.
// That makes 8 bytes, which matches the fixed length used for the stub segment. Encoder errors
// become `vrk_base::Error`.
Result<std::vector<std::uint8_t>> entry_stub(const vrk_elf::LinkedImage& image) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t set_entry, vrk_exchange::encode_setzi_m(0, image.entry),
                       [](vrk_exchange::ExchangeError e) { return vrk_base::Error(e); });
  VRK_ASSIGN_OR_RETURN(const std::uint32_t branch, vrk_exchange::encode_br_m(0),
                       [](vrk_exchange::ExchangeError e) { return vrk_base::Error(e); });
  std::vector<std::uint8_t> stub;
  append_word(stub, set_entry);
  append_word(stub, branch);
  return stub;
}

Result<std::vector<std::uint8_t>> patched_support_code(const vrk_elf::LinkedImage& image,
                                                       const RuntimePatchValues& values, bool profiled) {
  // `worker_base` feeds three patch points: the worker base itself and both sample patch points.
  const std::uint32_t worker_base = values.worker_sync_address + kWorkerBaseOffset;
  struct PatchPoint {
    std::string_view name;
    std::uint32_t value;
  };
  // Resolution order and patch order are the same; the sample patch points
  // exist only in profiled packages.
  std::vector<PatchPoint> points{
      {"vrk_stack_static_program_address", values.program_base},
      {"vrk_stack_static_worker_sync_context_base", static_cast<std::uint32_t>(values.logical_tile) * 8},
      {"vrk_stack_static_worker_base", worker_base},
      {"vrk_stack_static_prng_seed_base", (static_cast<std::uint32_t>(values.physical_tile) + 1) * 8},
      {"vrk_stack_static_host_staging_address", values.staging_address},
  };
  if (profiled) {
    points.push_back({"vrk_stack_static_sample_worker_base", worker_base});
    points.push_back({"vrk_stack_static_sample_next_worker_base", worker_base});
  }
  points.push_back({"vrk_stack_static_completion_address", values.completion_address});

  // Every symbol is resolved before the code is copied, so a missing symbol fails before any
  // patching is done.
  std::vector<std::size_t> offsets;
  offsets.reserve(points.size());
  for (const PatchPoint& point : points) {
    VRK_ASSIGN_OR_RETURN(const std::size_t offset, symbol_offset(image, point.name));
    offsets.push_back(offset);
  }
  // Patches are written into a copy, so the linked image stays unchanged for the next tile.
  std::vector<std::uint8_t> code = image.bytes;
  for (std::size_t i = 0; i < points.size(); ++i) VRK_TRY(patch_setzi_immediate(code, offsets[i], points[i].value));
  return code;
}

// Segments are appended in a fixed order: the entry stub, the support code, the program, the plan
// region, then the host regions and template data. The stub, support and program lengths are all
// checked before the first blob is added.
Result<vrk_package::TileImage> assemble_tile_image(vrk_package::Application& app, TileImageParts parts) {
  const vrk_elf::LinkedImage& image = *parts.image;
  vrk_package::TileImage tile{.physical_tile = parts.patch.physical_tile,
                              .entry_point = kEntryStubAddress,
                              .command_address = 0,
                              .diagnostic_address = parts.patch.completion_address,
                              .segments = {}};

  VRK_ASSIGN_OR_RETURN(auto stub, entry_stub(image));
  VRK_ASSIGN_OR_RETURN(auto support, patched_support_code(image, parts.patch, parts.profiled));
  // The program length is read here, before `parts.program` is moved into its blob further down.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t program_length, byte_length(parts.program.size()));
  std::vector<std::uint32_t> support_sizes;
  for (const vrk_elf::LinkedSegment& segment : image.segments) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t size, byte_length(segment.size));
    support_sizes.push_back(size);
  }

  const std::uint64_t stub_blob = app.add_blob(std::move(stub));
  tile.segments.push_back(whole_blob_segment(kEntryStubAddress, 8, stub_blob, kCodeSegmentFlags));

  const std::uint64_t support_blob = app.add_blob(std::move(support));
  // Every linked segment points into the one patched blob at its own offset, so the support code
  // is stored only once per tile.
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const vrk_elf::LinkedSegment& segment = image.segments[i];
    tile.segments.push_back({.address = segment.address,
                             .memory_size = support_sizes[i],
                             .blob = support_blob,
                             .blob_offset = segment.offset,
                             .file_size = support_sizes[i],
                             .flags = kCodeSegmentFlags});
  }

  const std::uint64_t program_blob = app.add_blob(std::move(parts.program));
  tile.segments.push_back(
      whole_blob_segment(parts.patch.program_base, program_length, program_blob, kCodeSegmentFlags));

  // An empty plan region adds no segment.
  if (!parts.plan_region.empty()) {
    VRK_ASSIGN_OR_RETURN(auto plans,
                         data_segment(app, kExchangePlanBase, std::move(parts.plan_region), kPlanSegmentFlags));
    tile.segments.push_back(plans);
  }
  for (auto& [start, bytes] : parts.host_regions) {
    VRK_ASSIGN_OR_RETURN(auto region, data_segment(app, start, std::move(bytes), kPlanSegmentFlags));
    tile.segments.push_back(region);
  }
  for (auto& [start, bytes] : parts.template_data) {
    VRK_ASSIGN_OR_RETURN(auto data, data_segment(app, start, std::move(bytes), kTemplateSegmentFlags));
    tile.segments.push_back(data);
  }
  return tile;
}

void complete_application(vrk_package::Application& app, const ExecutableGraph& graph,
                          std::uint32_t completion_physical_tile, std::uint32_t completion_address,
                          vrk_package::HostExchange host_exchange) {
  // Tiles are ordered by physical tile. The sort is stable, so tiles with the same number keep the
  // order in which they were added.
  std::ranges::stable_sort(app.tiles, {}, &vrk_package::TileImage::physical_tile);
  app.inputs = graph.host_inputs;
  app.weights = graph.host_weights;
  app.outputs = graph.outputs;
  // The outputs are the graph outputs, then the host outputs, and last the completion word.
  app.outputs.insert(app.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
  // The completion binding is a single 4-byte `u32` read from the completion address on the
  // completion tile.
  app.outputs.push_back({.name = kCompletionBindingName,
                         .dtype = "u32",
                         .shape = {1},
                         .slices = {{.tile = completion_physical_tile,
                                     .tile_address = completion_address,
                                     .file_offset = 0,
                                     .size = 4}}});
  // There is exactly one entry point, with command 0 and one external sync.
  app.entry_points.push_back({.name = kGraphEntryPointName, .command = 0, .external_syncs = 1});
  app.host_exchange = std::move(host_exchange);
}

}  // namespace vrk_runtime
