// plan_flash_attention's cache. The planner is a function of its
// configuration alone, and a model plans the same attention in every layer:
// the first call with a configuration plans it, every later one copies that
// plan. The kept plan's commands view metadata that the cache owns (their keys
// are interned), so that copying tens of thousands of commands copies no text.
#include <memory>
#include <mutex>
#include <vector>

#include "plan_stages.hpp"
#include "vrk_base/huge_pages.hpp"

namespace vrk_compiler::attention {

namespace {

// A plan whose commands view the metadata held beside it.
struct CachedAttentionPlan {
  FlashAttentionConfig config;
  FlashAttentionPlan plan;
  std::vector<CommandMetadata> metadata{};
};

// Moves every command's metadata into the entry and leaves the command a view
// of it. Blocks stay where they are when the list grows, so the views hold.
void share_command_metadata(CachedAttentionPlan& entry) {
  for (Phase& phase : entry.plan.schedule.phases) {
    ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      if (!command.metadata.empty() && !command.metadata.is_borrowed()) {
        entry.metadata.push_back(std::move(command.metadata));
        command.metadata = CommandMetadata::borrowed(entry.metadata.back());
      }
    }
  }
}

// The phases of `planned`, each command list in a buffer advised to use huge
// pages as the planner's own are.
std::vector<Phase> copy_attention_phases(const std::vector<Phase>& planned) {
  std::vector<Phase> phases;
  phases.reserve(planned.size());
  for (const Phase& phase : planned) {
    const ComputePhase* compute = phase.compute();
    if (compute == nullptr) {
      phases.push_back(phase);
      continue;
    }
    ComputePhase copy{.op = compute->op};
    vrk_base::reserve_with_huge_pages(copy.commands, compute->commands.size());
    copy.commands.insert(copy.commands.end(), compute->commands.begin(), compute->commands.end());
    phases.emplace_back(std::move(copy));
  }
  return phases;
}

FlashAttentionPlan copy_attention_plan(const FlashAttentionPlan& planned) {
  FlashAttentionPlan plan{.schedule = {.phases = copy_attention_phases(planned.schedule.phases),
                                       .allocations = planned.schedule.allocations,
                                       .tile_count = planned.schedule.tile_count,
                                       .peak_sram = planned.schedule.peak_sram},
                          .tasks = planned.tasks,
                          .key_values = planned.key_values,
                          .head_dimension = planned.head_dimension,
                          .padded_head_dimension = planned.padded_head_dimension,
                          .query_block_rows = planned.query_block_rows,
                          .key_block_rows = planned.key_block_rows,
                          .key_block_columns = planned.key_block_columns};
  return plan;
}

}  // namespace

CompileResult<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  // Never destroyed, as KeyText::interned's texts: entries are only added, and
  // a plan stays where it was put, so it is copied outside the lock. A
  // program meets a handful of configurations; failures are not kept.
  static std::mutex* const lock = new std::mutex;
  static auto* const cache = new std::vector<std::unique_ptr<const CachedAttentionPlan>>;
  const auto kept = [&]() -> const CachedAttentionPlan* {
    for (const auto& entry : *cache)
      if (entry->config == config) return entry.get();
    return nullptr;
  };
  const CachedAttentionPlan* cached = nullptr;
  {
    const std::scoped_lock guard(*lock);
    cached = kept();
  }
  if (cached == nullptr) {
    auto planned = detail::plan_flash_attention_afresh(config);
    if (!planned) return planned;
    auto entry =
        std::make_unique<CachedAttentionPlan>(CachedAttentionPlan{.config = config, .plan = std::move(*planned)});
    share_command_metadata(*entry);
    const std::scoped_lock guard(*lock);
    // Another thread may have planned the same configuration meanwhile: the
    // first entry stays, and the plans are equal anyway.
    cached = kept();
    if (cached == nullptr) {
      cached = entry.get();
      cache->push_back(std::move(entry));
    }
  }
  return copy_attention_plan(cached->plan);
}

}  // namespace vrk_compiler::attention
