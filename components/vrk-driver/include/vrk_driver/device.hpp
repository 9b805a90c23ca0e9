#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vrk_base/tile_memory.hpp"
#include "vrk_base/try.hpp"
#include "vrk_driver/error.hpp"
#include "vrk_driver/platform.hpp"

namespace vrk_driver {

// The configuration window: 512 KiB of 32-bit device registers.
inline constexpr std::uint32_t kConfigWindowSize = 0x80000;
inline constexpr std::uint32_t kLastConfigOffset = 0x7FFFC;

// Registers of the configuration window.
inline constexpr std::uint32_t kCcsrRegister = 0x2000;
inline constexpr std::uint32_t kHostMarkRegister = 0x302C;
inline constexpr std::uint32_t kAcknowledgeRegister = 0x3030;
inline constexpr std::uint32_t kTileDebugBase = 0x30000;
inline constexpr std::uint32_t kTileDebugStride = 0x40;

// Kernel requests (ioctl type 0xED). The size fields of the numbers are the
// kernel driver's and do not describe the records actually passed.
inline constexpr std::uint64_t kIocAttach = 0xC008ED0A;
inline constexpr std::uint64_t kIocSetId = 0xC008ED0E;
inline constexpr std::uint64_t kIocAttachHostBuffer = 0xC008ED0B;
inline constexpr std::uint64_t kIocDetachHostBuffer = 0xC008ED0C;
inline constexpr std::uint64_t kIocDetachAllHostBuffers = 0xED12;
inline constexpr std::uint64_t kIocIcuMailbox = 0xC008ED1F;
inline constexpr std::uint64_t kIocStopMonitoring = 0xED22;
inline constexpr std::uint64_t kIocStartMonitoring = 0xED23;
inline constexpr std::uint64_t kIocAccumulateErrors = 0xED24;
inline constexpr std::uint64_t kIocNotifyReset = 0x4004ED2D;
inline constexpr std::uint64_t kIocSetSecondaryId = 0x4008ED2F;

// The ICU reset request word sent by `initialize`.
inline constexpr std::uint32_t kIcuResetRequest = 0x4078020E;

// Every mark wait of the system waits this long.
inline constexpr std::chrono::nanoseconds kMarkTimeout = std::chrono::seconds(10);

struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};

  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};

// The mailbox request's record: host addresses of the sent and the reply message.
struct MailboxArgument {
  std::uint64_t sent;
  std::uint64_t received;
};
static_assert(sizeof(MailboxArgument) == 16);

// The attach-host-buffer request's record, in host byte order.
struct AttachBufferData {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};
static_assert(sizeof(AttachBufferData) == 16);

// Tile contexts: 0 is the supervisor, 1 to 6 the workers.
inline constexpr std::uint32_t kTileContexts = 7;
// The context-state register holds 2 bits for each of 16 fields.
inline constexpr std::uint32_t kTileContextFields = 16;

// Tile debug registers.
namespace tdi {
inline constexpr std::uint32_t kContextState = 0;
inline constexpr std::uint32_t kRunBreak = 1;
inline constexpr std::uint32_t kInstruction = 3;
inline constexpr std::uint32_t kContextSelect = 4;
inline constexpr std::uint32_t kResume = 6;
inline constexpr std::uint32_t kData = 7;
inline constexpr std::uint32_t kInstructionStatus = 8;
inline constexpr std::uint32_t kInstructionPrepare = 9;

inline constexpr std::uint32_t kStatusBusy = 0x8;
inline constexpr std::uint32_t kStatusError = 0x7;
inline constexpr std::uint32_t kPrepareValue = 6;

inline constexpr std::uint32_t kMemoryReadAddress = 0x41010070;
inline constexpr std::uint32_t kMemoryReadLoad = 0x01F01000;
inline constexpr std::uint32_t kReadProgramCounter = 0x41000000;
inline constexpr std::uint32_t kReadStatus = 0x41000001;
inline constexpr std::uint32_t kMoveToData = 0x43008070;

// Tile memory readable through the debug interface.
inline constexpr std::uint32_t kMemoryFirst = vrk_base::kTileMemoryBase;
inline constexpr std::uint32_t kMemoryLast = vrk_base::kTileMemoryLimit - 4;  // the last word

inline constexpr std::chrono::nanoseconds kPollLimit = std::chrono::milliseconds(100);
}  // namespace tdi

