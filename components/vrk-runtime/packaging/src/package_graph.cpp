// The packaging pipeline: its stages in order over one `Packaging`, each
// handing its per-tile lists to the next; per-tile work runs on oneTBB's
// workers (host runtime packing and template placement too, their reports
// and failures taken in tile order afterwards), links and assembly on the
// calling thread in tile order.

#include "vrk_runtime/packaging/package_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "package_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/resource_use.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/host_packet.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_parallel/scratch.hpp"
#include "vrk_runtime/address_ranges.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"
#include "vrk_runtime/packaging/host_runtime.hpp"
#include "vrk_runtime/packaging/link.hpp"
#include "vrk_runtime/packaging/overlap_check.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/packaging/template_data.hpp"
#include "vrk_runtime/packaging/testing/stage_times.hpp"
#include "vrk_runtime/packaging/tile_image.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"

namespace vrk_runtime {

namespace {

using packaging_detail::allocation_ranges_by_tile;
using packaging_testing::StageTime;
using vrk_compiler::LoweredTileProgram;

constexpr std::string_view kTarget = "vrk_runtime::packaging";
constexpr std::string_view kCodeRoomTarget = "vrk_runtime::packaging::code_room";

vrk_base::log::Text hex(std::uint32_t value) { return vrk_base::log::display(fmt::format("0x{:x}", value)); }

std::string debug_ranges(std::span<const AddressRange> ranges) {
  return vrk_base::debug_list(ranges, [](const AddressRange& r) { return fmt::format("({}, {})", r.first, r.second); });
}

// Times the stages of one call when a benchmark asks for it.
class StageClock {
 public:
  explicit StageClock(std::vector<StageTime>* times)
      : times_(times), last_cpu_(times ? vrk_base::process_cpu_time() : std::chrono::nanoseconds{}) {}
  void lap(std::string_view stage) {
    if (!times_) return;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds cpu = vrk_base::process_cpu_time();
    const std::size_t regions = vrk_parallel::regions_started();
    times_->push_back({stage, now - last_, cpu - last_cpu_, regions != last_regions_});
    last_ = now;
    last_cpu_ = cpu;
    last_regions_ = regions;
  }

 private:
  std::vector<StageTime>* times_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds last_cpu_{};
  std::size_t last_regions_ = vrk_parallel::regions_started();
};

// One tile's host phase calls, from its host plans, for code generation,
// into the lists of a worker's previous tile.
const HostCode& host_code(const TileHostPlans& plans, std::uint16_t physical, const StaticHostLayout& layout,
                          HostCode& code) {
  const std::size_t weights = layout.weights.size();
  const std::size_t inputs = layout.inputs.size();
  host_phase_calls(plans, physical, 0, layout.weights, code.weights);
  host_phase_calls(plans, physical, weights, layout.inputs, code.inputs);
  host_phase_calls(plans, physical, weights + inputs, layout.outputs, code.outputs);
  return code;
}

void log_planned_transfer(std::size_t index, const StaticHostTransfer& transfer, std::uint16_t xreq) {
  std::vector<vrk_base::log::Field> fields{
      {"index", index},
      {"direction", vrk_base::log::display(std::string(debug(transfer.direction)))},
      {"physical_tile", transfer.physical_tile},
      {"xreq_physical_tile", xreq},
      {"tile_address", hex(transfer.tile_address)},
      {"host_offset", hex(transfer.host_offset)},
      {"bytes", transfer.bytes},
  };
  if (transfer.copy_destination) fields.emplace_back("copy_destination", hex(*transfer.copy_destination));
  vrk_base::log::emit_fields(vrk_base::log::Level::Debug, kTarget, "planned static host transfer", fields);
}

void log_packed_host_runtime(const PackedHostRuntime& packed, const TileHostPlans& plans) {
  if (!vrk_base::log::enabled(vrk_base::log::Level::Info, kTarget)) return;
  std::vector<vrk_base::log::Field> fields{{"ranges", vrk_base::log::display(debug_ranges(packed.ranges))}};
  if (plans.transfer_count > 0) {
    fields.emplace_back("first_plan", hex(plans.address(0)));
    if (const auto copy = plans.packet_copy(0)) fields.emplace_back("first_packet", hex(copy->source));
    if (const auto table = plans.run_table(0)) fields.emplace_back("first_run_table", hex(*table));
  }
  fields.emplace_back("worker_sync", hex(packed.worker_sync_address));
  fields.emplace_back("completion", hex(packed.completion_address));
  vrk_base::log::emit_fields(vrk_base::log::Level::Info, kTarget, "packed segmented host runtime", fields);
}

std::uint64_t total_length(std::span<const AddressRange> ranges) {
  std::uint64_t total = 0;
  for (const auto& [start, end] : ranges) total += end - start;
  return total;
}

// The plan region of a tile: its stored rows and compact-run tables.
Result<std::vector<std::uint8_t>> exchange_plan_region(const TileExchangePlans& plans) {
  std::vector<AddressedWords> pieces;
  pieces.reserve(plans.rows.size() + plans.compute_runs.size());
  for (const auto& [address, words] : plans.rows) pieces.push_back({address, words});
  for (const ExchangeComputeRun& run : plans.compute_runs) pieces.push_back({run.table_address, run.table_entries});
  return words_region(kExchangePlanBase, plans.end - kExchangePlanBase, pieces);
}

// A tile's image assembled on a worker, with its blobs in a package of its
// own.
struct AssembledTile {
  vrk_package::Application blobs;
  vrk_package::TileImage tile;
};

// Everything one packaging call builds, stage by stage. The objects are only
// read, and so is the graph but for the phases of a `releasing_phases` one;
// nothing outlives the call but the application.
struct Packaging {
  Packaging(const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
            std::span<const ProfileCode> profile_code,
            std::optional<std::span<const LoweredTileProgram>> lowered_programs,
            std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations)
      : graph(graph),
        objects(objects),
        profile_code(profile_code),
        lowered_programs(lowered_programs),
        template_regions(template_regions),
        invocations(invocations) {}
  Packaging(const Packaging&) = delete;
  Packaging& operator=(const Packaging&) = delete;

