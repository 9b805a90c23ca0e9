// The simulated K710 behind the driver's platform interface: the device node
// and its requests, the configuration window and its registers, host memory
// mappings, the tile debug interface and a virtual clock, with every call
// recorded in the trace.
#include "vrk_sim/simulator.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include "vrk_base/fatal.hpp"
#include "vrk_driver/device.hpp"
#include "firmware.hpp"

namespace vrk_sim {
namespace {

using vrk_driver::OsError;
namespace tdi = vrk_driver::tdi;

// The number of 4-byte registers in one tile's debug block, asserted to be 16 where tile registers
// are written.
constexpr std::uint32_t kTileRegisterCount = vrk_driver::kTileDebugStride / 4;

// Debug registers with a behaviour; the others of a tile's block are plain storage.
bool is_tile_debug_register(std::uint32_t offset) {
  // Offsets from the base upward are mapped to a tile by the stride; the remainder divided by 4
  // selects the register within the block.
  if (offset < vrk_driver::kTileDebugBase) return false;
  switch (offset % vrk_driver::kTileDebugStride / 4) {
    case tdi::kContextState:
    case tdi::kRunBreak:
    case tdi::kInstruction:
    case tdi::kContextSelect:
    case tdi::kResume:
    case tdi::kData:
    case tdi::kInstructionStatus:
    case tdi::kInstructionPrepare:
      return true;
    default:
      return false;
  }
}

bool is_mark_register(std::uint32_t offset) {
  // These two registers carry the mark handshake, with timed clearing and re-raising handled in
  // read_register and write_register.
  return offset == vrk_driver::kHostMarkRegister || offset == vrk_driver::kAcknowledgeRegister;
}

template <class T>
T read_user(unsigned long address) {
  T value;
  // The driver passes user pointers as integers, and the simulator runs in the same process, so
  // the record is copied straight from that address; memcpy avoids alignment and aliasing
  // concerns.
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

template <class T>
void write_user(unsigned long address, const T& value) {
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

}  // namespace

// The meaning of a and b depends on kind: for Mmap and Munmap a nonzero b marks the configuration
// window, for Load and Store a is the offset and b the value.
std::string TraceEvent::text() const {
  std::string line;
  switch (kind) {
    case Kind::Open:
      line = fmt::format("open {} -> fd {}", detail, a);
      break;
    case Kind::Close:
      line = fmt::format("close fd {}", a);
      break;
    case Kind::Ioctl:
      line = fmt::format("ioctl 0x{:x} {}", a, detail);
      break;
    case Kind::Mmap:
      line = b != 0 ? fmt::format("mmap window 0x{:x}", a) : fmt::format("mmap host {} {}", a, detail);
      break;
    case Kind::Munmap:
      line = b != 0 ? fmt::format("munmap window 0x{:x}", a) : fmt::format("munmap host {}", a);
      break;
    case Kind::Load:
      line = fmt::format("load 0x{:x} -> 0x{:x}", a, b);
      break;
    case Kind::Store:
      line = fmt::format("store 0x{:x} = 0x{:x}", a, b);
      break;
    case Kind::Fence:
      line = "fence";
      break;
    case Kind::Sleep:
      line = fmt::format("sleep {}ns", a);
      break;
    case Kind::BlockSignals:
      line = "block signals";
      break;
    case Kind::Device:
      line = "device " + detail;
      break;
  }
  if (error != 0) line += fmt::format(" -> error {}", error);
  return line;
}

SimTile::SimTile() {
  // Contexts 0 to 6 run; the remaining state fields belong to no context.
  for (std::size_t c = vrk_driver::kTileContexts; c < contexts.size(); ++c) contexts[c].state = 0;
}

Simulator::Simulator(SimConfig config)
    : config_(std::move(config)), firmware_(std::make_unique<Firmware>(*this)) {}

Simulator::~Simulator() {
  // Releases the window reservation and any host mappings still recorded, so a test that skips
  // munmap does not leak them.
  if (window_ != nullptr) ::munmap(window_, vrk_driver::kConfigWindowSize);
  for (const auto& [address, length] : host_mappings_) ::munmap(reinterpret_cast<void*>(address), length);
}

std::expected<int, OsError> Simulator::open(const char* path, int flags) {
  TraceEvent event{TraceEvent::Kind::Open, 0, static_cast<std::uint64_t>(flags), path};
  int error = 0;
  // An injected error is consumed by exactly one call and takes precedence over the path and flag
  // checks.
  if (open_error_) {
    error = *std::exchange(open_error_, std::nullopt);
  } else if (config_.device_path != path) {
    error = ENOENT;
  } else if (flags != (O_RDWR | O_CLOEXEC)) {
    error = EINVAL;
  }
  if (error != 0) {
    event.error = error;
    record(std::move(event));
    return std::unexpected(OsError{error});
  }
  // Descriptors are handed out in increasing order and never reused.
  const int fd = next_fd_++;
  open_fds_.insert(fd);
  event.a = static_cast<std::uint64_t>(fd);
  record(std::move(event));
  return fd;
}

void Simulator::close(int fd) noexcept {
  TraceEvent event{TraceEvent::Kind::Close, static_cast<std::uint64_t>(fd), 0, {}};
  // An unknown descriptor is traced with EBADF, yet attachments are still dropped if no descriptor
  // remains open.
  if (open_fds_.erase(fd) == 0) event.error = EBADF;
  // The kernel driver drops the attachments of a node that is no longer open.
  if (open_fds_.empty()) attachments_.clear();
  record(std::move(event));
}

std::expected<long, OsError> Simulator::ioctl(int fd, unsigned long request, unsigned long argument) {
  TraceEvent event{TraceEvent::Kind::Ioctl, request, argument, {}};
  int error = 0;
  if (!open_fds_.contains(fd)) {
    error = EBADF;
    event.detail = "on a closed descriptor";
  } else if (auto injected = ioctl_errors_.find(request); injected != ioctl_errors_.end()) {
    error = injected->second;
    ioctl_errors_.erase(injected);
    event.detail = "refused";
  } else {
    // decode_ioctl reports failure through `error` and returns the trace text either way; success
    // always returns 0.
    event.detail = decode_ioctl(request, argument, error);
  }
  event.error = error;
  record(std::move(event));
  if (error != 0) return std::unexpected(OsError{error});
  return 0;
}

std::string Simulator::decode_ioctl(unsigned long request, unsigned long argument, int& error) {
  switch (request) {
    case vrk_driver::kIocAttach:
      return fmt::format("attach {}", argument);
    case vrk_driver::kIocSetId:
      return fmt::format("set id {}", argument);
    case vrk_driver::kIocStopMonitoring:
      monitoring_ = false;
      return "stop monitoring";
    case vrk_driver::kIocStartMonitoring:
      monitoring_ = true;
      return "start monitoring";
    case vrk_driver::kIocAccumulateErrors:
      return "accumulate errors";
    case vrk_driver::kIocNotifyReset:
      return fmt::format("notify reset {}", argument);
    case vrk_driver::kIocSetSecondaryId: {
      // The request number announces an 8-byte record.
      if (argument == 0) {
        error = EFAULT;
        return "set secondary id";
      }
      return fmt::format("set secondary id {}", read_user<std::uint64_t>(argument));
    }
    case vrk_driver::kIocIcuMailbox: {
      if (argument == 0) {
        error = EFAULT;
        return "mailbox";
      }
      const auto record = read_user<vrk_driver::MailboxArgument>(argument);
      // The argument points at a MailboxArgument whose sent and received fields are themselves
      // addresses of five-word arrays.
      const auto sent = read_user<std::array<std::uint32_t, 5>>(record.sent);
      std::string text = fmt::format("mailbox [0x{:x}, 0x{:x}, 0x{:x}, 0x{:x}, 0x{:x}]", sent[0], sent[1], sent[2],
                                     sent[3], sent[4]);
      // Only the reset request is answered; any other request fails with EINVAL and leaves the
      // received array untouched.
      if (sent[0] != vrk_driver::kIcuResetRequest) {
        error = EINVAL;
        return text;
      }
      // The reply is the configured icu_reply in the first word, followed by four zeros.
      write_user(record.received, std::array<std::uint32_t, 5>{config_.icu_reply, 0, 0, 0, 0});
      return text;
    }
    case vrk_driver::kIocAttachHostBuffer: {
      if (argument == 0) {
        error = EFAULT;
        return "attach host buffer";
      }
      const auto record = read_user<vrk_driver::AttachBufferData>(argument);
      std::string text = fmt::format("attach host buffer {} size {}", record.index, record.size);
      // The checks run in this order: a zero size gives EINVAL, a range outside a host mapping
      // EFAULT, and an index already in use EBUSY.
      if (record.size == 0) {
        error = EINVAL;
      } else if (!inside_host_mapping(record.address, record.size)) {
        // The card reaches only memory that was pinned for it.
        error = EFAULT;
      } else if (attachments_.contains(record.index)) {
        error = EBUSY;
      } else {
        attachments_[record.index] = Attachment{record.size, record.address};
      }
      return text;
    }
    case vrk_driver::kIocDetachHostBuffer:
      // The argument is truncated to 32 bits as the index; detaching an index that is not attached
      // fails with EINVAL.
      if (attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) error = EINVAL;
      return fmt::format("detach host buffer {}", argument);
    case vrk_driver::kIocDetachAllHostBuffers:
      attachments_.clear();
      return "detach all host buffers";
    default:
      error = ENOTTY;
      return "unknown request";
  }
}

bool Simulator::inside_host_mapping(std::uint64_t address, std::uint64_t size) const {
  // upper_bound finds the first mapping starting after the address, so the one before it is the
  // only candidate that can contain it.
  auto it = host_mappings_.upper_bound(static_cast<std::uintptr_t>(address));
  if (it == host_mappings_.begin()) return false;
  --it;
  // Written with subtractions so address + size never overflows. With a mapping at 0x1000 of
  // length 0x2000, address 0x2800 leaves 0x800 bytes, so size 0x800 fits and 0x801 fails; a range
  // spanning two adjacent mappings is rejected.
  return address >= it->first && address - it->first <= it->second && size <= it->second - (address - it->first);
}

std::expected<void*, OsError> Simulator::mmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
  // A non-negative descriptor asks for the configuration window; otherwise the request is
  // anonymous host memory.
  const bool window = fd >= 0;
  TraceEvent event{TraceEvent::Kind::Mmap, length, window ? 1u : 0u, {}};
  int error = 0;
  void* address = nullptr;
  if (window) {
    if (window_map_error_) {
      error = *std::exchange(window_map_error_, std::nullopt);
    } else if (!open_fds_.contains(fd)) {
      error = EBADF;
    } else if (length != vrk_driver::kConfigWindowSize || offset != 0 || prot != (PROT_READ | PROT_WRITE) ||
               flags != MAP_SHARED) {
      error = EINVAL;
    } else if (window_ != nullptr) {
      error = EBUSY;
    } else {
      // A reservation nobody can touch: every access must come through load32/store32.
      address = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (address == MAP_FAILED) {
        error = errno;
      } else {
        window_ = address;
      }
    }
  } else {
    if (host_map_error_) {
      error = *std::exchange(host_map_error_, std::nullopt);
    } else if ((flags & MAP_ANONYMOUS) == 0 || length == 0) {
      error = EINVAL;
    } else {
      event.detail = fmt::format("{}{}{}", (flags & MAP_PRIVATE) != 0 ? "private" : "shared",
                                 (flags & MAP_POPULATE) != 0 ? " populated" : "",
                                 prot == (PROT_READ | PROT_WRITE) ? " read-write" : "");
      // Host memory is really mapped with the caller's protection and flags, and recorded so
      // attach requests can be checked against it.
      address = ::mmap(nullptr, length, prot, flags, -1, offset);
      if (address == MAP_FAILED) {
        error = errno;
      } else {
        host_mappings_[reinterpret_cast<std::uintptr_t>(address)] = length;
      }
    }
  }
  event.error = error;
  record(std::move(event));
  if (error != 0) return std::unexpected(OsError{error});
  return address;
}

void Simulator::munmap(void* address, std::size_t length) noexcept {
  // The window is released whatever length is passed.
  if (address != nullptr && address == window_) {
    record({TraceEvent::Kind::Munmap, length, 1, {}});
    ::munmap(window_, vrk_driver::kConfigWindowSize);
    window_ = nullptr;
    return;
  }
  TraceEvent event{TraceEvent::Kind::Munmap, length, 0, {}};
  auto it = host_mappings_.find(reinterpret_cast<std::uintptr_t>(address));
  // Host memory must be unmapped with its exact start and length; a partial unmap fails with
  // EINVAL and leaves the mapping in place.
  if (it == host_mappings_.end() || it->second != length) {
    event.error = EINVAL;
  } else {
    ::munmap(address, length);
    host_mappings_.erase(it);
  }
  record(std::move(event));
}

std::expected<void, OsError> Simulator::block_all_signals() {
  TraceEvent event{TraceEvent::Kind::BlockSignals, 0, 0, {}};
  if (block_error_) {
    event.error = *std::exchange(block_error_, std::nullopt);
    record(event);
    return std::unexpected(OsError{event.error});
  }
  // Successful calls are counted, not applied to the process's signal mask.
  ++signal_blocks_;
  record(std::move(event));
  return {};
}

std::uint32_t Simulator::window_offset(const volatile std::uint32_t* address) const {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(window_);
  // An access outside the window or not 4-byte aligned is fatal rather than an error result.
  VRK_ASSERT_MSG(window_ != nullptr && at >= base && at - base < vrk_driver::kConfigWindowSize && at % 4 == 0,
                 "register access outside the simulated configuration window");
  return static_cast<std::uint32_t>(at - base);
}

std::uint32_t Simulator::load32(const volatile std::uint32_t* address) {
  const std::uint32_t offset = window_offset(address);
  // The clock advances before the read, so a mark clear that falls due within the access time is
  // already visible.
  advance(config_.register_access_cost);
  const std::uint32_t value = read_register(offset);
  if (trace_registers_) record({TraceEvent::Kind::Load, offset, value, {}});
  return value;
}

void Simulator::store32(volatile std::uint32_t* address, std::uint32_t value) {
  const std::uint32_t offset = window_offset(address);
  advance(config_.register_access_cost);
  // The store is traced before write_register runs, so any device events it triggers appear after
  // it in the trace.
  if (trace_registers_) record({TraceEvent::Kind::Store, offset, value, {}});
  write_register(offset, value);
}

nanoseconds Simulator::later(nanoseconds duration) const {
  // The virtual clock stops at its end rather than wrap.
  return duration > nanoseconds::max() - now_ ? nanoseconds::max() : now_ + duration;
}

void Simulator::advance(nanoseconds duration) { now_ = later(duration); }

void Simulator::fence() { record({TraceEvent::Kind::Fence, 0, 0, {}}); }

void Simulator::sleep(nanoseconds duration) {
  // Sleeping only moves the virtual clock; nothing waits in real time.
  advance(duration);
  if (trace_registers_) record({TraceEvent::Kind::Sleep, static_cast<std::uint64_t>(duration.count()), 0, {}});
}

std::uint32_t Simulator::read_register(std::uint32_t offset) {
  // Lookup precedence: stuck values, then mark registers, then firmware, then tile debug
  // registers, then plain storage that reads 0 until written.
  if (auto stuck = stuck_.find(offset); stuck != stuck_.end()) return stuck->second;
  if (is_mark_register(offset)) {
    // A scheduled clear takes effect on the first read at or after its due time.
    if (auto clear = mark_clears_.find(offset); clear != mark_clears_.end() && now_ >= clear->second) {
      registers_[offset] = 0;
      mark_clears_.erase(clear);
    }
    const std::uint32_t value = registers_[offset];
    // The host has seen the register clear; the device raises it again.
    if ((value & 0xFFFF) == 0 && raise_after_clear_.erase(offset) != 0) registers_[offset] = 1;
    return value;
  }
  if (Firmware::owns_register(offset)) return firmware_->read(offset);
  if (is_tile_debug_register(offset)) {
    const std::uint32_t relative = offset - vrk_driver::kTileDebugBase;
    return read_tile_register(static_cast<std::uint16_t>(relative / vrk_driver::kTileDebugStride),
                              relative % vrk_driver::kTileDebugStride / 4);
  }
  auto it = registers_.find(offset);
  return it == registers_.end() ? 0 : it->second;
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
  // A stuck register ignores writes entirely, including any firmware or tile behaviour behind it.
  if (stuck_.contains(offset)) return;
  if (is_mark_register(offset)) {
    registers_[offset] = value;
    // Any write cancels a pending clear; only a nonzero low half is offered to the firmware.
    mark_clears_.erase(offset);
    // The firmware decides whether the device takes a mark; a taken mark
    // clears after the latency.
    if ((value & 0xFFFF) != 0 && firmware_->take_mark(offset, value & 0xFFFF) && config_.mark_clear_latency) {
      // Without a configured latency, a taken mark stays set until the host overwrites it.
      mark_clears_[offset] = later(*config_.mark_clear_latency);
    }
    return;
  }
  if (Firmware::owns_register(offset)) {
    firmware_->write(offset, value);
    return;
  }
  if (is_tile_debug_register(offset)) {
    const std::uint32_t relative = offset - vrk_driver::kTileDebugBase;
    write_tile_register(static_cast<std::uint16_t>(relative / vrk_driver::kTileDebugStride),
                        relative % vrk_driver::kTileDebugStride / 4, value);
    return;
  }
  registers_[offset] = value;
}

// Unlike load32, this bypasses mark timing, firmware and tile registers, does not advance the
// clock and records nothing.
std::uint32_t Simulator::peek(std::uint32_t offset) const {
  if (auto stuck = stuck_.find(offset); stuck != stuck_.end()) return stuck->second;
  auto it = registers_.find(offset);
  return it == registers_.end() ? 0 : it->second;
}

// A poked value stays hidden behind stick_register, since reads check stuck values first.
void Simulator::poke(std::uint32_t offset, std::uint32_t value) { registers_[offset] = value; }

void Simulator::stick_register(std::uint32_t offset, std::uint32_t value) { stuck_[offset] = value; }

SimTile& Simulator::tile(std::uint16_t physical) { return tiles_[physical]; }

std::uint32_t Simulator::read_tile_register(std::uint16_t physical, std::uint32_t reg) {
  SimTile& t = tile(physical);
  switch (reg) {
    case tdi::kContextState: {
      std::uint32_t value = 0;
      // Two state bits per context, context c at bits 2c and 2c+1: context 0 running (1) and
      // context 1 stopped (2) read as 1 | 2 << 2 = 9.
      for (std::uint32_t c = 0; c < t.contexts.size(); ++c) value |= (t.contexts[c].state & 3u) << (2 * c);
      return value;
    }
    case tdi::kRunBreak:
      return t.run_break;
    case tdi::kContextSelect:
      return t.context_select;
    case tdi::kData:
      return t.data;
    case tdi::kInstructionStatus:
      // Scripted reads are returned in order, then the final status repeats for every later read.
      if (!t.status_reads.empty()) {
        const std::uint32_t status = t.status_reads.front();
        t.status_reads.pop_front();
        return status;
      }
      return t.final_status;
    case tdi::kInstructionPrepare:
      return t.prepare;
    default:
      return 0;
  }
}

void Simulator::write_tile_register(std::uint16_t physical, std::uint32_t reg, std::uint32_t value) {
  static_assert(kTileRegisterCount == 16);
  SimTile& t = tile(physical);
  switch (reg) {
    case tdi::kRunBreak:
      t.run_break = value;
      for (std::uint32_t c = 0; c < t.contexts.size(); ++c) {
        SimContext& context = t.contexts[c];
        // Only a running context answers a break; an inactive one has nothing to stop.
        if ((value >> c & 1u) != 0 && context.state == 1 && context.stop == StopBehaviour::Immediate) {
          context.state = 2;
          context.held_by_break = true;
        }
      }
      break;
    case tdi::kInstruction:
      execute(t, physical, value);
      break;
    case tdi::kContextSelect:
      t.context_select = value;
      break;
    case tdi::kResume:
      ++t.resume_writes;
      for (std::uint32_t c = 0; c < t.contexts.size(); ++c) {
        SimContext& context = t.contexts[c];
        // Resume restarts only contexts stopped by a break whose break bit has since been cleared,
        // so resuming while the break is still set does nothing.
        if ((value >> c & 1u) != 0 && context.held_by_break && (t.run_break >> c & 1u) == 0) {
          context.state = 1;
          context.held_by_break = false;
        }
      }
      break;
    case tdi::kData:
      t.data = value;
      break;
    case tdi::kInstructionPrepare:
      t.prepare = value;
      // Only the exact prepare value arms the next instruction; execute consumes it, so each
      // instruction needs its own prepare write.
      t.prepared = value == tdi::kPrepareValue;
      break;
    default:
      break;  // read-only or unused
  }
}

void Simulator::execute(SimTile& t, std::uint16_t physical, std::uint32_t instruction) {
  t.executed.push_back(instruction);
  const bool prepared = std::exchange(t.prepared, false);
  // A scripted status replaces evaluation entirely: the instruction is recorded but the latch and
  // data are left unchanged.
  if (t.scripted_status) {
    auto [reads, final_status] = std::move(*t.scripted_status);
    t.scripted_status.reset();
    t.status_reads.assign(reads.begin(), reads.end());
    t.final_status = final_status;
    return;
  }
  // Error codes of the simulated debug unit.
  constexpr std::uint32_t kNotStopped = 0x2, kOutOfSequence = 0x3, kBadAddress = 0x4, kNotPrepared = 0x5,
                          kBadContext = 0x6, kUnknown = 0x7;
  std::uint32_t error = 0;
  // Checks run in order: not prepared, context out of range, context still running; only then is
  // the instruction decoded.
  if (!prepared) {
    error = kNotPrepared;
  } else if (t.context_select >= vrk_driver::kTileContexts) {
    error = kBadContext;
  } else if (t.contexts[t.context_select].state == 1) {
    error = kNotStopped;
  } else {
    const SimContext& context = t.contexts[t.context_select];
    switch (instruction) {
      // A memory read takes four steps: write the address to data, latch it, load the word at it,
      // then move the word to data for the host to read.
      case tdi::kMemoryReadAddress:
        t.latched = t.data;
        t.latch = SimTile::Latch::Address;
        break;
      case tdi::kMemoryReadLoad:
        if (t.latch != SimTile::Latch::Address) {
          error = kOutOfSequence;
        } else if (t.latched % 4 != 0 || t.latched < tdi::kMemoryFirst || t.latched > tdi::kMemoryLast) {
          error = kBadAddress;
        } else {
          t.latched = tile_word(physical, t.latched);
          t.latch = SimTile::Latch::Value;
        }
        break;
      case tdi::kReadProgramCounter:
        t.latched = context.program_counter;
        t.latch = SimTile::Latch::Value;
        break;
      case tdi::kReadStatus:
        t.latched = context.status;
        t.latch = SimTile::Latch::Value;
        break;
      case tdi::kMoveToData:
        if (t.latch != SimTile::Latch::Value) {
          error = kOutOfSequence;
        } else {
          t.data = t.latched;
          t.latch = SimTile::Latch::Empty;
        }
        break;
      default:
        error = kUnknown;
        break;
    }
  }
  // Any error discards a half-finished sequence, so the host must restart from the address step.
  if (error != 0) t.latch = SimTile::Latch::Empty;
  // One busy read before the outcome, as the debug unit takes a few cycles.
  t.status_reads.assign({tdi::kStatusBusy});
  t.final_status = error;
}

void Simulator::script_instruction_status(std::uint16_t physical, std::vector<std::uint32_t> reads,
                                          std::uint32_t final_status) {
  // The script covers only the next instruction executed on this tile.
  tile(physical).scripted_status.emplace(std::move(reads), final_status);
}

void Simulator::write_tile_memory(std::uint16_t physical, std::uint32_t address,
                                  std::span<const std::uint8_t> bytes) {
  memory_.write(physical, address, bytes);
}

void Simulator::write_tile_word(std::uint16_t physical, std::uint32_t address, std::uint32_t value) {
  memory_.set_word(physical, address, value);
}

std::uint32_t Simulator::tile_word(std::uint16_t physical, std::uint32_t address) const {
  return memory_.word(physical, address);
}

bool Simulator::injected(const SimFault& fault) const { return std::ranges::find(faults_, fault) != faults_.end(); }

void Simulator::install_application(const vrk_package::Application& app) { firmware_->install_application(app); }

void Simulator::describe_image(std::uint32_t physical_tile, std::span<const vrk_package::Segment> segments) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const vrk_package::Segment& segment : segments) {
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    // Each range is (start, end), with the end clamped to 0xFFFFFFFF so a segment reaching past 4
    // GiB does not wrap.
    ranges.emplace_back(segment.address, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFFu)));
  }
  // Tiles above 0xFFFF are ignored; an earlier description of the same tile is replaced.
  if (physical_tile > 0xFFFF) return;
  // image_coverage_ is read and written only under images_mutex_.
  const std::scoped_lock lock(images_mutex_);
  image_coverage_[static_cast<std::uint16_t>(physical_tile)] = std::move(ranges);
}

