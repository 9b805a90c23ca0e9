/*
 * Turns an exchange error into text: `message` gives a sentence for users and `debug` a compact
 * `Kind(value)` form, and both take a schedule error's wording from `reason_text`, which looks its
 * reason up in a table indexed by the enum's value.
 */
#include "vrk_exchange/error.hpp"

#include <array>

#include <fmt/format.h>

#include "vrk_base/display.hpp"

namespace vrk_exchange {

namespace {

// Entry i is the text of the ScheduleReason whose value is i, so entries must stay in the enum's
// declaration order; inserting a reason without inserting its text here shifts every later text by
// one.
constexpr std::array<std::string_view, 31> kReasonTexts = {
    "branch register",
    "setzi operand",
    "put source register",
    "add register operand",
    "add immediate operand",
    "brz operand",
    "call operand",
    "ld32 operand",
    "st32 operand",
    "send instruction operand",
    "zero event advance",
    "delay advance overflow",
    "PIC delay advance overflow",
    "XPIC delay advance overflow",
    "first scheduled event is not a delay",
    "plan event horizon overflow",
    "sender delay",
    "multicast start cycle",
    "multicast receive cycle",
    "plan offset entry",
    "plan offset return",
    "plan offset range",
    "point receiver patch index",
    "exchange row entry",
    "exchange row return",
    "exchange row has no timed event",
    "overlapping tile exchange roles",
    "plan horizon precedes tile events",
    "host target operation return",
    "local host operation return",
    "local host operation prefix",
};
// Ties the table's length to the value of LocalHostOperationPrefix; this catches a table that is
// too long or too short, but not a new reason declared after LocalHostOperationPrefix, whose index
// would still fall outside the table.
static_assert(kReasonTexts.size() == static_cast<std::size_t>(ScheduleReason::LocalHostOperationPrefix) + 1);

}  // namespace

std::string_view reason_text(ScheduleReason reason) noexcept {
  const auto index = static_cast<std::size_t>(reason);
  // A value cast from an integer past the last reason reads no table entry and gets the fixed
  // fallback instead.
  return index < kReasonTexts.size() ? kReasonTexts[index] : std::string_view("unknown reason");
}

std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value_, kMaxExchangeCount);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", reason_text(reason_));
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Only a kind outside the listed enumerators gets here, since every case above returns.
  return "unknown exchange error";
}

std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      // The reason's text is passed through vrk_base::debug_str before going into the
      // `Schedule(...)` form.
      return fmt::format("Schedule({})", vrk_base::debug_str(reason_text(reason_)));
    case Kind::Address:
      return fmt::format("Address({})", value_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return "Unknown";
}

}  // namespace vrk_exchange
