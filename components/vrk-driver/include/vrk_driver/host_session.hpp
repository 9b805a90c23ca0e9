#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk_driver/device.hpp"
#include "vrk_driver/error.hpp"
#include "vrk_driver/host_buffer.hpp"
#include "vrk_package/application.hpp"

namespace vrk_driver {

// The length of a write-jitter delay. Nanoseconds in 128 bits hold both
// delays below a microsecond and every 64-bit count of microseconds, so a
// delay read from the environment reaches the session unnarrowed.
using WriteJitterDuration = std::chrono::duration<unsigned __int128, std::nano>;

// Where a host page lies in the session's arena.
struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;

  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

// The random delay before each of the session's synchronization writes.
struct HostWriteJitter {
  std::mt19937_64 rng;
  WriteJitterDuration max_delay{};  // never zero
};

// The page table of a session: page index -> place in the arena.
using HostPageTable = std::map<std::uint32_t, HostPageRange>;

// The output buffer of a call in progress and how many of its output slices
// are captured already.
using StreamedOutput = std::pair<std::vector<std::uint8_t>, std::size_t>;

// The host side of a loaded application's host exchange: the package's host
// pages in one arena, attached in the package's attach order; host calls run
// phase by phase through the acknowledge register. Move-only; destroying it
// detaches the attached pages, last attached first, then unmaps the arena.
// It must not outlive its device.
class HostSession {
 public:
  // Lays the pages out in one zeroed arena, each page at a multiple of the
  // system page size; attaches nothing.
  static std::expected<HostSession, DriverError> create(const Device& device, vrk_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&& other) noexcept;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // A zero `max_delay` turns jitter off; otherwise each later synchronization
  // write waits a random 0 to `max_delay` whole microseconds first.
  void set_write_jitter(std::uint64_t seed, WriteJitterDuration max_delay);

  // The start handshake: host mark 1, the pages attached, one acknowledgement.
  std::expected<void, DriverError> start();
  // Detaches every device buffer and attaches the pages in attach order; a
  // refused attachment detaches the pages attached before it.
  std::expected<void, DriverError> attach();
  // Writes 1 to the acknowledge register (after the jitter delay).
  std::expected<void, DriverError> acknowledge_device();
  // Sleeps the next jitter delay; nothing when jitter is off.
  void delay_host_write();
  // Stores the call's command word in the command page and fences.
  std::expected<void, DriverError> write_command(const vrk_package::HostCall& call);

  // Runs the phases of the call `name` with `input` (exactly as long as the
  // call's input slices span). Input slices go to their pages and output
  // slices are captured as their phases pass; the rest is left for
  // `collect`. Returns a copy of the call.
  std::expected<vrk_package::HostCall, DriverError> invoke_streaming_deferred(std::string_view name,
                                                                              std::span<const std::uint8_t> input);
  // The call's output bytes: the buffer of the call in progress with its
  // remaining slices captured, or a fresh copy from the pages when there is
  // none.
  std::expected<std::vector<std::uint8_t>, DriverError> collect(const vrk_package::HostCall& call);

  const vrk_package::HostExchange& protocol() const noexcept { return protocol_; }
  const HostBuffer& storage() const noexcept { return storage_; }
  const HostPageTable& pages() const noexcept { return pages_; }
  const std::vector<std::uint32_t>& attached_pages() const noexcept { return attached_pages_; }
  const std::optional<HostWriteJitter>& write_jitter() const noexcept { return write_jitter_; }
  const std::optional<StreamedOutput>& streamed_output() const noexcept { return streamed_output_; }

 private:
  HostSession(const Device* device, vrk_package::HostExchange protocol, HostBuffer storage,
              HostPageTable pages) noexcept
      : device_(device), protocol_(std::move(protocol)), storage_(std::move(storage)), pages_(std::move(pages)) {}
  void detach_attached() noexcept;

  const Device* device_ = nullptr;
  vrk_package::HostExchange protocol_;
  HostBuffer storage_;
  HostPageTable pages_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<StreamedOutput> streamed_output_;
};

// Copies an input slice from `input` into its page. The caller fences.
std::expected<void, DriverError> copy_input_slice(HostBuffer& storage, const HostPageTable& pages,
                                                  const vrk_package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input);
// Fences, copies an output slice from its page into the buffer and counts it.
std::expected<void, DriverError> capture_output_slice(const HostBuffer& storage, const HostPageTable& pages,
                                                      const vrk_package::HostSlice& slice, StreamedOutput& output);
// A new buffer with every output slice of the call copied from its page.
std::expected<std::vector<std::uint8_t>, DriverError> copy_output(const HostBuffer& storage,
                                                                  const HostPageTable& pages,
                                                                  const vrk_package::HostCall& call);

}  // namespace vrk_driver
