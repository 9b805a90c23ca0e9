// The code-range budget of every tile of the full-size encoder: the schedule
// of the encoder benchmark (every layer, the post LayerNorm and the MAP head;
// layers 1 to 25 one template region, layers 0 and 26 alone), lowered, then
// per tile its exchange plans, host plans and first-generation program, set
// against the tile's free executable regions, and its template records and
// patches with its host data against the memory its tensors, plans and code
// leave. Prints a few tiles, those whose runtime image packaging puts into
// the program's last granule (no granule of its own is free, or the tile's
// data needs it) and those that run short even so, and how the
// exchange rows of the template's instances differ on the tiles: in length
// or instruction kinds (the tile does other work in another instance), or
// only in the fields of words of the same kind (timing, receive addresses,
// sender tiles, send counts). For the row-shard tiles and their
// neighbours (0 to 44), where code room is scarcest, a table of the plan
// bytes and rows that each part of the encoder stores first: a row that an
// earlier part stored costs nothing again.
//
//   VRK_BENCH_SIGLIP_MODEL=DIR vrk_runtime_full_size_program_sizes [LAYERS [high-first]]
//
// "high-first" places transient tensors in ordinary-high memory first (as
// VRK_SIGLIP_TRANSIENT_ORDER=ordinary-high,interleaved,ordinary-low does for
// the executable), which leaves the low code range to code where they fit.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "siglip_full_size.hpp"
#include "ulmar/device_objects.hpp"
#include "ulmar/host_orders.hpp"
#include "ulmar/road.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/address_ranges.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/packaging/template_data.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"

namespace {

using namespace vrk_runtime;

// How the exchange rows of one tile differ between a template's instances,
// counted over the keys (relative phase, epoch) whose rows are not all equal.
struct RowVariation {
  std::uint64_t varying_keys = 0;
  std::uint64_t other_work_keys = 0;  // rows of other lengths or instruction kinds
  std::uint64_t other_work_words = 0;
  // Differing words of rows of one shape, by instruction kind.
  std::uint64_t delay = 0, delay_pic = 0, delay_xpic = 0, send = 0, other = 0;
  std::uint64_t field_words() const { return delay + delay_pic + delay_xpic + send + other; }
};

// The instruction kind of an exchange row word (operand fields cleared).
std::uint32_t word_kind(std::uint32_t word) {
  if ((word & 0xFFF80000U) == 0x40A00000U) return 0x40A00000U;
  if ((word & 0xFC000000U) == 0x60000000U || (word & 0xFC000000U) == 0x64000000U) return word & 0xFC000000U;
  if ((word & 0xF0000000U) == 0x70000000U) return word & 0xF8000000U;
  return word;
}

RowVariation row_variation(const vrk_compiler::LoweredTileProgram& program, const StaticTemplateRegion& region) {
  // rows[instance][relative phase][epoch]
  std::vector<std::vector<std::vector<std::vector<std::uint32_t>>>> rows(region.phase_instances.size());
  for (const auto& step : program.steps) {
    const auto* exchange = step.exchange();
    if (exchange == nullptr) continue;
    for (std::size_t i = 0; i < region.phase_instances.size(); ++i) {
      const IndexRange range = region.phase_instances[i];
      if (exchange->phase < range.start || exchange->phase >= range.end) continue;
      auto& phases = rows[i];
      const std::size_t relative = exchange->phase - range.start;
      if (phases.size() <= relative) phases.resize(relative + 1);
      std::vector<std::uint32_t> words;
      words.assign(exchange->row.begin(), exchange->row.end());
      // As packaging stores them: sender address cleared, cut after the return.
      for (auto& word : words)
        if ((word & 0xF8000000U) == 0x78000000U) {
          word &= 0xFFE00007U;
          break;
        }
      if (const auto ret = std::ranges::find(words, 0x43A00000U); ret != words.end()) words.erase(ret + 1, words.end());
      phases[relative].push_back(std::move(words));
    }
  }
  RowVariation out;
  for (std::size_t r = 0; r < rows.front().size(); ++r) {
    for (std::size_t e = 0; e < rows.front()[r].size(); ++e) {
      const auto& first = rows.front()[r][e];
      bool varying = false, same_shape = true;
      std::size_t longest = first.size();
      for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].size() <= r || rows[i][r].size() <= e) return out;
        const auto& row = rows[i][r][e];
        longest = std::max(longest, row.size());
        if (row != first) varying = true;
        if (row.size() != first.size()) {
          same_shape = false;
          continue;
        }
        for (std::size_t w = 0; w < row.size(); ++w) same_shape &= word_kind(row[w]) == word_kind(first[w]);
      }
      if (!varying) continue;
      ++out.varying_keys;
      if (!same_shape) {
        ++out.other_work_keys;
        out.other_work_words += longest;
        continue;
      }
      for (std::size_t w = 0; w < first.size(); ++w) {
        bool differs = false;
        for (std::size_t i = 1; i < rows.size(); ++i) differs |= rows[i][r][e][w] != first[w];
        if (!differs) continue;
        switch (word_kind(first[w])) {
          case 0x40A00000U:
            ++out.delay;
            break;
          case 0x60000000U:
            ++out.delay_pic;
            break;
          case 0x64000000U:
            ++out.delay_xpic;
            break;
          case 0x78000000U:
          case 0x70000000U:
            ++out.send;
            break;
          default:
            ++out.other;
            break;
        }
      }
    }
  }
  return out;
}

