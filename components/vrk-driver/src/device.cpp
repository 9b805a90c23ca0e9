/*
 * Opens the card's device node, maps its configuration window and runs the setup requests.
 * `Device` owns the descriptor and the mapping, and releases them on destruction or
 * move-assignment. Register access goes through `read_config` and `write_config`, which check the
 * offset first. A synchronization mark is written with a read-back and then awaited by polling
 * until a deadline. Every system call goes through the platform captured when the device opens.
 * Two free helpers read and write little-endian 32-bit words.
 */
#include "vrk_driver/device.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include "deadline.hpp"
#include "log_target.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"

namespace vrk_driver {
namespace {

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

}  // namespace

std::expected<Device, DriverError> Device::open(std::string_view path) {
  VRK_INFO(kTarget, "opening VRK device", {"path", path});
  // `c_str` would cut the path at an embedded NUL and open a different file, so such a path is
  // refused before anything is opened.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::Invalid("NUL in path"));
  const std::string c_path(path);

  // The platform in force now is kept in the device and used for every later call, release
  // included. A platform installed by a `ScopedPlatform` must therefore outlive any device opened
  // under it.
  Platform& platform = current_platform();
  auto fd = platform.open(c_path.c_str(), O_RDWR | O_CLOEXEC);
  if (!fd) return std::unexpected(io_error("open VRK device", fd.error()));

  // The mapping is shared so that stores through `config_` reach the device; it covers
  // `kConfigWindowSize` bytes from offset 0.
  auto window = platform.mmap(kConfigWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (!window) {
    // The mapping's error was captured before the close can disturb it.
    platform.close(*fd);
    return std::unexpected(io_error("map configuration BAR", window.error()));
  }

  // From here on the device owns both; an early return releases them.
  Device device(*fd, static_cast<std::uint8_t*>(*window), &platform);
  VRK_TRY(device.ioctl_value(kIocAttach, 0, "attach VRK"));
  VRK_TRY(device.ioctl_value(kIocSetId, 0, "set VRK ID"));
  VRK_INFO(kTarget, "VRK device attached", {"path", vrk_base::log::display(c_path)});
  return device;
}

// The moved-from device is left with fd -1 and a null window, so its destructor releases nothing.
Device::Device(Device&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      config_(std::exchange(other.config_, nullptr)),
      platform_(other.platform_) {}

Device& Device::operator=(Device&& other) noexcept {
  // The self-check matters: without it `release` would close this device's own descriptor before
  // it could be taken over.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    config_ = std::exchange(other.config_, nullptr);
    platform_ = other.platform_;
  }
  return *this;
}

Device::~Device() { release(); }

// Both fields are reset, so a later release, such as the destructor's after a move-assignment,
// does nothing.
void Device::release() noexcept {
  if (config_ != nullptr) platform_->munmap(config_, kConfigWindowSize);
  if (fd_ >= 0) platform_->close(fd_);
  config_ = nullptr;
  fd_ = -1;
}

std::expected<void, DriverError> Device::initialize() const {
  VRK_INFO(kTarget, "initializing VRK device");
  // The mailbox reset runs between stopping and restarting monitoring; the remaining requests
  // follow only after a matching reply.
  VRK_TRY(ioctl_value(kIocStopMonitoring, 0, "stop monitoring"));

  MailboxMessage request;
  request.words = {kIcuResetRequest, 0, 0, 0, 0};
  VRK_ASSIGN_OR_RETURN(auto reply, mailbox(request));
  // Only the upper 16 bits are compared: a request word 0x00050001 accepts a reply beginning
  // 0x0005xxxx whatever its low half.
  if ((reply.words[0] >> 16) != (request.words[0] >> 16)) {
    return std::unexpected(DriverError::Invalid("unexpected ICU reset response"));
  }

  VRK_TRY(ioctl_value(kIocStartMonitoring, 0, "start monitoring"));
  VRK_TRY(ioctl_value(kIocAccumulateErrors, 0, "accumulate errors"));
  VRK_TRY(ioctl_value(kIocNotifyReset, 0, "notify reset"));
  // The request number announces 8 bytes; pass a zeroed 8-byte object so that
  // the kernel driver never reads beyond it (the first four bytes are the zero word).
  const std::uint64_t secondary_id = 0;
  VRK_TRY(ioctl_pointer(kIocSetSecondaryId, &secondary_id, "set secondary VRK ID"));
  VRK_INFO(kTarget, "VRK device initialized");
  return {};
}

std::expected<void, DriverError> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                                     std::string_view operation) const {
  // Integer and address arguments share this path; `ioctl_pointer` sends an address as the
  // integer.
  auto result = platform_->ioctl(fd_, static_cast<unsigned long>(request), static_cast<unsigned long>(value));
  if (!result) return std::unexpected(io_error(operation, result.error()));
  // A positive result is a refusal too, but then errno carries nothing.
  if (*result != 0) return std::unexpected(io_error(operation, OsError{EIO}));
  return {};
}

std::expected<void, DriverError> Device::ioctl_pointer(std::uint64_t request, const void* value,
                                                       std::string_view operation) const {
  // The callers pass objects that live until this synchronous call returns.
  return ioctl_value(request, reinterpret_cast<std::uintptr_t>(value), operation);
}

std::expected<MailboxMessage, DriverError> Device::mailbox(const MailboxMessage& request) const {
  MailboxMessage reply;
  // Only the addresses of the two word arrays are passed; `reply` starts default-constructed and
  // is returned holding whatever the call left in it.
  const MailboxArgument argument{reinterpret_cast<std::uintptr_t>(request.words.data()),
                                 reinterpret_cast<std::uintptr_t>(reply.words.data())};
  VRK_TRY(ioctl_pointer(kIocIcuMailbox, &argument, "ICU mailbox transaction"));
  return reply;
}

std::expected<void, DriverError> Device::check_offset(std::uint32_t offset) const {
  // The offset must be 4-aligned and at most `kLastConfigOffset`: 0x2070 passes, while 0x2071 or
  // anything past the limit is `Invalid` before any access.
  if (offset % 4 != 0 || offset > kLastConfigOffset) {
    return std::unexpected(DriverError::Invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

std::expected<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) const {
  VRK_TRY(check_offset(offset));
  return platform_->load32(reinterpret_cast<const volatile std::uint32_t*>(config_ + offset));
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  VRK_TRY(check_offset(offset));
  platform_->store32(reinterpret_cast<volatile std::uint32_t*>(config_ + offset), value);
  return {};
}

std::expected<void, DriverError> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) const {
  // Marks are 16-bit, matching the low-half compare in `wait_mark`; 0x10000 is refused.
  if (mark > 0xFFFF) return std::unexpected(DriverError::Invalid("HSP mark out of range"));
  if (reg != kHostMarkRegister && reg != kAcknowledgeRegister) {
    return std::unexpected(
        DriverError::Invalid(fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
  }
  VRK_TRY(write_config(reg, mark));
  // The read-back makes the write reach the device before we return.
  VRK_TRY(read_config(reg));
  return {};
}

std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  return write_sync_mark(kHostMarkRegister, mark);
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) const {
  using std::chrono::nanoseconds;
  VRK_TRACE(kTarget, "waiting for HSP mark", {"register", vrk_base::log::display(hex(reg))},
            {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  // A deadline too large for the clock is clamped, which makes the wait unbounded. The register is
  // read before the deadline check, so even a zero timeout gets one read.
  const nanoseconds deadline = deadline_after(*platform_, timeout);
  for (;;) {
    VRK_ASSIGN_OR_RETURN(auto value, read_config(reg));
    // Only the low half counts: a read of 0x00030002 observes mark 2.
    const std::uint32_t observed = value & 0xFFFF;
    if (observed == expected) {
      VRK_TRACE(kTarget, "observed HSP mark", {"register", vrk_base::log::display(hex(reg))},
                {"observed", observed});
      return {};
    }
    if (platform_->now() >= deadline) {
      // The timeout text keeps the last observed value for diagnosis.
      return std::unexpected(DriverError::Timeout(
          fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
    }
    platform_->sleep(kPollInterval);
  }
}

std::expected<void, DriverError> block_device_interrupt_signals() {
  if (auto r = current_platform().block_all_signals(); !r) {
    return std::unexpected(io_error("block device interrupt signals", r.error()));
  }
  return {};
}

std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Written as a subtraction so that `offset + 4` cannot overflow: size 6 with offset 3 leaves 3
  // bytes, which is less than 4, so the read fails.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::Invalid("truncated data"));
  }
  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void write_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  // Unlike `read_u32`, an out-of-range write is a fatal assertion rather than an error the caller
  // can return.
  VRK_ASSERT(offset <= bytes.size() && bytes.size() - offset >= 4);
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace vrk_driver
