/*
 * Owns the host memory and device registrations used for exchanges with the device, each undone by
 * a destructor. HostBuffer maps a zeroed, populated anonymous region and unmaps it through the
 * platform that mapped it. BufferAttachment registers such a region with the driver at an index
 * and detaches it again. ExchangeBufferGuard saves the CCSR register, switches every
 * exchange-buffer instance to the loading request and later restores both. Moves null the source's
 * pointer, so a moved-from object undoes nothing; the loader creates buffer, attachment and guard
 * in that order so they unwind in reverse.
 */
#include "vrk_driver/host_buffer.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <sys/mman.h>

#include "vrk_base/try.hpp"

namespace vrk_driver {

// The memset leaves the mapping all zero, which the loader counts on when it starts with nothing
// dirty. The platform pointer is kept so release() unmaps through the same platform.
std::expected<HostBuffer, DriverError> HostBuffer::create(std::size_t size) {
  Platform& platform = current_platform();
  auto mapping = platform.mmap(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (!mapping) return std::unexpected(io_error("allocate pinned host buffer", mapping.error()));
  auto* data = static_cast<std::uint8_t*>(*mapping);
  std::memset(data, 0, size);
  return HostBuffer(data, size, &platform);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      platform_(other.platform_) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    // Our own mapping is unmapped first, since data_ is overwritten next.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    platform_ = other.platform_;
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() noexcept {
  if (data_ != nullptr) platform_->munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// The driver's record carries the size as 32 bits, so 4294967296 bytes or more are refused rather
// than truncated. A zero size is refused as well.
std::expected<void, DriverError> Device::attach_buffer(std::uint32_t index, const void* address,
                                                       std::size_t size) const {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::Invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::Invalid("empty host buffer"));
  const AttachBufferData record{index, static_cast<std::uint32_t>(size), reinterpret_cast<std::uintptr_t>(address)};
  return ioctl_pointer(kIocAttachHostBuffer, &record, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const noexcept {
  // Detaching is best effort: nothing is left to undo if the driver refuses.
  (void)platform_->ioctl(fd_, static_cast<unsigned long>(kIocDetachHostBuffer), index);
}

// HostSession::attach calls this before attaching its own pages, so registrations left at any
// index are cleared first. Unlike detach_buffer, a refusal here is reported.
std::expected<void, DriverError> Device::detach_all_buffers() const {
  return ioctl_value(kIocDetachAllHostBuffers, 0, "detach all host buffers");
}

// The object exists only after the driver accepted the attachment, so a failed attach leaves
// nothing for a destructor to undo.
std::expected<BufferAttachment, DriverError> BufferAttachment::create(const Device& device, std::uint32_t index,
                                                                      const void* address, std::size_t size) {
  VRK_TRY(device.attach_buffer(index, address, size));
  return BufferAttachment(&device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

BufferAttachment::~BufferAttachment() { release(); }

void BufferAttachment::release() noexcept {
  if (device_ != nullptr) device_->detach_buffer(index_);
  device_ = nullptr;
}

// Instance i's operational value is computed, not read: xb::control(i / 8), so instances 0 to 7
// get control(0) and 8 to 15 get control(1). Every instance is then pointed at the loading request
// id and the CCSR loading bits are cleared. The read-back's value is discarded; only its failure
// counts.
std::expected<ExchangeBufferGuard, DriverError> ExchangeBufferGuard::create(const Device& device) {
  VRK_ASSIGN_OR_RETURN(auto saved_ccsr, device.read_config(kCcsrRegister));
  std::array<std::uint32_t, xb::kInstances> operational{};
  for (std::uint32_t i = 0; i < xb::kInstances; ++i) {
    operational[i] = xb::control(i / 8);
    VRK_TRY(device.write_config(xb::address(i), xb::control(xb::kLoadingRequestId)));
  }
  VRK_TRY(device.write_config(kCcsrRegister, saved_ccsr & ~kCcsrLoadingMask));
  VRK_TRY(device.read_config(kCcsrRegister));
  return ExchangeBufferGuard(&device, operational, saved_ccsr);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard& ExchangeBufferGuard::operator=(ExchangeBufferGuard&& other) noexcept {
  if (this != &other) {
    if (device_ != nullptr) (void)restore_all();
    device_ = std::exchange(other.device_, nullptr);
    operational_ = other.operational_;
    saved_ccsr_ = other.saved_ccsr_;
  }
  return *this;
}

// restore_all leaves device_ set, so after an explicit restore the destructor writes the same
// values again.
ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

// Only the first eight instances, whose operational value is control(0), are put back; the rest
// stay on the loading request until restore_all.
std::expected<void, DriverError> ExchangeBufferGuard::restore_primary() const {
  if (device_ == nullptr) return {};
  for (std::uint32_t i = 0; i < 8; ++i) {
    VRK_TRY(device_->write_config(xb::address(i), operational_[i]));
  }
  return {};
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_all() const {
  if (device_ == nullptr) return {};
  for (std::uint32_t i = 0; i < xb::kInstances; ++i) {
    VRK_TRY(device_->write_config(xb::address(i), operational_[i]));
  }
  VRK_TRY(device_->write_config(kCcsrRegister, saved_ccsr_));
  VRK_TRY(device_->read_config(kCcsrRegister));
  return {};
}

}  // namespace vrk_driver
