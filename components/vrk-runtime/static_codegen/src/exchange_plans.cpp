// Per-tile exchange plans: rows are cut after their return, template rows
// have their sender normalised, and each distinct row is stored once from
// 0x58000 in order of first use; then come the compact-run tables and the
// template plans. Leaves where records and patches go to template placement.

#include <algorithm>
#include <iterator>
#include <string_view>

#include "tile_passes.hpp"
#include "vrk_exchange/exchange.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_parallel/scratch.hpp"
#include "vrk_runtime/address_ranges.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/templates.hpp"

namespace vrk_runtime {

namespace {

using Words = std::vector<std::uint32_t>;
using WordSpan = std::span<const std::uint32_t>;
using vrk_compiler::LoweredTileProgram;

// Corresponding exchange steps of a template's instances: (region, phase
// within the instance, running number of the exchange within the phase).
struct TemplateKey {
  std::size_t region = 0;
  std::size_t relative_phase = 0;
  std::size_t epoch = 0;
};

struct TemplatePhase {
  std::size_t region = 0;
  std::size_t instance = 0;
  std::size_t relative_phase = 0;
};

struct PreparedExchange {
  std::optional<std::pair<std::size_t, std::uint32_t>> sender{};
  std::optional<TemplateKey> template_key{};
  WordSpan row{};  // normalised for a template step, cut after its return
};

struct KeyRows {
  std::vector<std::optional<std::size_t>> instances{};  // per instance of the region: its exchange's index
  std::optional<std::size_t> varying_length{};           // words of the longest instance row when rows differ
  std::optional<std::uint32_t> address{};                 // of the key's row, once placed
};

// The rows of every template key, by region, relative phase and epoch.
class TemplateKeys {
 public:
  KeyRows& operator[](const TemplateKey& key) {
    if (by_key_.size() <= key.region) by_key_.resize(key.region + 1);
    auto& phases = by_key_[key.region];
    if (phases.size() <= key.relative_phase) phases.resize(key.relative_phase + 1);
    auto& epochs = phases[key.relative_phase];
    if (epochs.size() <= key.epoch) epochs.resize(key.epoch + 1);
    return epochs[key.epoch];
  }

  // Forgets every key; the lists, down to each key's instance list, keep
  // their room for the next tile.
  void clear() {
    for (auto& phases : by_key_)
      for (auto& epochs : phases)
        for (KeyRows& rows : epochs) {
          rows.instances.clear();
          rows.varying_length.reset();
          rows.address.reset();
        }
  }

  // Calls `visit` with every key's rows in key order.
  template <class Visit>
  Result<void> for_each(Visit visit) {
    for (auto& phases : by_key_)
      for (auto& epochs : phases)
        for (KeyRows& rows : epochs)
          if (!rows.instances.empty()) {
            VRK_TRY(visit(rows));
          }
    return {};
  }

 private:
  std::vector<std::vector<std::vector<KeyRows>>> by_key_;
};

// Rows hash as their bytes.
struct WordSpanHash {
  std::size_t operator()(WordSpan words) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(words.data()), words.size_bytes()));
  }
};

struct PreparedRows {
  std::vector<PreparedExchange> exchanges;
  TemplateKeys keys;
  Words normalized;  // normalised copies of the template rows that send, one after another
};

// A tile's work lists, kept per thread from tile to tile: a lowered schedule
// leaves the heap so fragmented that every large allocation is slow.
struct ExchangePlanScratch {
  PreparedRows prepared;
  std::vector<std::optional<TemplatePhase>> phases;
  std::vector<std::size_t> epochs;
  std::vector<std::pair<std::size_t, std::size_t>> copies;
  std::vector<std::optional<StaticPlanPatch>> patches;
  static_codegen::detail::SlotTable shared_rows;
  std::vector<WordSpan> plan_rows;
  std::vector<std::pair<std::uint32_t, Words>> stored;
};

// Which template instance and relative phase each phase of the program
// belongs to, indexed by phase; phases past the program's last exchange are
// never looked up.
void template_phases(std::span<const StaticTemplateRegion> regions, std::size_t phase_count,
                     std::vector<std::optional<TemplatePhase>>& phases) {
  phases.assign(phase_count, std::nullopt);
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const auto& instances = regions[r].phase_instances;
    for (std::size_t i = 0; i < instances.size(); ++i)
      for (std::size_t p = instances[i].start; p < std::min(instances[i].end, phase_count); ++p)
        phases[p] = TemplatePhase{r, i, p - instances[i].start};
  }
}

WordSpan cut_after_return(WordSpan row) {
  const auto ret = std::ranges::find(row, vrk_exchange::kReturnWord);
  return ret == row.end() ? row : row.first(static_cast<std::size_t>(ret - row.begin()) + 1);
}

