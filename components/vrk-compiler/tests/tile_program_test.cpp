/*
 * Tests per-tile lowered programs, whose steps and commands view rows, input lists, addresses and
 * arguments stored in arrays that the program owns, shares or places inside a block. Each test
 * turns steps back into plain values through value_of and compares them with values recorded as
 * the steps were added, so growing arrays, copies, moves, re-added steps and released blocks are
 * all checked against the same expectation. add_step builds a repeating mix of four step kinds
 * with list sizes tied to the step number. Death tests cover shared rows outside the shared
 * stores, ops wider than 32 bits and places extending past their block, each exiting with code
 * 101.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vrk_compiler/tile_program.hpp"

namespace vrk_compiler {
namespace {

using Words = std::vector<std::uint32_t>;

// Copies a view into a vector so results compare by value, not by where the words lie.
Words view_words(std::span<const std::uint32_t> view) { return Words(view.begin(), view.end()); }

// What a step holds, by value: kind, phase, epoch or op, row words, and a
// command's values.
struct StepValue {
  char kind = '?';  // 'x' exchange, 'c' compute, 'n' compute without command, 'i' idle
  std::size_t phase = 0;
  // Holds the epoch for an exchange and the op for idle and compute steps.
  std::size_t epoch_or_op = 0;
  Words row{};
  std::size_t output = 0;
  std::vector<std::size_t> inputs{};
  std::uint32_t output_address = 0;
  Words input_addresses{};
  Words arguments{};
  std::string operation{};

  friend bool operator==(const StepValue&, const StepValue&) = default;
};

// Checks the step kinds in order: exchange, idle, then treats the rest as compute, which may have
// no command.
StepValue value_of(const LoweredTileStep& step) {
  if (const auto* exchange = step.exchange()) {
    // The step's own copy of the phase, which readers take instead.
    EXPECT_EQ(step.exchange_phase(), exchange->phase);
    return {.kind = 'x', .phase = exchange->phase, .epoch_or_op = exchange->epoch, .row = view_words(exchange->row)};
  }
  if (const auto* idle = step.idle_compute()) return {.kind = 'i', .phase = idle->phase, .epoch_or_op = idle->op.value};
  const LoweredComputeCommand* command = step.compute()->command;
  // A compute step without a command records only its kind; every other field stays at its
  // default.
  if (command == nullptr) return {.kind = 'n'};
  StepValue value{.kind = 'c',
                  .phase = command->phase,
                  .epoch_or_op = command->op.value,
                  .output = command->output.value,
                  .output_address = command->output_address,
                  .input_addresses = view_words(command->input_addresses),
                  .arguments = view_words(command->arguments),
                  .operation = std::string(command->specialization->operation.view())};
  // Inputs are kept as plain numbers so the expectation needs no TensorId.
  for (TensorId input : command->inputs) value.inputs.push_back(input.value);
  return value;
}

std::vector<StepValue> values_of(const LoweredTileProgram& program) {
  std::vector<StepValue> values;
  for (const LoweredTileStep& step : program.steps) values.push_back(value_of(step));
  return values;
}

// Adds step i of a mixed sequence: rows and lists of sizes that vary with i,
// so that every array grows many times.
void add_step(LoweredTileProgram& program, std::size_t i, std::vector<StepValue>& expected) {
  // Each step number also serves as its phase, and as the epoch, op or address derived from it.
  const auto n = static_cast<std::uint32_t>(i);
  switch (i % 4) {
    case 0: {
      // The row holds 1 to 7 copies of 0x40000000 + n; i = 4 gives five words of 0x40000004 at
      // epoch 1.
      const Words row(1 + i % 7, 0x40000000u + n);
      program.add_exchange(n, n % 3, row);
      expected.push_back({.kind = 'x', .phase = i, .epoch_or_op = i % 3, .row = row});
      break;
    }
    case 1: {
      // Here i % 4 is 1, so each command gets one input and one address, while i % 5 gives zero to
      // four arguments; i = 5 gives input TensorId(5), address 0x60005, output TensorId(6), no
      // arguments and "op_2".
      const std::vector<TensorId> inputs(i % 4, TensorId(i));
      const Words addresses(i % 4, 0x60000u + n);
      const Words arguments(i % 5, n);
      LoweredComputeCommand command{
          .op = OpId(i), .phase = static_cast<std::uint32_t>(i), .output_address = n, .output = TensorId(i + 1)};
      command.specialization = SpecializationKey{.operation = KeyText::owned("op_" + std::to_string(i % 3))};
      // add_compute copies the lists into the program's arrays and returns the stored command.
      const LoweredComputeCommand& added = program.add_compute(std::move(command), inputs, addresses, arguments);
      EXPECT_EQ(added.output_address, n);
      StepValue value{.kind = 'c', .phase = i, .epoch_or_op = i, .output = i + 1, .output_address = n,
                      .input_addresses = addresses, .arguments = arguments, .operation = "op_" + std::to_string(i % 3)};
      value.inputs.assign(i % 4, i);
      expected.push_back(value);
      break;
    }
    case 2:
      // An idle step records OpId(i + 5) at phase i.
      program.add_idle_compute(OpId(i + 5), n);
      expected.push_back({.kind = 'i', .phase = i, .epoch_or_op = i + 5});
      break;
    default:
      program.add_compute_without_command();
      expected.push_back({.kind = 'n'});
  }
}

// Steps added one at a time, far beyond any reserved size: every view
// follows its array as it grows.
TEST(LoweredTileProgram, ViewsFollowTheirArraysAsTheyGrow) {
  // Reserving nothing, a little or plenty must make no difference to the values read back.
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{3}, std::size_t{1000}}) {
    SCOPED_TRACE(testing::Message() << "reserved " << reserved);
    LoweredTileProgram program(7);
    program.reserve({.steps = reserved, .commands = reserved, .inputs = reserved, .words = reserved});
    std::vector<StepValue> expected;
    // 400 steps give 100 of each kind, with rows, inputs and words appended many times.
    for (std::size_t i = 0; i < 400; ++i) add_step(program, i, expected);
    EXPECT_EQ(program.tile, 7u);
    EXPECT_EQ(values_of(program), expected);
  }
}

// A copy views its own arrays: it keeps its values after the original is
// gone, and equals it until then.
TEST(LoweredTileProgram, CopiesViewTheirOwnArrays) {
  auto original = std::make_unique<LoweredTileProgram>(3);
  std::vector<StepValue> expected;
  for (std::size_t i = 0; i < 60; ++i) add_step(*original, i, expected);
  LoweredTileProgram copy(*original);
  LoweredTileProgram assigned;
  // Copy assignment into an empty program must also rebuild every view over the target's own
  // arrays.
  assigned = *original;
  EXPECT_EQ(copy, *original);
  EXPECT_EQ(assigned, *original);
  // The copy's rows and commands sit at different addresses from the original's, for every
  // exchange and command step.
  for (std::size_t s = 0; s < copy.steps.size(); ++s) {
    if (const auto* exchange = copy.steps[s].exchange()) {
      EXPECT_NE(exchange->row.data(), original->steps[s].exchange()->row.data()) << "step " << s;
    } else if (const auto* compute = copy.steps[s].compute(); compute && compute->command) {
      EXPECT_NE(compute->command, original->steps[s].compute()->command) << "step " << s;
    }
  }
  // Destroying the original checks that nothing in either copy still points into it.
  original.reset();
  EXPECT_EQ(values_of(copy), expected);
  EXPECT_EQ(values_of(assigned), expected);
  // A moved program keeps its views.
  const LoweredTileProgram moved = std::move(copy);
  EXPECT_EQ(values_of(moved), expected);
}

// Steps re-added from the program that holds them are copied before their
// arrays can move.
TEST(LoweredTileProgram, ReaddingOwnStepsCopiesThemFirst) {
  LoweredTileProgram program;
  std::vector<StepValue> expected;
  for (std::size_t i = 0; i < 8; ++i) add_step(program, i, expected);
  // Each round appends every existing step again, so 8 steps double six times into 512.
  for (std::size_t round = 0; round < 6; ++round) {
    const std::size_t n = program.steps.size();
    for (std::size_t s = 0; s < n; ++s) {
      // The argument refers to an element of program.steps itself, which must be copied before the
      // push can move that array.
      program.push_back(program.steps[s]);
      expected.push_back(expected[s]);
    }
  }
  EXPECT_EQ(values_of(program), expected);
}

// Programs compare by tile and step values, not by where the values lie.
TEST(LoweredTileProgram, EqualityComparesValues) {
  const Words row = {0x41800003, 0x43A00000};
  // The shared words place the same two row words after two padding words.
  const auto shared = std::make_shared<const Words>(Words{9, 9, 0x41800003, 0x43A00000});
  LoweredTileProgram own(1), viewing(1);
  own.add_exchange(4, 0, row);
  viewing.share_rows(shared);  // through the vector overload
  // subspan(2) skips the padding, so this row equals own's row by value while lying in the shared
  // vector.
  viewing.add_shared_exchange(4, 0, std::span<const std::uint32_t>(*shared).subspan(2));
  EXPECT_EQ(own, viewing);

  struct Row {
    std::string name;
    void (*change)(LoweredTileProgram&);
  };
  // Each change alone must make the programs unequal.
  const Row rows[] = {
      {"tile", [](LoweredTileProgram& p) { p.tile = 2; }},
      {"one more step", [](LoweredTileProgram& p) { p.add_idle_compute(OpId(0), 5); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoweredTileProgram changed = own;
    r.change(changed);
    EXPECT_NE(changed, viewing);
  }

  // This row differs from own's only in its last word.
  const std::uint32_t other_words[] = {0x41800003, 0x43A00001};
  LoweredTileProgram other_row(1);
  other_row.add_exchange(4, 0, other_words);
  EXPECT_NE(other_row, own);
  LoweredTileProgram other_epoch(1);
  other_epoch.add_exchange(4, 1, row);
  EXPECT_NE(other_epoch, own);
}

TEST(LoweredTileProgram, CommandsCompareByListValues) {
  const std::vector<TensorId> inputs = {TensorId(1), TensorId(2)};
  const Words addresses = {0x60000, 0x61000}, arguments = {3};
  const LoweredComputeCommand base{.op = OpId(1), .phase = 1, .output_address = 0x62000, .output = TensorId(4),
                                   .inputs = inputs, .input_addresses = addresses, .arguments = arguments};
  LoweredTileProgram program;
  // Adding a whole command copies its lists into the program, so the copy is equal but its
  // addresses lie elsewhere.
  const LoweredComputeCommand& copy = program.add_compute(base);
  EXPECT_EQ(copy, base);
  EXPECT_NE(copy.input_addresses.data(), addresses.data());

  const Words other_addresses = {0x60000, 0x61004}, longer_arguments = {3, 0};
  const std::vector<TensorId> other_inputs = {TensorId(1), TensorId(3)};
  struct Row {
    std::string name;
    LoweredComputeCommand command;
  };
  // Each row changes one list or field of the base command, including a longer argument list and
  // metadata.
  std::vector<Row> rows;
  rows.push_back({"inputs", base});
  rows.back().command.inputs = other_inputs;
  rows.push_back({"input addresses", base});
  rows.back().command.input_addresses = other_addresses;
  rows.push_back({"arguments", base});
  rows.back().command.arguments = longer_arguments;
  rows.push_back({"operation", base});
  rows.back().command.specialization = SpecializationKey{.operation = "mul_f16"};
  rows.push_back({"metadata", base});
  rows.back().command.metadata = {{"label", "x"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.command, base);
  }
}

// True when p lies in the block's half-open byte range.
bool lies_in_block(const void* p, const LoweredBlock& block) {
  const auto* at = static_cast<const std::byte*>(p);
  return at >= block.data() && at < block.data() + block.size();
}

// Two programs placed side by side in one block: steps within the reserved
// sizes stay in the block, more move out of it with their views, and copies
// and moves keep their values after the block's other owners are gone.
TEST(LoweredTileProgram, ProgramsPlacedInABlockKeepTheirValues) {
  const LoweredProgramSizes sizes{.steps = 8, .commands = 2, .inputs = 2, .words = 12};
  const std::size_t place = LoweredBlock::place_bytes(sizes);
  // Place sizes are rounded to multiples of 64 bytes, so a second place can start right after the
  // first.
  EXPECT_EQ(place % 64, 0u);
  auto block = std::make_shared<const LoweredBlock>(2 * place);
  auto first = std::make_unique<LoweredTileProgram>(0);
  LoweredTileProgram second(1);
  // The two programs take adjacent places: offset 0 and offset place.
  first->reserve_in(block, 0, sizes);
  second.reserve_in(block, place, sizes);

  std::vector<StepValue> first_expected, second_expected;
  for (std::size_t i = 0; i < 8; ++i) add_step(*first, i, first_expected);
  // The second program adds steps 8 down to 1, so its step 3 is i = 5, a command step.
  for (std::size_t i = 0; i < 8; ++i) add_step(second, 8 - i, second_expected);
  EXPECT_TRUE(lies_in_block(first->steps.data(), *block));
  EXPECT_TRUE(lies_in_block(second.steps.data(), *block));
  EXPECT_TRUE(lies_in_block(second.steps[3].compute()->command, *block));  // step 3 adds a command
  EXPECT_TRUE(lies_in_block(second.steps[3].compute()->command->inputs.data(), *block));
  EXPECT_TRUE(lies_in_block(first->steps[0].exchange()->row.data(), *block));

  // Adding 192 more steps outgrows the reserved sizes, moving the arrays out of the block while
  // earlier views still read correctly.
  for (std::size_t i = 8; i < 200; ++i) add_step(second, i, second_expected);  // beyond its place
  EXPECT_FALSE(lies_in_block(second.steps.data(), *block));
  EXPECT_EQ(values_of(second), second_expected);
  EXPECT_EQ(values_of(*first), first_expected);

  const LoweredTileProgram copy = *first;
  // A copy never lies in the block; it takes arrays of its own.
  EXPECT_FALSE(lies_in_block(copy.steps.data(), *block));
  LoweredTileProgram moved_into(5);
  // Move assignment replaces the target's tile 5 with the source's tile 0 along with its steps.
  moved_into = std::move(*first);
  first.reset();
  // With the original and the local block handle gone, the moved program's values must still be
  // readable, so it holds the block itself.
  block.reset();
  EXPECT_EQ(values_of(copy), first_expected);
  EXPECT_EQ(values_of(moved_into), first_expected);
  EXPECT_EQ(moved_into.tile, 0u);
  moved_into = std::move(second);
  EXPECT_EQ(values_of(moved_into), second_expected);
}

// Exchanges kept beside the shared rows are viewed, not copied, by the steps
// of a program and of its copies, which keep them alive.
TEST(LoweredTileProgram, SharedExchangesAreViewedByCopies) {
  struct Shared {
    Words words = {0x41800003, 0x43A00000, 0x40000001};
    std::vector<LoweredExchangeStep> exchanges;
    std::vector<std::span<const std::uint32_t>> stores;
  };
  auto shared = std::make_shared<Shared>();
  shared->stores = {shared->words};
  // The first exchange views the last two shared words at epoch 1; the second has an empty row.
  shared->exchanges = {{4, 1, std::span<const std::uint32_t>(shared->words).subspan(1)}, {5, 0, {}}};
  auto program = std::make_unique<LoweredTileProgram>(2);
  program->share_row_stores(shared, shared->stores);
  program->add_shared_exchange(shared->exchanges[0]);
  program->add_idle_compute(OpId(7), 4);
  program->add_shared_exchange(shared->exchanges[1]);
  const std::vector<StepValue> expected = {
      {.kind = 'x', .phase = 4, .epoch_or_op = 1, .row = {0x43A00000, 0x40000001}},
      {.kind = 'i', .phase = 4, .epoch_or_op = 7},
      {.kind = 'x', .phase = 5, .epoch_or_op = 0}};
  // A shared exchange step points at the shared record itself rather than at a copy.
  EXPECT_EQ(program->steps[0].exchange(), &shared->exchanges[0]);
  const LoweredTileProgram copy = *program;
  EXPECT_EQ(copy.steps[2].exchange(), &shared->exchanges[1]);
  // The copy must keep the shared record and its words alive after both other owners are released.
  shared.reset();
  program.reset();
  EXPECT_EQ(values_of(copy), expected);
}

TEST(LoweredTileProgramDeathTest, SharedExchangesViewRowsOfTheSharedStores) {
  const auto words = std::make_shared<const Words>(Words{1, 2, 3});
  const Words elsewhere = {0x41800003, 0x43A00000};
  LoweredTileProgram program;
  program.share_rows(words, *words);
  // The row lies in a separate vector, not in the shared words.
  const LoweredExchangeStep exchange{0, 0, elsewhere};
  EXPECT_EXIT(program.add_shared_exchange(exchange), testing::ExitedWithCode(101),
              "a shared exchange row lies in the program's row store");
}

// Lowered records keep ops in 32 bits: a larger op ends the process.
TEST(LoweredTileProgramDeathTest, LoweredOpsFitIn32Bits) {
  LoweredTileProgram program;
  // The largest 32-bit op is kept and reads back unchanged; 2^32 ends the process both here and
  // when a command is built.
  program.add_idle_compute(OpId(0xFFFFFFFFu), 1);
  EXPECT_EQ(OpId(program.steps[0].idle_compute()->op), OpId(0xFFFFFFFFu));
  EXPECT_EXIT(program.add_idle_compute(OpId(std::size_t{1} << 32), 1), testing::ExitedWithCode(101),
              "a lowered op fits in 32 bits");
  EXPECT_EXIT((LoweredComputeCommand{.op = OpId(std::size_t{1} << 32)}), testing::ExitedWithCode(101),
              "a lowered op fits in 32 bits");
}

TEST(LoweredTileProgramDeathTest, PlacesLieInTheirBlock) {
  const LoweredProgramSizes sizes{.steps = 8, .commands = 2, .inputs = 2, .words = 12};
  const auto block = std::make_shared<const LoweredBlock>(LoweredBlock::place_bytes(sizes));
  LoweredTileProgram program;
  // The block holds exactly one place, so a place at offset 64 would run past its end.
  EXPECT_EXIT(program.reserve_in(block, 64, sizes), testing::ExitedWithCode(101),
              "a program's place lies in its block");
}

TEST(LoweredTileProgramDeathTest, SharedRowsMustLieInTheSharedStore) {
  const Words elsewhere = {0x41800003, 0x43A00000};
  LoweredTileProgram program;
  // Shared words without explicit stores make the whole vector the row store.
  program.share_rows(std::make_shared<const Words>(Words{1, 2, 3}));
  EXPECT_EXIT(program.add_shared_exchange(0, 0, elsewhere), testing::ExitedWithCode(101),
              "a shared exchange row lies in the program's row store");
}

// With several stores, a row lies within one of them: not in a gap between
// two, across two, or outside them all.
TEST(LoweredTileProgramDeathTest, SharedRowsLieInOneOfTheSharedStores) {
  const auto words = std::make_shared<const Words>(Words(12, 0x43A00000));
  const std::span<const std::uint32_t> all = *words;
  // Three stores of three words with one-word gaps: words 0..3, 4..7 and 8..11 of 12, leaving word
  // 3 and word 7 outside them and word 11 past the last.
  const std::vector<std::span<const std::uint32_t>> stores = {all.subspan(0, 3), all.subspan(4, 3),
                                                              all.subspan(8, 3)};
  const auto shared = [&] {
    LoweredTileProgram program;
    program.share_row_stores(words, stores);
    return program;
  };
  LoweredTileProgram program = shared();
  // Accepted rows: word 0, all of the second store, words 9..11 and all of the third; the empty
  // row below is accepted too, making five steps.
  for (const auto& [offset, size] : {std::pair{0, 1}, {4, 3}, {9, 2}, {8, 3}})
    program.add_shared_exchange(0, 0, all.subspan(offset, size));
  program.add_shared_exchange(0, 0, {});
  EXPECT_EQ(program.steps.size(), 5u);

  const Words elsewhere = {1};
  // Refused rows: word 3 lies in a gap, words 2..5 span two stores, words 10..12 run past the
  // third, and the last lies in none.
  const std::pair<const char*, std::span<const std::uint32_t>> refused[] = {
      {"in a gap", all.subspan(3, 1)},
      {"across two stores", all.subspan(2, 3)},
      {"past the last store", all.subspan(10, 2)},
      {"outside them all", elsewhere},
  };
  for (const auto& [name, row] : refused) {
    SCOPED_TRACE(name);
    // Each death case uses a freshly shared program so earlier cases leave no steps behind.
    EXPECT_EXIT(shared().add_shared_exchange(0, 0, row), testing::ExitedWithCode(101),
                "a shared exchange row lies in the program's row store");
  }
}

}  // namespace
}  // namespace vrk_compiler
