// Moves the bytes of host slices between a call's input or output and the
// session's page arena. Every range is checked before it is touched, so a
// description that does not fit its pages or its buffers is refused instead
// of reaching past them.
#include "host_slices.hpp"

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_driver/host_session.hpp"

namespace vrk_driver {
namespace {

// Whether [offset, offset + size) lies inside `length` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  // The subtraction happens only once offset <= length holds, so it cannot wrap. For length 10,
  // offset 8 with size 2 fits and size 3 does not; offset 11 is refused without computing 11 +
  // size.
  return offset <= length && size <= length - offset;
}

// The arena bytes of a slice, after its page was found in the table.
std::expected<std::uint8_t*, DriverError> slice_in_page(const HostBuffer& storage, const HostPageRange& page,
                                                        const vrk_package::HostSlice& slice) {
  // The slice is checked against its page and the page against the arena before the pointer is
  // formed.
  if (!inside(slice.page_offset, slice.size, page.size) || !inside(page.offset, page.size, storage.size())) {
    return std::unexpected(DriverError::Invalid(fmt::format("host slice of {} bytes at offset {} exceeds page {}",
                                                            slice.size, slice.page_offset, slice.page)));
  }
  return storage.data() + page.offset + slice.page_offset;
}

}  // namespace

std::expected<std::uint64_t, DriverError> slices_span(const vrk_package::HostCall& call,
                                                      std::span<const vrk_package::HostSlice> slices,
                                                      std::string_view kind) {
  // Gaps between slices count too: slices (0, 16) and (32, 8) span 40 bytes, and bytes 16 to 31 of
  // an output stay zero. Slice order and overlap do not matter, only the largest end.
  std::uint64_t span = 0;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const auto end = vrk_base::checked_add(slices[i].file_offset, slices[i].size);
    if (!end) {
      return std::unexpected(
          DriverError::Invalid(fmt::format("host call {} {} slice {} ends beyond 64 bits", call.name, kind, i)));
    }
    span = std::max(span, *end);
  }
  return span;
}

std::expected<std::vector<std::uint8_t>, DriverError> allocate_output(const vrk_package::HostCall& call,
                                                                      std::uint64_t size) {
  const auto refused = [&] {
    return std::unexpected(
        DriverError::Invalid(fmt::format("host call {} output of {} bytes cannot be allocated", call.name, size)));
  };
  std::vector<std::uint8_t> buffer;
  // Comparing with max_size first keeps the cast exact, and a failed allocation becomes an Invalid
  // error instead of an exception. resize value-initializes, so the buffer starts zeroed.
  if (size > buffer.max_size()) return refused();
  try {
    buffer.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return refused();
  }
  return buffer;
}

// The page, the arena range and the input range are all checked before anything is copied, so a
// failure leaves the arena untouched.
std::expected<void, DriverError> copy_input_slice(HostBuffer& storage, const HostPageTable& pages,
                                                  const vrk_package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) return std::unexpected(DriverError::Invalid("missing input page"));
  VRK_ASSIGN_OR_RETURN(std::uint8_t* const destination, slice_in_page(storage, page->second, slice));
  if (!inside(slice.file_offset, slice.size, input.size())) {
    return std::unexpected(DriverError::Invalid(fmt::format(
        "input slice of {} bytes at offset {} exceeds the {}-byte input", slice.size, slice.file_offset,
        input.size())));
  }
  // A zero-size slice skips memcpy, which must not be given a null pointer even for zero bytes, as
  // an empty input's data() may be.
  if (slice.size != 0) std::memcpy(destination, input.data() + slice.file_offset, slice.size);
  return {};
}

// The capture count grows only after a successful copy, so it keeps naming the next uncaptured
// output slice when slices are captured in order.
std::expected<void, DriverError> capture_output_slice(const HostBuffer& storage, const HostPageTable& pages,
                                                      const vrk_package::HostSlice& slice, StreamedOutput& output) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) return std::unexpected(DriverError::Invalid("missing output page"));
  VRK_ASSIGN_OR_RETURN(const std::uint8_t* const source, slice_in_page(storage, page->second, slice));
  auto& [buffer, count] = output;
  if (!inside(slice.file_offset, slice.size, buffer.size())) {
    return std::unexpected(DriverError::Invalid(fmt::format(
        "output slice of {} bytes at offset {} exceeds the {}-byte output buffer", slice.size, slice.file_offset,
        buffer.size())));
  }
  // The device wrote the page by itself: nothing of it may be read early.
  storage.platform().fence();
  if (slice.size != 0) std::memcpy(buffer.data() + slice.file_offset, source, slice.size);
  ++count;
  return {};
}

// Used when no streamed state exists: it sizes and allocates the buffer itself, fences once and
// copies every output slice in description order. A later slice that overlaps an earlier one
// overwrites its bytes.
std::expected<std::vector<std::uint8_t>, DriverError> copy_output(const HostBuffer& storage,
                                                                  const HostPageTable& pages,
                                                                  const vrk_package::HostCall& call) {
  VRK_ASSIGN_OR_RETURN(const std::uint64_t size, slices_span(call, call.outputs, "output"));
  VRK_ASSIGN_OR_RETURN(auto buffer, allocate_output(call, size));
  storage.platform().fence();
  for (const auto& slice : call.outputs) {
    const auto page = pages.find(slice.page);
    if (page == pages.end()) return std::unexpected(DriverError::Invalid("missing output page"));
    VRK_ASSIGN_OR_RETURN(const std::uint8_t* const source, slice_in_page(storage, page->second, slice));
    // The buffer spans every output slice, so each fits.
    if (slice.size != 0) std::memcpy(buffer.data() + slice.file_offset, source, slice.size);
  }
  return buffer;
}

}  // namespace vrk_driver