PreparedRows& prepare_rows(const static_codegen::TileSteps& program, std::span<const StaticTemplateRegion> regions,
                           ExchangePlanScratch& scratch) {
  const std::size_t exchange_count = program.exchange_count();
  std::size_t phase_count = 0;
  for (std::size_t j = 0; j < exchange_count; ++j) phase_count = std::max(phase_count, program.exchange_phase(j) + 1);
  const std::vector<std::optional<TemplatePhase>>& phases = scratch.phases;
  template_phases(regions, phase_count, scratch.phases);
  std::vector<std::size_t>& epochs = scratch.epochs;  // exchange steps seen per phase
  epochs.assign(phase_count, 0);

  PreparedRows& prepared = scratch.prepared;
  prepared.exchanges.clear();
  prepared.keys.clear();
  prepared.normalized.clear();
  prepared.exchanges.reserve(exchange_count);
  // Where each template row's copy lies in `normalized`, until it stops growing.
  std::vector<std::pair<std::size_t, std::size_t>>& copies = scratch.copies;
  copies.clear();
  for (std::size_t j = 0; j < exchange_count; ++j) {
    const std::size_t phase = program.exchange_phase(j);
    const std::size_t epoch = epochs[phase]++;
    const WordSpan lowered = program.exchange_row(j);
    PreparedExchange& entry = prepared.exchanges.emplace_back();
    const std::optional<TemplatePhase>& where = phases[phase];
    if (!where) {
      entry.row = cut_after_return(lowered);
      continue;
    }
    entry.template_key = TemplateKey{where->region, where->relative_phase, epoch};
    KeyRows& key = prepared.keys[*entry.template_key];
    if (key.instances.empty()) key.instances.resize(regions[where->region].phase_instances.size());
    key.instances[where->instance] = prepared.exchanges.size() - 1;
    // Most rows send nothing: normalizing leaves them as lowered, and they
    // are read where they are instead of being copied.
    if (!vrk_exchange::has_sender_instruction(lowered)) {
      entry.row = cut_after_return(lowered);
      continue;
    }
    const std::size_t offset = prepared.normalized.size();
    prepared.normalized.insert(prepared.normalized.end(), lowered.begin(), lowered.end());
    const std::span<std::uint32_t> copy(prepared.normalized.data() + offset, lowered.size());
    entry.sender = vrk_exchange::normalize_sender_instruction(copy);
    copies.emplace_back(prepared.exchanges.size() - 1, offset);
    entry.row = cut_after_return(copy);  // its length; the place is resolved below
  }
  for (const auto& [index, offset] : copies) {
    PreparedExchange& entry = prepared.exchanges[index];
    entry.row = WordSpan(prepared.normalized.data() + offset, entry.row.size());
  }
  return prepared;
}

// Marks the keys whose instances' rows differ; every instance must have one.
Result<void> find_varying_keys(PreparedRows& prepared) {
  return prepared.keys.for_each([&prepared](KeyRows& rows) -> Result<void> {
    if (std::ranges::any_of(rows.instances, [](const auto& index) { return !index.has_value(); }))
      return vrk_base::failure("template exchange sequence is incomplete");
    const auto row_of = [&prepared](const std::optional<std::size_t>& index) {
      return prepared.exchanges[*index].row;
    };
    const WordSpan first = row_of(rows.instances.front());
    if (std::ranges::all_of(rows.instances, [&](const auto& index) { return std::ranges::equal(row_of(index), first); }))
      return {};
    std::size_t longest = 0;
    for (const auto& index : rows.instances) longest = std::max(longest, row_of(index).size());
    rows.varying_length = longest;
    return {};
  });
}

struct PlacedRows {
  std::vector<std::uint32_t> addresses;
  std::vector<std::optional<StaticPlanPatch>>& patches;  // the scratch list
  std::vector<std::pair<std::uint32_t, Words>>& stored;  // the scratch list
  std::uint32_t cursor = kExchangePlanBase;
};

// Stores `words` at the cursor rounded up to 8 and gives the address.
Result<std::uint32_t> store_row(PlacedRows& placed, Words words) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t address,
                       vrk_base::align_up_or_error(placed.cursor, 8, "exchange plan address overflow"));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, vrk_base::narrow_or_error<std::uint32_t>(words.size() * 4));
  const auto end = vrk_base::checked_add(address, bytes);
  if (!end) return vrk_base::failure("exchange plan address overflow");
  placed.cursor = *end;
  placed.stored.emplace_back(address, std::move(words));
  return address;
}

Result<StaticPlanPatch> sender_patch(std::uint32_t address, std::pair<std::size_t, std::uint32_t> sender) {
  const auto [index, instruction] = sender;
  const std::optional<std::uint32_t> word_address =
      vrk_base::narrow<std::uint32_t>(index)
          .and_then([](std::uint32_t i) { return vrk_base::checked_mul<std::uint32_t>(i, 4); })
          .and_then([address](std::uint32_t offset) { return vrk_base::checked_add(address, offset); });
  if (!word_address) return vrk_base::failure("exchange plan patch address overflow");
  VRK_ASSIGN_OR_RETURN(const std::uint16_t word_offset, vrk_base::narrow_or_error<std::uint16_t>(index));
  return StaticPlanPatch{*word_address, word_offset, instruction};
}