struct TileFigures {
  std::uint32_t program = 0;
  std::uint32_t plan_end = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
  std::uint64_t host_code = 0;
  std::uint64_t record_words = 0;
  std::uint64_t template_bytes = 0;           // stored records, shared words and patch storage
  std::uint64_t host_data = 0;                // packet words, run tables and the runtime state
  std::uint64_t free_data = 0;                // tile memory left beside the tensors, plans and code
  std::uint64_t free_data_image_in_tail = 0;  // the same with the runtime image in the program tail
  RowVariation variation;
  // Stored plan bytes and rows by the section of the step that stored them
  // first: before the first layer, the first layer, the template's
  // instances, the last layer, the heads.
  std::uint64_t plan_bytes[5] = {};
  std::uint64_t plan_rows[5] = {};
  std::string error;
};

// The section of a phase: before layer 0, layer 0, the template's
// instances, the layers after them, the heads.
std::size_t phase_section(std::size_t phase, std::span<const IndexRange> layers,
                          std::span<const StaticTemplateRegion> regions) {
  if (phase < layers.front().start) return 0;
  if (phase >= layers.back().end) return 4;
  if (!regions.empty()) {
    const auto& instances = regions.front().phase_instances;
    if (phase < instances.front().start) return 1;
    if (phase < instances.back().end) return 2;
    return 3;
  }
  return phase < layers.front().end ? 1 : 3;
}

std::uint64_t granules(std::uint64_t bytes) { return (bytes + kExecutableGranule - 1) / kExecutableGranule; }

// Bytes of the tile-memory window that no range of `taken` covers.
std::uint64_t uncovered(std::vector<AddressRange> taken) {
  constexpr std::uint32_t kEnd = 0xE8000;
  std::ranges::sort(taken);
  std::uint64_t covered = 0;
  std::uint32_t cursor = 0x4C000;
  for (auto [start, end] : taken) {
    start = std::max(start, cursor);
    end = std::min(end, kEnd);
    if (end <= start) continue;
    covered += end - start;
    cursor = end;
  }
  return (kEnd - 0x4C000) - covered;
}

// The lowered full-size encoder and what every tile's figures are taken from.
struct Encoder {
  ExecutableGraph graph;
  std::vector<IndexRange> layer_phases;
  std::vector<StaticTemplateRegion> regions;
  std::vector<vrk_compiler::LoweredTileProgram> programs;
  StaticHostLayout layout;
  std::vector<StaticHostTransfer> transfers;
  std::vector<std::vector<AddressRange>> allocations;
  std::size_t exchange_count = 0;
};

