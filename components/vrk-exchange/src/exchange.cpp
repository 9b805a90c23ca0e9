// Statically timed exchange programs: the fabric's timing model, the
// point-to-point and multicast planners that turn it into sender and receiver
// rows, and the operations that finish a planned row (offset, addresses,
// source tile).
#include "vrk_exchange/exchange.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/instructions.hpp"

namespace vrk_exchange {

namespace {

constexpr std::uint32_t kDelayPicMask = 0xFC000000u;
constexpr std::uint32_t kDelayPicBits = 0x60000000u;
// The cycle at which point-to-point data reach the receiver's multiplexer:
// 112 is the largest time_to_mux between two tiles of the K710, so the
// sender's delay 111 - time_to_mux is never below -1 (no delay word at all).
constexpr std::int64_t kPointMuxCycle = 112;
// The source field of every delay_xpic but a receiver's first: 1600, the
// multiplexer value the host programs restore after a host operation. It
// names no tile (physical tiles are below 1472) and no host multiplexer
// (1536 to 1597).
constexpr std::uint32_t kPatchedWaitSource = 1600;
// The exchange window's base as a word address, the form a pic word holds.
constexpr std::uint32_t kWindowWordBase = vrk_base::kExchangeWindowBase / 4;
// The largest delay one delay word holds: a delay of n costs n + 1 cycles, up
// to 0x80000.
constexpr std::int64_t kMaxSenderDelay = 0x7FFFF;
// Start and receive cycles travel in the 12-bit field of a delay_xpic.
constexpr std::int64_t kMaxReceiveCycle = 4095;

std::unexpected<ExchangeError> fail(ScheduleReason reason) {
  return std::unexpected(ExchangeError::Schedule(reason));
}

constexpr std::int64_t fold(std::int64_t c) { return c > 7 ? (c ^ 15) : c; }

// Writes words into a row one after the other; a row never outgrows nine
// words by construction.
class RowWriter {
 public:
  explicit RowWriter(Row& row, std::size_t start) : row_(row), at_(start) {}
  void push(std::uint32_t word) {
    VRK_ASSERT_MSG(at_ < row_.size(), "exchange row overflows nine words");
    row_[at_++] = word;
  }

