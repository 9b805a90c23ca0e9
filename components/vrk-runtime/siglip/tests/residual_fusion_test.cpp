/*
 * Exercises the two steps that move a layer's final residual add into the next layer's first
 * LayerNorm. defer_terminal_residual_add looks at a schedule's last compute phase; when it holds
 * add_f16 commands behind an empty exchange, it drops both phases and returns the (output shard,
 * residual source) pairs, and otherwise returns no deferral.
 * fuse_deferred_residual_into_layer_norm later searches from a start phase for the first phase of
 * affine LayerNorm commands. It turns each of them into an add-and-normalize command that takes
 * its pair's source as an extra input. Each row compares the whole schedule after the call, so
 * refusals also show what was or was not rewritten.
 */
#include "vrk_runtime/siglip/residual_fusion.hpp"
#include "vrk_testing/matchers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::ComputePhase;
using vrk_compiler::ExchangePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::Phase;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_compiler::Transfer;
using vrk_testing::ErrorIs;

// Arguments, role "normalize" and metadata are fixed, so the expected rewrites can show that
// fusion replaces operation, role and label but keeps the arguments and the row_start entry.
KernelCommand command(const char* operation, std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs) {
  KernelCommand out;
  out.tile = tile;
  out.output = TensorId(output);
  for (auto input : inputs) out.inputs.push_back(TensorId(input));
  out.arguments = {7, static_cast<std::uint32_t>(tile)};
  out.specialization =
      vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText::owned(operation), .role = "normalize"};
  out.metadata = {{"label", "affine LayerNorm"}, {"row_start", "12"}};
  return out;
}

Phase compute_phase(std::vector<KernelCommand> commands) {
  return Phase(ComputePhase{vrk_compiler::OpId(0), std::move(commands)});
}
Phase exchange(std::vector<Transfer> transfers = {}) { return Phase(ExchangePhase{std::move(transfers)}); }

Allocation home(std::size_t tensor, std::uint16_t tile, std::size_t from, std::size_t until) {
  // Every allocation here sits at 0x60000 with 256 bytes; only tensor, tile and the lifetime
  // [from, until) vary between them.
  return Allocation{TensorId(tensor), tile, 0x60000, 256, from, until, AllocationKind::home()};
}

// A layer that ends in its terminal residual add: the MLP output shards 10 and
// 11 on tiles 3 and 4 receive the attention residual shards 40 and 41.
Schedule layer_ending_in_add() {
  Schedule s;
  s.tile_count = 8;
  s.phases = {compute_phase({command("gemm_f16_init", 3, 10, {1, 2})}), exchange(),
              compute_phase({command("add_f16", 3, 10, {10, 40}), command("add_f16", 4, 11, {11, 41})})};
  // The residual sources 40 and 41 live over phases [0, 3), which ends right after the add phase
  // at index 2.
  s.allocations = {home(10, 3, 0, kOpenLifetime), home(40, 3, 0, 3), home(41, 4, 0, 3)};
  return s;
}

// What the deferral leaves, with the next layer appended from phase 1: its
// first LayerNorm (exchange, then compute at index 2) and a second one.
Schedule next_layer() {
  Schedule s;
  s.tile_count = 8;
  s.phases = {compute_phase({command("gemm_f16_init", 3, 10, {1, 2})}), exchange(),
              compute_phase({command("layer_norm_affine_f16", 3, 20, {10, 30}),
                             command("layer_norm_affine_f16", 4, 21, {11, 31})}),
              exchange(), compute_phase({command("layer_norm_affine_f16", 3, 22, {20, 32})})};
  // Entry 1 holds 40 on tile 3 and entry 2 holds 41 on tile 4, both live at phase 2 where the
  // first LayerNorms run; the colocation tests below change entry 2.
  s.allocations = {home(40, 4, 0, kOpenLifetime), home(40, 3, 0, 3), home(41, 4, 2, 3)};
  return s;
}

// Each pair joins an MLP output shard with the residual shard to add into it: 10 with 40, 11 with
// 41.
DeferredResidualAdd deferred_pairs() { return DeferredResidualAdd{{{TensorId(10), TensorId(40)}, {TensorId(11), TensorId(41)}}}; }

// The expectation of one row: None, an error text, or the rewritten schedule.
struct Row {
  std::string name;
  Schedule schedule;
  std::optional<std::size_t> fuse_start;  // none: defer
  std::optional<std::string> error;
  std::function<void(Schedule&)> expected_change;  // none: the schedule stays as it was
  std::optional<DeferredResidualAdd> deferred{};   // of a successful deferral
};