  const ExecutableGraph& graph;
  std::span<const std::vector<std::uint8_t>> objects;
  std::span<const ProfileCode> profile_code;
  std::optional<std::span<const LoweredTileProgram>> lowered_programs;
  std::span<const StaticTemplateRegion> template_regions;
  std::uint32_t invocations = 0;
  // The graph when its phases are released as they are lowered.
  ExecutableGraph* releasing_phases = nullptr;

  std::optional<vrk_exchange::Topology> topology;
  // The schedule's programs when the caller gave none.
  std::vector<LoweredTileProgram> lowered_here;
  std::span<const LoweredTileProgram> programs;
  std::size_t tiles = 0;
  std::vector<std::vector<AddressRange>> allocation_ranges;
  std::size_t exchange_count = 0;
  std::vector<std::uint16_t> physical;
  std::vector<TileExchangePlans> exchange_plans;
  // The distinct kernels of each program, taken from the read of the
  // program that exchange planning makes, for the retained symbols and the
  // first generation. They view the programs' specialization keys.
  std::vector<std::vector<std::string_view>> kernels;
  StaticHostLayout layout;
  std::vector<StaticHostTransfer> host_transfers;
  std::vector<std::vector<std::uint32_t>> active_phases;
  std::vector<TileHostPlans> host_plans;
  std::vector<RetainedSymbols> retained;
  PreliminaryLinkCache preliminary_cache;
  std::vector<const vrk_elf::LinkedImage*> preliminary_images;
  std::vector<std::uint32_t> first_sizes;
  std::vector<AddressRange> program_reservations;
  std::vector<AddressRange> support_reservations;
  std::vector<std::vector<AddressRange>> host_runtime_ranges;
  std::vector<std::uint32_t> worker_sync_addresses;
  std::vector<std::uint32_t> completion_addresses;
  std::vector<std::vector<AddressRange>> template_record_ranges;
  // Only the lengths of the second generation are kept: they fix the
  // executable regions, and the third generation must match them.
  std::vector<std::size_t> second_sizes;
  std::vector<std::uint32_t> program_bases;
  std::vector<ExecutableRegions> image_regions;
  FinalLinkCache image_cache;
  std::vector<const vrk_elf::LinkedImage*> images;
  std::vector<std::vector<std::uint8_t>> generated;
  // The programs' tiles, kept once the programs are freed.
  std::vector<std::uint16_t> logical_tiles;
  InitialContents initial;
  std::uint32_t completion_physical = 0;
  std::size_t completion_position = 0;
  std::size_t max_program_bytes = 0;
  std::vector<AssembledTile> assembled;
  vrk_package::Application app;
  // Work left to the workers until the end of the call, however the call
  // ends. Last, so that it ends first: it frees the lists above.
  vrk_parallel::Background releasing;

