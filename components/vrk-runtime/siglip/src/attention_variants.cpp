// Attention kernel variants: per-plan specialisation of kernel names and the
// program-wide consolidation onto one domain variant.

#include "vrk_runtime/siglip/attention_variants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::ComputePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::KeyText;
using vrk_compiler::Schedule;
using vrk_compiler::SpecializationKey;
using vrk_compiler::attention::FlashAttentionPlan;

constexpr std::string_view kLogTarget = "vrk_runtime::siglip";

bool is_count_dependent(std::string_view operation) {
  for (const std::string_view prefix : {"attention_qk_", "attention_pv_", "attention_softmax_", "attention_merge_"})
    if (operation.starts_with(prefix)) return true;
  return operation == "attention_f32_to_f16";
}

// A renaming of interned keys, named by an interned text, as lasting as the
// keys themselves: every encoder layer's attention has the same keys, so the
// layers after the first find their renamed keys here instead of interning
// them anew.
struct RenamingOf {
  const SpecializationKey* key;
  const char* renaming;
  friend bool operator==(const RenamingOf&, const RenamingOf&) = default;
};
// The table picks buckets by the hash's low bits, which aligned addresses
// leave zero: the addresses are mixed.
struct RenamingOfHash {
  std::size_t operator()(const RenamingOf& of) const noexcept {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(of.key) * 0x9E3779B97F4A7C15ULL ^
                      reinterpret_cast<std::uintptr_t>(of.renaming);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
using LastingRenamings = vrk_parallel::ConcurrentMap<RenamingOf, vrk_compiler::SpecializationHandle, RenamingOfHash>;

LastingRenamings& lasting_renamings() {
  // Never destroyed, as the keys it refers to.
  static auto* const renamings = new LastingRenamings;
  return *renamings;
}

// Renames commands through `rename` (nullopt: the name stays), asked once
// per distinct name and thread: a schedule holds millions of commands over a
// few dozen names. The phases are renamed in parallel; `rename` depends on
// the name alone, so the result does not depend on the threads. Commands
// share their keys, and equal keys are one handle: each distinct key of a
// renamed operation is renamed and interned once per thread, or once in the
// process when `renaming` (an interned text) names `rename` for good.
template <class Rename>
void rename_commands(Schedule& schedule, IndexRange phases, const Rename& rename, const char* renaming = nullptr) {
  using vrk_compiler::SpecializationHandle;
  struct Known {
    std::vector<std::pair<std::string, std::optional<KeyText>>> names;
    // The entry of `names` of each operation text met, by the text's
    // address: the texts of interned keys are constant or interned
    // themselves, so a few dozen addresses stand for every operation.
    std::vector<std::pair<std::string_view, std::size_t>> texts;
    std::size_t last_text = 0;
    vrk_compiler::KeyChangeCache keys;
  };
  vrk_parallel::PerThread<Known> caches;
  const std::size_t phase_end = std::max(phases.start, std::min(phases.end, schedule.phases.size()));
  vrk_parallel::for_each_range(phases.start, phase_end, [&](const auto& range) {
    Known& known = caches.local();
    const auto named = [&](std::string_view operation) -> std::size_t {
      const auto found = std::ranges::find_if(known.names, [&](const auto& entry) { return entry.first == operation; });
      if (found != known.names.end()) return static_cast<std::size_t>(found - known.names.begin());
      std::optional<std::string> renamed = rename(operation);
      known.names.emplace_back(std::string(operation),
                               renamed ? std::optional<KeyText>(KeyText::interned(*renamed)) : std::nullopt);
      return known.names.size() - 1;
    };
    const auto renamed_operation = [&](std::string_view operation) -> const std::optional<KeyText>& {
      const auto same_text = [operation](const auto& entry) {
        return entry.first.data() == operation.data() && entry.first.size() == operation.size();
      };
      if (known.last_text >= known.texts.size() || !same_text(known.texts[known.last_text])) {
        const auto found = std::ranges::find_if(known.texts, same_text);
        known.last_text = static_cast<std::size_t>(found - known.texts.begin());
        if (found == known.texts.end()) known.texts.emplace_back(operation, named(operation));
      }
      return known.names[known.texts[known.last_text].second].second;
    };
    const auto renamed_key = [&](SpecializationHandle from) -> SpecializationHandle {
      const std::optional<KeyText>& operation = renamed_operation(from->operation.view());
      if (!operation) return from;
      SpecializationKey key = *from;
      key.operation = *operation;
      return key;
    };
    const auto key_of = [&](SpecializationHandle from) -> SpecializationHandle {
      if (renaming == nullptr) return renamed_key(from);
      // Threads that add one key at once add equal handles.
      const RenamingOf of{from.get(), renaming};
      auto found = lasting_renamings().find(of);
      if (found == lasting_renamings().end()) found = lasting_renamings().emplace(of, renamed_key(from)).first;
      return found->second;
    };
    for (std::size_t p = range.begin(); p < range.end(); ++p) {
      ComputePhase* compute = schedule.phases[p].compute();
      if (compute == nullptr) continue;
      // The last key met that stays and the last one renamed: neighbouring
      // commands share keys.
      SpecializationHandle staying;
      std::optional<std::pair<SpecializationHandle, SpecializationHandle>> last_renamed;
      for (KernelCommand& command : compute->commands) {
        if (command.specialization == staying) continue;
        // Tens of thousands of keys of a layer's attention are of operations
        // that keep their names: such a key stays without a lookup.
        if (!renamed_operation(command.specialization->operation.view())) {
          staying = command.specialization;
          continue;
        }
        // A lasting renaming is asked of the process-wide table directly:
        // a thread's own cache of it would be filled anew by every layer.
        if (renaming != nullptr && (!last_renamed || last_renamed->first != command.specialization))
          last_renamed.emplace(command.specialization, key_of(command.specialization));
        const SpecializationHandle to =
            renaming != nullptr ? last_renamed->second : known.keys(command.specialization, key_of);
        // A command whose key stays is not written.
        if (to != command.specialization) command.specialization = to;
      }
    }
  });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool expressible(const AttentionKernelVariant& variant, const AttentionKernelVariant& domain) {
  const auto one_of = [](std::uint16_t rows, std::uint16_t a, std::uint16_t b) { return rows == a || rows == b; };
  return one_of(variant.small_query_rows, domain.small_query_rows, domain.large_query_rows) &&
         one_of(variant.large_query_rows, domain.small_query_rows, domain.large_query_rows) &&
         one_of(variant.small_key_rows, domain.small_key_rows, domain.large_key_rows) &&
         one_of(variant.large_key_rows, domain.small_key_rows, domain.large_key_rows);
}

// The size words of the kernel names in rewriting order. Their markers hold a
// control character, which no operation name contains, so that a role just
// rewritten is not rewritten again by a later word.
constexpr std::array<std::string_view, 6> kRoleWords = {"small_query", "large_query", "small_key",
                                                        "large_key",   "small_rows",  "large_rows"};
constexpr std::array<std::string_view, 6> kRoleMarkers = {"\x01q0", "\x01q1", "\x01k0", "\x01k1", "\x01r0", "\x01r1"};

// `base` with the local roles of `local` replaced by the domain's roles of
// the same counts. "small_rows"/"large_rows" are query rows.
std::string rewrite_roles(std::string base, const AttentionKernelVariant& local, const AttentionKernelVariant& domain) {
  const std::string_view query_small = row_role(local.small_query_rows, domain.small_query_rows);
  const std::string_view query_large = row_role(local.large_query_rows, domain.small_query_rows);
  const std::string_view key_small = row_role(local.small_key_rows, domain.small_key_rows);
  const std::string_view key_large = row_role(local.large_key_rows, domain.small_key_rows);
  const std::array<std::string, 6> domain_words = {
      fmt::format("{}_query", query_small), fmt::format("{}_query", query_large), fmt::format("{}_key", key_small),
      fmt::format("{}_key", key_large),     fmt::format("{}_rows", query_small),  fmt::format("{}_rows", query_large)};
  for (std::size_t i = 0; i < kRoleWords.size(); ++i) replace_all(base, kRoleWords[i], kRoleMarkers[i]);
  for (std::size_t i = 0; i < kRoleWords.size(); ++i) replace_all(base, kRoleMarkers[i], domain_words[i]);
  return base;
}

}  // namespace

std::string AttentionKernelVariant::suffix() const {
  return fmt::format("q{}_{}_k{}_{}", small_query_rows, large_query_rows, small_key_rows, large_key_rows);
}

AttentionKernelVariant attention_kernel_variant(const FlashAttentionPlan& plan) {
  VRK_ASSERT_MSG(!plan.tasks.empty() && !plan.key_values.empty(),
                 "an attention plan has at least one task and one key/value block");
  const auto [small_query, large_query] = std::ranges::minmax(
      plan.tasks | std::views::transform([](const auto& task) { return task.query_rows; }));
  const auto [small_key, large_key] = std::ranges::minmax(
      plan.key_values | std::views::transform([](const auto& block) { return block.key_rows; }));
  return AttentionKernelVariant{small_query, large_query, small_key, large_key};
}

void specialize_attention_phases(Schedule& schedule, std::size_t phase_start, const FlashAttentionPlan& plan) {
  const std::string suffix = attention_kernel_variant(plan).suffix();
  // The same suffix renames the same way in every call: its interned text
  // names the renaming.
  const char* renaming = KeyText::interned(suffix).view().data();
  rename_commands(
      schedule, IndexRange{phase_start, schedule.phases.size()},
      [&](std::string_view operation) -> std::optional<std::string> {
        if (!is_count_dependent(operation)) return std::nullopt;
        return fmt::format("{}_{}", operation, suffix);
      },
      renaming);
}

Result<AttentionKernelVariant> consolidate_attention_kernel_variants(Schedule& schedule,
                                                                     std::span<const FlashAttentionPlan> plans) {
  const IndexRange all{0, schedule.phases.size()};
  return consolidate_attention_kernel_variants(schedule, plans, std::span(&all, 1));
}

Result<AttentionKernelVariant> consolidate_attention_kernel_variants(Schedule& schedule,
                                                                     std::span<const FlashAttentionPlan> plans,
                                                                     std::span<const IndexRange> phases) {
  if (plans.empty()) return vrk_base::failure("attention kernel consolidation needs at least one plan");
  std::vector<AttentionKernelVariant> variants;
  variants.reserve(plans.size());
  for (const FlashAttentionPlan& plan : plans) variants.push_back(attention_kernel_variant(plan));

  AttentionKernelVariant domain = variants.front();
  for (const auto& v : variants) {
    domain.small_query_rows = std::min(domain.small_query_rows, v.small_query_rows);
    domain.large_query_rows = std::max(domain.large_query_rows, v.large_query_rows);
    domain.small_key_rows = std::min(domain.small_key_rows, v.small_key_rows);
    domain.large_key_rows = std::max(domain.large_key_rows, v.large_key_rows);
  }
  // Every variant is checked before any name changes: a count between the
  // extremes would leave kernels without objects.
  for (const auto& v : variants)
    if (!expressible(v, domain))
      return vrk_base::failure(
          fmt::format("attention kernel variant {} cannot be expressed by the domain {}", v.suffix(), domain.suffix()));

  std::vector<std::pair<std::string, AttentionKernelVariant>> local_suffixes;
  local_suffixes.reserve(variants.size());
  for (const auto& v : variants) local_suffixes.emplace_back("_" + v.suffix(), v);
  const std::string domain_suffix = domain.suffix();

  const auto rename = [&](std::string_view operation) -> std::optional<std::string> {
    if (!operation.starts_with("attention_")) return std::nullopt;
    const auto local = std::ranges::find_if(
        local_suffixes, [&](const auto& pair) { return operation.ends_with(pair.first); });
    if (local == local_suffixes.end()) return std::nullopt;
    std::string base(operation.substr(0, operation.size() - local->first.size()));
    return fmt::format("{}_{}", rewrite_roles(std::move(base), local->second, domain), domain_suffix);
  };
  for (const IndexRange range : phases) rename_commands(schedule, range, rename);
  return domain;
}

std::string_view row_role(std::uint16_t rows, std::uint16_t small_rows) {
  return rows == small_rows ? "small" : "large";
}

void log_attention_blocking(std::string_view stage, const FlashAttentionPlan& plan) {
  VRK_INFO(kLogTarget, "planned SigLIP attention blocking", {"stage", stage},
           {"query_block_rows", plan.query_block_rows}, {"key_block_rows", plan.key_block_rows},
           {"key_block_columns", plan.key_block_columns}, {"tasks", plan.tasks.size()},
           {"key_value_blocks", plan.key_values.size()});
}

}  // namespace vrk_runtime::siglip
