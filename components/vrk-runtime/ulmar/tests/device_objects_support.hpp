#pragma once

// Hand-made schedules and attention plans for the device-object tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ulmar/device_objects.hpp"

namespace ulmar::testing {

// A command of `operation` with the block shape `shape` and fields that a
// renaming must leave alone.
inline vrk_compiler::KernelCommand command(std::string operation, std::vector<std::size_t> shape = {16, 64, 64}) {
  vrk_compiler::KernelCommand c;
  c.tile = 3;
  c.arguments = {7, 9};
  c.specialization = vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText(std::move(operation)),
                                                     .shape = std::move(shape),
                                                     .worker_count = 6,
                                                     .role = "layer-0"};
  c.metadata = {{"label", "kept"}};
  return c;
}

// One compute phase with one command per operation.
inline vrk_compiler::Schedule schedule_of(const std::vector<std::string>& operations) {
  vrk_compiler::Schedule schedule;
  vrk_compiler::ComputePhase phase;
  for (const auto& op : operations) phase.commands.push_back(command(op));
  schedule.phases.emplace_back(std::move(phase));
  return schedule;
}

// A plan with only the three dimensions the attention objects take.
inline vrk_compiler::attention::FlashAttentionPlan attention_plan(std::uint16_t head, std::uint16_t padded,
                                                                  std::uint16_t key_columns) {
  vrk_compiler::attention::FlashAttentionPlan plan;
  plan.head_dimension = head;
  plan.padded_head_dimension = padded;
  plan.key_block_columns = key_columns;
  return plan;
}

inline const vrk_runtime::siglip::AttentionKernelVariant variant_16_32_16_64{16, 32, 16, 64};

}  // namespace ulmar::testing