std::optional<Encoder> lower_encoder(const vrk_models::SiglipWeights& model, std::uint64_t layers, bool high_first) {
  siglip::bench::FullSizeOptions options{.layer_count = layers};
  if (high_first) {
    using vrk_compiler::Vrk21MemoryRegion;
    const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                          Vrk21MemoryRegion::Interleaved};
    const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::Interleaved,
                                           Vrk21MemoryRegion::OrdinaryLow};
    options.memory = vrk_compiler::MemoryPolicy::vrk21(vrk_base::kEncoderOrdinaryLowBase, vrk_base::kTileMemoryLimit,
                                                       resident, transient)
                         .value();
  }
  auto built = siglip::bench::build_full_size_encoder(model, options);
  if (!built) return std::fprintf(stderr, "%s\n", built.error().message().c_str()), std::nullopt;

  // As the executable does: the layers' GEMMs named by block shape, their
  // profile metadata dropped, layers of one shape and fusion grouped.
  std::vector<ulmar::LayerTemplateGroup> groups;
  const auto expanded = siglip::SiglipLinearPrecision::F143Expanded();
  for (std::size_t layer = 0; layer < built->layer_phases.size(); ++layer) {
    const IndexRange phases = built->layer_phases[layer];
    if (auto named = ulmar::try_specialize_gemm_row_operations(built->schedule, {phases.start, phases.end}); !named)
      return std::fprintf(stderr, "%s\n", named.error().message().c_str()), std::nullopt;
    built->schedule.discard_profile_metadata(phases.start, phases.end);
    ulmar::group_layer(groups, {expanded, expanded, expanded, expanded}, layer > 0 && built->deferred_boundaries > 0,
                       phases);
  }
  if (auto named = ulmar::try_specialize_gemm_row_operations(built->schedule, {0, built->schedule.phases.size()});
      !named)
    return std::fprintf(stderr, "%s\n", named.error().message().c_str()), std::nullopt;
  // The output bound as the packaging benchmark binds it: its host phases
  // are part of the programs of the tiles that hold it.
  const std::uint16_t columns = static_cast<std::uint16_t>(model.config().hidden_size);
  const std::string output_name = built->layer_phases.size() == model.config().num_hidden_layers
                                      ? std::string("pooler_output")
                                      : ulmar::encoder_output_name(built->layer_phases.size());
  auto output_binding = ulmar::try_row_shard_binding(output_name, built->output_rows, columns, built->output);
  if (!output_binding) return std::fprintf(stderr, "%s\n", output_binding.error().message().c_str()), std::nullopt;
  Encoder out;
  out.graph = ExecutableGraph{.schedule = std::move(built->schedule),
                              .initial_buffers = {},
                              .outputs = {},
                              .host_weights = built->host.resident_bindings,
                              .host_inputs = built->host.bindings,
                              .host_outputs = {std::move(*output_binding)}};
  out.layer_phases = built->layer_phases;
  out.regions = ulmar::template_regions(groups);
  auto programs = out.graph.schedule.lower_tile_programs(vrk_exchange::Topology::k710());
  if (!programs) return std::fprintf(stderr, "%s\n", vrk_base::Error(programs.error()).message().c_str()), std::nullopt;
  out.programs = std::move(*programs);
  auto layout = build_static_host_layout(out.graph, 1);
  if (!layout) return std::fprintf(stderr, "%s\n", layout.error().message().c_str()), std::nullopt;
  out.layout = std::move(*layout);
  out.transfers = out.layout.weights;
  out.transfers.insert(out.transfers.end(), out.layout.inputs.begin(), out.layout.inputs.end());
  out.transfers.insert(out.transfers.end(), out.layout.outputs.begin(), out.layout.outputs.end());
  out.allocations.resize(out.graph.schedule.tile_count);
  for (const auto& allocation : out.graph.schedule.allocations)
    out.allocations[allocation.tile].emplace_back(allocation.address, allocation.address + allocation.size);
  for (const auto& step : out.programs.front().steps) out.exchange_count += step.exchange() != nullptr;
  return out;
}

// Stored plan bytes and rows of a tile by the section of the encoder that
// stored each row first.
void count_plan_bytes(const Encoder& encoder, const vrk_compiler::LoweredTileProgram& program,
                      const TileExchangePlans& plans, TileFigures& out) {
  std::map<std::uint32_t, std::size_t> stored;  // address -> words
  for (const auto& [address, words] : plans.rows) stored.emplace(address, words.size());
  std::set<std::uint32_t> seen;
  std::size_t j = 0;
  for (const auto& step : program.steps) {
    const auto* exchange = step.exchange();
    if (exchange == nullptr) continue;
    const std::uint32_t address = plans.addresses[j++];
    if (!seen.insert(address).second) continue;
    const std::size_t section = phase_section(exchange->phase, encoder.layer_phases, encoder.regions);
    const auto found = stored.find(address);
    if (found == stored.end()) continue;
    out.plan_bytes[section] += 4 * found->second;
    ++out.plan_rows[section];
  }
}

