// The host exchange session: the page arena, the start handshake and the
// phase loop of a host call. Slice copies live in host_slices.cpp, the write
// jitter in write_jitter.cpp.
#include "vrk_driver/host_session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "host_slices.hpp"
#include "log_target.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_driver/loader.hpp"

namespace vrk_driver {

// Pages are laid out one after another in a single arena, each starting at the next multiple of
// the page size. With a 4096-byte page size and pages of 100 and 5000 bytes, they occupy [0, 100)
// and [4096, 9096), so 9096 bytes are mapped. A repeated page index replaces the earlier range in
// the table, while the arena still grows past that range.
std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            vrk_package::HostExchange protocol) {
  const std::size_t alignment = device.platform().page_size();
  // Only a nonzero power of two is accepted: 4096 passes, while 0 and 3000 do not.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return std::unexpected(DriverError::Invalid("invalid host page size"));
  }
  const auto too_large = [] { return std::unexpected(DriverError::Invalid("host page arena is too large")); };
  HostPageTable pages;
  std::size_t storage_size = 0;
  for (const auto& page : protocol.pages) {
    const auto offset = vrk_base::checked_align_up(storage_size, alignment);
    // narrow fails when a page size does not fit size_t, and each end is checked for overflow, so
    // an oversized description is refused instead of wrapping.
    const auto size = vrk_base::narrow<std::size_t>(page.size);
    if (!offset || !size) return too_large();
    const auto end = vrk_base::checked_add(*offset, *size);
    if (!end) return too_large();
    pages.insert_or_assign(page.index, HostPageRange{*offset, *size});
    storage_size = *end;
  }
  // At least one byte is mapped, so a protocol without pages still gets an arena.
  VRK_ASSIGN_OR_RETURN(auto storage, HostBuffer::create(std::max<std::size_t>(storage_size, 1)));
  return HostSession(&device, std::move(protocol), std::move(storage), std::move(pages));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::move(other.write_jitter_)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)) {}

HostSession& HostSession::operator=(HostSession&& other) noexcept {
  if (this != &other) {
    // Our pages are detached before our arena goes away.
    detach_attached();
    device_ = std::exchange(other.device_, nullptr);
    protocol_ = std::move(other.protocol_);
    storage_ = std::move(other.storage_);
    pages_ = std::move(other.pages_);
    attached_pages_ = std::exchange(other.attached_pages_, {});
    write_jitter_ = std::move(other.write_jitter_);
    streamed_output_ = std::exchange(other.streamed_output_, std::nullopt);
  }
  return *this;
}

// The arena is unmapped after the body, when `storage_` is destroyed.
HostSession::~HostSession() { detach_attached(); }

// Pages are detached in reverse of their attach order. The list is cleared even without a device,
// so a second call detaches nothing.
void HostSession::detach_attached() noexcept {
  if (device_ != nullptr) {
    for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index) {
      device_->detach_buffer(*index);
    }
  }
  attached_pages_.clear();
}

// Each wait expects the device to bring the acknowledge register back to 0: once after the first
// mark, and again after the pages are attached and the device is acknowledged.
std::expected<void, DriverError> HostSession::start() {
  VRK_INFO(kTarget, "starting host exchange session", {"startup_mark", protocol_.startup_mark});
  VRK_TRY(device_->write_config(kHostAccessRegister, kHostAccessEnable));
  delay_host_write();
  VRK_TRY(device_->set_mark(1));
  VRK_TRY(device_->wait_mark(kAcknowledgeRegister, 0, kMarkTimeout));
  VRK_TRY(attach());
  VRK_TRY(acknowledge_device());
  VRK_TRY(device_->wait_mark(kAcknowledgeRegister, 0, kMarkTimeout));
  VRK_INFO(kTarget, "host exchange session started");
  return {};
}

// Any leftover registration is dropped first, and host access is enabled again before each page. A
// refused attach detaches the pages recorded so far before its error is returned.
std::expected<void, DriverError> HostSession::attach() {
  VRK_INFO(kTarget, "attaching host exchange pages", {"pages", protocol_.attach_order.size()});
  VRK_TRY(device_->detach_all_buffers());
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    if (page == pages_.end()) return std::unexpected(DriverError::Invalid(fmt::format("missing host page {}", index)));
    VRK_TRY(device_->write_config(kHostAccessRegister, kHostAccessEnable));
    if (auto r = device_->attach_buffer(index, storage_.data() + page->second.offset, page->second.size); !r) {
      detach_attached();
      return r;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

std::expected<void, DriverError> HostSession::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(kAcknowledgeRegister, 1);
}

std::expected<void, DriverError> HostSession::write_command(const vrk_package::HostCall& call) {
  const auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) return std::unexpected(DriverError::Invalid("missing command page"));
  const HostPageRange& range = page->second;
  // The offset is compared with the size before subtracting, so nothing wraps. In a 16-byte page,
  // offset 12 fits the 4-byte word, while offsets 13 and 20 are refused.
  if (protocol_.command_offset > range.size || range.size - protocol_.command_offset < 4) {
    return std::unexpected(
        DriverError::Invalid(fmt::format("command word at offset {} exceeds page {}", protocol_.command_offset,
                                         protocol_.command_page)));
  }
  write_u32(storage_.bytes_mut(), range.offset + protocol_.command_offset, call.command);
  device_->platform().fence();
  return {};
}