  const ProfileCode* profile_of(std::size_t i) const { return profile_code.empty() ? nullptr : &profile_code[i]; }
};

// Helpers that several stages share.

Result<TileHostPlans> build_host_plans(const Packaging& p, std::size_t i) {
  const std::span<const std::uint32_t> active = p.physical[i] < p.active_phases.size()
                                                    ? std::span<const std::uint32_t>(p.active_phases[p.physical[i]])
                                                    : std::span<const std::uint32_t>();
  return build_tile_host_plans(*p.topology, p.programs[i], p.exchange_plans[i], p.layout, p.host_transfers, active);
}

std::optional<AddressRange> image_in_tail(const Packaging& p, std::size_t i) {
  return support_image_in_program_tail(p.preliminary_images[i]->bytes.size(), p.program_reservations[i],
                                       p.first_sizes[i]);
}

// Moves a tile's runtime image into its program tail, if it is not there
// yet and fits; whether it moved.
bool move_image_into_tail(Packaging& p, std::size_t i) {
  if (support_in_program_tail(p.support_reservations[i], p.program_reservations[i])) return false;
  const auto in_tail = image_in_tail(p, i);
  if (in_tail) p.support_reservations[i] = *in_tail;
  return in_tail.has_value();
}

// Host code that finds no room beside the program or in a free granule
// takes the rest of the image's own granule, behind the image.
bool share_image_granule(Packaging& p, std::size_t i) {
  if (support_linked_in_place(p.support_reservations[i], p.program_reservations[i])) return false;
  const auto shared = support_image_at_granule_start(p.preliminary_images[i]->bytes.size(), p.support_reservations[i]);
  if (shared) p.support_reservations[i] = *shared;
  return shared.has_value();
}

Result<void> pack_tile_host_runtime(Packaging& p, std::size_t i) {
  VRK_ASSIGN_OR_RETURN(PackedHostRuntime packed,
                       pack_host_runtime(p.host_plans[i], {.allocation_ranges = p.allocation_ranges[i],
                                                           .tile = p.programs[i].tile,
                                                           .runtime_end = p.exchange_plans[i].end,
                                                           .program_reservation = p.program_reservations[i],
                                                           .support_reservation = p.support_reservations[i],
                                                           .program_size = p.first_sizes[i]}));
  p.worker_sync_addresses[i] = packed.worker_sync_address;
  p.completion_addresses[i] = packed.completion_address;
  p.host_runtime_ranges[i] = std::move(packed.ranges);
  return {};
}

// The report of logical tile 0, from what its packing left.
void log_tile_host_runtime(const Packaging& p, std::size_t i) {
  if (p.programs[i].tile != 0) return;
  log_packed_host_runtime({.ranges = p.host_runtime_ranges[i],
                           .worker_sync_address = p.worker_sync_addresses[i],
                           .completion_address = p.completion_addresses[i]},
                          p.host_plans[i]);
}

Result<std::vector<AddressRange>> place_tile_template_data(Packaging& p, std::size_t i) {
  return place_template_data(p.exchange_plans[i].templates, {.allocation_ranges = p.allocation_ranges[i],
                                                             .tile = p.programs[i].tile,
                                                             .runtime_end = p.exchange_plans[i].end,
                                                             .host_runtime_ranges = p.host_runtime_ranges[i],
                                                             .program_reservation = p.program_reservations[i],
                                                             .support_reservation = p.support_reservations[i]});
}

// A code generation of tile i's program with `symbols` at `base`.
Result<std::vector<std::uint8_t>> generate(const Packaging& p, std::size_t i, const static_codegen::SymbolMap& symbols,
                                           std::uint32_t base, HostCode& calls) {
  const TileExchangePlans& plans = p.exchange_plans[i];
  return static_codegen::emit(p.programs[i], symbols, plans.addresses, plans.compute_runs, plans.templates,
                              host_code(p.host_plans[i], p.physical[i], p.layout, calls), p.profile_of(i), base,
                              p.invocations);
}

// The stages, in order.
namespace package_stage {

Result<void> topology(Packaging& p) {
  p.topology = vrk_exchange::Topology::k710();
  if (p.graph.schedule.tile_count != p.topology->tile_count())
    return vrk_base::failure("the direct K710 runtime requires a schedule for every discovered tile");
  return {};
}

Result<void> resident_host_bindings(Packaging& p) { return validate_resident_host_bindings(p.graph, *p.topology); }

Result<void> allocations_and_lowering(Packaging& p) {
  VRK_TRY(p.graph.schedule.validate_allocations());
  if (p.releasing_phases) {
    VRK_ASSIGN_OR_RETURN(p.lowered_here,
                         p.releasing_phases->schedule.lower_tile_programs_releasing_phases(*p.topology));
  } else if (!p.lowered_programs) {
    VRK_ASSIGN_OR_RETURN(p.lowered_here, p.graph.schedule.lower_tile_programs(*p.topology));
  }
  p.programs = p.lowered_programs ? *p.lowered_programs : p.lowered_here;
  p.tiles = p.programs.size();
  return {};
}

Result<void> profile_code_count(Packaging& p) {
  if (!p.profile_code.empty() && p.profile_code.size() != p.tiles)
    return vrk_base::failure("profile layout tile count differs from schedule");
  return {};
}

Result<void> allocation_ranges(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.allocation_ranges,
                       allocation_ranges_by_tile(p.graph.schedule.allocations.items(), p.graph.schedule.tile_count));
  return {};
}

// The first tile's: exchange planning, which reads every program, checks
// that the others have as many.
Result<void> exchange_launch_count(Packaging& p) {
  p.exchange_count = p.tiles == 0 ? 0
                                  : static_cast<std::size_t>(std::ranges::count_if(
                                        p.programs.front().steps, [](const auto& s) { return s.exchange() != nullptr; }));
  return {};
}

Result<void> exchange_plans(Packaging& p) {
  p.physical.resize(p.tiles);
  for (std::size_t i = 0; i < p.tiles; ++i) {
    VRK_ASSIGN_OR_RETURN(p.physical[i], p.topology->physical(p.programs[i].tile));
  }
  p.kernels.resize(p.tiles);
  VRK_ASSIGN_OR_RETURN(
      p.exchange_plans,
      vrk_parallel::indexed_results<TileExchangePlans>(p.tiles, [&](std::size_t i) -> Result<TileExchangePlans> {
        // The one full read of the program before code generation: at full
        // size the programs take gigabytes, and each read waits on memory.
        const vrk_parallel::Scratch<static_codegen::TileSteps> steps;
        steps->assign(p.programs[i]);
        if (steps->exchange_count() != p.exchange_count)
          return vrk_base::failure("per-tile programs disagree on exchange launch count");
        p.kernels[i].assign(steps->kernels().begin(), steps->kernels().end());
        return build_tile_exchange_plans(*steps, p.template_regions, p.profile_code, p.invocations);
      }));
  std::uint32_t minimum = kExchangePlanBase, maximum = kExchangePlanBase;
  if (p.tiles > 0) {
    // The elements, not copies of the whole plans.
    const auto [low, high] = std::ranges::minmax_element(p.exchange_plans, {}, &TileExchangePlans::end);
    minimum = low->end;
    maximum = high->end;
  }
  VRK_DEBUG(kTarget, "deduplicated device exchange plans", {"minimum_plan_end", hex(minimum)},
            {"maximum_plan_end", hex(maximum)});
  return {};
}

Result<void> host_layout(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.layout, build_static_host_layout(p.graph, p.invocations));
  p.host_transfers = p.layout.weights;
  p.host_transfers.insert(p.host_transfers.end(), p.layout.inputs.begin(), p.layout.inputs.end());
  p.host_transfers.insert(p.host_transfers.end(), p.layout.outputs.begin(), p.layout.outputs.end());
  // A full-size package has about a hundred thousand transfers: their
  // fields are formatted only when the event is logged.
  const bool log_transfers = vrk_base::log::enabled(vrk_base::log::Level::Debug, kTarget);
  for (std::size_t index = 0; index < p.host_transfers.size(); ++index) {
    VRK_ASSIGN_OR_RETURN(const vrk_exchange::HostHierarchy hierarchy,
                         vrk_exchange::host_hierarchy(p.host_transfers[index].physical_tile));
    if (log_transfers) log_planned_transfer(index, p.host_transfers[index], hierarchy.xreq_physical_tile);
  }
  return {};
}

Result<void> host_plans(Packaging& p) {
  p.active_phases = host_phases_by_tile(p.host_transfers);
  VRK_ASSIGN_OR_RETURN(p.host_plans, vrk_parallel::indexed_results<TileHostPlans>(
                                         p.tiles, [&](std::size_t i) { return build_host_plans(p, i); }));
  return {};
}

Result<void> retained_symbols(Packaging& p) {
  const std::vector<std::string> runtime = runtime_symbols(!p.profile_code.empty(), !p.template_regions.empty());
  VRK_ASSIGN_OR_RETURN(
      p.retained,
      vrk_parallel::indexed_results<RetainedSymbols>(p.tiles, [&](std::size_t i) -> Result<RetainedSymbols> {
        return vrk_runtime::retained_symbols(runtime, p.exchange_plans[i], p.kernels[i]);
      }));
  return {};
}

Result<void> preliminary_link(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.preliminary_cache, preliminary_links(p.objects, p.retained));
  p.preliminary_images.resize(p.tiles);
  for (std::size_t i = 0; i < p.tiles; ++i) {
    const auto found = p.preliminary_cache.find(p.retained[i]);
    if (found == p.preliminary_cache.end()) return vrk_base::failure("missing preliminary tile image");
    p.preliminary_images[i] = &found->second;
  }
  return {};
}

