// Free code regions of a tile in whole granules, and first-fit bases for the
// program and the linked runtime image in them.

#include <fmt/format.h>

#include <algorithm>

#include "package_stages.hpp"
#include "support.hpp"
#include "vrk_package/application.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"

namespace vrk_runtime {

using packaging_detail::WideRange;

// The tile's free code regions, ascending and disjoint, each starting on a granule boundary
// between the rounded head end and `kExecutableLimit`. Unlike the data search, this one also
// reserves the interleaved range. Every reserved range is widened to whole granules before the
// gaps between them are taken.
std::vector<AddressRange> executable_regions_for_tile(std::span<const AddressRange> allocation_ranges,
                                                      std::uint32_t runtime_end,
                                                      std::span<const AddressRange> additional_reserved) {
  std::vector<WideRange> reserved{{vrk_package::kTileMemoryBase, kReservedHeadEnd},
                                  {kExchangeWindowBase, kExchangeWindowLimit},
                                  {kInterleavedBase, kInterleavedLimit},
                                  {kExchangePlanBase, runtime_end}};
  packaging_detail::append_ranges(reserved, additional_reserved);
  reserved = packaging_detail::with_allocation_ranges(std::move(reserved), allocation_ranges);
  // A granule that holds any reserved byte holds no code. Rounding keeps the
  // starts ascending; ranges that now share a start may need reordering.
  for (WideRange& range : reserved) {
    range.start = align_down<std::uint64_t>(range.start, kExecutableGranule);
    range.end = align_up<std::uint64_t>(range.end, kExecutableGranule);
  }
  if (!std::is_sorted(reserved.begin(), reserved.end())) std::sort(reserved.begin(), reserved.end());

  std::vector<AddressRange> regions;
  // Nothing below the head end is offered, since the cursor starts at its granule-rounded end.
  std::uint64_t cursor = align_up<std::uint64_t>(kReservedHeadEnd, kExecutableGranule);
  for (const WideRange& range : reserved) {
    // A range ending at or below the cursor is already passed. A range starting at or past the
    // limit leaves only the tail, which is closed after the loop.
    if (range.end <= cursor || range.start >= kExecutableLimit) continue;
    if (cursor < range.start)
      regions.emplace_back(static_cast<std::uint32_t>(cursor),
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(range.start, kExecutableLimit)));
    cursor = align_up<std::uint64_t>(std::max(cursor, range.end), kExecutableGranule);
  }
  if (cursor < kExecutableLimit) regions.emplace_back(static_cast<std::uint32_t>(cursor), kExecutableLimit);
  return regions;
}

// First fit: the base is the start of the lowest region whose length is at least the size rounded
// up to a granule. With a 64-byte granule, for instance, 100 bytes needs a 128-byte region. A size
// of zero takes the first region, and with no region at all the search fails. A null `tile` reads
// as "common" in the message.
Result<std::uint32_t> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                      std::optional<std::uint16_t> tile, std::uint32_t runtime_end,
                                                      std::uint32_t required_size,
                                                      std::span<const AddressRange> additional_reserved) {
  const std::uint64_t rounded = align_up<std::uint64_t>(required_size, kExecutableGranule);
  const auto regions = executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // Only the failure message uses these; on failure they cover every region, since none was large
  // enough.
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
  for (const auto& [start, end] : regions) {
    if (end - start >= rounded) return start;
    free_bytes += end - start;
    largest = std::max<std::uint64_t>(largest, end - start);
  }
  const std::string subject = tile ? fmt::format("tile {} ", *tile) : std::string("common ");
  return vrk_base::failure(
      fmt::format("no {}tile-memory interval can hold {} bytes of executable code: {} executable bytes free, "
                  "{}-byte largest gap",
                  subject, rounded, free_bytes, largest));
}

// Reserves whole granules from the base, so the reservation can end past the program's last byte.
// That tail is what `support_image_in_program_tail` may reuse.
Result<AddressRange> reserve_program(std::span<const AddressRange> allocation_ranges, std::uint16_t tile,
                                     std::uint32_t runtime_end, std::uint32_t program_bytes) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t base,
                       executable_region_base_for_tile(allocation_ranges, tile, runtime_end, program_bytes, {}));
  const std::uint64_t end = std::uint64_t{base} + align_up<std::uint64_t>(program_bytes, kExecutableGranule);
  // Checked in 64 bits, since a base near the top plus a rounded size could pass 2^32.
  if (end > UINT32_MAX) return vrk_base::failure("generated program reservation overflow");
  return AddressRange{base, static_cast<std::uint32_t>(end)};
}

// Places the support image in its own granules. The program's reservation is passed as reserved,
// so the two are never given the same range. An image size that does not fit 32 bits fails before
// any search.
Result<AddressRange> reserve_support_image(std::span<const AddressRange> allocation_ranges, std::uint16_t tile,
                                           std::uint32_t runtime_end, std::size_t image_bytes,
                                           AddressRange program_reservation) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, vrk_base::narrow_or_error<std::uint32_t>(image_bytes));
  const std::uint64_t rounded = align_up<std::uint64_t>(bytes, kExecutableGranule);
  const AddressRange reserved[] = {program_reservation};
  // The base search rounds the size up to a granule itself (in 64 bits).
  VRK_ASSIGN_OR_RETURN(const std::uint32_t base,
                       executable_region_base_for_tile(allocation_ranges, tile, runtime_end, bytes, reserved));
  const std::uint64_t end = std::uint64_t{base} + rounded;
  if (end > UINT32_MAX) return vrk_base::failure("support image reservation overflow");
  return AddressRange{base, static_cast<std::uint32_t>(end)};
}