Result<PlacedRows> place_rows(PreparedRows& prepared, ExchangePlanScratch& scratch) {
  PlacedRows placed{.addresses = {}, .patches = scratch.patches, .stored = scratch.stored};
  const std::size_t count = prepared.exchanges.size();
  placed.addresses.reserve(count);
  placed.patches.clear();
  placed.patches.reserve(count);
  placed.stored.clear();
  // Rows shared by content. Canonical rows of varying template keys stay out:
  // they are rewritten per instance at run time. A template row whose sender
  // was cleared can match a non-template row only when that row sends from
  // byte 0, which tile memory never holds; the sharing is kept as it is.
  static_codegen::detail::SlotTable& shared = scratch.shared_rows;  // places in `placed.stored`
  shared.clear();
  for (PreparedExchange& exchange : prepared.exchanges) {
    KeyRows* key = exchange.template_key ? &prepared.keys[*exchange.template_key] : nullptr;
    std::uint32_t address = 0;
    if (key && key->address) {
      // The key's other instances have the same address: the canonical row,
      // or the one row all of them share.
      address = *key->address;
    } else if (key && key->varying_length) {
      Words canonical(exchange.row.begin(), exchange.row.end());
      canonical.resize(*key->varying_length, 0);
      VRK_ASSIGN_OR_RETURN(address, store_row(placed, std::move(canonical)));
    } else if (const std::size_t hash = WordSpanHash{}(exchange.row);
               const auto* found = shared.find(hash, [&](std::uint32_t place) {
                 return std::ranges::equal(placed.stored[place].second, exchange.row);
               })) {
      address = placed.stored[found->slot].first;
    } else {
      VRK_ASSIGN_OR_RETURN(address, store_row(placed, Words(exchange.row.begin(), exchange.row.end())));
      VRK_ASSIGN_OR_RETURN(const std::uint32_t slot,
                           vrk_base::narrow_or_error<std::uint32_t>(placed.stored.size() - 1));
      shared.insert(hash, slot);
    }
    if (key) key->address = address;
    placed.addresses.push_back(address);
    if (exchange.sender) {
      VRK_ASSIGN_OR_RETURN(auto patch, sender_patch(address, *exchange.sender));
      placed.patches.push_back(std::move(patch));
    } else {
      placed.patches.push_back(std::nullopt);
    }
  }
  return placed;
}

}  // namespace

Result<TileExchangePlans> build_tile_exchange_plans(const vrk_compiler::LoweredTileProgram& program,
                                                    std::span<const StaticTemplateRegion> template_regions,
                                                    std::size_t exchange_count,
                                                    std::span<const ProfileCode> profile_code,
                                                    std::uint32_t invocations) {
  const vrk_parallel::Scratch<static_codegen::TileSteps> steps;
  steps->assign(program);
  // The step lists size the work lists themselves.
  static_cast<void>(exchange_count);
  return build_tile_exchange_plans(*steps, template_regions, profile_code, invocations);
}

Result<TileExchangePlans> build_tile_exchange_plans(const static_codegen::TileSteps& program,
                                                    std::span<const StaticTemplateRegion> template_regions,
                                                    std::span<const ProfileCode> profile_code,
                                                    std::uint32_t invocations) {
  const vrk_parallel::Scratch<ExchangePlanScratch> lease;
  ExchangePlanScratch& scratch = *lease;
  PreparedRows& prepared = prepare_rows(program, template_regions, scratch);
  VRK_TRY(find_varying_keys(prepared));
  VRK_ASSIGN_OR_RETURN(PlacedRows placed, place_rows(prepared, scratch));

  // Compact runs would hide steps from the sampler and from template bodies.
  const bool runs_enabled = profile_code.empty() && template_regions.empty();
  VRK_ASSIGN_OR_RETURN(auto runs_and_end, static_codegen::detail::plan_exchange_compute_runs(
                                              program, placed.addresses, placed.cursor, runs_enabled));
  auto& [runs, end] = runs_and_end;

  std::vector<WordSpan>& plan_rows = scratch.plan_rows;
  plan_rows.clear();
  plan_rows.reserve(prepared.exchanges.size());
  for (const PreparedExchange& exchange : prepared.exchanges) plan_rows.push_back(exchange.row);
  VRK_ASSIGN_OR_RETURN(
      std::vector<StaticTemplatePlan> templates,
      static_codegen::detail::plan_static_templates(program, placed.addresses, plan_rows, placed.patches,
                                                    template_regions, 0, invocations >= 2));

  return TileExchangePlans{
      .addresses = std::move(placed.addresses),
      // Moved into a list of its own size: plans stay alive for the whole package.
      .rows = std::vector<std::pair<std::uint32_t, Words>>(std::make_move_iterator(placed.stored.begin()),
                                                           std::make_move_iterator(placed.stored.end())),
      .compute_runs = std::move(runs),
      .templates = std::move(templates),
      .end = end,
  };
}

}  // namespace vrk_runtime