// For the sizes.
Result<void> first_generation(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.first_sizes,
                       (vrk_parallel::indexed_results_with<std::uint32_t, HostCode>(
                           p.tiles, [&](std::size_t i, HostCode& calls) -> Result<std::uint32_t> {
                             VRK_ASSIGN_OR_RETURN(
                                 const auto bytes,
                                 generate(p, i, static_codegen::first_generation_symbols(p.kernels[i]), 0, calls));
                             return vrk_base::narrow_or_error<std::uint32_t>(bytes.size());
                           })));
  return {};
}

// The program's and the runtime image's. The placers from here on take a
// tile's allocation ranges in any order; sorted and merged once, they merge
// them with their own instead of sorting them for every object they place.
Result<void> reservations(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.program_reservations, vrk_parallel::indexed_results<AddressRange>(p.tiles, [&](std::size_t i) {
                         return reserve_program(p.allocation_ranges[i], p.programs[i].tile, p.exchange_plans[i].end,
                                                p.first_sizes[i]);
                       }));
  // A runtime image that finds no granule of its own, or whose granule the
  // tile's static data needs (host runtime packing and template data),
  // moves into the program tail.
  VRK_ASSIGN_OR_RETURN(
      p.support_reservations,
      vrk_parallel::indexed_results<AddressRange>(p.tiles, [&](std::size_t i) -> Result<AddressRange> {
        auto support = reserve_support_image(p.allocation_ranges[i], p.programs[i].tile, p.exchange_plans[i].end,
                                             p.preliminary_images[i]->bytes.size(), p.program_reservations[i]);
        if (support) return support;
        if (const auto in_tail = image_in_tail(p, i)) return *in_tail;
        return support;
      }));
  return {};
}

