#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vrk_driver/device.hpp"
#include "vrk_driver/error.hpp"

namespace vrk_driver {

// Private anonymous memory made resident and zeroed at creation, shareable
// with the device through an attachment. Move-only; a moved-from buffer
// unmaps nothing.
class HostBuffer {
 public:
  static std::expected<HostBuffer, DriverError> create(std::size_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() noexcept { return {data_, size_}; }
  // The platform the buffer was mapped through; the device reads and writes
  // the buffer behind its fences.
  Platform& platform() const noexcept { return *platform_; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t size, Platform* platform) noexcept
      : data_(data), size_(size), platform_(platform) {}
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  Platform* platform_ = nullptr;
};

// A host buffer attached to the device under an index; detached when
// destroyed. Move-only; a moved-from attachment detaches nothing.
class BufferAttachment {
 public:
  static std::expected<BufferAttachment, DriverError> create(const Device& device, std::uint32_t index,
                                                             const void* address, std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const noexcept { return index_; }

 private:
  BufferAttachment(const Device* device, std::uint32_t index) noexcept : device_(device), index_(index) {}
  void release() noexcept;

  const Device* device_ = nullptr;
  std::uint32_t index_ = 0;
};

// Exchange-block control registers.
namespace xb {
inline constexpr std::uint32_t kInstances = 16;
// The request ID every instance holds while tiles are loaded.
inline constexpr std::uint32_t kLoadingRequestId = 63;

// Configuration-window offset of an instance (0..15).
constexpr std::uint32_t address(std::uint32_t instance) noexcept {
  return instance < 8 ? 0x5404u + 0x400u * instance : 0x1B804u + 0x400u * (instance - 8u);
}

// The control value carrying a 6-bit request ID four times.
constexpr std::uint32_t control(std::uint32_t request_id) noexcept {
  const std::uint32_t r = request_id & 63u;
  return 0x2u | r << 3 | r << 9 | r << 15 | r << 21;
}
}  // namespace xb

// CCSR bits cleared while the guard exists.
inline constexpr std::uint32_t kCcsrLoadingMask = 0x402;

// Reprograms the exchange-block control registers and CCSR for tile loading
// and restores them when destroyed. Move-only; a moved-from guard restores
// nothing.
class ExchangeBufferGuard {
 public:
  static std::expected<ExchangeBufferGuard, DriverError> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  // Instances 0 to 7 back to their operational values.
  std::expected<void, DriverError> restore_primary() const;
  // All instances and CCSR back.
  std::expected<void, DriverError> restore_all() const;

  const std::array<std::uint32_t, xb::kInstances>& operational() const noexcept { return operational_; }
  std::uint32_t saved_ccsr() const noexcept { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device* device, std::array<std::uint32_t, xb::kInstances> operational,
                      std::uint32_t saved_ccsr) noexcept
      : device_(device), operational_(operational), saved_ccsr_(saved_ccsr) {}

  const Device* device_ = nullptr;
  std::array<std::uint32_t, xb::kInstances> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

}  // namespace vrk_driver