// An open accelerator: the device node's descriptor and its mapped
// configuration window. Move-only; a moved-from device releases nothing.
// Objects that borrow it (attachments, guards, loader, session) must not
// outlive it. All operations go through the platform it was opened with.
class Device {
 public:
  static std::expected<Device, DriverError> open(std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  int fd() const noexcept { return fd_; }
  std::uint8_t* config() const noexcept { return config_; }
  Platform& platform() const noexcept { return *platform_; }

  std::expected<void, DriverError> initialize() const;

  std::expected<void, DriverError> ioctl_value(std::uint64_t request, std::uint64_t value,
                                               std::string_view operation) const;
  std::expected<void, DriverError> ioctl_pointer(std::uint64_t request, const void* value,
                                                 std::string_view operation) const;
  std::expected<MailboxMessage, DriverError> mailbox(const MailboxMessage& request) const;

  std::expected<void, DriverError> check_offset(std::uint32_t offset) const;
  std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  std::expected<void, DriverError> write_config(std::uint32_t offset, std::uint32_t value) const;

  // Writes a mark into an HSP synchronization control register and reads it back.
  std::expected<void, DriverError> write_sync_mark(std::uint32_t reg, std::uint32_t mark) const;
  std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  // Polls the register's low 16 bits every 100 microseconds until they equal
  // `expected` or the timeout passes (on the platform's clock).
  std::expected<void, DriverError> wait_mark(std::uint32_t reg, std::uint32_t expected,
                                             std::chrono::nanoseconds timeout) const;
  // Polls the autoloader control register every 100 microseconds until its
  // busy bit clears or the timeout passes; reads it at least once.
  std::expected<void, DriverError> wait_autoloader(std::chrono::nanoseconds timeout) const;

  // Configuration image replay.
  std::expected<void, DriverError> replay_configuration(std::span<const std::uint8_t> bytes) const;
  std::expected<void, DriverError> clear_host_sync_marks() const;

  // Host-buffer requests.
  std::expected<void, DriverError> attach_buffer(std::uint32_t index, const void* address,
                                                 std::size_t size) const;
  void detach_buffer(std::uint32_t index) const noexcept;
  std::expected<void, DriverError> detach_all_buffers() const;

  // Tile debug interface.
  std::expected<std::uint32_t, DriverError> read_tile_debug(std::uint16_t physical_tile,
                                                            std::uint32_t reg) const;
  std::expected<void, DriverError> write_tile_debug(std::uint16_t physical_tile, std::uint32_t reg,
                                                    std::uint32_t value) const;
  std::expected<std::uint32_t, DriverError> tile_context_state(std::uint16_t physical_tile,
                                                               std::uint32_t context) const;
  std::expected<void, DriverError> execute_tile_instruction(std::uint16_t physical_tile,
                                                            std::uint32_t context,
                                                            std::uint32_t instruction) const;

  // Runs `operation` (returning std::expected<T, DriverError>) with the
  // context stopped: a context already stopped (or inactive, when that counts
  // as quiescent) is used as it is; otherwise it is stopped first and let run
  // again afterwards, whatever the operation's outcome.
  template <class F>
  std::invoke_result_t<F> with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                            bool inactive_is_quiescent, F&& operation) const {
    VRK_ASSIGN_OR_RETURN(auto stop, stop_tile_context(physical_tile, context, inactive_is_quiescent));
    auto result = std::forward<F>(operation)();
    VRK_TRY(resume_tile_context(physical_tile, stop));
    return result;
  }
  template <class F>
  std::invoke_result_t<F> with_stopped_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                                    F&& operation) const {
    return with_tile_context(physical_tile, context, false, std::forward<F>(operation));
  }

  std::expected<std::uint32_t, DriverError> read_tile_word_in_context(std::uint16_t physical_tile,
                                                                      std::uint32_t context,
                                                                      std::uint32_t address) const;
  std::expected<std::uint32_t, DriverError> read_tile_word_from_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address,
      bool inactive_is_quiescent) const;
  std::expected<std::uint32_t, DriverError> read_tile_word(std::uint16_t physical_tile,
                                                           std::uint32_t address) const;
  std::expected<std::uint32_t, DriverError> read_tile_word_from_inactive_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address) const;
  std::expected<std::uint32_t, DriverError> read_tile_program_counter(std::uint16_t physical_tile,
                                                                      std::uint32_t context) const;
  std::expected<std::uint32_t, DriverError> read_tile_context_status(std::uint16_t physical_tile,
                                                                     std::uint32_t context) const;
  std::expected<std::uint32_t, DriverError> read_tile_worker_status(std::uint16_t physical_tile,
                                                                    std::uint32_t context) const;

 private:
  Device(int fd, std::uint8_t* config, Platform* platform) noexcept
      : fd_(fd), config_(config), platform_(platform) {}
  void release() noexcept;

  // What `with_tile_context` must undo.
  struct TileContextStop {
    bool stopped_here = false;
    std::uint32_t old_run_break = 0;
    std::uint32_t context_bit = 0;
  };
  std::expected<TileContextStop, DriverError> stop_tile_context(std::uint16_t physical_tile,
                                                                std::uint32_t context,
                                                                bool inactive_is_quiescent) const;
  std::expected<void, DriverError> resume_tile_context(std::uint16_t physical_tile,
                                                       const TileContextStop& stop) const;

  int fd_ = -1;
  std::uint8_t* config_ = nullptr;
  Platform* platform_ = nullptr;
};

// Blocks every signal for the calling thread, for good.
std::expected<void, DriverError> block_device_interrupt_signals();

// The little-endian u32 at `offset`; `Invalid` "truncated data" when fewer
// than 4 bytes remain.
std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);
// Stores `value` little-endian at `offset`; the 4 bytes must lie inside `bytes`.
void write_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);

// The configuration window offset of a tile debug register, in 64 bits so
// that no register number wraps around onto another register.
std::uint64_t tile_debug_offset(std::uint16_t physical_tile, std::uint32_t reg) noexcept;

}  // namespace vrk_driver
