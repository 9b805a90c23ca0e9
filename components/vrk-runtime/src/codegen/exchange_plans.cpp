// Per-tile exchange plans: rows are cut after their return, template rows
// have their sender normalised, and each distinct row is stored once from
// 0x58000 in order of first use; then come the compact-run tables and the
// template plans. Leaves where records and patches go to template placement.

#include <algorithm>
#include <map>
#include <unordered_map>

#include "support.hpp"
#include "vrk_exchange/exchange.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_runtime/codegen/exchange_plans.hpp"
#include "vrk_runtime/codegen/templates.hpp"
#include "vrk_runtime/tile_memory.hpp"

namespace vrk_runtime {

namespace {

using Words = std::vector<std::uint32_t>;
using vrk_compiler::LoweredTileProgram;

// Corresponding exchange steps of a template's instances: (region, phase
// within the instance, running number of the exchange within the phase).
struct TemplateKey {
  std::size_t region = 0;
  std::size_t relative_phase = 0;
  std::size_t epoch = 0;

  friend auto operator<=>(const TemplateKey&, const TemplateKey&) = default;
};

struct TemplatePhase {
  std::size_t region = 0;
  std::size_t instance = 0;
  std::size_t relative_phase = 0;
};

struct PreparedExchange {
  std::optional<std::pair<std::size_t, std::uint32_t>> sender{};
  std::optional<TemplateKey> template_key{};
  Words row{};
};

struct KeyRows {
  std::vector<std::optional<Words>> instances{};  // one entry per instance of the region
  std::optional<std::size_t> varying_length{};    // words of the longest instance row when rows differ
  std::optional<std::uint32_t> address{};          // of the canonical row, once stored
};

struct WordsHash {
  std::size_t operator()(const Words& words) const noexcept {
    std::size_t seed = words.size();
    for (const std::uint32_t word : words) seed ^= word + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// Which template instance and relative phase each phase belongs to.
std::map<std::size_t, TemplatePhase> template_phases(std::span<const StaticTemplateRegion> regions) {
  std::map<std::size_t, TemplatePhase> phases;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const auto& instances = regions[r].phase_instances;
    for (std::size_t i = 0; i < instances.size(); ++i)
      for (std::size_t p = instances[i].start; p < instances[i].end; ++p)
        phases.insert_or_assign(p, TemplatePhase{r, i, p - instances[i].start});
  }
  return phases;
}

Words cut_after_return(Words row) {
  const auto ret = std::ranges::find(row, vrk_exchange::kReturnWord);
  if (ret != row.end()) row.erase(ret + 1, row.end());
  return row;
}

struct PreparedRows {
  std::vector<PreparedExchange> exchanges;
  std::map<TemplateKey, KeyRows> keys;
};

PreparedRows prepare_rows(const LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions,
                          std::size_t exchange_count) {
  const std::map<std::size_t, TemplatePhase> phases = template_phases(regions);
  PreparedRows prepared;
  prepared.exchanges.reserve(exchange_count);
  std::unordered_map<std::size_t, std::size_t> epochs;  // exchange steps seen per phase
  for (const auto& step : program.steps) {
    const auto* exchange = step.exchange();
    if (!exchange) continue;
    const std::size_t epoch = epochs[exchange->phase]++;
    PreparedExchange entry;
    Words row = exchange->row ? *exchange->row : Words{};
    const auto phase = phases.find(exchange->phase);
    if (phase != phases.end()) entry.sender = vrk_exchange::normalize_sender_instruction(row);
    entry.row = cut_after_return(std::move(row));
    if (phase != phases.end()) {
      const TemplatePhase& where = phase->second;
      entry.template_key = TemplateKey{where.region, where.relative_phase, epoch};
      KeyRows& key = prepared.keys[*entry.template_key];
      if (key.instances.empty()) key.instances.resize(regions[where.region].phase_instances.size());
      key.instances[where.instance] = entry.row;
    }
    prepared.exchanges.push_back(std::move(entry));
  }
  return prepared;
}

// Marks the keys whose instances' rows differ; every instance must have one.
Result<void> find_varying_keys(std::map<TemplateKey, KeyRows>& keys) {
  for (auto& [key, rows] : keys) {
    if (std::ranges::any_of(rows.instances, [](const auto& row) { return !row.has_value(); }))
      return static_codegen::detail::fail("template exchange sequence is incomplete");
    const Words& first = *rows.instances.front();
    if (std::ranges::all_of(rows.instances, [&first](const auto& row) { return *row == first; })) continue;
    std::size_t longest = 0;
    for (const auto& row : rows.instances) longest = std::max(longest, row->size());
    rows.varying_length = longest;
  }
  return {};
}

struct PlacedRows {
  std::vector<std::uint32_t> addresses;
  std::vector<Words> plan_rows;  // per exchange step: cut, unpadded
  std::vector<std::optional<StaticPlanPatch>> patches;
  std::vector<std::pair<std::uint32_t, Words>> stored;
  std::uint32_t cursor = kExchangePlanBase;
};

// Stores `words` at the cursor rounded up to 8 and gives the address.
Result<std::uint32_t> store_row(PlacedRows& placed, Words words) {
  const std::uint32_t address =
      CODEGEN_TRY(static_codegen::detail::align_cursor(placed.cursor, 8, "exchange plan address overflow"));
  const std::uint32_t bytes = CODEGEN_TRY(static_codegen::detail::narrow<std::uint32_t>(words.size() * 4));
  const auto end = vrk_base::checked_add(address, bytes);
  if (!end) return static_codegen::detail::fail("exchange plan address overflow");
  placed.cursor = *end;
  placed.stored.emplace_back(address, std::move(words));
  return address;
}

Result<PlacedRows> place_rows(PreparedRows& prepared) {
  PlacedRows placed;
  const std::size_t count = prepared.exchanges.size();
  placed.addresses.reserve(count);
  placed.plan_rows.reserve(count);
  placed.patches.reserve(count);
  // Rows shared by content. Canonical rows of varying template keys stay out:
  // they are rewritten per instance at run time. A template row whose sender
  // was cleared can match a non-template row only when that row sends from
  // byte 0, which tile memory never holds; the sharing is kept as it is.
  std::unordered_map<Words, std::uint32_t, WordsHash> shared;
  for (PreparedExchange& exchange : prepared.exchanges) {
    KeyRows* key = exchange.template_key ? &prepared.keys.at(*exchange.template_key) : nullptr;
    std::uint32_t address = 0;
    if (key && key->varying_length) {
      if (!key->address) {
        Words canonical = exchange.row;
        canonical.resize(*key->varying_length, 0);
        key->address = CODEGEN_TRY(store_row(placed, std::move(canonical)));
      }
      address = *key->address;
    } else if (const auto found = shared.find(exchange.row); found != shared.end()) {
      address = found->second;
    } else {
      address = CODEGEN_TRY(store_row(placed, exchange.row));
      shared.emplace(exchange.row, address);
    }

    std::optional<StaticPlanPatch> patch;
    if (exchange.sender) {
      const auto [index, instruction] = *exchange.sender;
      const std::optional<std::uint32_t> offset =
          vrk_base::narrow<std::uint32_t>(index).and_then([](std::uint32_t i) {
            return vrk_base::checked_mul<std::uint32_t>(i, 4);
          });
      const std::optional<std::uint32_t> word_address =
          offset.and_then([address](std::uint32_t o) { return vrk_base::checked_add(address, o); });
      if (!word_address) return static_codegen::detail::fail("exchange plan patch address overflow");
      const std::uint16_t word_offset = CODEGEN_TRY(static_codegen::detail::narrow<std::uint16_t>(index));
      patch = StaticPlanPatch{*word_address, word_offset, instruction};
    }
    placed.addresses.push_back(address);
    placed.plan_rows.push_back(std::move(exchange.row));
    placed.patches.push_back(patch);
  }
  return placed;
}

}  // namespace

Result<TileExchangePlans> build_tile_exchange_plans(const vrk_compiler::LoweredTileProgram& program,
                                                    std::span<const StaticTemplateRegion> template_regions,
                                                    std::size_t exchange_count,
                                                    std::span<const ProfileCode> profile_code,
                                                    std::uint32_t invocations) {
  PreparedRows prepared = prepare_rows(program, template_regions, exchange_count);
  CODEGEN_TRY(find_varying_keys(prepared.keys));
  PlacedRows placed = CODEGEN_TRY(place_rows(prepared));

  // Compact runs would hide steps from the sampler and from template bodies.
  const bool runs_enabled = profile_code.empty() && template_regions.empty();
  auto [runs, end] = CODEGEN_TRY(
      static_codegen::plan_exchange_compute_runs(program, placed.addresses, placed.cursor, runs_enabled));

  std::vector<StaticTemplatePlan> templates = CODEGEN_TRY(static_codegen::plan_static_templates(
      program, placed.addresses, placed.plan_rows, placed.patches, template_regions, 0, invocations >= 2));

  return TileExchangePlans{
      .addresses = std::move(placed.addresses),
      .rows = std::move(placed.stored),
      .compute_runs = std::move(runs),
      .templates = std::move(templates),
      .end = end,
  };
}

}  // namespace vrk_runtime