TileFigures measure_tile(const Encoder& encoder, const vrk_exchange::Topology& topology,
                         const vrk_compiler::LoweredTileProgram& program) {
  TileFigures out;
  const StaticHostLayout& layout = encoder.layout;
  if (!encoder.regions.empty()) out.variation = row_variation(program, encoder.regions.front());
  auto plans = build_tile_exchange_plans(program, encoder.regions, encoder.exchange_count, {}, 1);
  if (!plans) return out.error = plans.error().message(), out;
  auto host = build_tile_host_plans(topology, program, *plans, layout, encoder.transfers);
  if (!host) return out.error = host.error().message(), out;
  const std::uint16_t physical = *topology.physical(program.tile);
  const std::size_t weights = layout.weights.size(), inputs = layout.inputs.size();
  const HostCode code{host_phase_calls(*host, physical, 0, layout.weights),
                      host_phase_calls(*host, physical, weights, layout.inputs),
                      host_phase_calls(*host, physical, weights + inputs, layout.outputs)};
  auto bytes = static_codegen::emit(program, static_codegen::first_generation_symbols(program), plans->addresses,
                                    plans->compute_runs, plans->templates, code, nullptr, 0, 1);
  if (!bytes) return out.error = bytes.error().message(), out;
  out.program = static_cast<std::uint32_t>(bytes->size());
  count_plan_bytes(encoder, program, *plans, out);
  out.plan_end = plans->end;
  for (const auto& [start, end] : host->executable_objects) out.host_code += end - start;
  for (const auto& plan : plans->templates) out.record_words += plan.records.empty() ? 0 : plan.records.front().size();
  const std::vector<AddressRange>& allocations = encoder.allocations[program.tile];
  for (const auto& [start, end] : executable_regions_for_tile(allocations, plans->end, {})) {
    out.free_bytes += end - start;
    out.largest = std::max<std::uint64_t>(out.largest, end - start);
  }
  out.template_bytes = template_record_bytes(plans->templates);
  out.host_data = 1760;  // the runtime state object
  for (const auto& [start, end] : host->data_objects) out.host_data += end - start;
  std::vector<AddressRange> taken = allocations;
  taken.emplace_back(0x4C000, 0x4C018);
  taken.emplace_back(0x50000, plans->end);
  // The program's granules and one for the linked runtime, where code room allows.
  const std::uint64_t code_room =
      std::min<std::uint64_t>((granules(out.program) + 1) * kExecutableGranule, out.free_bytes);
  const std::uint64_t uncovered_bytes = uncovered(std::move(taken));
  out.free_data = uncovered_bytes - code_room - out.host_code;
  out.free_data_image_in_tail = uncovered_bytes -
                                std::min<std::uint64_t>(granules(out.program) * kExecutableGranule, out.free_bytes) -
                                out.host_code;
  return out;
}

// The tiles short of code or data room, and the tiles worth printing.
struct Summary {
  std::size_t errors = 0, no_program = 0, no_image = 0, no_data = 0, largest_tile = 0, latest_plan_tile = 0;
  std::size_t largest_template_tile = 0;
  std::string short_tiles, short_data_tiles;
  std::uint64_t smallest_tail = UINT64_MAX;  // program tail of the tiles whose runtime image goes there
};

Summary summarise(const std::vector<TileFigures>& figures) {
  Summary out;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const TileFigures& f = figures[i];
    if (!f.error.empty()) {
      if (out.errors++ == 0) std::printf("tile %zu: %s\n", i, f.error.c_str());
      continue;
    }
    // One granule at least for the linked runtime beside the program.
    if (granules(f.program) * kExecutableGranule > f.largest) ++out.no_program;
    const std::uint64_t tail = granules(f.program) * kExecutableGranule - f.program - f.host_code;
    // Packaging moves the runtime image into the program tail when it has no
    // granule of its own, or when the data needs that granule.
    if ((granules(f.program) + 1) * kExecutableGranule > f.free_bytes || f.template_bytes + f.host_data > f.free_data) {
      ++out.no_image;
      out.short_tiles += fmt::format(" {}", i);
      out.smallest_tail = std::min(out.smallest_tail, tail);
    }
    if (f.template_bytes + f.host_data > f.free_data_image_in_tail) {
      ++out.no_data;
      out.short_data_tiles += fmt::format(" {}", i);
    }
    if (f.template_bytes > figures[out.largest_template_tile].template_bytes) out.largest_template_tile = i;
    if (f.program > figures[out.largest_tile].program) out.largest_tile = i;
    if (f.plan_end > figures[out.latest_plan_tile].plan_end) out.latest_plan_tile = i;
  }
  return out;
}