Result<void> host_runtime_packing(Packaging& p) {
  p.host_runtime_ranges.resize(p.tiles);
  p.completion_addresses.resize(p.tiles);
  p.worker_sync_addresses.resize(p.tiles);
  // Every tile packs on a worker, reading and changing only its own lists;
  // the report and the first failure are then taken in tile order, where a
  // loop over the tiles would meet them.
  std::vector<std::optional<vrk_base::Error>> failures(p.tiles);
  vrk_parallel::for_each_range(0, p.tiles, [&](vrk_parallel::Range range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      // The plans change only when packing succeeds. Where the image has a
      // granule of its own, it first moves into the program tail (freeing
      // its granule for data), else it shares its granule with host code.
      if (auto packed = pack_tile_host_runtime(p, i); !packed) {
        const AddressRange own = p.support_reservations[i];
        if (move_image_into_tail(p, i) && pack_tile_host_runtime(p, i)) continue;
        p.support_reservations[i] = own;
        if (share_image_granule(p, i) && pack_tile_host_runtime(p, i)) continue;
        failures[i] = std::move(packed).error();
      }
    }
  });
  for (std::size_t i = 0; i < p.tiles; ++i) {
    if (failures[i]) return std::unexpected(std::move(*failures[i]));
    log_tile_host_runtime(p, i);
  }
  std::uint32_t minimum = kExchangePlanBase, maximum = kExchangePlanBase;
  if (p.tiles > 0) {
    const auto [low, high] = std::ranges::minmax_element(p.host_plans, {}, &TileHostPlans::end);
    minimum = low->end;
    maximum = high->end;
  }
  VRK_DEBUG(kTarget, "packed host exchange plans", {"minimum_end", hex(minimum)}, {"maximum_end", hex(maximum)});
  return {};
}

Result<void> template_data(Packaging& p) {
  if (const auto largest = largest_template_record_set(p.exchange_plans, p.programs)) {
    VRK_INFO(kTarget, "largest static template record set", {"logical_tile", largest->logical_tile},
             {"template", largest->name}, {"instances", largest->instances}, {"record_words", largest->record_words},
             {"adjacent_changed_words", largest->adjacent_changed_words},
             {"narrow_delta_words", largest->narrow_delta_words});
  }
  p.template_record_ranges.resize(p.tiles);
  // On the workers as well: a tile that packs its host runtime again reports
  // it (logical tile 0) before its own failure, in tile order.
  struct TemplatePlacement {
    std::optional<vrk_base::Error> failure;
    bool repacked = false;
  };
  std::vector<TemplatePlacement> placements(p.tiles);
  vrk_parallel::for_each_range(0, p.tiles, [&](vrk_parallel::Range range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      auto placed = place_tile_template_data(p, i);
      if (!placed && move_image_into_tail(p, i)) {
        // The host runtime is packed again, from fresh plans, around the
        // image's new place.
        auto plans = build_host_plans(p, i);
        if (!plans) {
          placements[i].failure = std::move(plans).error();
          continue;
        }
        p.host_plans[i] = std::move(*plans);
        if (pack_tile_host_runtime(p, i)) {
          placements[i].repacked = true;
          if (auto again = place_tile_template_data(p, i)) placed = std::move(again);
        }
      }
      if (!placed) {
        placements[i].failure = std::move(placed).error();
        continue;
      }
      p.template_record_ranges[i] = std::move(*placed);
    }
  });
  for (std::size_t i = 0; i < p.tiles; ++i) {
    if (placements[i].repacked) log_tile_host_runtime(p, i);
    if (placements[i].failure) return std::unexpected(std::move(*placements[i].failure));
  }
  return {};
}

// With the static data at its final place.
Result<void> second_generation(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.second_sizes, (vrk_parallel::indexed_results_with<std::size_t, HostCode>(
                                           p.tiles, [&](std::size_t i, HostCode& calls) -> Result<std::size_t> {
                                             VRK_ASSIGN_OR_RETURN(
                                                 const auto bytes,
                                                 generate(p, i, p.preliminary_images[i]->symbols, 0, calls));
                                             return bytes.size();
                                           })));
  for (std::size_t i = 0; i < p.tiles; ++i)
    if (p.second_sizes[i] != p.first_sizes[i])
      return vrk_base::failure("generated program size changed after static-data relocation");
  return {};
}

// Around everything placed so far.
Result<void> executable_regions(Packaging& p) {
  p.program_bases.resize(p.tiles);
  for (std::size_t i = 0; i < p.tiles; ++i) p.program_bases[i] = p.program_reservations[i].first;
  VRK_ASSIGN_OR_RETURN(
      p.image_regions,
      vrk_parallel::indexed_results<ExecutableRegions>(p.tiles, [&](std::size_t i) -> Result<ExecutableRegions> {
        VRK_ASSIGN_OR_RETURN(const std::uint32_t length, vrk_base::narrow_or_error<std::uint32_t>(p.second_sizes[i]));
        const auto end = vrk_base::checked_add(p.program_bases[i], length);
        if (!end) return vrk_base::failure("generated program address overflow");
        std::vector<AddressRange> reserved = p.host_runtime_ranges[i];
        reserved.insert(reserved.end(), p.template_record_ranges[i].begin(), p.template_record_ranges[i].end());
        reserved.emplace_back(p.program_bases[i], *end);
        // An image in the program tail or sharing its granule with host code
        // is linked right there.
        if (support_linked_in_place(p.support_reservations[i], p.program_reservations[i]))
          return ExecutableRegions{p.support_reservations[i]};
        return executable_regions_for_tile(p.allocation_ranges[i], p.exchange_plans[i].end, reserved);
      }));
  return {};
}

