// Compact exchange/compute runs: a greedy scan from the first step for runs
// of at least two exchange/compute pairs whose computes call one kernel with
// one set of operands, each given a table of plan addresses after the rows.

#include <algorithm>

#include "tile_passes.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/support.hpp"

namespace vrk_runtime::static_codegen {

namespace {

using vrk_compiler::LoweredComputeCommand;

// The compute that can start a run: the routine passes exactly one output
// and two input addresses and no argument words.
bool starts_run(const TileSteps& steps, std::size_t exchange) {
  // The caller's loop keeps `exchange + 3 < n`, so the compute step right after the exchange
  // always exists.
  const std::size_t compute = exchange + 1;
  return steps.exchange(exchange) && steps.command(compute) && steps.argument_count(compute) == 0 &&
         steps.input_count(compute) == 2;
}

// `same_compute_abi` over the step lists: equal kernel indices are equal names.
bool same_step_abi(const TileSteps& steps, std::size_t left, std::size_t right) {
  // The operand spans hold output, inputs and arguments together, so the input counts are compared
  // as well. Equal spans split differently between inputs and arguments would not be the same
  // call.
  return steps.kernel(left) == steps.kernel(right) && steps.input_count(left) == steps.input_count(right) &&
         std::ranges::equal(steps.operands(left), steps.operands(right));
}

}  // namespace

// An empty row counts as active; only a row that opens with the idle plan word is inactive.
bool is_active_row(vrk_compiler::ExchangeRow row) noexcept { return row.empty() || row.front() != kIdlePlanWord; }

bool same_compute_abi(const LoweredComputeCommand& left, const LoweredComputeCommand& right) {
  return left.specialization->operation == right.specialization->operation &&
         left.output_address == right.output_address &&
         std::ranges::equal(left.input_addresses, right.input_addresses) &&
         std::ranges::equal(left.arguments, right.arguments);
}

Result<std::pair<std::vector<ExchangeComputeRun>, std::uint32_t>> plan_exchange_compute_runs(
    const vrk_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::uint32_t cursor, bool enabled) {
  // When runs are disabled, no step lists are built and the cursor is handed back unchanged.
  if (!enabled) return std::pair{std::vector<ExchangeComputeRun>{}, cursor};
  return detail::plan_exchange_compute_runs(TileSteps(program), plan_addresses, cursor, enabled);
}

namespace detail {

Result<std::pair<std::vector<ExchangeComputeRun>, std::uint32_t>> plan_exchange_compute_runs(
    const TileSteps& steps, std::span<const std::uint32_t> plan_addresses, std::uint32_t cursor, bool enabled) {
  std::vector<ExchangeComputeRun> runs;
  if (!enabled) return std::pair{std::move(runs), cursor};

  const std::size_t n = steps.size();
  // Plan addresses are dealt to exchange steps in step order. If there are fewer addresses than
  // exchanges, the later exchanges get none, which fails only when such a step falls inside a run.
  std::vector<std::optional<std::uint32_t>> step_plans(n);
  std::size_t next_plan = 0;
  for (std::size_t s = 0; s < n; ++s)
    if (steps.exchange(s) && next_plan < plan_addresses.size()) step_plans[s] = plan_addresses[next_plan++];
  // More plan addresses than exchange steps is an error.
  if (next_plan != plan_addresses.size())
    return vrk_base::failure("unused exchange plan while finding compact compute runs");

  std::size_t i = 0;
  // A run needs two pairs, so steps i to i + 3 must exist.
  while (i + 3 < n) {
    if (!starts_run(steps, i)) {
      ++i;
      continue;
    }
    // `end` grows one pair at a time while the compute matches the first one. For steps E C E C E
    // X: end goes 2, then 4, and stops because step 5 has no command, so iterations = 2.
    std::size_t end = i + 2;
    while (end + 1 < n && steps.exchange(end)) {
      if (!steps.command(end + 1) || !same_step_abi(steps, i + 1, end + 1)) break;
      end += 2;
    }
    const std::size_t iterations = (end - i) / 2;
    // A lone pair is no run; the scan moves on by one step, not one pair.
    if (iterations < 2) {
      ++i;
      continue;
    }

    VRK_ASSIGN_OR_RETURN(const std::uint32_t table_address,
                         vrk_base::align_up_or_error(cursor, 4, "compact exchange/compute run table address overflow"));
    ExchangeComputeRun run{.start_step = i, .iterations = iterations, .table_address = table_address};
    run.table_entries.reserve(iterations);
    for (std::size_t step = i; step < end; step += 2) {
      if (!step_plans[step]) return vrk_base::failure("compact compute run exchange has no plan address");
      const std::uint32_t address = *step_plans[step];
      if (address % 4 != 0) return vrk_base::failure("exchange plan address is not word aligned");
      // Plan addresses are word aligned, so bit 0 is free to mark an active plan.
      run.table_entries.push_back(steps.active(step) ? address | 1u : address);
    }
    VRK_ASSIGN_OR_RETURN(const std::uint32_t entries,
                         vrk_base::narrow_or_error<std::uint32_t>(run.table_entries.size()));
    // The cursor moves past the table: cursor 0x58012 with 3 entries gives table 0x58014 and
    // cursor 0x58020.
    const auto size = vrk_base::checked_mul<std::uint32_t>(entries, 4);
    if (!size) return vrk_base::failure("compact exchange/compute run table size overflow");
    const auto table_end = vrk_base::checked_add(run.table_address, *size);
    if (!table_end) return vrk_base::failure("compact exchange/compute run table address overflow");
    cursor = *table_end;
    runs.push_back(std::move(run));
    // Scanning resumes after the run, so runs never overlap.
    i = end;
  }
  return std::pair{std::move(runs), cursor};
}

}  // namespace detail

}  // namespace vrk_runtime::static_codegen