void print_row_variation(const std::vector<TileFigures>& figures) {
  RowVariation total;
  std::size_t worst = 0;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const RowVariation& v = figures[i].variation;
    total.varying_keys += v.varying_keys;
    total.other_work_keys += v.other_work_keys;
    total.other_work_words += v.other_work_words;
    total.delay += v.delay;
    total.delay_pic += v.delay_pic;
    total.delay_xpic += v.delay_xpic;
    total.send += v.send;
    total.other += v.other;
    const RowVariation& w = figures[worst].variation;
    if (v.other_work_words + v.field_words() > w.other_work_words + w.field_words()) worst = i;
  }
  const auto print = [](const char* what, const RowVariation& v) {
    std::printf(
        "%s: %llu varying exchange keys, %llu with other work (%llu words), differing fields of same-shape rows: "
        "delay %llu, delay_pic %llu, delay_xpic %llu, send %llu, other %llu\n",
        what, static_cast<unsigned long long>(v.varying_keys), static_cast<unsigned long long>(v.other_work_keys),
        static_cast<unsigned long long>(v.other_work_words), static_cast<unsigned long long>(v.delay),
        static_cast<unsigned long long>(v.delay_pic), static_cast<unsigned long long>(v.delay_xpic),
        static_cast<unsigned long long>(v.send), static_cast<unsigned long long>(v.other));
  };
  print("all tiles", total);
  print(fmt::format("tile {} (most varying words)", worst).c_str(), figures[worst].variation);
}

// Where the largest program's step bytes go: before the template, its first
// instance (the body's steps), after it; and by kernel.
void print_step_bytes(const Encoder& encoder, std::size_t largest_tile) {
  const auto& program = encoder.programs[largest_tile];
  const auto& regions = encoder.regions;
  const std::size_t template_start = regions.empty() ? 0 : regions.front().phase_instances.front().start;
  const std::size_t template_end = regions.empty() ? 0 : regions.front().phase_instances.front().end;
  const std::size_t after_start = regions.empty() ? 0 : regions.front().phase_instances.back().end;
  std::uint64_t section[4] = {};  // before, first instance, other instances, after
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kernels;  // calls, bytes outside instances 1..
  for (const auto& step : program.steps) {
    const std::size_t phase = static_codegen::step_phase(step);
    std::uint64_t bytes = 0;
    if (const auto* exchange = step.exchange()) {
      bytes = !exchange->row.empty() && exchange->row.front() == 0x40C00000U ? 8 : 12;
    } else if (const auto* compute = step.compute()) {
      const auto& command = *compute->command;
      bytes = 4 * (command.input_addresses.size() + command.arguments.size() + 2);
    }
    const int at = regions.empty() || phase < template_start ? 0
                   : phase < template_end                    ? 1
                   : phase < after_start                     ? 2
                                                             : 3;
    section[at] += bytes;
    if (const auto* compute = step.compute(); compute && at != 2) {
      auto& entry = kernels[std::string(compute->command->specialization->operation.view())];
      ++entry.first;
      entry.second += bytes;
    }
  }
  std::printf(
      "tile %zu step bytes: before the template %llu, its first instance %llu, other instances %llu, after it %llu\n",
      largest_tile, static_cast<unsigned long long>(section[0]), static_cast<unsigned long long>(section[1]),
      static_cast<unsigned long long>(section[2]), static_cast<unsigned long long>(section[3]));
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> sorted(kernels.begin(), kernels.end());
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::string line;
  for (std::size_t i = 0; i < sorted.size() && i < 12; ++i)
    line += fmt::format(" {} x{} {}B;", sorted[i].first, sorted[i].second.first, sorted[i].second.second);
  std::printf("tile %zu kernels outside instances 1..:%s\n", largest_tile, line.c_str());
}