Result<void> final_link(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.image_cache, final_links(p.objects, p.image_regions, p.retained));
  VRK_ASSIGN_OR_RETURN(p.images, vrk_parallel::indexed_results<const vrk_elf::LinkedImage*>(
                                     p.tiles, [&](std::size_t i) -> Result<const vrk_elf::LinkedImage*> {
                                       const auto found =
                                           p.image_cache.find(std::make_pair(p.image_regions[i], p.retained[i]));
                                       if (found == p.image_cache.end())
                                         return vrk_base::failure("missing linked tile image");
                                       return &found->second;
                                     }));
  return {};
}

Result<void> largest_program_report(Packaging& p) {
  if (p.tiles == 0) return {};
  std::size_t largest = 0;
  for (std::size_t i = 0; i < p.tiles; ++i)
    if (p.second_sizes[i] >= p.second_sizes[largest]) largest = i;
  const TileExchangePlans& plans = p.exchange_plans[largest];
  const std::size_t generated = p.second_sizes[largest];
  const std::size_t support = p.images[largest]->bytes.size();
  const std::uint32_t plan_bytes = plans.end - kExchangePlanBase;
  const std::uint64_t host_bytes = total_length(p.host_runtime_ranges[largest]);
  if (plans.templates.empty()) {
    const StepCodeSize steps = static_codegen::step_code_size(p.programs[largest], plans.compute_runs);
    const std::size_t accounted = steps.exchange + steps.compute + steps.fused_run;
    VRK_INFO(kTarget, "largest generated tile program breakdown", {"logical_tile", p.programs[largest].tile},
             {"generated_bytes", generated}, {"generated_exchange_bytes", steps.exchange},
             {"generated_compute_bytes", steps.compute}, {"generated_unrolled_compute_calls", steps.compute_calls},
             {"generated_fused_compute_calls", steps.fused_compute_calls},
             {"generated_compute_argument_words", steps.compute_argument_words},
             {"generated_fused_run_bytes", steps.fused_run}, {"generated_fused_runs", plans.compute_runs.size()},
             {"generated_host_and_control_bytes", generated > accounted ? generated - accounted : 0},
             {"support_image_bytes", support}, {"exchange_plan_bytes", plan_bytes},
             {"host_plan_and_state_bytes", host_bytes});
  } else {
    std::vector<std::string> names;
    for (const StaticTemplatePlan& plan : plans.templates) names.push_back(plan.name);
    VRK_INFO(kTarget, "largest generated tile program uses static templates",
             {"logical_tile", p.programs[largest].tile}, {"generated_bytes", generated},
             {"template_names", vrk_base::log::display(vrk_base::debug_list(
                                    names, [](const std::string& n) { return vrk_base::debug_str(n); }))},
             {"template_instances", template_instances(plans.templates)},
             {"template_record_bytes", template_record_bytes(plans.templates)}, {"support_image_bytes", support},
             {"exchange_plan_bytes", plan_bytes}, {"host_plan_and_state_bytes", host_bytes});
  }
  return {};
}

// At the program's place with the final symbols.
Result<void> third_generation(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(p.generated, (vrk_parallel::indexed_results_with<std::vector<std::uint8_t>, HostCode>(
                                        p.tiles, [&](std::size_t i, HostCode& calls) {
                                          return generate(p, i, p.images[i]->symbols, p.program_bases[i], calls);
                                        })));
  for (std::size_t i = 0; i < p.tiles; ++i)
    if (p.generated[i].size() != p.second_sizes[i])
      return vrk_base::failure("generated program size changed after executable placement");
  // This was the programs' last reader: the stages after it need only their
  // tiles, and at full size the programs take gigabytes.
  p.logical_tiles.resize(p.tiles);
  for (std::size_t i = 0; i < p.tiles; ++i) p.logical_tiles[i] = p.programs[i].tile;
  vrk_compiler::release_tile_programs(p.lowered_here);
  return {};
}

// No tensor may overlap a static object.
Result<void> overlap_check(Packaging& p) {
  std::vector<TileStaticObjects> statics(p.tiles);
  for (std::size_t i = 0; i < p.tiles; ++i)
    statics[i] = {.image = p.images[i],
                  .program_base = p.program_bases[i],
                  .program_bytes = p.generated[i].size(),
                  .runtime_end = p.exchange_plans[i].end,
                  .host_runtime_ranges = p.host_runtime_ranges[i],
                  .template_record_ranges = p.template_record_ranges[i]};
  VRK_TRY(check_static_overlaps(p.graph.schedule.allocations.items(), statics));
  // The tile that packaging left the least room for code, for the sweeps
  // over model sizes that look for the next run to run short.
  if (p.tiles > 0 && vrk_base::log::enabled(vrk_base::log::Level::Debug, kCodeRoomTarget)) {
    std::vector<std::uint32_t> free(p.tiles);
    vrk_parallel::for_each(0, p.tiles, [&](std::size_t i) {
      std::vector<AddressRange> placed = p.host_runtime_ranges[i];
      placed.insert(placed.end(), p.template_record_ranges[i].begin(), p.template_record_ranges[i].end());
      placed.emplace_back(p.program_bases[i], p.program_bases[i] + static_cast<std::uint32_t>(p.generated[i].size()));
      for (const vrk_elf::LinkedSegment& segment : p.images[i]->segments)
        placed.emplace_back(segment.address, segment.address + static_cast<std::uint32_t>(segment.size));
      free[i] = free_code_bytes(p.allocation_ranges[i], p.exchange_plans[i].end, placed);
    });
    const std::size_t tightest = static_cast<std::size_t>(std::ranges::min_element(free) - free.begin());
    VRK_DEBUG(kCodeRoomTarget, "tightest tile code room", {"logical_tile", p.logical_tiles[tightest]},
              {"free_code_bytes", free[tightest]}, {"generated_bytes", p.generated[tightest].size()});
  }
  return {};
}

