// Exchange plans and code generation over a GEMM schedule that the compiler
// planned and lowered for all 1472 tiles of the card.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime::static_codegen {
namespace {

using codegen_testing::error_text;
using codegen_testing::Words;

std::vector<vrk_compiler::LoweredTileProgram> lowered_gemm() {
  // 256 x 768 x 768 FP16 in 64 x 64 blocks, in the data window of the card.
  const vrk_compiler::Schedule schedule = codegen_testing::card_gemm_schedule(256, 768, 768);
  if (schedule.phases.empty()) return {};
  auto programs = schedule.lower_tile_programs(vrk_exchange::Topology::k710());
  EXPECT_TRUE(programs.has_value()) << programs.error().message();
  return programs ? std::move(*programs) : std::vector<vrk_compiler::LoweredTileProgram>{};
}

// Every name of a map at its own address from `first`, 16 bytes apart.
SymbolMap moved(SymbolMap symbols, std::uint32_t first) {
  for (auto& [name, address] : symbols) address = first, first += 16;
  return symbols;
}

TEST(LoweredScheduleTest, PlansAndThreeGenerationsForEveryTile) {
  const auto programs = lowered_gemm();
  ASSERT_EQ(programs.size(), 1472u);
  std::size_t exchanges = 0;
  for (const auto& step : programs[0].steps) exchanges += step.exchange() ? 1 : 0;
  ASSERT_GT(exchanges, 0u);

  const HostCode host{{}, {{0x5A000, true, 0x5B000}}, {{0x5A100, false, std::nullopt}}};
  std::size_t active_tiles = 0;
  for (const auto& program : programs) {
    SCOPED_TRACE(program.tile);
    const auto plans = build_tile_exchange_plans(program, {}, exchanges, {}, 2);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    ASSERT_EQ(plans->addresses.size(), exchanges);

    // Stored rows: 8-aligned, ascending, disjoint, inside the plan area.
    std::map<std::uint32_t, const Words*> stored;
    std::uint32_t previous_end = 0x58000;
    for (const auto& [address, words] : plans->rows) {
      EXPECT_EQ(address % 8, 0u);
      EXPECT_GE(address, previous_end);
      previous_end = address + static_cast<std::uint32_t>(4 * words.size());
      stored.emplace(address, &words);
    }
    EXPECT_LE(previous_end, plans->end);

    // Each plan address holds its step's row, cut after the return.
    std::size_t j = 0;
    bool active = false;
    for (const auto& step : program.steps) {
      const auto* exchange = step.exchange();
      if (!exchange) continue;
      Words row = codegen_testing::words_of(exchange->row);
      if (const auto ret = std::ranges::find(row, codegen_testing::kReturn); ret != row.end())
        row.erase(ret + 1, row.end());
      ASSERT_TRUE(stored.contains(plans->addresses[j]));
      EXPECT_EQ(*stored.at(plans->addresses[j]), row);
      active = active || is_active_row(exchange->row);
      ++j;
    }
    active_tiles += active ? 1 : 0;

    // Three generations of one length: fixed symbols at base 0, a linked
    // image's symbols at base 0, other symbols at the program's place.
    const SymbolMap first_symbols = first_generation_symbols(program);
    const auto first = emit(program, first_symbols, plans->addresses, plans->compute_runs, plans->templates, host,
                            nullptr, 0, 2);
    ASSERT_TRUE(first.has_value()) << error_text(first);
    const auto second = emit(program, moved(first_symbols, 0x64000), plans->addresses, plans->compute_runs,
                             plans->templates, host, nullptr, 0, 2);
    ASSERT_TRUE(second.has_value()) << error_text(second);
    const auto third = emit(program, moved(first_symbols, 0x70000), plans->addresses, plans->compute_runs,
                            plans->templates, host, nullptr, 0x5C000, 2);
    ASSERT_TRUE(third.has_value()) << error_text(third);
    EXPECT_EQ(first->size(), second->size());
    EXPECT_EQ(first->size(), third->size());
  }
  // The GEMM moves blocks between tiles: some tiles take part in exchanges.
  EXPECT_GT(active_tiles, 0u);
}

// Planning and generating from step lists read once per tile (one list
// object reused from tile to tile, as a caller does) gives what planning and
// generating from the program give.
TEST(LoweredScheduleTest, StepListsGiveWhatTheProgramGives) {
  const auto programs = lowered_gemm();
  ASSERT_EQ(programs.size(), 1472u);
  std::size_t exchanges = 0;
  for (const auto& step : programs[0].steps) exchanges += step.exchange() ? 1 : 0;
  const HostCode host{{{0x5A000, true, 0x5B000}}, {{0x5A100, false, std::nullopt}}, {}};
  TileSteps steps;
  for (std::size_t tile = 0; tile < programs.size(); tile += 97) {
    const auto& program = programs[tile];
    SCOPED_TRACE(program.tile);
    steps.assign(program);
    const auto plans = build_tile_exchange_plans(program, {}, exchanges, {}, 2);
    const auto step_plans = build_tile_exchange_plans(steps, {}, {}, 2);
    ASSERT_TRUE(plans.has_value() && step_plans.has_value());
    EXPECT_EQ(*step_plans, *plans);
    EXPECT_EQ(first_generation_symbols(steps), first_generation_symbols(program));
    const SymbolMap symbols = moved(first_generation_symbols(program), 0x64000);
    const auto code = emit(program, symbols, plans->addresses, plans->compute_runs, plans->templates, host, nullptr,
                           0x5C000, 2);
    const auto step_code = emit(steps, symbols, plans->addresses, plans->compute_runs, plans->templates, host, nullptr,
                                0x5C000, 2);
    ASSERT_TRUE(code.has_value() && step_code.has_value());
    EXPECT_EQ(*step_code, *code);
  }
}

// The step lists give each read exchange step the phase and row its program
// holds, and whether the row is active, in step order, whatever the steps
// passed over: rows are filled in after the walk over the steps, by their
// running number, and copied side by side. The tiles read have active and
// idle rows.
TEST(LoweredScheduleTest, StepListsHoldEachExchangeStepsPhaseAndRow) {
  const auto programs = lowered_gemm();
  ASSERT_EQ(programs.size(), 1472u);
  TileSteps steps;
  std::array<std::size_t, 2> rows_by_activity{};
  for (std::size_t tile = 0; tile < programs.size(); tile += 181) {
    const auto& program = programs[tile];
    const std::size_t n = program.steps.size();
    for (const std::vector<IndexRange>& skipped :
         {std::vector<IndexRange>{}, std::vector<IndexRange>{{n / 3, 2 * n / 3}}, std::vector<IndexRange>{{0, n}}}) {
      SCOPED_TRACE(testing::Message() << "tile " << tile << ", " << skipped.size() << " ranges passed over");
      steps.assign(program, skipped);
      ASSERT_EQ(steps.size(), n);
      std::size_t j = 0;
      for (std::size_t s = 0; s < n; ++s) {
        const auto* exchange = program.steps[s].exchange();
        const bool passed_over =
            std::ranges::any_of(skipped, [s](const IndexRange& range) { return range.start <= s && s < range.end; });
        if (!exchange || passed_over) {
          ASSERT_FALSE(steps.exchange(s)) << "step " << s;
          continue;
        }
        ASSERT_TRUE(steps.exchange(s)) << "step " << s;
        ASSERT_EQ(steps.exchange_index(s), j) << "step " << s;
        EXPECT_EQ(steps.phase(s), exchange->phase) << "step " << s;
        EXPECT_EQ(steps.exchange_phase(j), exchange->phase) << "step " << s;
        EXPECT_TRUE(std::ranges::equal(steps.row(s), exchange->row)) << "step " << s;
        EXPECT_EQ(steps.active(s), is_active_row(exchange->row)) << "step " << s;
        EXPECT_EQ(steps.active_exchange(j), steps.active(s)) << "step " << s;
        ++rows_by_activity[steps.active(s) ? 1 : 0];
        ++j;
      }
      EXPECT_EQ(steps.exchange_count(), j);
    }
  }
  EXPECT_GT(rows_by_activity[0], 0u);
  EXPECT_GT(rows_by_activity[1], 0u);
}

// Kernels are numbered by operation name in order of first use, whatever the
// specialization keys: three operations under a thousand distinct keys, more
// than the step lists keep at hand, interleaved. A second program read into
// the same lists numbers its own first operation 0.
TEST(LoweredScheduleTest, StepListsNumberKernelsByOperation) {
  const auto keyed = [](std::string operation, std::uint32_t alignment) {
    vrk_compiler::LoweredComputeCommand command{.op = vrk_compiler::OpId(0), .phase = 0, .output_address = 0x90000};
    command.specialization =
        vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText::owned(operation), .alignment = alignment};
    codegen_testing::Step step;
    step.add_compute(std::move(command), {}, Words{0x91000}, Words{});
    return step;
  };
  const std::vector<std::string> operations = {"add_f16", "gelu_f16", "layer_norm_affine_f16"};
  vrk_compiler::LoweredTileProgram first(0), second(1);
  for (std::uint32_t c = 0; c < 3000; ++c) {
    codegen_testing::append(first, keyed(operations[(c / 7 + c) % 3], c % 1000));
    codegen_testing::append(second, keyed(operations[2 - c % 3], c % 1000));
  }
  TileSteps steps;
  for (const auto& [program, order] :
       {std::pair{&first, std::vector<std::string_view>{"add_f16", "gelu_f16", "layer_norm_affine_f16"}},
        std::pair{&second, std::vector<std::string_view>{"layer_norm_affine_f16", "gelu_f16", "add_f16"}}}) {
    SCOPED_TRACE(program->tile);
    steps.assign(*program);
    EXPECT_EQ(std::vector<std::string_view>(steps.kernels().begin(), steps.kernels().end()), order);
    for (std::size_t s = 0; s < steps.size(); ++s) {
      const std::string_view operation = steps.lowered_command(s).specialization->operation.view();
      ASSERT_EQ(steps.operation(s), operation) << "step " << s;
      ASSERT_EQ(steps.kernels()[steps.kernel(s)], operation) << "step " << s;
    }
  }
}

}  // namespace
}  // namespace vrk_runtime::static_codegen
