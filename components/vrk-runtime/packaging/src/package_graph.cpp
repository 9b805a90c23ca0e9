// The packaging pipeline: its stages in order, each handing its per-tile
// lists to the next; per-tile work runs on oneTBB's workers (host runtime
// packing and template placement too, their reports and failures taken in
// tile order afterwards), links and assembly on the calling thread in tile
// order.

#include "vrk_runtime/packaging/package_graph.hpp"

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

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
#include "vrk_runtime/address_ranges.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"
#include "vrk_runtime/packaging/host_runtime.hpp"
#include "vrk_runtime/packaging/link.hpp"
#include "vrk_runtime/packaging/overlap_check.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/packaging/template_data.hpp"
#include "vrk_runtime/packaging/tile_image.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"

namespace vrk_runtime {

namespace {

using packaging_detail::parallel_indexed;
using packaging_detail::parallel_indexed_with;
using packaging_detail::release_indexed;
using packaging_detail::StageTime;
using vrk_compiler::LoweredTileProgram;

constexpr std::string_view kTarget = "vrk_runtime::packaging";
constexpr std::string_view kCodeRoomTarget = "vrk_runtime::packaging::code_room";

template <class E>
vrk_base::Error convert(E error) {
  return vrk_base::Error(error);
}

vrk_base::log::Text hex(std::uint32_t value) { return vrk_base::log::display(fmt::format("0x{:x}", value)); }

std::string debug_ranges(std::span<const AddressRange> ranges) {
  return vrk_base::debug_list(ranges, [](const AddressRange& r) { return fmt::format("({}, {})", r.first, r.second); });
}

// Times the stages of one call when the benchmark asks for it.
class StageClock {
 public:
  explicit StageClock(std::vector<StageTime>* times)
      : times_(times), last_cpu_(times ? vrk_base::process_cpu_time() : std::chrono::nanoseconds{}) {}
  void lap(std::string_view stage) {
    if (!times_) return;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds cpu = vrk_base::process_cpu_time();
    times_->push_back({stage, now - last_, cpu - last_cpu_});
    last_ = now;
    last_cpu_ = cpu;
  }

 private:
  std::vector<StageTime>* times_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds last_cpu_{};
};

// Work left to oneTBB's workers until the end of the call, however the call
// ends.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { group_.wait(); }

  template <class F>
  void run(F&& work) {
    group_.run(std::forward<F>(work));
  }
  void wait() { group_.wait(); }