std::expected<vrk_package::HostCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  // A session that has not completed attach() has fewer recorded pages than attach_order names,
  // and is refused.
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    return std::unexpected(DriverError::Invalid("host session not attached"));
  }
  const auto found = std::ranges::find(protocol_.calls, name, &vrk_package::HostCall::name);
  if (found == protocol_.calls.end()) {
    return std::unexpected(DriverError::Invalid(fmt::format("unknown host call {}", name)));
  }
  vrk_package::HostCall call = *found;
  const std::size_t inputs = call.inputs.size();
  const std::size_t outputs = call.outputs.size();

  // Everything about the call is checked before its command word is written.
  VRK_ASSIGN_OR_RETURN(const std::uint64_t expected, slices_span(call, call.inputs, "input"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t output_size, slices_span(call, call.outputs, "output"));
  // Even phase 2k captures output slice k - n - 1, so the first even phase
  // without a slice is 2(n + m + 1).
  const std::uint64_t phase_limit = 2 * (std::uint64_t{inputs} + outputs) + 2;
  // With 2 inputs and 1 output the limit is 8: phases 0 and 2 copy the inputs, phase 4 only hands
  // off, and phase 6 captures output 0. A phase 8 would ask for a second output, so this bound is
  // what the assertion in the loop relies on.
  if (call.phases > phase_limit) {
    return std::unexpected(DriverError::Invalid(
        fmt::format("host call {} has {} phases, but {} input and {} output slices allow at most {}", call.name,
                    call.phases, inputs, outputs, phase_limit)));
  }
  // The input must be exactly as long as the slices span, not merely long enough.
  if (input.size() != expected) {
    return std::unexpected(DriverError::Invalid(fmt::format("{} expects {} bytes", call.name, expected)));
  }
  VRK_ASSIGN_OR_RETURN(auto buffer, allocate_output(call, output_size));
  // The pair holds the buffer and how many output slices have been captured; collect() resumes
  // from that count. It is allocated before the command word, so an allocation failure never
  // reaches the device.
  streamed_output_.emplace(std::move(buffer), 0);

  VRK_TRY(write_command(call));
  VRK_INFO(kTarget, "invoking streaming host exchange call", {"call", call.name}, {"command", call.command},
           {"phases", call.phases});

  Platform& platform = device_->platform();
  // Odd phases are pure handshakes. Even phase 2k copies input k while k < n, does nothing at k =
  // n, and captures output k - n - 1 after that. Outputs are captured in slice order, so the
  // capture count always equals the next output index.
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    VRK_TRY(device_->wait_mark(kAcknowledgeRegister, 0, kMarkTimeout));
    if (phase % 2 == 0) {
      const std::size_t k = phase / 2;
      if (k < inputs) {
        VRK_TRY(copy_input_slice(storage_, pages_, call.inputs[k], input));
      } else if (k > inputs) {
        VRK_ASSERT(k - inputs - 1 < outputs);
        VRK_TRY(capture_output_slice(storage_, pages_, call.outputs[k - inputs - 1], *streamed_output_));
      }
      // The device reads the slice by itself once acknowledged.
      platform.fence();
    }
    VRK_TRY(acknowledge_device());
    // Only the wait that closes a phase has its timeout rewritten with the call name and phase
    // number.
    VRK_TRY(device_->wait_mark(kAcknowledgeRegister, 0, kMarkTimeout), [&](DriverError&& error) {
      return DriverError::Timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, error.message()));
    });
  }
  return call;
}

// Taking the state out makes a second collect() fall back to copying every output slice at once.
// With three outputs, of which one was captured during the phases, slices 1 and 2 are captured
// here.
std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(const vrk_package::HostCall& call) {
  auto streamed = std::exchange(streamed_output_, std::nullopt);
  if (!streamed) return copy_output(storage_, pages_, call);
  while (streamed->second < call.outputs.size()) {
    VRK_TRY(capture_output_slice(storage_, pages_, call.outputs[streamed->second], *streamed));
  }
  return std::move(streamed->first);
}

}  // namespace vrk_driver