 private:
  Row& row_;
  std::size_t at_;
};

// Sender row shared by both planners: [delay] send [send_off] [delay] return.
Row sender_row(std::int64_t sender_delay, std::uint32_t count, std::uint32_t send_direction,
               std::uint32_t send_off_direction) {
  Row row{};
  row[0] = kExchangeSync;
  RowWriter out(row, 1);
  if (sender_delay >= 0) out.push(delay(static_cast<std::uint32_t>(sender_delay)));
  const std::uint32_t first_packet = std::min<std::uint32_t>(count, 64);
  const auto send = encode_send(first_packet - 1, send_direction, 0);
  VRK_ASSERT(send.has_value());
  out.push(*send);
  if (count > 64) out.push(send_off(count - 65, send_off_direction, 0));
  // A row lasts at least 6 cycles: the delay costs sender_delay + 1, the sends
  // count, and this delay 5 - sender_delay - count, together 6.
  const std::int64_t trailing = 4 - sender_delay - static_cast<std::int64_t>(count);
  if (trailing >= 0) out.push(delay(static_cast<std::uint32_t>(trailing)));
  out.push(kReturnWord);
  return row;
}

// The receiver words after the first wait; they take phase + count + 57
// cycles. Multicast receivers carry the window base in their delay_pic and
// have a shorter single-word form.
//
// Each form adds up to the same total (delay, delay_pic and delay_xpic with
// field n cost n + 1; the return costs nothing):
//   multicast count 1:  (phase + 52) + 6                          = phase + 58
//   count 2..51:        count + (phase + 52 - count) + (count + 5) = phase + count + 57
//   count 52:           (phase + 51) + 1 + 57                      = phase + 109
//   count 53..4148:     (phase + 52) + (count - 52) + 57           = phase + count + 57
// The split at 52 keeps every field non-negative (phase + 51 - count would be
// phase - 1), and phase + 51 <= 95 fits the 7-bit field of a delay_pic.
void receiver_words(RowWriter& out, std::uint32_t phase, std::uint32_t count, bool multicast) {
  const std::uint32_t window = multicast ? kWindowWordBase : 0;
  if (count == 1 && multicast) {
    out.push(delay_pic(phase + 51, 0, 0) | window);
    out.push(delay(5));
  } else if (count <= 51) {
    out.push(delay_xpic(count - 1, 0, kPatchedWaitSource));
    out.push(delay_pic(phase + 51 - count, 0, 0) | window);
    out.push(delay(count + 4));
  } else if (count == 52) {
    out.push(delay_pic(phase + 50, 0, 0) | window);
    out.push(delay_xpic(0, 0, kPatchedWaitSource));
    out.push(delay(56));
  } else {
    out.push(delay_pic(phase + 51, 0, 0) | window);
    out.push(delay_xpic(count - 53, 0, kPatchedWaitSource));
    out.push(delay(56));
  }
  out.push(kReturnWord);
}

// Two cycles per row of 64 physical tiles; at most 44 on the K710 (23 rows).
constexpr std::uint32_t receiver_phase(std::uint32_t physical) { return 2 * (physical / 64); }

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int64_t s = source;
  const std::int64_t d = destination;
  const std::int64_t source_raw = (s >> 2) & 15;
  const std::int64_t destination_raw = (d >> 2) & 15;
  const std::int64_t source_column = fold(source_raw);
  const std::int64_t destination_column = fold(destination_raw);
  const std::int64_t source_mux = source_column + ((source_raw >> 3) ^ (s & 1));
  const std::int64_t base = 6 * (destination_column - source_mux);
  const std::int64_t destination_lane = d & 3;
  const std::int64_t destination_half = destination_raw >> 3;
  std::int64_t extra;
  if (destination_lane <= 1)
    extra = destination_half == destination_lane ? 1 : 5;
  else
    extra = destination_half == (d & 1) ? 2 : 4;
  return static_cast<std::int32_t>(base + extra);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  return route_displacement(source, destination) <= 0 ? 2 : 1;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int64_t s = source;
  const std::int64_t d = destination;
  const std::int64_t source_raw = (s >> 2) & 15;
  const std::int64_t destination_raw = (d >> 2) & 15;
  const std::int64_t source_low = (s >> 2) & 7;
  const std::int64_t displacement = route_displacement(source, destination);
  const std::int64_t source_edge = (4 * source_raw) ^ (source_raw > 7 ? 0x3C : 0);
  const std::int64_t destination_edge = (4 * destination_raw) ^ (destination_raw > 7 ? 0x3C : 0);
  const std::int64_t local = ((s >> 2) & 8) | ((s >> 3) & 3);
  const std::int64_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((s >> 5) & 1) == ((d >> 5) & 1);
  const std::int64_t turn = same_region ? source_low + 1 : 16 - source_low;
  // Signed: source group minus destination group.
  const std::int64_t group_delta = 2 * (((s >> 6) & 31) - ((d >> 6) & 31));
  // 34 is the model's fixed offset, the same for every pair, so a near
  // receiver's time is negative: the planners start late enough for it.
  // Source 64, destination 0: crossing 3, edges 0, turn 1, group_delta 2,
  // |displacement| 1, so 3 + 0 + 1 - 0 + 2 + 1 - 34 = -27. Over all pairs of
  // K710 tiles the result runs from -78 to 112.
  return static_cast<std::int32_t>(crossing + source_edge + turn - destination_edge + group_delta +
                                   std::abs(displacement) - 34);
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > kMaxExchangeCount) return std::unexpected(ExchangeError::Count(count));
  return {};
}

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  VRK_TRY(validate_count(count));
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::DuplicateTile());
  VRK_ASSIGN_OR_RETURN(const auto sender, physical(sender_logical));
  VRK_ASSIGN_OR_RETURN(const auto receiver, physical(receiver_logical));

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int64_t mux_time = time_to_mux(sender, receiver);
  const std::uint32_t phase = receiver_phase(receiver);
  // The data reach the receiver's multiplexer at cycle 112.
  const std::int64_t sender_delay = kPointMuxCycle - 1 - mux_time;
  if (sender_delay < -1 || sender_delay > kMaxSenderDelay) return fail(ScheduleReason::SenderDelay);

  Plan plan;
  plan.sender = sender_row(sender_delay, count, send_direction, send_direction);
  plan.receiver[0] = 1;  // index of the wait that finalize_point_receiver completes
  plan.receiver[1] = kExchangeSync;
  plan.receiver[2] = delay_xpic(static_cast<std::uint32_t>(kPointMuxCycle), 0, 0);
  RowWriter out(plan.receiver, 3);
  receiver_words(out, phase, count, false);

  VRK_DEBUG("vrk_exchange", "assembled point-to-point exchange", {"sender_logical", sender_logical},
            {"receiver_logical", receiver_logical}, {"count", count});
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                                std::span<const std::uint16_t> receiver_logical,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  MulticastPlan plan;
  VRK_TRY(multicast(sender_logical, receiver_logical, count, schedule_offset, plan));
  return plan;
}

