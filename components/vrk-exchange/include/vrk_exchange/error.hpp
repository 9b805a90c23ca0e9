#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrk_exchange {

// The largest word count of one exchange transfer: count - 53 must still fit
// the 12-bit wait field of the receiver's delay_xpic.
inline constexpr std::uint32_t kMaxExchangeCount = 4148;

// Why a program could not be encoded. The texts are fixed, so the error
// carries an enum and never owns a string.
enum class ScheduleReason : std::uint8_t {
  BranchRegister,
  SetziOperand,
  PutSourceRegister,
  AddRegisterOperand,
  AddImmediateOperand,
  BrzOperand,
  CallOperand,
  Ld32Operand,
  St32Operand,
  SendInstructionOperand,
  ZeroEventAdvance,
  DelayAdvanceOverflow,
  PicDelayAdvanceOverflow,
  XpicDelayAdvanceOverflow,
  FirstScheduledEventIsNotADelay,
  PlanEventHorizonOverflow,
  SenderDelay,
  MulticastStartCycle,
  MulticastReceiveCycle,
  PlanOffsetEntry,
  PlanOffsetReturn,
  PlanOffsetRange,
  PointReceiverPatchIndex,
  ExchangeRowEntry,
  ExchangeRowReturn,
  ExchangeRowHasNoTimedEvent,
  OverlappingTileExchangeRoles,
  PlanHorizonPrecedesTileEvents,
  HostTargetOperationReturn,
  LocalHostOperationReturn,
  LocalHostOperationPrefix,
};

// The reason's text, e.g. "sender delay".
std::string_view reason_text(ScheduleReason reason) noexcept;

// The one failure type of the exchange component: a small copyable value.
class ExchangeError {
 public:
  // Discriminants 0 to 6, in this order.
  enum class Kind : std::uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

  static constexpr ExchangeError Tile(std::uint16_t logical) noexcept { return {Kind::Tile, logical, {}}; }
  static constexpr ExchangeError DuplicateTile() noexcept { return {Kind::DuplicateTile, 0, {}}; }
  static constexpr ExchangeError Count(std::uint32_t count) noexcept { return {Kind::Count, count, {}}; }
  static constexpr ExchangeError ReceiverSet() noexcept { return {Kind::ReceiverSet, 0, {}}; }
  static constexpr ExchangeError Schedule(ScheduleReason reason) noexcept { return {Kind::Schedule, 0, reason}; }
  static constexpr ExchangeError Address(std::uint32_t address) noexcept { return {Kind::Address, address, {}}; }
  static constexpr ExchangeError HostPacket() noexcept { return {Kind::HostPacket, 0, {}}; }

  constexpr Kind kind() const noexcept { return kind_; }
  // Payloads; each is meaningful only for its own case (0 otherwise).
  constexpr std::uint16_t tile() const noexcept {
    return kind_ == Kind::Tile ? static_cast<std::uint16_t>(value_) : 0;
  }
  constexpr std::uint32_t count() const noexcept { return kind_ == Kind::Count ? value_ : 0; }
  constexpr std::uint32_t address() const noexcept { return kind_ == Kind::Address ? value_ : 0; }
  constexpr ScheduleReason reason() const noexcept { return reason_; }

  // Display text, e.g. "exchange count 0 is outside 1..=4148".
  std::string message() const;
  // Debug form, e.g. `Count(0)` or `Schedule("sender delay")`.
  std::string debug() const;

  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  constexpr ExchangeError(Kind kind, std::uint32_t value, ScheduleReason reason) noexcept
      : kind_(kind), reason_(reason), value_(value) {}

  Kind kind_;
  ScheduleReason reason_;  // Schedule only; the first reason otherwise
  std::uint32_t value_;    // Tile, Count, Address payload; 0 otherwise
};

}  // namespace vrk_exchange
