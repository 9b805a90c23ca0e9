/*
 * Drives a tile's debug registers through the configuration window. It reads and writes them by
 * computed offset, extracts a context's two-bit run state, and makes a context execute one debug
 * instruction at a time. Reading tile memory, a program counter or a status means stopping the
 * context with a run-break bit, then running a short instruction sequence whose result ends up in
 * the data register, then restoring the run-break register. stop_tile_context returns the
 * TileContextStop that resume_tile_context needs, so the two are used as a pair around the work.
 */
#include <array>
#include <limits>

#include <fmt/format.h>

#include "vrk_base/try.hpp"
#include "vrk_driver/device.hpp"
#include "vrk_driver/tile_exception.hpp"

namespace vrk_driver {
namespace {

// Context numbers from 16 on lie beyond the state register; shifting by them
// would be undefined, so they are refused before the tile is touched.
std::expected<void, DriverError> check_context_field(std::uint32_t context) {
  if (context >= kTileContextFields) return std::unexpected(DriverError::Invalid("tile context out of range"));
  return {};
}

// A state of 2 or 3 counts as stopped; stop_tile_context polls until one of them appears.
bool is_stopped(std::uint32_t state) { return state == 2 || state == 3; }

}  // namespace

std::uint64_t tile_debug_offset(std::uint16_t physical_tile, std::uint32_t reg) noexcept {
  // Computed in 64 bits so that a large tile number cannot wrap. For example, register 3 of tile t
  // lies at base + stride * t + 12.
  return std::uint64_t{kTileDebugBase} + std::uint64_t{kTileDebugStride} * physical_tile + std::uint64_t{4} * reg;
}

namespace {

std::expected<std::uint32_t, DriverError> debug_register_offset(std::uint16_t physical_tile, std::uint32_t reg) {
  const std::uint64_t offset = tile_debug_offset(physical_tile, reg);
  // Only offsets beyond 32 bits are refused here; smaller ones still face the window checks inside
  // read_config and write_config.
  if (offset > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::Invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return static_cast<std::uint32_t>(offset);
}

}  // namespace

std::expected<std::uint32_t, DriverError> Device::read_tile_debug(std::uint16_t physical_tile,
                                                                  std::uint32_t reg) const {
  VRK_ASSIGN_OR_RETURN(auto offset, debug_register_offset(physical_tile, reg));
  return read_config(offset);
}

std::expected<void, DriverError> Device::write_tile_debug(std::uint16_t physical_tile, std::uint32_t reg,
                                                          std::uint32_t value) const {
  VRK_ASSIGN_OR_RETURN(auto offset, debug_register_offset(physical_tile, reg));
  return write_config(offset, value);
}

std::expected<std::uint32_t, DriverError> Device::tile_context_state(std::uint16_t physical_tile,
                                                                     std::uint32_t context) const {
  VRK_TRY(check_context_field(context));
  auto value = read_tile_debug(physical_tile, tdi::kContextState);
  if (!value) return value;
  // Each context owns a 2-bit field, so context 3 occupies bits 6 and 7 and yields a value from 0
  // to 3.
  return (*value >> (2 * context)) & 3u;
}

std::expected<void, DriverError> Device::execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context,
                                                                  std::uint32_t instruction) const {
  VRK_TRY(check_context_field(context));
  VRK_TRY(write_tile_debug(physical_tile, tdi::kInstructionPrepare, tdi::kPrepareValue));
  VRK_TRY(write_tile_debug(physical_tile, tdi::kContextSelect, context));
  // The instruction register is written last, after the target context has been selected.
  VRK_TRY(write_tile_debug(physical_tile, tdi::kInstruction, instruction));
  const auto deadline = platform_->now() + tdi::kPollLimit;
  std::uint32_t status = 0;
  // Polls without sleeping. At least one status read happens before the deadline is checked, and
  // the error bit is judged only after busy has cleared.
  for (;;) {
    VRK_ASSIGN_OR_RETURN(auto value, read_tile_debug(physical_tile, tdi::kInstructionStatus));
    status = value;
    if ((status & tdi::kStatusBusy) == 0) break;
    if (platform_->now() >= deadline) return std::unexpected(DriverError::Timeout("TDI instruction"));
  }
  if ((status & tdi::kStatusError) != 0) {
    return std::unexpected(DriverError::Invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
  }
  return {};
}

std::expected<Device::TileContextStop, DriverError> Device::stop_tile_context(std::uint16_t physical_tile,
                                                                              std::uint32_t context,
                                                                              bool inactive_is_quiescent) const {
  VRK_TRY(check_context_field(context));
  TileContextStop stop;
  // Example: context 2 gives context bit 0x4 in the run-break register.
  stop.context_bit = 1u << context;
  VRK_ASSIGN_OR_RETURN(auto old_run_break, read_tile_debug(physical_tile, tdi::kRunBreak));
  stop.old_run_break = old_run_break;
  VRK_ASSIGN_OR_RETURN(auto initial_state, tile_context_state(physical_tile, context));
  // A context that is already stopped, or inactive when the caller accepts that as quiescent, is
  // left untouched. stopped_here stays false, so resume_tile_context will write nothing for it.
  if (is_stopped(initial_state) || (inactive_is_quiescent && initial_state == 0)) return stop;

  // Only this context's bit is added; the bits held for other contexts are kept and are restored
  // later from old_run_break.
  VRK_TRY(write_tile_debug(physical_tile, tdi::kRunBreak, stop.old_run_break | stop.context_bit));
  const auto deadline = platform_->now() + tdi::kPollLimit;
  for (;;) {
    VRK_ASSIGN_OR_RETURN(auto state, tile_context_state(physical_tile, context));
    if (is_stopped(state)) break;
    if (platform_->now() >= deadline) return std::unexpected(DriverError::Timeout("stopping tile context"));
  }
  stop.stopped_here = true;
  return stop;
}

std::expected<void, DriverError> Device::resume_tile_context(std::uint16_t physical_tile,
                                                             const TileContextStop& stop) const {
  if (!stop.stopped_here) return {};
  // The run-break register is restored before the resume write, so the context is no longer held
  // by the bit it was stopped with.
  VRK_TRY(write_tile_debug(physical_tile, tdi::kRunBreak, stop.old_run_break));
  // If the bit was already set before the stop, restoring keeps it set and no resume is written.
  if ((stop.old_run_break & stop.context_bit) == 0) {
    VRK_TRY(write_tile_debug(physical_tile, tdi::kResume, stop.context_bit));
  }
  return {};
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_in_context(std::uint16_t physical_tile,
                                                                            std::uint32_t context,
                                                                            std::uint32_t address) const {
  VRK_TRY(check_context_field(context));
  // The address goes in through the data register, and after the three instructions the same
  // register holds the word that is returned.
  VRK_TRY(write_tile_debug(physical_tile, tdi::kData, address));
  for (const std::uint32_t word : {tdi::kMemoryReadAddress, tdi::kMemoryReadLoad, tdi::kMoveToData}) {
    VRK_TRY(execute_tile_instruction(physical_tile, context, word));
  }
  return read_tile_debug(physical_tile, tdi::kData);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_from_context(std::uint16_t physical_tile,
                                                                              std::uint32_t context,
                                                                              std::uint32_t address,
                                                                              bool inactive_is_quiescent) const {
  // Both misalignment and an address outside kMemoryFirst to kMemoryLast are refused before any
  // register is touched; 0x4C002, for instance, fails the alignment test.
  if (address % 4 != 0 || address < tdi::kMemoryFirst || address > tdi::kMemoryLast) {
    return std::unexpected(DriverError::Invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  return with_tile_context(physical_tile, context, inactive_is_quiescent,
                           [&] { return read_tile_word_in_context(physical_tile, context, address); });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word(std::uint16_t physical_tile,
                                                                 std::uint32_t address) const {
  return read_tile_word_from_context(physical_tile, 0, address, false);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_from_inactive_context(std::uint16_t physical_tile,
                                                                                       std::uint32_t context,
                                                                                       std::uint32_t address) const {
  // Context 0 is refused here, and worker contexts are read with inactive_is_quiescent set to
  // true.
  if (context == 0) {
    return std::unexpected(DriverError::Invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(physical_tile, context, address, true);
}

namespace {

// Runs a two-instruction read in a stopped context and returns the data register.
template <class Self>
std::expected<std::uint32_t, DriverError> read_through(const Self& device, std::uint16_t physical_tile,
                                                       std::uint32_t context, std::uint32_t first) {
  // Both instructions run inside with_stopped_tile_context, and the data register is read only
  // after both have succeeded; the first failure is returned as it is.
  return device.with_stopped_tile_context(physical_tile, context, [&]() -> std::expected<std::uint32_t, DriverError> {
    VRK_TRY(device.execute_tile_instruction(physical_tile, context, first));
    VRK_TRY(device.execute_tile_instruction(physical_tile, context, tdi::kMoveToData));
    return device.read_tile_debug(physical_tile, tdi::kData);
  });
}

}  // namespace

std::expected<std::uint32_t, DriverError> Device::read_tile_program_counter(std::uint16_t physical_tile,
                                                                            std::uint32_t context) const {
  return read_through(*this, physical_tile, context, tdi::kReadProgramCounter);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_context_status(std::uint16_t physical_tile,
                                                                           std::uint32_t context) const {
  // This bound uses kTileContexts before reaching read_through, while the per-instruction context
  // checks use kTileContextFields.
  if (context >= kTileContexts) return std::unexpected(DriverError::Invalid("tile context out of range"));
  return read_through(*this, physical_tile, context, tdi::kReadStatus);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_worker_status(std::uint16_t physical_tile,
                                                                          std::uint32_t context) const {
  // Context 0 is refused; every other context goes through read_tile_context_status and its range
  // check.
  if (context == 0) return std::unexpected(DriverError::Invalid("worker status requires a worker context"));
  return read_tile_context_status(physical_tile, context);
}

std::string_view TileException::architecture_name() const noexcept {
  static constexpr std::array<std::string_view, 16> kNames{
      "TEXCPT_NONE",         "TEXCPT_RBRK",         "TEXCPT_PBRK0",         "TEXCPT_PBRK1",
      "TEXCPT_BOS",          "TEXCPT_FP",           "TEXCPT_CONFLICT",      "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP",   "TEXCPT_INVALID_PC",    "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",       "TEXCPT_MEMERR",        "TEXCPT_IBRK"};
  // Masking to the low 4 bits keeps any code inside the 16-entry table.
  return kNames[code_ & 0xF];
}

}  // namespace vrk_driver