// Runs for every multicast group of a build: it allocates nothing beyond
// what `plan` lacks. The first pass over the receivers keeps each one's
// arrival in the first word of its row, which the second pass rewrites.
std::expected<void, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                       std::span<const std::uint16_t> receiver_logical,
                                                       std::uint32_t count, std::uint32_t schedule_offset,
                                                       MulticastPlan& plan) const {
  VRK_TRY(validate_count(count));
  VRK_ASSIGN_OR_RETURN(const auto source, physical(sender_logical));
  const std::uint32_t source_physical = source;

  if (receiver_logical.empty()) return std::unexpected(ExchangeError::ReceiverSet());
  plan.receivers.resize(receiver_logical.size());
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const auto receiver = physical(receiver_logical[i]);
    if (!receiver) return std::unexpected(ExchangeError::ReceiverSet());
    const std::int32_t mux = time_to_mux(source_physical, *receiver);
    plan.receivers[i][0] = static_cast<std::uint32_t>(mux);
    minimum_mux = std::min(minimum_mux, mux);
  }
  // No tile twice among the sender and receivers. Sorted rather than hashed:
  // this runs for every multicast group of a build, whose receivers mostly
  // come strictly ascending, and then only the sender needs looking for.
  if (std::ranges::adjacent_find(receiver_logical, std::ranges::greater_equal{}) == receiver_logical.end()) {
    if (std::ranges::binary_search(receiver_logical, sender_logical)) {
      return std::unexpected(ExchangeError::ReceiverSet());
    }
  } else {
    std::vector<std::uint16_t> named(receiver_logical.begin(), receiver_logical.end());
    named.push_back(sender_logical);
    std::ranges::sort(named);
    if (std::ranges::adjacent_find(named) != named.end()) return std::unexpected(ExchangeError::ReceiverSet());
  }

  const std::int64_t natural_start = std::max<std::int64_t>(-std::int64_t{minimum_mux}, 0);
  const std::int64_t start_cycle = natural_start + schedule_offset;  // cannot overflow 64 bits
  if (start_cycle > kMaxReceiveCycle) return fail(ScheduleReason::MulticastStartCycle);

  const auto physical_of = [&](std::uint16_t logical) { return logical_to_physical_[logical]; };
  const std::uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(source_physical, physical_of(receiver_logical[0])) : 3;
  plan.sender = sender_row(start_cycle - 1, count, send_direction, 3);
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint16_t receiver = physical_of(receiver_logical[i]);
    Row& row = plan.receivers[i];
    const std::int64_t receive_cycle = std::int64_t{static_cast<std::int32_t>(row[0])} + start_cycle;
    if (receive_cycle < 0 || receive_cycle > kMaxReceiveCycle) return fail(ScheduleReason::MulticastReceiveCycle);
    row = Row{};
    row[0] = kExchangeSync;
    RowWriter out(row, 1);
    out.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
    receiver_words(out, receiver_phase(receiver), count, true);
  }

  VRK_DEBUG("vrk_exchange", "assembled multicast exchange", {"sender_logical", sender_logical},
            {"receiver_logical",
             vrk_base::log::display(vrk_base::debug_list(
                 receiver_logical, [](std::uint16_t t) { return std::to_string(t); }))},
            {"count", count}, {"schedule_offset", schedule_offset});
  return {};
}

std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != kExchangeSync) return fail(ScheduleReason::PlanOffsetEntry);
  const auto ret = std::ranges::find(row, kReturnWord);
  if (ret == row.end()) return fail(ScheduleReason::PlanOffsetReturn);
  const auto end = static_cast<std::size_t>(ret - row.begin());
  if (end + 1 > 8 || cycles > 0x80000u) return fail(ScheduleReason::PlanOffsetRange);
  for (std::size_t i = end + 1; i >= 2; --i) row[i] = row[i - 1];
  row[1] = delay(cycles - 1);
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  // The send's base field holds 18 bits; a larger address would silently
  // wrap and send from the wrong place.
  if (byte_address % 4 != 0 || word_address > 0x3FFFFu) return std::unexpected(ExchangeError::Address(byte_address));
  const auto send = std::ranges::find_if(row, is_send);
  if (send == row.end()) return std::unexpected(ExchangeError::Address(byte_address));
  *send = (*send & 0xFFE00007u) | ((word_address << 3) & 0x1FFFF8u);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < vrk_base::kExchangeWindowBase || byte_address % 4 != 0)
    return std::unexpected(ExchangeError::Address(byte_address));
  const std::uint32_t window_word = (byte_address - vrk_base::kExchangeWindowBase) / 4;
  if (window_word > 0x1FFFu) return std::unexpected(ExchangeError::Address(byte_address));
  const auto pic =
      std::ranges::find_if(row, [](std::uint32_t w) { return (w & kDelayPicMask) == kDelayPicBits; });
  if (pic == row.end()) return std::unexpected(ExchangeError::Address(byte_address));
  *pic = (*pic & 0xFFFEA000u) | kWindowWordBase | window_word;
  return {};
}

std::expected<Row, ExchangeError> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= 8 || source_physical > 0x1FFF) return fail(ScheduleReason::PointReceiverPatchIndex);
  Row executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = (executable[patch_index] & 0xFFFFE000u) | source_physical;
  return executable;
}

std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(std::span<std::uint32_t> row) {
  const auto send = std::ranges::find_if(row, is_send);
  if (send == row.end()) return std::nullopt;
  const std::uint32_t before = *send;
  *send &= 0xFFE00007u;
  return std::pair{static_cast<std::size_t>(send - row.begin()), before};
}

bool has_sender_instruction(std::span<const std::uint32_t> row) { return std::ranges::any_of(row, is_send); }

}  // namespace vrk_exchange