TEST(ResidualFusionTest, EdgeCases) {
  // Applies a change to a copy, so each row starts from one of the base schedules without altering
  // it.
  auto with = [](Schedule s, const std::function<void(Schedule&)>& change) {
    change(s);
    return s;
  };
  auto fused = [](KernelCommand& c, std::size_t source) {
    // The source goes right after the LayerNorm's own input, so {10, 30} becomes {10, 40, 30}.
    c.inputs.insert(c.inputs.begin() + 1, TensorId(source));
    vrk_compiler::SpecializationKey key = c.specialization;
    key.operation = "add_layer_norm_affine_f16";
    key.role = "add-and-normalize";
    c.specialization = key;
    c.metadata["label"] = "fused residual add and LayerNorm";
  };
  // Removes the exchange and the add phase at the end; the fill value would matter only when
  // growing, which this never does.
  const auto drop_two = [](Schedule& s) { s.phases.resize(s.phases.size() - 2, exchange()); };
  const auto fuse_phase_2 = [&](Schedule& s) {
    auto& commands = s.phases[2].compute()->commands;
    fused(commands[0], 40);
    fused(commands[1], 41);
  };

  std::vector<Row> table;
  // An empty schedule has no last phase, so the result is no deferral rather than an error.
  table.push_back({"empty schedule", Schedule{}, std::nullopt, std::nullopt, nullptr});
  table.push_back({"last phase is an exchange",
                   with(layer_ending_in_add(), [](Schedule& s) { s.phases.push_back(exchange()); }), std::nullopt,
                   std::nullopt, nullptr});
  table.push_back({"last compute phase has no commands",
                   with(layer_ending_in_add(), [](Schedule& s) { s.phases.back().compute()->commands.clear(); }),
                   std::nullopt, std::nullopt, nullptr});
  // One foreign command is enough to leave the whole phase alone, even though the other command is
  // still add_f16.
  table.push_back({"a command other than add_f16",
                   with(layer_ending_in_add(),
                        [](Schedule& s) {
                          KernelCommand& c = s.phases.back().compute()->commands[1];
                          vrk_compiler::SpecializationKey key = c.specialization;
                          key.operation = "add_bias_f16_c16";
                          c.specialization = key;
                        }),
                   std::nullopt, std::nullopt, nullptr});
  // Without an exchange before it, the add phase is not deferred.
  table.push_back({"one add phase alone",
                   with(layer_ending_in_add(), [](Schedule& s) { s.phases.erase(s.phases.begin(), s.phases.end() - 1); }),
                   std::nullopt, std::nullopt, nullptr});
  // A transfer in the preceding exchange also blocks deferral.
  table.push_back({"exchange with a transfer",
                   with(layer_ending_in_add(),
                        [](Schedule& s) { s.phases[1].exchange()->transfers.push_back(Transfer{4, 3, TensorId(41), 256}); }),
                   std::nullopt, std::nullopt, nullptr});
  // An add_f16 with a third input, or one writing a tensor other than its first input, is an error
  // rather than a skip, and the schedule stays as it was.
  table.push_back({"add with three inputs",
                   with(layer_ending_in_add(),
                        [](Schedule& s) { s.phases.back().compute()->commands[1].inputs.push_back(TensorId(9)); }),
                   std::nullopt, "terminal residual add has an incompatible command ABI", nullptr});
  table.push_back({"add writing another tensor",
                   with(layer_ending_in_add(), [](Schedule& s) { s.phases.back().compute()->commands[0].output = TensorId(12); }),
                   std::nullopt, "terminal residual add has an incompatible command ABI", nullptr});
  // Success removes the last two phases, keeps every allocation, and reports both pairs in command
  // order.
  table.push_back({"deferral drops two phases and keeps allocations", layer_ending_in_add(), std::nullopt, std::nullopt,
                   drop_two, deferred_pairs()});
  // Start 5 equals next_layer's phase count, so no phase is left to search.
  table.push_back({"fusion starting at the phase count", next_layer(), 5, "deferred residual add has no following affine LayerNorm",
                   nullptr});
  // From start 1, the first LayerNorm phase is index 2; the one at index 4 stays as it was.
  table.push_back({"fusion rewrites the first LayerNorm only", next_layer(), 1, std::nullopt, fuse_phase_2});
  // The added add_f16 on tile 5 makes phase 2 mixed, so fusion from 0 moves on to phase 4. Its new
  // commands read 10 and 11, and the two added allocations make 40 and 41 live there on tiles 3
  // and 4.
  table.push_back({"fusion passes over a mixed phase",
                   with(next_layer(),
                        [](Schedule& s) {
                          s.phases[2].compute()->commands.push_back(command("add_f16", 5, 23, {23, 24}));
                          s.phases[4].compute()->commands = {command("layer_norm_affine_f16", 3, 22, {10, 32}),
                                                             command("layer_norm_affine_f16", 4, 25, {11, 33})};
                          s.allocations.push_back(home(41, 4, 4, 5));
                          s.allocations.push_back(home(40, 3, 4, 5));
                        }),
                   0, std::nullopt, [&](Schedule& s) {
                     auto& commands = s.phases[4].compute()->commands;
                     fused(commands[0], 40);
                     fused(commands[1], 41);
                   }});
  // Entry 2, 41 on tile 4, now ends before phase 2, so command 0 is rewritten before command 1
  // fails and that partial rewrite stays.
  table.push_back({"source lifetime ends at the LayerNorm's phase",
                   with(next_layer(), [](Schedule& s) { s.allocations.set_lifetime(2, 0, 2); }), 1,
                   "deferred residual source is not colocated with LayerNorm",
                   [&](Schedule& s) { fused(s.phases[2].compute()->commands[0], 40); }});

  for (auto& row : table) {
    SCOPED_TRACE(row.name);
    // The expected schedule is compared even on errors, so every row also pins down what a refusal
    // leaves behind.
    Schedule expected = row.schedule;
    if (row.expected_change) row.expected_change(expected);
    Schedule actual = row.schedule;
    if (row.fuse_start) {
      auto result = fuse_deferred_residual_into_layer_norm(actual, *row.fuse_start, deferred_pairs());
      if (row.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result, ErrorIs(*row.error));
      } else {
        // EXPECT rather than ASSERT lets the schedule comparison below still run.
        EXPECT_TRUE(result.has_value()) << result.error().message();
      }
    } else {
      auto result = defer_terminal_residual_add(actual);
      if (row.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result, ErrorIs(*row.error));
      } else {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, row.deferred);
      }
    }
    EXPECT_EQ(actual, expected);
  }
}

