// Host bindings cut into host transfers of at most one page, and the host
// slices that map each transfer's bytes to its place in a host data stream.

#include <algorithm>

#include "support.hpp"
#include "vrk_exchange/host_packet.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"

namespace vrk_runtime {

// Any direction other than ToTile is printed as "ToHost".
std::string_view debug(HostDirection direction) noexcept {
  return direction == HostDirection::ToTile ? "ToTile" : "ToHost";
}

// Cuts the host range that starts at host_offset into slices that never cross a boundary of
// kHostPageSize. Each slice records its page index, its offset in the page, its file offset and
// its length. With a page size P, host_offset P-10 and size 30 give a 10-byte slice at page 0,
// offset P-10. A 20-byte slice follows at page 1, offset 0, with the file offset 10 further on.
Result<void> append_host_slices(std::vector<vrk_package::HostSlice>& slices, std::uint32_t host_offset,
                                std::uint64_t file_offset, std::uint64_t size) {
  while (size != 0) {
    const std::uint32_t page = host_offset / kHostPageSize;
    const std::uint32_t page_offset = host_offset % kHostPageSize;
    const std::uint64_t piece = std::min<std::uint64_t>(size, kHostPageSize - page_offset);
    // The slice is appended before the overflow checks, so a failure returns with this piece and
    // the earlier ones already in slices.
    slices.push_back({page, page_offset, file_offset, piece});
    VRK_ASSIGN_OR_RETURN(const std::uint32_t piece32, vrk_base::narrow_or_error<std::uint32_t>(piece));
    const auto next_offset = vrk_base::checked_add(host_offset, piece32);
    if (!next_offset) return vrk_base::failure("host page offset overflow");
    const auto next_file = vrk_base::checked_add(file_offset, piece);
    if (!next_file) return vrk_base::failure("host file offset overflow");
    host_offset = *next_offset;
    file_offset = *next_file;
    size -= piece;
  }
  return {};
}

// Turns each binding's region slices into transfers of at most kHostPageSize bytes, each placed at
// kHostDataOffset in the host data page. Host slices tie those bytes to their stream position, and
// file_cursor carries that position across bindings and calls.
Result<void> append_host_bindings(std::span<const vrk_package::Binding> bindings, HostDirection direction,
                                  std::uint64_t& file_cursor, std::vector<StaticHostTransfer>& transfers,
                                  std::vector<vrk_package::HostSlice>& slices) {
  for (const vrk_package::Binding& binding : bindings) {
    const std::uint64_t base = file_cursor;
    for (const vrk_package::RegionSlice& slice : binding.slices) {
      std::uint32_t tile_address = slice.tile_address;
      // A slice's file_offset is relative to its binding's base; a sum below the base means the
      // unsigned add wrapped.
      std::uint64_t position = base + slice.file_offset;
      if (position < base) return vrk_base::failure("host transfer file range overflow");
      VRK_ASSIGN_OR_RETURN(std::uint32_t remaining, vrk_base::narrow_or_error<std::uint32_t>(slice.size));
      while (remaining != 0) {
        // A slice of 2.5 pages yields transfers of P, P and P/2 bytes, with the tile address and
        // stream position advancing by each.
        const std::uint32_t bytes = std::min(remaining, kHostPageSize);
        VRK_ASSIGN_OR_RETURN(const std::uint16_t physical_tile, vrk_base::narrow_or_error<std::uint16_t>(slice.tile));
        // copy_destination starts empty; staging fills it when it moves a host-to-tile transfer
        // into the staging slot.
        const StaticHostTransfer transfer{direction, physical_tile, tile_address, kHostDataOffset, bytes, std::nullopt};
        // Host-to-tile transfers are checked once staging has chosen their
        // tile addresses.
        if (direction == HostDirection::ToHost) {
          VRK_TRY(vrk_exchange::plan_tile_to_host(physical_tile, tile_address, kHostDataOffset, bytes));
        }
        VRK_TRY(append_host_slices(slices, kHostDataOffset, position, bytes));
        transfers.push_back(transfer);

        const auto next_address = vrk_base::checked_add(tile_address, bytes);
        if (!next_address) return vrk_base::failure("host transfer tile range overflow");
        const auto next_position = vrk_base::checked_add(position, std::uint64_t{bytes});
        if (!next_position) return vrk_base::failure("host transfer file range overflow");
        tile_address = *next_address;
        position = *next_position;
        remaining -= bytes;
      }
    }
    // The cursor moves by the binding's own size, not by the bytes its slices covered, so the next
    // binding's offsets start there.
    VRK_ASSIGN_OR_RETURN(const std::uint64_t size, binding_size(binding));
    const auto next_cursor = vrk_base::checked_add(file_cursor, size);
    if (!next_cursor) return vrk_base::failure("host binding file range overflow");
    file_cursor = *next_cursor;
  }
  return {};
}

}  // namespace vrk_runtime