Result<void> initial_contents_and_completion_tile(Packaging& p) {
  for (const InitialBuffer& buffer : p.graph.initial_buffers)
    p.initial[{buffer.tile, buffer.address}] = words_to_bytes(buffer.words);
  std::optional<std::uint32_t> completion_physical;
  for (const vrk_package::Binding& binding : p.graph.outputs) {
    if (!binding.slices.empty()) {
      completion_physical = binding.slices.front().tile;
      break;
    }
  }
  if (!completion_physical && p.tiles > 0) completion_physical = p.physical.front();
  if (!completion_physical) return vrk_base::failure("static graph has no tile for diagnostic completion");
  const auto completion_tile = std::ranges::find(p.physical, *completion_physical);
  if (completion_tile == p.physical.end())
    return vrk_base::failure("diagnostic completion tile is outside the schedule");
  p.completion_physical = *completion_physical;
  p.completion_position = static_cast<std::size_t>(completion_tile - p.physical.begin());
  for (const auto& program : p.generated) p.max_program_bytes = std::max(p.max_program_bytes, program.size());
  return {};
}

// Each tile's image is assembled on a worker with its blobs (hashed there)
// in a package of its own; the blobs then join the package tile by tile in
// the order that one call per blob would add them, so the indices and the
// deduplication are those of an assembly in tile order.
Result<void> assembly(Packaging& p) {
  VRK_ASSIGN_OR_RETURN(
      p.assembled, vrk_parallel::indexed_results<AssembledTile>(p.tiles, [&](std::size_t i) -> Result<AssembledTile> {
        AssembledTile out;
        TileImageParts parts;
        parts.image = p.images[i];
        parts.patch = {.program_base = p.program_bases[i],
                       .logical_tile = p.logical_tiles[i],
                       .physical_tile = p.physical[i],
                       .worker_sync_address = p.worker_sync_addresses[i],
                       .staging_address = p.layout.staging_address,
                       .completion_address = p.completion_addresses[i]};
        parts.profiled = !p.profile_code.empty();
        parts.program = std::move(p.generated[i]);
        VRK_ASSIGN_OR_RETURN(parts.plan_region, exchange_plan_region(p.exchange_plans[i]));
        std::vector<PackedRegion> regions;
        regions.reserve(p.host_runtime_ranges[i].size());
        for (const auto& [start, end] : p.host_runtime_ranges[i])
          regions.emplace_back(start, std::vector<std::uint8_t>(end - start, 0));
        const TileHostPlans& plans = p.host_plans[i];
        VRK_TRY(write_static_host_plans(
            p.physical[i], {.transfers = p.host_transfers, .follower = plans.follower, .phases = plans.phases},
            regions));
        parts.host_regions = std::move(regions);
        VRK_ASSIGN_OR_RETURN(parts.template_data,
                             template_data_segments(p.exchange_plans[i].templates, p.images[i]->symbols));
        VRK_ASSIGN_OR_RETURN(out.tile, assemble_tile_image(out.blobs, std::move(parts)));
        VRK_TRY(append_initial_segments(out.blobs, out.tile.segments, p.initial, p.logical_tiles[i]));
        return out;
      }));
  p.app.tiles.reserve(p.tiles);
  {
    std::size_t blobs = 0;
    for (const AssembledTile& tile : p.assembled) blobs += tile.blobs.blobs.size();
    p.app.blobs.reserve(blobs);
    p.app.blob_indices.reserve(blobs);
  }
  std::vector<vrk_package::Application*> tile_blobs;
  tile_blobs.reserve(p.assembled.size());
  for (AssembledTile& tile : p.assembled) tile_blobs.push_back(&tile.blobs);
  const std::vector<std::vector<std::uint64_t>> indices = p.app.take_blobs(tile_blobs);
  for (std::size_t i = 0; i < p.assembled.size(); ++i) {
    AssembledTile& tile = p.assembled[i];
    for (vrk_package::Segment& segment : tile.tile.segments) segment.blob = indices[i][segment.blob];
    p.app.tiles.push_back(std::move(tile.tile));
  }
  // Nothing from here on reads the per-tile lists of the stages before: at
  // full size they hold millions of objects, which one thread would take
  // seconds to free. The workers free them while this thread completes and
  // validates the package; not while it joins the blobs, whose one thread
  // the frees would slow down.
  p.releasing.run([&p] {
    vrk_parallel::release_each(p.assembled);
    vrk_parallel::release_each(p.exchange_plans);
    vrk_parallel::release_each(p.host_plans);
    vrk_parallel::release_each(p.allocation_ranges);
    vrk_parallel::release_each(p.host_runtime_ranges);
    vrk_parallel::release_each(p.template_record_ranges);
  });
  complete_application(p.app, p.graph, p.completion_physical, p.completion_addresses[p.completion_position],
                       p.layout.protocol);
  return {};
}

