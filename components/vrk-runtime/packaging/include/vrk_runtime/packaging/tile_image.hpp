#pragma once

// A tile's loadable image: the entry stub, its patched copy of the linked
// static runtime, its generated program and its static data, as segments of
// the package; and the package-wide fields that complete an `Application`.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vrk_elf/link.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// Segment flags: code (stub, runtime image, program), plans and host runtime
// data (read, write, execute), template data.
inline constexpr std::uint32_t kCodeSegmentFlags = 5;
inline constexpr std::uint32_t kPlanSegmentFlags = 7;
inline constexpr std::uint32_t kTemplateSegmentFlags = 1;

// The worker areas of the runtime state object start this far into it.
inline constexpr std::uint32_t kWorkerBaseOffset = 0xE0;

inline constexpr const char* kCompletionBindingName = "runtime-completion";
inline constexpr const char* kGraphEntryPointName = "graph";

// The values that one tile's runtime patch points receive.
struct RuntimePatchValues {
  std::uint32_t program_base = 0;
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::uint32_t worker_sync_address = 0;  // the runtime state object; its worker base is 0xE0 above
  std::uint32_t staging_address = 0;
  std::uint32_t completion_address = 0;
};

// The 8-byte stub at 0x4C010: setzi $m0, entry; br $m0. An entry beyond 20
// bits fails with the encoder's error.
Result<std::vector<std::uint8_t>> entry_stub(const vrk_elf::LinkedImage& image);

// A copy of the image's bytes with every patch point set for one tile; the
// two sample patch points only in a profiled package. Symbols are resolved
// before anything is patched, so the first missing or misplaced one is
// reported.
Result<std::vector<std::uint8_t>> patched_support_code(const vrk_elf::LinkedImage& image,
                                                       const RuntimePatchValues& values, bool profiled);

// A run of bytes that becomes one segment at `address`.
using AddressedBytes = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

// Everything a tile image is assembled from, once addresses are final.
struct TileImageParts {
  const vrk_elf::LinkedImage* image = nullptr;  // the tile's final image
  RuntimePatchValues patch{};
  bool profiled = false;
  std::vector<std::uint8_t> program{};        // the final generated program, at `patch.program_base`
  std::vector<std::uint8_t> plan_region{};    // bytes from 0x58000; no segment when empty
  std::vector<AddressedBytes> host_regions{};  // one segment each, in order, even when all zero
  std::vector<AddressedBytes> template_data{};  // one segment each, in order
};

// Adds the tile's blobs to `app` and returns its image with, in order, the
// stub, the runtime image's segments, the program, the plan region, the host
// runtime regions and the template data. Initial-content segments are the
// caller's to append. On failure `app` may hold blobs no segment refers to;
// the caller drops it.
// The parts' bytes move into the blobs.
Result<vrk_package::TileImage> assemble_tile_image(vrk_package::Application& app, TileImageParts parts);

// Completes a package whose tile images are all in: sorts the images by
// physical tile, copies the graph's bindings and appends the completion
// binding ("runtime-completion", one u32 at `completion_address` on
// `completion_physical_tile`), adds the entry point "graph" and sets the host
// exchange description.
void complete_application(vrk_package::Application& app, const ExecutableGraph& graph,
                          std::uint32_t completion_physical_tile, std::uint32_t completion_address,
                          vrk_package::HostExchange host_exchange);

}  // namespace vrk_runtime
