/*
 * Tests the functions that turn a compiled schedule or lowered commands into ProfileStep records:
 * exchange, synchronization, compute, idle and whole-phase compute steps, and the text form of
 * metadata values. Schedules are built in memory from step_command, which gives per-tile kernel
 * commands, and lowered, which gives a lowered compute command over fixed namespace-scope arrays.
 * Each test then compares an exact ordered metadata list. Exchange and synchronization steps look
 * ahead to the following phase for the tile's upcoming command, while compute steps read their own
 * command. compact_exchange_profile is applied to an exchange step's result afterwards to trim it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vrk_runtime/profile/steps.hpp"

namespace vrk_runtime {
namespace {

using vrk_compiler::ComputePhase;
using vrk_compiler::ExchangePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::KeyText;
using vrk_compiler::OpId;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_compiler::Transfer;
using vrk_package::ProfileMetadata;
using vrk_package::ProfileStep;
using vrk_package::ProfileStepKind;
using Entries = std::vector<ProfileMetadata>;

// Every command built here outputs tensor 9. Metadata is a std::map, so the profile functions
// receive its keys in sorted order.
KernelCommand step_command(std::uint16_t tile, std::string operation, std::string role,
                           std::map<std::string, std::string> metadata = {}, std::vector<std::size_t> shape = {}) {
  KernelCommand out;
  out.tile = tile;
  out.output = TensorId(9);
  out.specialization = vrk_compiler::SpecializationKey{
      .operation = KeyText::owned(operation), .shape = std::move(shape), .role = KeyText::owned(role)};
  out.metadata = std::move(metadata);
  return out;
}

// Phase 0 exchanges between tiles 1, 2 and 3; phase 1 computes on tiles 2
// and 1 (in that order); phase 2 exchanges again; phase 3 is the last,
// another exchange.
Schedule sample_schedule() {
  Schedule schedule;
  schedule.tile_count = 4;
  // Tile 1 sends 64 + 32 = 96 bytes to tiles 2 and 3 and receives 16 from tile 3; these sums
  // reappear as send_bytes and receive_bytes below.
  schedule.phases.push_back(ExchangePhase{{Transfer{1, 2, TensorId(7), 64}, Transfer{1, 3, TensorId(8), 32},
                                           Transfer{3, 1, TensorId(5), 16}}});
  // Tile 2's command is listed first, so a tile with no command here, such as tile 0, borrows it.
  // Tile 1's command has neither a label nor a layer_stage.
  schedule.phases.push_back(ComputePhase{
      OpId(1),
      {step_command(2, "gemm_f16", "row-sharded A16 GEMM input placement",
                    {{"label", "layer 0 QKV"}, {"layer", "0"}, {"layer_stage", "qkv"}, {"row_start", "16"}}),
       step_command(1, "gemm_f16", "other role", {{"layer", "0"}, {"row_start", "32"}})}});
  schedule.phases.push_back(ExchangePhase{{Transfer{2, 1, TensorId(11), 8}}});
  // An empty exchange phase last, so looking ahead from phase 2 or 3 finds no compute phase.
  schedule.phases.push_back(ExchangePhase{});
  return schedule;
}

// Unsigned values print in full decimal up to the 64-bit maximum, with no sign wrap at 4000000000.
// Booleans print as true or false, and strings pass through unchanged, spaces included.
TEST(ProfileMetadata, TextFormsOfNumbersFlagsAndTexts) {
  EXPECT_EQ(profile_metadata("a", std::uint8_t{200}), (ProfileMetadata{"a", "200"}));
  EXPECT_EQ(profile_metadata("b", std::uint32_t{4000000000u}), (ProfileMetadata{"b", "4000000000"}));
  EXPECT_EQ(profile_metadata("c", std::uint64_t{18446744073709551615u}),
            (ProfileMetadata{"c", "18446744073709551615"}));
  EXPECT_EQ(profile_metadata("d", std::size_t{7}), (ProfileMetadata{"d", "7"}));
  EXPECT_EQ(profile_metadata("e", true), (ProfileMetadata{"e", "true"}));
  EXPECT_EQ(profile_metadata("f", false), (ProfileMetadata{"f", "false"}));
  EXPECT_EQ(profile_metadata("g", std::string("x y")), (ProfileMetadata{"g", "x y"}));
}

TEST(ExchangeProfileStep, SendsReceivesAndTheNextCommandOfTheTile) {
  const Schedule schedule = sample_schedule();
  // Arguments are tile 1, local index 4, phase 0, epoch 2 and active, as the assertions below
  // confirm position by position.
  const ProfileStep step = exchange_profile_step(schedule, 1, 4, 0, 2, true);
  EXPECT_EQ(step.local_index, 4u);
  EXPECT_EQ(step.phase, 0u);
  EXPECT_EQ(step.epoch, 2u);
  EXPECT_EQ(step.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(step.kernel, "");
  // Tile 1's own command of phase 1 is the second one.
  EXPECT_EQ(step.operation, "exchange for gemm_f16 (other role)");
  // Order is the activity flag, the four totals, each send then each receive indexed from 0, then
  // the next_ entries. Those give kernel and role first, then the next command's metadata keys.
  EXPECT_EQ(step.metadata, (Entries{{"active", "true"},
                                    {"send_count", "2"},
                                    {"receive_count", "1"},
                                    {"send_bytes", "96"},
                                    {"receive_bytes", "16"},
                                    {"send_0", "tensor=7,destination_tile=2,bytes=64"},
                                    {"send_1", "tensor=8,destination_tile=3,bytes=32"},
                                    {"receive_0", "tensor=5,source_tile=3,bytes=16"},
                                    {"next_kernel", "gemm_f16"},
                                    {"next_role", "other role"},
                                    {"next_layer", "0"},
                                    {"next_row_start", "32"}}));
}

TEST(ExchangeProfileStep, ATileWithoutACommandGetsThePhasesFirstAndAnIdleTileTheFiveCounts) {
  const Schedule schedule = sample_schedule();
  // Tile 0 is in no transfer of phase 0 and has no command in phase 1. Its counts are therefore
  // zero, and it borrows tile 2's command.
  const ProfileStep step = exchange_profile_step(schedule, 0, 0, 0, 0, false);
  EXPECT_EQ(step.operation, "exchange for gemm_f16 (row-sharded A16 GEMM input placement)");
  // "label" never becomes a "next_" entry; the rest in key order.
  EXPECT_EQ(step.metadata, (Entries{{"active", "false"},
                                    {"send_count", "0"},
                                    {"receive_count", "0"},
                                    {"send_bytes", "0"},
                                    {"receive_bytes", "0"},
                                    {"next_kernel", "gemm_f16"},
                                    {"next_role", "row-sharded A16 GEMM input placement"},
                                    {"next_layer", "0"},
                                    {"next_layer_stage", "qkv"},
                                    {"next_row_start", "16"}}));
}

TEST(ExchangeProfileStep, WithoutANextComputePhaseTheOperationNamesThePhase) {
  const Schedule schedule = sample_schedule();
  struct Row {
    const char* name;
    std::size_t phase;
    std::string operation;
  };
  for (const Row& row : {Row{"next phase is an exchange", 2, "exchange phase 2"},
                         Row{"last phase", 3, "exchange phase 3"},
                         Row{"beyond the schedule", 9, "exchange phase 9"}}) {
    SCOPED_TRACE(row.name);
    // Phase 2 is followed by an exchange, phase 3 by nothing, and phase 9 lies past the end of the
    // schedule. Each still yields a step, named by its phase number.
    const ProfileStep step = exchange_profile_step(schedule, 2, 1, row.phase, 0, true);
    EXPECT_EQ(step.operation, row.operation);
    for (const auto& entry : step.metadata) EXPECT_FALSE(entry.name.starts_with("next_")) << entry.name;
  }
  // A compute phase as `phase` has no transfers.
  const ProfileStep on_compute = exchange_profile_step(schedule, 1, 0, 1, 0, true);
  // Index 1 is send_count, right after the activity flag.
  EXPECT_EQ(on_compute.metadata[1], (ProfileMetadata{"send_count", "0"}));
  EXPECT_EQ(on_compute.operation, "exchange phase 1");
}

TEST(ExchangeProfileStep, ANextPhaseWithoutCommandsGivesNoNextEntries) {
  Schedule schedule;
  schedule.phases.push_back(ExchangePhase{});
  schedule.phases.push_back(ComputePhase{OpId(1), {}});
  const ProfileStep step = exchange_profile_step(schedule, 0, 0, 0, 0, true);
  EXPECT_EQ(step.operation, "exchange phase 0");
  // Phase 1 has no command to borrow, so only the activity flag and the four totals remain.
  EXPECT_EQ(step.metadata.size(), 5u);
}

TEST(SynchronizationProfileStep, KeepsActivityKernelRoleAndLayerEntries) {
  const Schedule schedule = sample_schedule();
  // Same argument order as exchange_profile_step. Tile 0 again borrows the first command of phase
  // 1.
  const ProfileStep step = synchronization_profile_step(schedule, 0, 3, 0, 1, true);
  EXPECT_EQ(step.operation, "sync before exchange for gemm_f16 (row-sharded A16 GEMM input placement)");
  EXPECT_EQ(step.kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(step.kernel, "");
  EXPECT_EQ(step.local_index, 3u);
  EXPECT_EQ(step.epoch, 1u);
  // "next_layer_stage" starts with "next_layer"; "next_row_start" goes.
  EXPECT_EQ(step.metadata, (Entries{{"active", "true"},
                                    {"next_kernel", "gemm_f16"},
                                    {"next_role", "row-sharded A16 GEMM input placement"},
                                    {"next_layer", "0"},
                                    {"next_layer_stage", "qkv"}}));
  // Phase 3 is last, so nothing lies ahead and only the activity entry is left.
  EXPECT_EQ(synchronization_profile_step(schedule, 0, 0, 3, 0, false).metadata, (Entries{{"active", "false"}}));
}

// The lists the commands below view.
const TensorId kLoweredInputs[] = {TensorId(41), TensorId(42), TensorId(43)};
const std::uint32_t kLoweredInputAddresses[] = {0x88000, 0xE7FF8};  // shorter: two pairs
// The second argument is the 32-bit maximum, which must print unsigned.
const std::uint32_t kLoweredArguments[] = {5, 4294967295u};

vrk_compiler::LoweredComputeCommand lowered(std::string operation, std::string role,
                                            std::map<std::string, std::string> metadata = {}) {
  vrk_compiler::LoweredComputeCommand out;
  out.op = OpId(6);
  out.phase = 6;
  out.output = TensorId(40);
  // Addresses print as 0x-prefixed hex, so this one becomes "0x60000".
  out.output_address = 0x60000;
  out.inputs = kLoweredInputs;
  out.input_addresses = kLoweredInputAddresses;
  out.arguments = kLoweredArguments;
  out.specialization = vrk_compiler::SpecializationKey{
      .operation = KeyText::owned(operation), .worker_count = 6, .role = KeyText::owned(role), .alignment = 16};
  out.metadata = std::move(metadata);
  return out;
}

TEST(ComputeProfileStep, EveryEntryInOrder) {
  // Metadata keys arrive unsorted. The step lists them sorted after the fixed entries, and label
  // also becomes the operation.
  const auto step = compute_profile_step(12, lowered("gemm_f16", "", {{"zeta", "z"}, {"label", "L"}, {"alpha", "a"}}));
  EXPECT_EQ(step.local_index, 12u);
  EXPECT_EQ(step.phase, 6u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.kernel, "gemm_f16");
  EXPECT_EQ(step.operation, "L");
  // Fixed entries come first: role, shape, worker_count, alignment and output, then one
  // tensor/address pair per input while both lists have an entry, then the arguments. Three inputs
  // with two addresses give two pairs, and hex is lowercase, so 0xE7FF8 reads 0xe7ff8.
  EXPECT_EQ(step.metadata, (Entries{{"role", ""},
                                    {"shape", ""},
                                    {"worker_count", "6"},
                                    {"alignment", "16"},
                                    {"output_tensor", "40"},
                                    {"output_address", "0x60000"},
                                    {"input_0_tensor", "41"},
                                    {"input_0_address", "0x88000"},
                                    {"input_1_tensor", "42"},
                                    {"input_1_address", "0xe7ff8"},
                                    {"argument_0", "5"},
                                    {"argument_1", "4294967295"},
                                    {"alpha", "a"},
                                    {"label", "L"},
                                    {"zeta", "z"}}));
}

TEST(ComputeProfileStep, OperationFromLabelKernelOrKernelAndRole) {
  // Without a label, the operation is the kernel name, with the role in parentheses when the role
  // is nonempty.
  EXPECT_EQ(compute_profile_step(0, lowered("add_f16", "")).operation, "add_f16");
  EXPECT_EQ(compute_profile_step(0, lowered("gemm_f16", "row-sharded A16 GEMM input placement")).operation,
            "gemm_f16 (row-sharded A16 GEMM input placement)");
  auto shaped = lowered("gemm_f16", "r");
  vrk_compiler::SpecializationKey key = shaped.specialization;
  key.shape = {128, 64, 3};
  shaped.specialization = key;
  // Shape dimensions join with "x": {128, 64, 3} gives "128x64x3", while an empty shape gives
  // empty text.
  EXPECT_EQ(compute_profile_step(0, shaped).metadata[1], (ProfileMetadata{"shape", "128x64x3"}));
}

TEST(IdleComputeProfileStep, KeepsOnlyMetadataThatEveryCommandShares) {
  Schedule schedule;
  schedule.phases.push_back(
      ComputePhase{OpId(0),
                   {step_command(1, "layer_norm", "rows",
                                 {{"label", "a"}, {"layer", "3"}, {"part", "x"}, {"only_first", "1"}}, {8, 16}),
                    step_command(2, "layer_norm", "rows", {{"label", "b"}, {"layer", "3"}, {"part", "y"}})}});
  // Arguments are local index 5, op 0 and phase 0. No tile is passed, since the step describes the
  // whole phase.
  const ProfileStep step = idle_compute_profile_step(schedule, 5, OpId(0), 0);
  EXPECT_EQ(step.operation, "idle during layer_norm (rows)");
  EXPECT_EQ(step.kind, ProfileStepKind::Idle);
  EXPECT_EQ(step.kernel, "");
  EXPECT_EQ(step.local_index, 5u);
  // Only metadata equal in both commands survives. Layer 3 matches, but part and label differ and
  // only_first is missing from the second. Kernel, role and shape {8, 16} come from the first
  // command even though the second has no shape.
  EXPECT_EQ(step.metadata, (Entries{{"active", "false"},
                                    {"scheduled_kernel", "layer_norm"},
                                    {"scheduled_role", "rows"},
                                    {"scheduled_shape", "8x16"},
                                    {"layer", "3"}}));
}

TEST(IdleComputeProfileStep, APhaseWithoutCommandsNamesTheOperation) {
  Schedule schedule;
  schedule.phases.push_back(ComputePhase{OpId(4), {}});
  schedule.phases.push_back(ExchangePhase{});
  // Phase 0 is the empty compute phase and phase 1 an exchange. Neither offers a command, so both
  // name op 4.
  for (std::size_t phase : {0u, 1u}) {
    SCOPED_TRACE(phase);
    const ProfileStep step = idle_compute_profile_step(schedule, 0, OpId(4), phase);
    EXPECT_EQ(step.operation, "idle compute op 4");
    EXPECT_EQ(step.metadata, (Entries{{"active", "false"}}));
  }
}

TEST(PhaseComputeProfileStep, TheTilesFirstCommandAndItsCount) {
  Schedule schedule;
  schedule.phases.push_back(ComputePhase{OpId(0),
                                         {step_command(2, "gelu", "blocked", {{"layer", "1"}}),
                                          step_command(1, "gelu", "blocked", {{"label", "GeLU"}, {"b", "2"}}, {4}),
                                          step_command(1, "gelu", "blocked", {{"c", "3"}})}});
  // Arguments are tile 1, local index 7 and phase 0. Tile 1 owns two commands in that phase.
  const ProfileStep step = phase_compute_profile_step(schedule, 1, 7, 0);
  EXPECT_EQ(step.operation, "GeLU");
  EXPECT_EQ(step.kernel, "gelu");
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.local_index, 7u);
  // The tile's first command supplies operation, kernel, role, shape and its metadata minus label.
  // The second adds only its count to active_commands, so its c entry is dropped. worker_count is
  // 0 because step_command leaves it unset.
  EXPECT_EQ(step.metadata, (Entries{{"role", "blocked"},
                                    {"shape", "4"},
                                    {"worker_count", "0"},
                                    {"active_commands", "2"},
                                    {"b", "2"}}));
  // Tile 2's only command has no label, so its kernel names the operation.
  EXPECT_EQ(phase_compute_profile_step(schedule, 2, 0, 0).operation, "gelu");
  // No command on tile 3: the idle step.
  EXPECT_EQ(phase_compute_profile_step(schedule, 3, 0, 0), idle_compute_profile_step(schedule, 0, OpId(0), 0));
}

TEST(PhaseComputeProfileStepDeathTest, AnExchangePhaseIsAnInternalError) {
  const Schedule schedule = sample_schedule();
  // Phase 0 of the sample schedule is an exchange, so the call must exit with code 101 and this
  // message.
  EXPECT_EXIT(phase_compute_profile_step(schedule, 1, 0, 0), ::testing::ExitedWithCode(101),
              "expected a compute phase");
}

TEST(CompactExchangeProfile, DropsThePerTransferEntries) {
  const Schedule schedule = sample_schedule();
  ProfileStep step = exchange_profile_step(schedule, 1, 0, 0, 0, true);
  // Compacting removes every send_N and receive_N entry and keeps the totals and next_ entries in
  // their order.
  compact_exchange_profile(step);
  EXPECT_EQ(step.metadata, (Entries{{"active", "true"},
                                    {"send_count", "2"},
                                    {"receive_count", "1"},
                                    {"send_bytes", "96"},
                                    {"receive_bytes", "16"},
                                    {"next_kernel", "gemm_f16"},
                                    {"next_role", "other role"},
                                    {"next_layer", "0"},
                                    {"next_row_start", "32"}}));
}

TEST(LoweredStepPhase, OfEachStepKind) {
  // Each lowered step kind carries its phase differently: the exchange step's first field, the
  // idle step's second, and the compute step's command phase, 6 from lowered.
  const vrk_compiler::LoweredExchangeStep exchange{3, 1, {}};
  EXPECT_EQ(lowered_step_phase(vrk_compiler::LoweredExchangeView{&exchange}), 3u);
  EXPECT_EQ(lowered_step_phase(vrk_compiler::LoweredIdleComputeStep{OpId(4), 5}), 5u);
  const vrk_compiler::LoweredComputeCommand compute = lowered("x", "");
  EXPECT_EQ(lowered_step_phase(vrk_compiler::LoweredComputeStep{&compute}), 6u);
}

}  // namespace
}  // namespace vrk_runtime
