#include "vrk_exchange/plan_builder.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <utility>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/instructions.hpp"

namespace vrk_exchange {

namespace {

std::unexpected<ExchangeError> fail_plan(ScheduleReason reason) {
  return std::unexpected(ExchangeError::Schedule(reason));
}

// The longest wait a single delay word holds.
constexpr std::uint32_t kMaxDelayCycles = 0x80000;

}  // namespace

PlanProgramBuilder::PlanProgramBuilder() : words_{kExchangeSync} {}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != kExchangeSync) return fail_plan(ScheduleReason::ExchangeRowEntry);
  const auto ret = std::ranges::find(row, kReturnWord);
  if (ret == row.end()) return fail_plan(ScheduleReason::ExchangeRowReturn);
  // At most eight words between the sync and the return: kept on the stack,
  // as this runs once per row of every exchange phase.
  std::array<std::uint32_t, std::tuple_size_v<Row> - 1> body_words{};
  const std::span<std::uint32_t> body(body_words.data(), static_cast<std::size_t>(ret - (row.begin() + 1)));
  std::copy(row.begin() + 1, ret, body.begin());

  if (event_cycles_ != 0) {
    // The row was timed from the epoch start; its first timed event absorbs
    // the cycles this tile has already spent.
    const auto first = std::ranges::find_if(body, [](std::uint32_t w) { return instruction_advance(w) != 0; });
    if (first == body.end()) return fail_plan(ScheduleReason::ExchangeRowHasNoTimedEvent);
    const std::uint32_t cost = instruction_advance(*first);
    if (cost <= event_cycles_) return fail_plan(ScheduleReason::OverlappingTileExchangeRoles);
    VRK_TRY(set_instruction_advance(*first, cost - event_cycles_));
  }

  VRK_ASSIGN_OR_RETURN(const std::uint32_t body_cycles, plan_event_cycles(body));
  words_.insert(words_.end(), body.begin(), body.end());
  const auto total = vrk_base::checked_add(event_cycles_, body_cycles);
  if (!total) return fail_plan(ScheduleReason::PlanEventHorizonOverflow);
  event_cycles_ = *total;
  return {};
}

std::expected<std::size_t, ExchangeError> PlanProgramBuilder::finished_size(std::uint32_t horizon) const {
  if (horizon < event_cycles_) return fail_plan(ScheduleReason::PlanHorizonPrecedesTileEvents);
  const std::uint32_t gap = horizon - event_cycles_;
  const std::size_t gap_words = gap / kMaxDelayCycles + (gap % kMaxDelayCycles != 0 ? 1 : 0);
  return words_.size() + gap_words + 1;
}

std::expected<void, ExchangeError> PlanProgramBuilder::finish_into(std::uint32_t horizon,
                                                                   std::vector<std::uint32_t>& out) const {
  if (horizon < event_cycles_) return fail_plan(ScheduleReason::PlanHorizonPrecedesTileEvents);
  // A gap longer than one delay word holds is split so the program still
  // lasts exactly the horizon and the phase's tiles stay in lockstep.
  out.insert(out.end(), words_.begin(), words_.end());
  for (std::uint32_t left = horizon - event_cycles_; left > 0;) {
    const std::uint32_t wait = std::min(left, kMaxDelayCycles);
    out.push_back(delay(wait - 1));
    left -= wait;
  }
  out.push_back(kReturnWord);
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(std::uint32_t horizon) const {
  VRK_ASSIGN_OR_RETURN(const std::size_t size, finished_size(horizon));
  std::vector<std::uint32_t> program;
  program.reserve(size);
  VRK_TRY(finish_into(horizon, program));
  return program;
}

void PlanProgramBuilder::reset() noexcept {
  words_.assign(1, kExchangeSync);
  event_cycles_ = 0;
}

}  // namespace vrk_exchange