void print_tiles(const Encoder& encoder, const std::vector<TileFigures>& figures, const Summary& summary) {
  std::printf("layers %zu, templates %zu (%zu instances), phases %zu\n", encoder.layer_phases.size(),
              encoder.regions.size(), encoder.regions.empty() ? 0 : encoder.regions.front().phase_instances.size(),
              encoder.graph.schedule.phases.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, summary.largest_tile, summary.latest_plan_tile,
                        summary.largest_template_tile}) {
    const TileFigures& f = figures[i];
    std::printf(
        "tile %zu: program %u bytes, plan end 0x%x, host code %llu bytes, record words %llu, free code %llu bytes "
        "(largest region %llu); template data %llu bytes, host data %llu bytes, free data %llu bytes\n",
        i, f.program, f.plan_end, static_cast<unsigned long long>(f.host_code),
        static_cast<unsigned long long>(f.record_words), static_cast<unsigned long long>(f.free_bytes),
        static_cast<unsigned long long>(f.largest), static_cast<unsigned long long>(f.template_bytes),
        static_cast<unsigned long long>(f.host_data), static_cast<unsigned long long>(f.free_data));
  }
}

void print_plan_table(const std::vector<TileFigures>& figures) {
  std::printf(
      "per tile (0-44): plan end, program bytes, free code, plan bytes/rows by section: "
      "before layer 0 | layer 0 | template | later layers | heads\n");
  for (std::size_t i = 0; i < figures.size() && i < 45; ++i) {
    const TileFigures& f = figures[i];
    std::printf(
        "tile %2zu: end 0x%x program %u free %llu plans %llu/%llu | %llu/%llu | %llu/%llu | %llu/%llu | %llu/%llu\n", i,
        f.plan_end, f.program, static_cast<unsigned long long>(f.free_bytes),
        static_cast<unsigned long long>(f.plan_bytes[0]), static_cast<unsigned long long>(f.plan_rows[0]),
        static_cast<unsigned long long>(f.plan_bytes[1]), static_cast<unsigned long long>(f.plan_rows[1]),
        static_cast<unsigned long long>(f.plan_bytes[2]), static_cast<unsigned long long>(f.plan_rows[2]),
        static_cast<unsigned long long>(f.plan_bytes[3]), static_cast<unsigned long long>(f.plan_rows[3]),
        static_cast<unsigned long long>(f.plan_bytes[4]), static_cast<unsigned long long>(f.plan_rows[4]));
  }
}

void print_shortfalls(const Summary& summary) {
  std::printf(
      "tiles whose program finds no region: %zu; whose runtime image goes into the program tail (no granule of its "
      "own, or its granule needed for data): %zu; errors %zu\n",
      summary.no_program, summary.no_image, summary.errors);
  if (!summary.short_tiles.empty())
    std::printf("runtime image in the program tail:%s (smallest tail beside the host code %llu bytes)\n",
                summary.short_tiles.c_str(), static_cast<unsigned long long>(summary.smallest_tail));
  std::printf("tiles whose template and host data exceed the memory left even so: %zu\n", summary.no_data);
  if (!summary.short_data_tiles.empty()) std::printf("short of data room:%s\n", summary.short_data_tiles.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = siglip::bench::full_size_model_directory();
  if (!directory) {
    std::printf("%s is not set\n", siglip::bench::kFullSizeModelVariable);
    return 0;
  }
  const std::uint64_t layers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  vrk_parallel::WorkerLimit workers(2);
  auto model = vrk_models::SiglipWeights::open(*directory);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().message().c_str()), 1;
  const std::optional<Encoder> encoder =
      lower_encoder(*model, layers, argc > 2 && std::string_view(argv[2]) == "high-first");
  if (!encoder) return 1;

  const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  std::vector<TileFigures> figures(encoder->programs.size());
  vrk_parallel::for_each(0, encoder->programs.size(),
                         [&](std::size_t i) { figures[i] = measure_tile(*encoder, topology, encoder->programs[i]); });

  const Summary summary = summarise(figures);
  print_tiles(*encoder, figures, summary);
  if (!encoder->regions.empty()) print_row_variation(figures);
  print_step_bytes(*encoder, summary.largest_tile);
  print_plan_table(figures);
  print_shortfalls(summary);
  return 0;
}