Result<void> validation_and_report(Packaging& p) {
  VRK_TRY(p.app.validate());
  p.releasing.wait();
  if (!vrk_base::log::enabled(vrk_base::log::Level::Info, kTarget)) return {};
  std::optional<std::uint32_t> minimum_image, maximum_image;
  for (const auto& [key, image] : p.image_cache)
    for (const vrk_elf::LinkedSegment& segment : image.segments) {
      minimum_image = std::min(minimum_image.value_or(segment.address), segment.address);
      maximum_image = std::max(maximum_image.value_or(segment.address), segment.address);
    }
  const auto [minimum_base, maximum_base] =
      p.program_bases.empty() ? std::pair<std::uint32_t, std::uint32_t>{0, 0}
                              : std::pair{std::ranges::min(p.program_bases), std::ranges::max(p.program_bases)};
  VRK_INFO(kTarget, "packaged static executable graph", {"tiles", p.app.tiles.size()},
           {"exchange_launches", p.exchange_count}, {"host_inputs", p.graph.host_inputs.size()},
           {"host_outputs", p.graph.host_outputs.size()}, {"max_program_bytes", p.max_program_bytes},
           {"distinct_image_bases", p.image_cache.size()}, {"minimum_image_base", hex(minimum_image.value_or(0))},
           {"maximum_image_base", hex(maximum_image.value_or(0))}, {"minimum_program_base", hex(minimum_base)},
           {"maximum_program_base", hex(maximum_base)});
  return {};
}

}  // namespace package_stage

struct Stage {
  // The name the stage timer records.
  std::string_view name;
  Result<void> (*run)(Packaging&);
};

// Packaging, stage by stage.
constexpr Stage kStages[] = {
    {"topology", package_stage::topology},
    {"resident host bindings", package_stage::resident_host_bindings},
    {"allocations and lowering", package_stage::allocations_and_lowering},
    {"profile code count", package_stage::profile_code_count},
    {"allocation ranges", package_stage::allocation_ranges},
    {"exchange launch count", package_stage::exchange_launch_count},
    {"exchange plans", package_stage::exchange_plans},
    {"host layout", package_stage::host_layout},
    {"host plans", package_stage::host_plans},
    {"retained symbols", package_stage::retained_symbols},
    {"preliminary link", package_stage::preliminary_link},
    {"first generation", package_stage::first_generation},
    {"reservations", package_stage::reservations},
    {"host runtime packing", package_stage::host_runtime_packing},
    {"template data", package_stage::template_data},
    {"second generation", package_stage::second_generation},
    {"executable regions", package_stage::executable_regions},
    {"final link", package_stage::final_link},
    {"largest-program report", package_stage::largest_program_report},
    {"third generation", package_stage::third_generation},
    {"overlap check", package_stage::overlap_check},
    {"initial contents and completion tile", package_stage::initial_contents_and_completion_tile},
    {"assembly", package_stage::assembly},
    {"validation and report", package_stage::validation_and_report},
};

Result<vrk_package::Application> package_graph_staged(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const ProfileCode> profile_code, std::optional<std::span<const LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations, std::vector<StageTime>* times,
    ExecutableGraph* releasing_phases = nullptr) {
  Packaging packaging(graph, objects, profile_code, lowered_programs, template_regions, invocations);
  packaging.releasing_phases = releasing_phases;
  StageClock clock(times);
  for (std::size_t index = 0; index < std::size(kStages); ++index) {
    const Stage& stage = kStages[index];
    if (Result<void> done = stage.run(packaging); !done) {
      // The error keeps its own text, which many stages' callees share: the
      // event says which stage it ended.
      VRK_INFO(kTarget, "packaging stage failed", {"stage", std::string(stage.name)}, {"stage_number", index + 1});
      return std::unexpected(std::move(done).error());
    }
    clock.lap(stage.name);
  }
  return std::move(packaging.app);
}

}  // namespace

Result<vrk_package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const vrk_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  return package_graph_staged(graph, objects, profile_code, lowered_programs, template_regions, invocations, nullptr);
}

Result<vrk_package::Application> package_graph_repeated(const ExecutableGraph& graph,
                                                        std::span<const std::vector<std::uint8_t>> objects,
                                                        std::uint32_t invocations) {
  if (invocations == 0) return vrk_base::failure("graph invocation count must be nonzero");
  return package_graph_impl(graph, objects, {}, std::nullopt, {}, invocations);
}

Result<vrk_package::Application> package_graph_repeated_with_templates(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::uint32_t invocations) {
  if (invocations == 0) return vrk_base::failure("graph invocation count must be nonzero");
  return package_graph_impl(graph, objects, {}, std::nullopt, templates, invocations);
}

Result<vrk_package::Application> package_graph_repeated_with_templates_releasing_phases(
    ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> templates, std::uint32_t invocations) {
  if (invocations == 0) return vrk_base::failure("graph invocation count must be nonzero");
  return package_graph_staged(graph, objects, {}, std::nullopt, templates, invocations, nullptr, &graph);
}

namespace packaging_testing {

Result<vrk_package::Application> package_graph_timed(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const vrk_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations, std::vector<StageTime>& times) {
  return package_graph_staged(graph, objects, profile_code, lowered_programs, template_regions, invocations, &times);
}

}  // namespace packaging_testing

}  // namespace vrk_runtime