// Puts the image plus `kSupportTailSlack` at the top of the program reservation, aligned down to
// `kSupportTailAlignment`, when it stays above the program's own bytes. Take a reservation
// [0x1000, 0x1400), a 0x300-byte program (tail 0x1300) and a 0x80-byte image, with a slack of 0x10
// and an alignment of 0x40. Then 0x1400 - 0x90 = 0x1370 aligns down to 0x1340, which is not below
// 0x1300, giving [0x1340, 0x1400).
std::optional<AddressRange> support_image_in_program_tail(std::size_t image_bytes, AddressRange program_reservation,
                                                          std::uint32_t program_bytes) {
  const std::uint64_t tail = std::uint64_t{program_reservation.first} + program_bytes;
  const std::uint64_t needed = std::uint64_t{image_bytes} + kSupportTailSlack;
  // The first test catches a program longer than its reservation, where the subtraction after it
  // would wrap.
  if (program_reservation.second < tail || program_reservation.second - tail < needed) return std::nullopt;
  const std::uint64_t start = align_down<std::uint64_t>(program_reservation.second - needed, kSupportTailAlignment);
  // Aligning down can drop into the program's bytes even when the unaligned start did not.
  if (start < tail) return std::nullopt;
  return AddressRange{static_cast<std::uint32_t>(start), program_reservation.second};
}

// Places the image with its slack at the start of a granule-aligned support reservation. It must
// end on a `kSupportTailAlignment` boundary strictly before `support_granule_end` of that
// reservation.
std::optional<AddressRange> support_image_at_granule_start(std::size_t image_bytes, AddressRange support_reservation) {
  if (support_reservation.first % kExecutableGranule != 0) return std::nullopt;
  const std::uint64_t end = align_up<std::uint64_t>(
      std::uint64_t{support_reservation.first} + image_bytes + kSupportTailSlack, kSupportTailAlignment);
  if (end >= support_granule_end(support_reservation)) return std::nullopt;
  return AddressRange{support_reservation.first, static_cast<std::uint32_t>(end)};
}

// Counts the bytes from `kExchangePlanBase` to `kExecutableLimit` that no allocation, placed range
// or runtime range covers. The covered ranges are merged first, so an overlap is subtracted once,
// and each is clipped to that window. Unlike `executable_regions_for_tile`, nothing is rounded to
// granules.
std::uint32_t free_code_bytes(std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
                              std::span<const AddressRange> placed) {
  std::vector<AddressRange> covered(allocation_ranges.begin(), allocation_ranges.end());
  covered.insert(covered.end(), placed.begin(), placed.end());
  covered.emplace_back(kExchangePlanBase, runtime_end);
  std::uint32_t room = kExecutableLimit - kExchangePlanBase;
  for (const auto& [start, end] : packaging_detail::sort_and_merge(std::move(covered))) {
    const std::uint32_t low = std::max(start, kExchangePlanBase);
    const std::uint32_t high = std::min(end, kExecutableLimit);
    if (low < high) room -= high - low;
  }
  return room;
}

// Checks each program's exchange and compute step code, sized with no templates, against one
// executable region of its tile. The runtime end passed is `kExchangePlanBase`, an empty plan
// range. A tile with no allocation ranges searches an empty list.
Result<void> check_step_code_room(const vrk_compiler::Schedule& schedule,
                                  std::span<const vrk_compiler::LoweredTileProgram> programs) {
  VRK_ASSIGN_OR_RETURN(const std::vector<std::vector<AddressRange>> allocation_ranges,
                       packaging_detail::allocation_ranges_by_tile(schedule.allocations.items(), schedule.tile_count));
  // An empty result type: only each tile's success or error matters.
  struct Room {};
  VRK_TRY(vrk_parallel::indexed_results<Room>(programs.size(), [&](std::size_t i) -> Result<Room> {
    const vrk_compiler::LoweredTileProgram& program = programs[i];
    const StepCodeSize steps = static_codegen::step_code_size(program, {});
    VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes,
                         vrk_base::narrow_or_error<std::uint32_t>(steps.exchange + steps.compute));
    const std::span<const AddressRange> tensors =
        program.tile < allocation_ranges.size() ? std::span<const AddressRange>(allocation_ranges[program.tile])
                                                : std::span<const AddressRange>();
    // Plans only take more of the code range: none is the most room.
    if (auto base = executable_region_base_for_tile(tensors, program.tile, kExchangePlanBase, bytes, {}); !base)
      return vrk_base::failure(
          fmt::format("tile {} needs at least {} bytes of code for its {} steps without templates or compact "
                      "runs, as a profile packages them: {}",
                      program.tile, bytes, program.steps.size(), base.error().message()));
    return Room{};
  }));
  return {};
}

}  // namespace vrk_runtime