void Simulator::describe_images(const vrk_package::Application& app) {
  for (const vrk_package::TileImage& tile : app.tiles) describe_image(tile.physical_tile, tile.segments);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Simulator::image_coverage(std::uint16_t physical) const {
  const std::scoped_lock lock(images_mutex_);
  const auto found = image_coverage_.find(physical);
  // Returns a copy, empty for a tile that was never described.
  return found == image_coverage_.end() ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{} : found->second;
}

void Simulator::set_host_program(SimHostProgram program) { firmware_->set_host_program(std::move(program)); }

SimStage Simulator::stage() const { return firmware_->stage(); }

std::size_t Simulator::batches_taken() const { return firmware_->batches_taken(); }

const std::vector<SimCallRecord>& Simulator::host_calls() const { return firmware_->host_calls(); }

const Machine* Simulator::machine() const { return firmware_->machine(); }

std::vector<std::string> Simulator::device_lines() const {
  std::vector<std::string> lines;
  for (const auto& event : trace_) {
    // Device lines come from note_device and report_device_fault, in trace order.
    if (event.kind == TraceEvent::Kind::Device) lines.push_back(event.text());
  }
  return lines;
}

std::span<std::uint8_t> Simulator::attached_memory(std::uint32_t index) const {
  auto it = attachments_.find(index);
  // An index that is not attached yields an empty span; otherwise the span points into the
  // caller's own host mapping.
  if (it == attachments_.end()) return {};
  return {reinterpret_cast<std::uint8_t*>(it->second.address), it->second.size};
}

void Simulator::note_device(std::string event) { record({TraceEvent::Kind::Device, 0, 0, std::move(event)}); }

void Simulator::report_device_fault(std::string text) {
  note_device("fault: " + text);
  // A fault appears both in the trace and in device_faults_.
  device_faults_.push_back(std::move(text));
}

std::vector<std::string> Simulator::trace_lines() const {
  std::vector<std::string> lines;
  lines.reserve(trace_.size());
  for (const auto& event : trace_) lines.push_back(event.text());
  return lines;
}

std::vector<std::string> Simulator::ioctl_lines() const {
  std::vector<std::string> lines;
  for (const auto& event : trace_) {
    if (event.kind == TraceEvent::Kind::Ioctl) lines.push_back(event.text());
  }
  return lines;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Simulator::register_writes() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  for (const auto& event : trace_) {
    // Only stores traced while trace_registers_ was on are returned.
    if (event.kind == TraceEvent::Kind::Store) {
      writes.emplace_back(static_cast<std::uint32_t>(event.a), static_cast<std::uint32_t>(event.b));
    }
  }
  return writes;
}

}  // namespace vrk_sim
