// Profile step records built from the schedule and a tile's lowered program.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_runtime/profile/steps.hpp"

namespace vrk_runtime {
namespace {

using vrk_compiler::KernelCommand;
using vrk_compiler::Schedule;
using vrk_compiler::SpecializationKey;
using vrk_package::ProfileMetadata;
using vrk_package::ProfileStep;
using vrk_package::ProfileStepKind;

// Positions arrive as machine words; the record holds 32 bits. No schedule
// comes near 2^32 phases or steps.
std::uint32_t record_word(std::size_t value) {
  // A value too large for 32 bits trips the assertion instead of being truncated.
  const auto narrowed = vrk_base::narrow<std::uint32_t>(value);
  VRK_ASSERT_MSG(narrowed.has_value(), vrk_base::kNarrowingFailure);
  return *narrowed;
}

std::string shape_text(const SpecializationKey& key) {
  // The dimensions are joined by x: a shape of {4, 16, 32} reads 4x16x32.
  return fmt::format("{}", fmt::join(key.shape, "x"));
}

// The address is written in lowercase hex with a 0x prefix: 4096 becomes 0x1000.
std::string address_text(std::uint32_t address) { return fmt::format("0x{:x}", address); }

const vrk_compiler::ComputePhase* compute_phase(const Schedule& schedule, std::size_t phase) {
  // Past the end of the schedule the result is null, rather than an out-of-range read.
  return phase < schedule.phases.size() ? schedule.phases[phase].compute() : nullptr;
}

// The command an exchange prepares for: the tile's first command of the
// following compute phase, else that phase's first command.
const KernelCommand* next_command(const Schedule& schedule, std::uint16_t tile, std::size_t phase) {
  // The first test is not redundant: for the largest size_t, phase + 1 wraps to 0 and would pass
  // the second test on its own.
  if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) return nullptr;
  const auto* next = compute_phase(schedule, phase + 1);
  if (!next || next->commands.empty()) return nullptr;
  const auto own = std::ranges::find(next->commands, tile, &KernelCommand::tile);
  // A tile with no command in the next phase still gets a kernel to name, namely the phase's
  // first.
  return own != next->commands.end() ? &*own : &next->commands.front();
}

bool synchronization_entry(std::string_view name) {
  // Synchronization steps keep activity plus the kernel, role and layer facts of the next command.
  return name == "active" || name == "next_kernel" || name == "next_role" || name.starts_with("next_layer");
}

bool compact_entry(std::string_view name) {
  // The compact set drops the per-transfer send_N and receive_N entries and keeps the totals and
  // every next_ entry.
  return name == "active" || name == "send_count" || name == "receive_count" || name == "send_bytes" ||
         name == "receive_bytes" || name.starts_with("next_");
}

}  // namespace