 private:
  tbb::task_group group_;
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

Result<std::uint32_t> program_length(std::size_t size) {
  if (auto length = vrk_base::narrow<std::uint32_t>(size)) return *length;
  return vrk_base::failure(vrk_base::kNarrowingFailure);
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

}  // namespace

namespace packaging_detail {

Result<vrk_package::Application> package_graph_timed(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations,
    std::vector<StageTime>* times) {
  StageClock clock(times);
  const vrk_compiler::Schedule& schedule = graph.schedule;

  // 1-3: topology, resident bindings, allocations and the programs.
  const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  if (schedule.tile_count != topology.tile_count())
    return vrk_base::failure("the direct K710 runtime requires a schedule for every discovered tile");
  VRK_TRY(validate_resident_host_bindings(graph, topology));
  clock.lap("resident bindings");
  VRK_TRY(schedule.validate_allocations(), convert<vrk_compiler::CompileError>);
  clock.lap("allocation check");
  std::vector<LoweredTileProgram> lowered_here;
  if (!lowered_programs) {
    VRK_ASSIGN_OR_RETURN(lowered_here, schedule.lower_tile_programs(topology), convert<vrk_compiler::CompileError>);
  }
  const std::span<const LoweredTileProgram> programs = lowered_programs ? *lowered_programs : lowered_here;
  const std::size_t tiles = programs.size();
  clock.lap("lowering");

  // 4-6.
  if (!profile_code.empty() && profile_code.size() != tiles)
    return vrk_base::failure("profile layout tile count differs from schedule");
  VRK_ASSIGN_OR_RETURN(std::vector<std::vector<AddressRange>> allocation_ranges,
                       allocation_ranges_by_tile(schedule.allocations.items(), schedule.tile_count));
  const auto exchange_steps = [](const LoweredTileProgram& program) {
    return static_cast<std::size_t>(std::ranges::count_if(program.steps, [](const auto& s) { return s.exchange() != nullptr; }));
  };
  const std::size_t exchange_count = tiles == 0 ? 0 : exchange_steps(programs.front());
  for (const LoweredTileProgram& program : programs)
    if (exchange_steps(program) != exchange_count)
      return vrk_base::failure("per-tile programs disagree on exchange launch count");
  std::vector<std::uint16_t> physical(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    VRK_ASSIGN_OR_RETURN(physical[i], topology.physical(programs[i].tile), convert<vrk_exchange::ExchangeError>);
  }
  const auto profile_of = [&](std::size_t i) { return profile_code.empty() ? nullptr : &profile_code[i]; };
  clock.lap("allocation ranges");

  // 7: exchange plans.
  VRK_ASSIGN_OR_RETURN(std::vector<TileExchangePlans> exchange_plans,
                       parallel_indexed<TileExchangePlans>(tiles, [&](std::size_t i) {
                         return build_tile_exchange_plans(programs[i], template_regions, exchange_count,
                                                          profile_code, invocations);
                       }));
  {
    std::uint32_t minimum = kExchangePlanBase, maximum = kExchangePlanBase;
    if (tiles > 0) {
      // The elements, not copies of the whole plans.
      const auto [low, high] = std::ranges::minmax_element(exchange_plans, {}, &TileExchangePlans::end);
      minimum = low->end;
      maximum = high->end;
    }
    VRK_DEBUG(kTarget, "deduplicated device exchange plans", {"minimum_plan_end", hex(minimum)},
              {"maximum_plan_end", hex(maximum)});
  }
  clock.lap("exchange plans");

  // 8: the host layout.
  VRK_ASSIGN_OR_RETURN(const StaticHostLayout layout, build_static_host_layout(graph, invocations));
  std::vector<StaticHostTransfer> host_transfers = layout.weights;
  host_transfers.insert(host_transfers.end(), layout.inputs.begin(), layout.inputs.end());
  host_transfers.insert(host_transfers.end(), layout.outputs.begin(), layout.outputs.end());
  // A full-size package has about a hundred thousand transfers: their
  // fields are formatted only when the event is logged.
  const bool log_transfers = vrk_base::log::enabled(vrk_base::log::Level::Debug, kTarget);
  for (std::size_t index = 0; index < host_transfers.size(); ++index) {
    VRK_ASSIGN_OR_RETURN(const vrk_exchange::HostHierarchy hierarchy,
                         vrk_exchange::host_hierarchy(host_transfers[index].physical_tile),
                         convert<vrk_exchange::ExchangeError>);
    if (log_transfers) log_planned_transfer(index, host_transfers[index], hierarchy.xreq_physical_tile);
  }
  clock.lap("host layout");

  // 9-10: host plans and retained symbols.
  const std::vector<std::vector<std::uint32_t>> active_phases = host_phases_by_tile(host_transfers);
  const auto build_host_plans = [&](std::size_t i) {
    const std::span<const std::uint32_t> active =
        physical[i] < active_phases.size() ? std::span<const std::uint32_t>(active_phases[physical[i]])
                                           : std::span<const std::uint32_t>();
    return build_tile_host_plans(topology, programs[i], exchange_plans[i], layout, host_transfers, active);
  };
  VRK_ASSIGN_OR_RETURN(std::vector<TileHostPlans> host_plans, parallel_indexed<TileHostPlans>(tiles, build_host_plans));
  clock.lap("host plans");
  const std::vector<std::string> runtime = runtime_symbols(!profile_code.empty(), !template_regions.empty());
  VRK_ASSIGN_OR_RETURN(const std::vector<RetainedSymbols> retained,
                       parallel_indexed<RetainedSymbols>(tiles, [&](std::size_t i) -> Result<RetainedSymbols> {
                         return retained_symbols(runtime, exchange_plans[i], programs[i]);
                       }));
  clock.lap("retained symbols");

  // 11: preliminary links.
  VRK_ASSIGN_OR_RETURN(const PreliminaryLinkCache preliminary_cache, preliminary_links(objects, retained));
  std::vector<const vrk_elf::LinkedImage*> preliminary_images(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    const auto found = preliminary_cache.find(retained[i]);
    if (found == preliminary_cache.end()) return vrk_base::failure("missing preliminary tile image");
    preliminary_images[i] = &found->second;
  }
  clock.lap("preliminary link");

  // 12: first generation, for the sizes.
  VRK_ASSIGN_OR_RETURN(
      const std::vector<std::uint32_t> first_sizes,
      (parallel_indexed_with<std::uint32_t, HostCode>(tiles, [&](std::size_t i, HostCode& calls) -> Result<std::uint32_t> {
        const TileExchangePlans& plans = exchange_plans[i];
        VRK_ASSIGN_OR_RETURN(
            const auto bytes,
            static_codegen::emit(programs[i], static_codegen::first_generation_symbols(programs[i]), plans.addresses,
                                 plans.compute_runs, plans.templates, host_code(host_plans[i], physical[i], layout, calls),
                                 profile_of(i), 0, invocations));
        return program_length(bytes.size());
      })));
  clock.lap("first generation");

  // 13: program and support-image reservations. The placers from here on
  // take a tile's allocation ranges in any order; sorted and merged once,
  // they merge them with their own instead of sorting them for every object
  // they place.
  VRK_ASSIGN_OR_RETURN(const std::vector<AddressRange> program_reservations,
                       parallel_indexed<AddressRange>(tiles, [&](std::size_t i) {
                         return reserve_program(allocation_ranges[i], programs[i].tile, exchange_plans[i].end,
                                                first_sizes[i]);
                       }));
  // A runtime image that finds no granule of its own, or whose granule the
  // tile's static data needs (stages 14 and 15), moves into the program tail.
  const auto image_in_tail = [&](std::size_t i) {
    return support_image_in_program_tail(preliminary_images[i]->bytes.size(), program_reservations[i],
                                         first_sizes[i]);
  };
  VRK_ASSIGN_OR_RETURN(std::vector<AddressRange> support_reservations,
                       parallel_indexed<AddressRange>(tiles, [&](std::size_t i) -> Result<AddressRange> {
                         auto support = reserve_support_image(allocation_ranges[i], programs[i].tile,
                                                              exchange_plans[i].end,
                                                              preliminary_images[i]->bytes.size(),
                                                              program_reservations[i]);
                         if (support) return support;
                         if (const auto in_tail = image_in_tail(i)) return *in_tail;
                         return support;
                       }));
  const auto move_image_into_tail = [&](std::size_t i) {
    if (support_in_program_tail(support_reservations[i], program_reservations[i])) return false;
    const auto in_tail = image_in_tail(i);
    if (in_tail) support_reservations[i] = *in_tail;
    return in_tail.has_value();
  };
  // Host code that finds no room beside the program or in a free granule
  // takes the rest of the image's own granule, behind the image.
  const auto share_image_granule = [&](std::size_t i) {
    if (support_linked_in_place(support_reservations[i], program_reservations[i])) return false;
    const auto shared = support_image_at_granule_start(preliminary_images[i]->bytes.size(), support_reservations[i]);
    if (shared) support_reservations[i] = *shared;
    return shared.has_value();
  };
  clock.lap("reservations");

  // 14: host runtime objects.
  std::vector<std::vector<AddressRange>> host_runtime_ranges(tiles);
  std::vector<std::uint32_t> completion_addresses(tiles);
  std::vector<std::uint32_t> worker_sync_addresses(tiles);
  const auto pack_tile_host_runtime = [&](std::size_t i) -> Result<void> {
    VRK_ASSIGN_OR_RETURN(PackedHostRuntime packed,
                         pack_host_runtime(host_plans[i], {.allocation_ranges = allocation_ranges[i],
                                                           .tile = programs[i].tile,
                                                           .runtime_end = exchange_plans[i].end,
                                                           .program_reservation = program_reservations[i],
                                                           .support_reservation = support_reservations[i],
                                                           .program_size = first_sizes[i]}));
    worker_sync_addresses[i] = packed.worker_sync_address;
    completion_addresses[i] = packed.completion_address;
    host_runtime_ranges[i] = std::move(packed.ranges);
    return {};
  };
  // The report of logical tile 0, from what its packing left.
  const auto log_tile_host_runtime = [&](std::size_t i) {
    if (programs[i].tile != 0) return;
    log_packed_host_runtime({.ranges = host_runtime_ranges[i],
                             .worker_sync_address = worker_sync_addresses[i],
                             .completion_address = completion_addresses[i]},
                            host_plans[i]);
  };
  // Every tile packs on a worker, reading and changing only its own lists;
  // the report and the first failure are then taken in tile order, where a
  // loop over the tiles would meet them.
  std::vector<std::optional<vrk_base::Error>> packing_failures(tiles);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      // The plans change only when packing succeeds. Where the image has a
      // granule of its own, it first moves into the program tail (freeing
      // its granule for data), else it shares its granule with host code.
      if (auto packed = pack_tile_host_runtime(i); !packed) {
        const AddressRange own = support_reservations[i];
        if (move_image_into_tail(i) && pack_tile_host_runtime(i)) continue;
        support_reservations[i] = own;
        if (share_image_granule(i) && pack_tile_host_runtime(i)) continue;
        packing_failures[i] = std::move(packed).error();
      }
    }
  });
  for (std::size_t i = 0; i < tiles; ++i) {
    if (packing_failures[i]) return std::unexpected(std::move(*packing_failures[i]));
    log_tile_host_runtime(i);
  }
  packing_failures = {};
  {
    std::uint32_t minimum = kExchangePlanBase, maximum = kExchangePlanBase;
    if (tiles > 0) {
      const auto [low, high] = std::ranges::minmax_element(host_plans, {}, &TileHostPlans::end);
      minimum = low->end;
      maximum = high->end;
    }
    VRK_DEBUG(kTarget, "packed host exchange plans", {"minimum_end", hex(minimum)}, {"maximum_end", hex(maximum)});
  }
  clock.lap("host runtime packing");