TEST(ResidualFusionTest, FusionRefusesBeforeRewritingOnCountAndSource) {
  {
    Schedule s = next_layer();
    const Schedule before = s;
    // One pair for a phase of two LayerNorm commands is refused before any command changes.
    DeferredResidualAdd one{{{TensorId(10), TensorId(40)}}};
    auto result = fuse_deferred_residual_into_layer_norm(s, 1, one);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("deferred residual add and LayerNorm shard counts differ"));
    EXPECT_EQ(s, before);
  }
  {
    // The second command's shard has no pair: the first stays rewritten.
    Schedule s = next_layer();
    // The second pair names 99 instead of 11, so the tile-4 command that reads 11 finds no source.
    DeferredResidualAdd other{{{TensorId(10), TensorId(40)}, {TensorId(99), TensorId(41)}}};
    auto result = fuse_deferred_residual_into_layer_norm(s, 1, other);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("deferred residual add has no source for a LayerNorm shard"));
    const auto& commands = s.phases[2].compute()->commands;
    EXPECT_EQ(commands[0].specialization->operation, "add_layer_norm_affine_f16");
    EXPECT_EQ(commands[1].specialization->operation, "layer_norm_affine_f16");
  }
}

TEST(ResidualFusionTest, SourceOnAnotherTileIsNotColocated) {
  Schedule s = next_layer();
  // Shard 41 lives on tile 4 only from phase 2 on; move it to tile 5.
  s.allocations.set_tile(2, 5);
  // The command reading 11 runs on tile 4, so a source entry on tile 5 does not count.
  auto result = fuse_deferred_residual_into_layer_norm(s, 1, deferred_pairs());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result, ErrorIs("deferred residual source is not colocated with LayerNorm"));
}

TEST(ResidualFusionTest, DeferThenFuseAcrossALayerBoundary) {
  Schedule s = layer_ending_in_add();
  auto deferred = defer_terminal_residual_add(s);
  // The outer check is the call's success, the inner one that a deferral was found.
  ASSERT_TRUE(deferred.has_value() && deferred->has_value());
  // After two of the three phases are dropped, one remains, so next_start is 1 and the new
  // exchange and LayerNorm land at 1 and 2.
  const std::size_t next_start = s.phases.size();
  s.phases.push_back(exchange());
  s.phases.push_back(compute_phase(
      {command("layer_norm_affine_f16", 3, 20, {10, 30}), command("layer_norm_affine_f16", 4, 21, {11, 31})}));
  // The fused LayerNorm takes the removed add phase's index, 2, inside the
  // residual's lifetime [0, 3).
  ASSERT_TRUE(fuse_deferred_residual_into_layer_norm(s, next_start, std::move(**deferred)).has_value());
  const auto& commands = s.phases[2].compute()->commands;
  // The order is the LayerNorm's input 11, then the source 41, then 31.
  EXPECT_EQ(commands[1].inputs, (std::vector{TensorId(11), TensorId(41), TensorId(31)}));
  EXPECT_EQ(commands[1].output, TensorId(21));
}

}  // namespace
}  // namespace vrk_runtime::siglip