std::size_t lowered_step_phase(const vrk_compiler::LoweredTileStep& step) {
  // An exchange or idle step carries its own phase. Any other step must be a compute step whose
  // command names the phase.
  if (const auto* exchange = step.exchange()) return exchange->phase;
  if (const auto* idle = step.idle_compute()) return idle->phase;
  const auto* compute = step.compute();
  VRK_ASSERT(compute != nullptr && compute->command != nullptr);
  return compute->command->phase;
}

ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                  std::size_t phase, std::size_t epoch, bool active) {
  std::vector<const vrk_compiler::Transfer*> sends;
  std::vector<const vrk_compiler::Transfer*> receives;
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  // A phase that is out of range or not an exchange leaves no transfers, so counts and bytes are
  // zero.
  if (phase < schedule.phases.size()) {
    if (const auto* exchange = schedule.phases[phase].exchange()) {
      for (const auto& transfer : exchange->transfers) {
        // This is not else-if: a transfer from the tile to itself counts as both a send and a
        // receive.
        if (transfer.source_tile == tile) {
          sends.push_back(&transfer);
          send_bytes += transfer.bytes;
        }
        if (transfer.destination_tile == tile) {
          receives.push_back(&transfer);
          receive_bytes += transfer.bytes;
        }
      }
    }
  }
  const KernelCommand* next = next_command(schedule, tile, phase);

  ProfileStep step;
  step.local_index = record_word(local_index);
  step.phase = record_word(phase);
  step.epoch = record_word(epoch);
  step.kind = ProfileStepKind::Exchange;
  // The step is named after the kernel the exchange feeds, or else by phase number, as in exchange
  // phase 3.
  step.operation = next ? fmt::format("exchange for {} ({})", next->specialization->operation.view(),
                                      next->specialization->role.view())
                        : fmt::format("exchange phase {}", phase);
  auto& metadata = step.metadata;
  // The reserve covers five fixed entries, one per transfer, and, when a next command exists, its
  // kernel, its role and its metadata.
  metadata.reserve(5 + sends.size() + receives.size() + (next ? 2 + next->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", sends.size()));
  metadata.push_back(profile_metadata("receive_count", receives.size()));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  // Send and receive entries are numbered from 0 in the transfer order of the phase.
  for (std::size_t i = 0; i < sends.size(); ++i) {
    metadata.push_back({fmt::format("send_{}", i), fmt::format("tensor={},destination_tile={},bytes={}",
                                                               sends[i]->tensor.value, sends[i]->destination_tile,
                                                               sends[i]->bytes)});
  }
  for (std::size_t i = 0; i < receives.size(); ++i) {
    metadata.push_back({fmt::format("receive_{}", i), fmt::format("tensor={},source_tile={},bytes={}",
                                                                  receives[i]->tensor.value,
                                                                  receives[i]->source_tile, receives[i]->bytes)});
  }
  if (next) {
    metadata.push_back(profile_metadata("next_kernel", next->specialization->operation.view()));
    metadata.push_back(profile_metadata("next_role", next->specialization->role.view()));
    for (const auto& [key, value] : next->metadata) {
      // The next command's label is skipped. Its other entries carry a next_ prefix, which both
      // filters above keep.
      if (key != "label") metadata.push_back({fmt::format("next_{}", key), std::string(value)});
    }
  }
  return step;
}

ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                         std::size_t phase, std::size_t epoch, bool active) {
  // The step is built from the full exchange step and then filtered, so its name and kept entries
  // always agree with what the exchange step reports.
  ProfileStep exchange = exchange_profile_step(schedule, tile, local_index, phase, epoch, active);
  ProfileStep step;
  step.local_index = exchange.local_index;
  step.phase = exchange.phase;
  step.epoch = exchange.epoch;
  step.kind = ProfileStepKind::Synchronization;
  // With no next command this reads, for example, sync before exchange phase 3.
  step.operation = "sync before " + exchange.operation;
  step.kernel = std::move(exchange.kernel);
  for (auto& entry : exchange.metadata) {
    // Entries are moved out of the discarded exchange step and keep their order.
    if (synchronization_entry(entry.name)) step.metadata.push_back(std::move(entry));
  }
  return step;
}

ProfileStep compute_profile_step(std::size_t local_index, const vrk_compiler::LoweredComputeCommand& command) {
  const SpecializationKey& key = command.specialization;
  ProfileStep step;
  step.local_index = record_word(local_index);
  step.phase = record_word(command.phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = key.operation.str();
  // A label entry wins as the name. Otherwise the name is the kernel, followed by the role in
  // parentheses when there is one.
  if (const auto label = command.metadata.find("label"); label != command.metadata.end()) {
    step.operation = label->second;
  } else if (key.role.empty()) {
    step.operation = step.kernel;
  } else {
    step.operation = fmt::format("{} ({})", step.kernel, key.role.view());
  }
  // Only inputs that have an address are listed, so a shorter address list is never read past its
  // end.
  const std::size_t pairs = std::min(command.inputs.size(), command.input_addresses.size());
  auto& metadata = step.metadata;
  metadata.reserve(6 + 2 * pairs + command.arguments.size() + command.metadata.size());
  metadata.push_back(profile_metadata("role", key.role.view()));
  metadata.push_back(profile_metadata("shape", shape_text(key)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  metadata.push_back(profile_metadata("alignment", key.alignment));
  metadata.push_back(profile_metadata("output_tensor", command.output.value));
  metadata.push_back(profile_metadata("output_address", address_text(command.output_address)));
  for (std::size_t i = 0; i < pairs; ++i) {
    metadata.push_back(profile_metadata(fmt::format("input_{}_tensor", i), command.inputs[i].value));
    metadata.push_back(profile_metadata(fmt::format("input_{}_address", i), address_text(command.input_addresses[i])));
  }
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    metadata.push_back(profile_metadata(fmt::format("argument_{}", i), command.arguments[i]));
  }
  // Unlike the exchange and idle steps, this step copies the label entry too, under its own name.
  for (const auto& [key_name, value] : command.metadata) metadata.push_back({std::string(key_name), std::string(value)});
  return step;
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, std::size_t local_index, vrk_compiler::OpId op,
                                      std::size_t phase) {
  ProfileStep step;
  step.local_index = record_word(local_index);
  step.phase = record_word(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Idle;
  const auto* compute = compute_phase(schedule, phase);
  // A phase that is out of range, not a compute phase, or without commands yields a step named by
  // the op id alone.
  if (!compute || compute->commands.empty()) {
    step.operation = fmt::format("idle compute op {}", op.value);
    step.metadata.push_back(profile_metadata("active", false));
    return step;
  }
  const KernelCommand& first = compute->commands.front();
  const SpecializationKey& key = first.specialization;
  // An idle step describes the phase's first command, which belongs to some other tile.
  step.operation = fmt::format("idle during {} ({})", key.operation.view(), key.role.view());
  step.metadata.push_back(profile_metadata("active", false));
  step.metadata.push_back(profile_metadata("scheduled_kernel", key.operation.view()));
  step.metadata.push_back(profile_metadata("scheduled_role", key.role.view()));
  step.metadata.push_back(profile_metadata("scheduled_shape", shape_text(key)));
  for (const auto& [name, value] : first.metadata) {
    if (name == "label") continue;
    // An entry is kept only if every command of the phase has it with the same value. If two
    // commands carry layer=3 and layer=4, layer is dropped.
    const bool shared = std::ranges::all_of(compute->commands, [&](const KernelCommand& command) {
      const auto entry = command.metadata.find(name);
      return entry != command.metadata.end() && entry->second == value;
    });
    if (shared) step.metadata.push_back({std::string(name), std::string(value)});
  }
  return step;
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                       std::size_t phase) {
  const auto* compute = compute_phase(schedule, phase);
  // Unlike the idle builder, this caller requires a compute phase and stops the process otherwise.
  if (!compute) vrk_base::fatal(vrk_base::Error("expected a compute phase"));
  const KernelCommand* first = nullptr;
  std::size_t active = 0;
  // All of this tile's commands in the phase collapse into one step, described by the first
  // command and counted in active_commands.
  for (const auto& command : compute->commands) {
    if (command.tile != tile) continue;
    if (!first) first = &command;
    ++active;
  }
  // A tile with no command in the phase gets an idle step instead.
  if (!first) return idle_compute_profile_step(schedule, local_index, compute->op, phase);

  const SpecializationKey& key = first->specialization;
  ProfileStep step;
  step.local_index = record_word(local_index);
  step.phase = record_word(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = key.operation.str();
  const auto label = first->metadata.find("label");
  // No role suffix is added here, unlike the per-command step.
  step.operation = label != first->metadata.end() ? label->second : step.kernel;
  step.metadata.reserve(4 + first->metadata.size());
  step.metadata.push_back(profile_metadata("role", key.role.view()));
  step.metadata.push_back(profile_metadata("shape", shape_text(key)));
  step.metadata.push_back(profile_metadata("worker_count", key.worker_count));
  step.metadata.push_back(profile_metadata("active_commands", active));
  for (const auto& [name, value] : first->metadata) {
    if (name != "label") step.metadata.push_back({std::string(name), std::string(value)});
  }
  return step;
}

void compact_exchange_profile(ProfileStep& step) {
  // Only the names compact_entry accepts are kept, in their existing order.
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) { return !compact_entry(entry.name); });
}

}  // namespace vrk_runtime