  // 15: template data.
  if (const auto largest = largest_template_record_set(exchange_plans, programs)) {
    VRK_INFO(kTarget, "largest static template record set", {"logical_tile", largest->logical_tile},
             {"template", largest->name}, {"instances", largest->instances}, {"record_words", largest->record_words},
             {"adjacent_changed_words", largest->adjacent_changed_words},
             {"narrow_delta_words", largest->narrow_delta_words});
  }
  std::vector<std::vector<AddressRange>> template_record_ranges(tiles);
  const auto place_tile_template_data = [&](std::size_t i) {
    return place_template_data(exchange_plans[i].templates,
                               {.allocation_ranges = allocation_ranges[i],
                                .tile = programs[i].tile,
                                .runtime_end = exchange_plans[i].end,
                                .host_runtime_ranges = host_runtime_ranges[i],
                                .program_reservation = program_reservations[i],
                                .support_reservation = support_reservations[i]});
  };
  // On the workers as well: a tile that packs its host runtime again reports
  // it (logical tile 0) before its own failure, in tile order.
  struct TemplatePlacement {
    std::optional<vrk_base::Error> failure;
    bool repacked = false;
  };
  std::vector<TemplatePlacement> placements(tiles);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      auto placed = place_tile_template_data(i);
      if (!placed && move_image_into_tail(i)) {
        // The host runtime is packed again, from fresh plans, around the
        // image's new place.
        auto plans = build_host_plans(i);
        if (!plans) {
          placements[i].failure = std::move(plans).error();
          continue;
        }
        host_plans[i] = std::move(*plans);
        if (pack_tile_host_runtime(i)) {
          placements[i].repacked = true;
          if (auto again = place_tile_template_data(i)) placed = std::move(again);
        }
      }
      if (!placed) {
        placements[i].failure = std::move(placed).error();
        continue;
      }
      template_record_ranges[i] = std::move(*placed);
    }
  });
  for (std::size_t i = 0; i < tiles; ++i) {
    if (placements[i].repacked) log_tile_host_runtime(i);
    if (placements[i].failure) return std::unexpected(std::move(*placements[i].failure));
  }
  placements = {};
  clock.lap("template data");

  // 16: second generation, with the static data at its final place.
  // Only the lengths are kept: they fix the executable regions, and the
  // third generation must match them.
  VRK_ASSIGN_OR_RETURN(
      const std::vector<std::size_t> second_sizes,
      (parallel_indexed_with<std::size_t, HostCode>(tiles, [&](std::size_t i, HostCode& calls) -> Result<std::size_t> {
        const TileExchangePlans& plans = exchange_plans[i];
        VRK_ASSIGN_OR_RETURN(const auto bytes,
                             static_codegen::emit(programs[i], preliminary_images[i]->symbols, plans.addresses,
                                                  plans.compute_runs, plans.templates,
                                                  host_code(host_plans[i], physical[i], layout, calls), profile_of(i),
                                                  0, invocations));
        return bytes.size();
      })));
  for (std::size_t i = 0; i < tiles; ++i)
    if (second_sizes[i] != first_sizes[i])
      return vrk_base::failure("generated program size changed after static-data relocation");
  clock.lap("second generation");

  // 17: executable regions around everything placed so far.
  std::vector<std::uint32_t> program_bases(tiles);
  for (std::size_t i = 0; i < tiles; ++i) program_bases[i] = program_reservations[i].first;
  VRK_ASSIGN_OR_RETURN(const std::vector<ExecutableRegions> image_regions,
                       parallel_indexed<ExecutableRegions>(tiles, [&](std::size_t i) -> Result<ExecutableRegions> {
                         VRK_ASSIGN_OR_RETURN(const std::uint32_t length, program_length(second_sizes[i]));
                         const auto end = vrk_base::checked_add(program_bases[i], length);
                         if (!end) return vrk_base::failure("generated program address overflow");
                         std::vector<AddressRange> reserved = host_runtime_ranges[i];
                         reserved.insert(reserved.end(), template_record_ranges[i].begin(),
                                         template_record_ranges[i].end());
                         reserved.emplace_back(program_bases[i], *end);
                         // An image in the program tail or sharing its granule
                         // with host code is linked right there.
                         if (support_linked_in_place(support_reservations[i], program_reservations[i]))
                           return ExecutableRegions{support_reservations[i]};
                         return executable_regions_for_tile(allocation_ranges[i], exchange_plans[i].end, reserved);
                       }));
  clock.lap("executable regions");

  // 18: final links.
  VRK_ASSIGN_OR_RETURN(const FinalLinkCache image_cache, final_links(objects, image_regions, retained));
  VRK_ASSIGN_OR_RETURN(const std::vector<const vrk_elf::LinkedImage*> images,
                       parallel_indexed<const vrk_elf::LinkedImage*>(
                           tiles, [&](std::size_t i) -> Result<const vrk_elf::LinkedImage*> {
                             const auto found = image_cache.find(std::make_pair(image_regions[i], retained[i]));
                             if (found == image_cache.end()) return vrk_base::failure("missing linked tile image");
                             return &found->second;
                           }));
  clock.lap("final link");

  // 19: the largest program.
  if (tiles > 0) {
    std::size_t largest = 0;
    for (std::size_t i = 0; i < tiles; ++i)
      if (second_sizes[i] >= second_sizes[largest]) largest = i;
    const TileExchangePlans& plans = exchange_plans[largest];
    const std::size_t generated = second_sizes[largest];
    const std::size_t support = images[largest]->bytes.size();
    const std::uint32_t plan_bytes = plans.end - kExchangePlanBase;
    const std::uint64_t host_bytes = total_length(host_runtime_ranges[largest]);
    if (plans.templates.empty()) {
      const StepCodeSize steps = static_codegen::step_code_size(programs[largest], plans.compute_runs);
      const std::size_t accounted = steps.exchange + steps.compute + steps.fused_run;
      VRK_INFO(kTarget, "largest generated tile program breakdown", {"logical_tile", programs[largest].tile},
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
               {"logical_tile", programs[largest].tile}, {"generated_bytes", generated},
               {"template_names",
                vrk_base::log::display(vrk_base::debug_list(names, [](const std::string& n) { return vrk_base::debug_str(n); }))},
               {"template_instances", template_instances(plans.templates)},
               {"template_record_bytes", template_record_bytes(plans.templates)}, {"support_image_bytes", support},
               {"exchange_plan_bytes", plan_bytes}, {"host_plan_and_state_bytes", host_bytes});
    }
  }
  clock.lap("largest program report");

  // 20: third generation, at the program's place with the final symbols.
  VRK_ASSIGN_OR_RETURN(std::vector<std::vector<std::uint8_t>> generated,
                       (parallel_indexed_with<std::vector<std::uint8_t>, HostCode>(
                           tiles, [&](std::size_t i, HostCode& calls) {
                             const TileExchangePlans& plans = exchange_plans[i];
                             return static_codegen::emit(programs[i], images[i]->symbols, plans.addresses,
                                                         plans.compute_runs, plans.templates,
                                                         host_code(host_plans[i], physical[i], layout, calls),
                                                         profile_of(i), program_bases[i], invocations);
                           })));
  for (std::size_t i = 0; i < tiles; ++i)
    if (generated[i].size() != second_sizes[i])
      return vrk_base::failure("generated program size changed after executable placement");
  // The third generation was the programs' last reader: the stages after it
  // need only their tiles, and at full size the programs take gigabytes.
  std::vector<std::uint16_t> logical_tiles(tiles);
  for (std::size_t i = 0; i < tiles; ++i) logical_tiles[i] = programs[i].tile;
  vrk_compiler::release_tile_programs(lowered_here);
  clock.lap("third generation");

  // 21: no tensor may overlap a static object.
  {
    std::vector<TileStaticObjects> statics(tiles);
    for (std::size_t i = 0; i < tiles; ++i)
      statics[i] = {.image = images[i],
                    .program_base = program_bases[i],
                    .program_bytes = generated[i].size(),
                    .runtime_end = exchange_plans[i].end,
                    .host_runtime_ranges = host_runtime_ranges[i],
                    .template_record_ranges = template_record_ranges[i]};
    VRK_TRY(check_static_overlaps(schedule.allocations.items(), statics));
  }
  clock.lap("overlap check");

  // The tile that packaging left the least room for code, for the sweeps
  // over model sizes that look for the next run to run short.
  if (tiles > 0 && vrk_base::log::enabled(vrk_base::log::Level::Debug, kCodeRoomTarget)) {
    std::vector<std::uint32_t> free(tiles);
    tbb::parallel_for(std::size_t{0}, tiles, [&](std::size_t i) {
      std::vector<AddressRange> placed = host_runtime_ranges[i];
      placed.insert(placed.end(), template_record_ranges[i].begin(), template_record_ranges[i].end());
      placed.emplace_back(program_bases[i], program_bases[i] + static_cast<std::uint32_t>(generated[i].size()));
      for (const vrk_elf::LinkedSegment& segment : images[i]->segments)
        placed.emplace_back(segment.address, segment.address + static_cast<std::uint32_t>(segment.size));
      free[i] = free_code_bytes(allocation_ranges[i], exchange_plans[i].end, placed);
    });
    const std::size_t tightest = static_cast<std::size_t>(std::ranges::min_element(free) - free.begin());
    VRK_DEBUG(kCodeRoomTarget, "tightest tile code room", {"logical_tile", programs[tightest].tile},
              {"free_code_bytes", free[tightest]}, {"generated_bytes", generated[tightest].size()});
  }

  // 22: initial contents and the completion word's tile.
  InitialContents initial;
  for (const InitialBuffer& buffer : graph.initial_buffers)
    initial[{buffer.tile, buffer.address}] = words_to_bytes(buffer.words);
  std::optional<std::uint32_t> completion_physical;
  for (const vrk_package::Binding& binding : graph.outputs) {
    if (!binding.slices.empty()) {
      completion_physical = binding.slices.front().tile;
      break;
    }
  }
  if (!completion_physical && tiles > 0) completion_physical = physical.front();
  if (!completion_physical) return vrk_base::failure("static graph has no tile for diagnostic completion");
  const auto completion_tile = std::ranges::find(physical, *completion_physical);
  if (completion_tile == physical.end()) return vrk_base::failure("diagnostic completion tile is outside the schedule");
  const std::size_t completion_position = static_cast<std::size_t>(completion_tile - physical.begin());
  std::size_t max_program_bytes = 0;
  for (const auto& program : generated) max_program_bytes = std::max(max_program_bytes, program.size());
  clock.lap("completion tile");

  // 23: assembly. Each tile's image is assembled on a worker with its blobs
  // (hashed there) in a package of its own; the blobs then join the package
  // tile by tile in the order that one call per blob would add them, so the
  // indices and the deduplication are those of an assembly in tile order.
  struct AssembledTile {
    vrk_package::Application blobs;
    vrk_package::TileImage tile;
  };
  VRK_ASSIGN_OR_RETURN(
      std::vector<AssembledTile> assembled,
      parallel_indexed<AssembledTile>(tiles, [&](std::size_t i) -> Result<AssembledTile> {
        AssembledTile out;
        TileImageParts parts;
        parts.image = images[i];
        parts.patch = {.program_base = program_bases[i],
                       .logical_tile = logical_tiles[i],
                       .physical_tile = physical[i],
                       .worker_sync_address = worker_sync_addresses[i],
                       .staging_address = layout.staging_address,
                       .completion_address = completion_addresses[i]};
        parts.profiled = !profile_code.empty();
        parts.program = std::move(generated[i]);
        VRK_ASSIGN_OR_RETURN(parts.plan_region, exchange_plan_region(exchange_plans[i]));
        std::vector<PackedRegion> regions;
        regions.reserve(host_runtime_ranges[i].size());
        for (const auto& [start, end] : host_runtime_ranges[i])
          regions.emplace_back(start, std::vector<std::uint8_t>(end - start, 0));
        const TileHostPlans& plans = host_plans[i];
        VRK_TRY(write_static_host_plans(
            physical[i], {.transfers = host_transfers, .follower = plans.follower, .phases = plans.phases}, regions));
        parts.host_regions = std::move(regions);
        VRK_ASSIGN_OR_RETURN(parts.template_data,
                             template_data_segments(exchange_plans[i].templates, images[i]->symbols));
        VRK_ASSIGN_OR_RETURN(out.tile, assemble_tile_image(out.blobs, std::move(parts)));
        VRK_TRY(append_initial_segments(out.blobs, out.tile.segments, initial, logical_tiles[i]));
        return out;
      }));
  clock.lap("tile images");
  vrk_package::Application app;
  app.tiles.reserve(tiles);
  {
    std::size_t blobs = 0;
    for (const AssembledTile& tile : assembled) blobs += tile.blobs.blobs.size();
    app.blobs.reserve(blobs);
    app.blob_indices.reserve(blobs);
  }
  for (AssembledTile& tile : assembled) {
    const std::vector<std::uint64_t> indices = app.take_blobs(tile.blobs);
    for (vrk_package::Segment& segment : tile.tile.segments) segment.blob = indices[segment.blob];
    app.tiles.push_back(std::move(tile.tile));
  }
  // Nothing from here on reads the per-tile lists of the stages before: at
  // full size they hold millions of objects, which one thread would take
  // seconds to free. The workers free them while this thread completes and
  // validates the package; not while it joins the blobs, whose one thread
  // the frees would slow down.
  Background releasing;
  releasing.run([&] {
    release_indexed(assembled);
    release_indexed(exchange_plans);
    release_indexed(host_plans);
    release_indexed(allocation_ranges);
    release_indexed(host_runtime_ranges);
    release_indexed(template_record_ranges);
  });
  complete_application(app, graph, *completion_physical, completion_addresses[completion_position], layout.protocol);
  clock.lap("assembly");

  // 24: validation and the report.
  VRK_TRY(app.validate(), convert<vrk_package::PackageError>);
  clock.lap("validation");
  releasing.wait();
  clock.lap("release");
  if (vrk_base::log::enabled(vrk_base::log::Level::Info, kTarget)) {
    std::optional<std::uint32_t> minimum_image, maximum_image;
    for (const auto& [key, image] : image_cache)
      for (const vrk_elf::LinkedSegment& segment : image.segments) {
        minimum_image = std::min(minimum_image.value_or(segment.address), segment.address);
        maximum_image = std::max(maximum_image.value_or(segment.address), segment.address);
      }
    const auto [minimum_base, maximum_base] =
        program_bases.empty() ? std::pair<std::uint32_t, std::uint32_t>{0, 0}
                              : std::pair{std::ranges::min(program_bases), std::ranges::max(program_bases)};
    VRK_INFO(kTarget, "packaged static executable graph", {"tiles", app.tiles.size()},
             {"exchange_launches", exchange_count}, {"host_inputs", graph.host_inputs.size()},
             {"host_outputs", graph.host_outputs.size()}, {"max_program_bytes", max_program_bytes},
             {"distinct_image_bases", image_cache.size()}, {"minimum_image_base", hex(minimum_image.value_or(0))},
             {"maximum_image_base", hex(maximum_image.value_or(0))}, {"minimum_program_base", hex(minimum_base)},
             {"maximum_program_base", hex(maximum_base)});
  }
  return app;
}

}  // namespace packaging_detail

Result<vrk_package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const vrk_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  return packaging_detail::package_graph_timed(graph, objects, profile_code, lowered_programs, template_regions,
                                               invocations, nullptr);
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

}  // namespace vrk_runtime
