// Splits a finished schedule into one program per tile: exchange steps from
// the lowered exchange phases, compute steps with resolved SRAM addresses, and
// an idle step wherever a tile has no command in a compute phase.
//
// The exchange rows stay in the lists their exchange lowering wrote, one an
// epoch, which the programs share, and the commands are filed by tile; then the tiles build their programs
// on oneTBB's workers, each into its own slot, so that the result never
// depends on scheduling. Every program's steps are counted first and given their place
// in one block that the programs share; their commands go to pieces of the
// block, run of phases by run.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "exchange_stages.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/exchange_lowering.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

namespace {

// What a tile without a program of its own runs in an exchange epoch.
constexpr std::uint32_t kInactiveRow[] = {vrk_exchange::sans(0), 0x41800001, vrk_exchange::kReturnWord, 0, 0, 0, 0, 0, 0};

// The word stores of a lowering's rows, which its programs share: each
// epoch's rows as its exchange lowering left them, one store for the
// inactive row, listed ascending by address; and the exchanges their steps
// view, each epoch's in tile order and then the one of its idle tiles.
struct RowStores {
  std::vector<std::vector<std::uint32_t>> stores;  // by epoch, as `RowStore::tiles`
  std::unique_ptr<std::uint32_t[]> inactive_store;
  std::vector<std::span<const std::uint32_t>> listed;
  ExchangeRow inactive;
  std::vector<std::vector<LoweredExchangeStep>> exchanges;  // by epoch, as `RowStore::tiles`
};

// Every exchange row of a lowering: the epochs' rows stay where their
// exchange lowering put them, each epoch's in tile order in a list of its
// own, taken over rather than copied.
struct RowStore {
  std::shared_ptr<const RowStores> owner;
  // The tiles with a row of their own in each epoch, ascending; by phase,
  // then epoch: index `epoch_start[phase] + e`.
  std::vector<std::vector<std::uint16_t>> tiles;
  std::vector<std::size_t> epoch_start;

  std::size_t epochs() const { return tiles.size(); }
};

RowStore store_rows(std::span<detail::ComposedPhase> exchanges, std::size_t phase_count) {
  RowStore store;
  // epoch_start[p]: the epochs of the phases before p.
  store.epoch_start.assign(phase_count + 1, 0);
  for (const detail::ComposedPhase& record : exchanges) store.epoch_start[record.phase + 1] = record.has_epoch ? 1 : 0;
  for (std::size_t p = 0; p < phase_count; ++p) store.epoch_start[p + 1] += store.epoch_start[p];
  std::vector<detail::ComposedPhase*> sources(store.epoch_start[phase_count]);
  for (detail::ComposedPhase& record : exchanges) {
    if (record.has_epoch) sources[store.epoch_start[record.phase]] = &record;
  }

  auto stores = std::make_shared<RowStores>();
  stores->inactive_store = std::make_unique_for_overwrite<std::uint32_t[]>(std::size(kInactiveRow));
  std::ranges::copy(kInactiveRow, stores->inactive_store.get());
  stores->inactive = ExchangeRow(stores->inactive_store.get(), std::size(kInactiveRow));
  stores->stores.resize(sources.size());
  store.tiles.resize(sources.size());
  stores->exchanges.resize(sources.size());
  vrk_parallel::for_each_range(0, sources.size(), {.grain = 16}, [&](vrk_parallel::Range range) {
    for (std::size_t e = range.begin(); e != range.end(); ++e) {
      detail::ComposedPhase& source = *sources[e];
      const auto phase = static_cast<std::uint32_t>(source.phase);
      std::vector<LoweredExchangeStep>& steps = stores->exchanges[e];
      steps.reserve(source.tiles.size() + 1);
      for (std::size_t i = 0; i < source.tiles.size(); ++i) {
        const std::span<const std::uint32_t> row = source.program(i);
        steps.push_back({phase, 0, ExchangeRow(row.data(), row.size())});
      }
      steps.push_back({phase, 0, stores->inactive});
      store.tiles[e] = std::move(source.tiles);
      stores->stores[e] = std::move(source.words);
      source.starts = std::vector<std::uint32_t>();
    }
  });
  for (const std::vector<std::uint32_t>& words : stores->stores)
    if (!words.empty()) stores->listed.emplace_back(words);
  stores->listed.push_back(stores->inactive);
  std::ranges::sort(stores->listed, std::less<const std::uint32_t*>{},
                    [](std::span<const std::uint32_t> words) { return words.data(); });
  store.owner = std::move(stores);
  return store;
}

// The commands of every compute phase filed by tile. Commands are numbered in
// schedule order (phase by phase, each phase's commands in order); a tile's
// numbers ascend, and phase p's commands are numbered from `phase_start[p]`
// up to `phase_start[p + 1]`.
struct CommandsByTile {
  std::vector<std::uint32_t> phase_start;
  std::vector<std::size_t> tile_start;  // tile t's numbers are numbers[tile_start[t] .. tile_start[t + 1])
  std::vector<std::uint32_t> numbers;
  std::size_t compute_phases = 0;
  // The first command, in schedule order, whose tile has no program.
  std::optional<std::uint32_t> first_stray;
  std::uint16_t stray_tile = 0;

  std::span<const std::uint32_t> tile(std::size_t t) const {
    return std::span(numbers).subspan(tile_start[t], tile_start[t + 1] - tile_start[t]);
  }
};

// Chunks of the command numbering that one worker counts and files: enough to
// keep the workers busy, few enough that their per-tile counts stay small.
constexpr std::size_t kFilingChunkCommands = 65536;
constexpr std::size_t kMaxFilingChunks = 64;

// Calls `visit(number, command)` for the commands numbered [first, last).
template <class Visit>
void for_each_command(std::span<const Phase> phases, std::span<const std::uint32_t> phase_start, std::size_t first,
                      std::size_t last, Visit&& visit) {
  if (first >= last) return;
  // The phase that holds `first`: the last one starting at or before it.
  auto p = static_cast<std::size_t>(std::upper_bound(phase_start.begin(), phase_start.end() - 1, first) -
                                    phase_start.begin() - 1);
  for (std::size_t number = first; number < last; ++number) {
    while (phase_start[p + 1] <= number) ++p;
    visit(number, phases[p].compute()->commands[number - phase_start[p]]);
  }
}

// A counting sort by tile over chunks of the numbering, each chunk on a
// worker: `at[c * tiles + t]` counts chunk c's commands on tile t, then
// becomes where the next of them is filed. Each tile's numbers ascend.
CommandsByTile file_commands(std::span<const Phase> phases, std::uint16_t tile_count) {
  CommandsByTile filed;
  filed.phase_start.reserve(phases.size() + 1);
  std::size_t total = 0;
  for (const Phase& phase : phases) {
    filed.phase_start.push_back(static_cast<std::uint32_t>(total));
    if (const ComputePhase* compute = phase.compute()) {
      ++filed.compute_phases;
      total += compute->commands.size();
    }
    VRK_ASSERT(total <= std::numeric_limits<std::uint32_t>::max());
  }
  filed.phase_start.push_back(static_cast<std::uint32_t>(total));

  const std::size_t tiles = tile_count;
  const std::size_t chunks = std::clamp<std::size_t>(total / kFilingChunkCommands, 1, kMaxFilingChunks);
  const auto for_each_chunk = [&](auto&& body) {
    vrk_parallel::for_each_range(0, chunks, {.grain = 1}, [&](vrk_parallel::Range range) {
      for (std::size_t c = range.begin(); c != range.end(); ++c) body(c, total * c / chunks, total * (c + 1) / chunks);
    });
  };
  std::vector<std::uint32_t> at(chunks * tiles, 0);
  std::vector<std::optional<std::uint32_t>> chunk_stray(chunks);
  for_each_chunk([&](std::size_t c, std::size_t first, std::size_t last) {
    std::uint32_t* counts = at.data() + c * tiles;
    for_each_command(phases, filed.phase_start, first, last, [&](std::size_t number, const KernelCommand& command) {
      if (command.tile < tiles) {
        ++counts[command.tile];
      } else if (!chunk_stray[c]) {
        chunk_stray[c] = static_cast<std::uint32_t>(number);
      }
    });
  });
  // The first stray command lies in the first chunk that has one.
  for (const std::optional<std::uint32_t>& stray : chunk_stray) {
    if (!stray) continue;
    filed.first_stray = stray;
    for_each_command(phases, filed.phase_start, *stray, *stray + 1,
                     [&](std::size_t, const KernelCommand& command) { filed.stray_tile = command.tile; });
    break;
  }

  filed.tile_start.assign(tiles + 1, 0);
  std::size_t position = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    filed.tile_start[t] = position;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t count = at[c * tiles + t];
      at[c * tiles + t] = static_cast<std::uint32_t>(position);
      position += count;
    }
  }
  filed.tile_start[tiles] = position;
  vrk_base::reserve_with_huge_pages(filed.numbers, position);
  filed.numbers.resize(position);
  for_each_chunk([&](std::size_t c, std::size_t first, std::size_t last) {
    std::uint32_t* next = at.data() + c * tiles;
    for_each_command(phases, filed.phase_start, first, last, [&](std::size_t number, const KernelCommand& command) {
      if (command.tile < tiles) filed.numbers[next[command.tile]++] = static_cast<std::uint32_t>(number);
    });
  });
  return filed;
}

// Runs of whole phases, each with about `kRunCommands` commands or more: the
// unit in which a releasing lowering frees the schedule's lists. Each range
// of `kTileRange` tiles places its commands of a run in a piece of its own,
// allocated after the lists of the runs before the last were freed: pieces
// of tens of kilobytes fit the holes the heap has, and take their pages
// rather than fresh ones.
constexpr std::size_t kRunCommands = 1 << 16;
constexpr std::size_t kTileRange = 8;

struct PhaseRuns {
  std::vector<std::size_t> first_phase;  // run r is phases [first_phase[r], first_phase[r + 1])

  std::size_t size() const { return first_phase.size() - 1; }
};

PhaseRuns phase_runs(std::span<const Phase> phases) {
  PhaseRuns runs;
  runs.first_phase.push_back(0);
  std::size_t commands = 0;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const ComputePhase* compute = phases[p].compute()) commands += compute->commands.size();
    if (commands >= kRunCommands) {
      runs.first_phase.push_back(p + 1);
      commands = 0;
    }
  }
  if (runs.first_phase.back() != phases.size()) runs.first_phase.push_back(phases.size());
  return runs;
}

// What one tile's commands of one run take in its range's piece.
struct RunShare {
  std::uint32_t commands = 0;
  std::uint32_t inputs = 0;
  std::uint32_t words = 0;

  RunShare& operator+=(const RunShare& other) {
    commands += other.commands;
    inputs += other.inputs;
    words += other.words;
    return *this;
  }
};

// Where each tile's commands of each run go: `shares[r * tiles + t]` holds the
// counts, then (`place_shares`) the positions in the piece of run r and t's
// range.
struct Placement {
  std::size_t tiles = 0;
  std::size_t ranges = 0;
  std::vector<RunShare> shares;
  std::vector<RunShare> totals;  // `totals[r * ranges + range]`: the size of that piece

  RunShare& at(std::size_t run, std::size_t tile) { return shares[run * tiles + tile]; }
  const RunShare& total(std::size_t run, std::size_t range) const { return totals[run * ranges + range]; }
  // Where tile t's places of a run end.
  std::uint32_t end(std::size_t run, std::size_t tile) {
    return (tile + 1) % kTileRange != 0 && tile + 1 < tiles ? at(run, tile + 1).commands
                                                            : total(run, tile / kTileRange).commands;
  }
};

// What each tile's commands take in each run's piece, and its steps. The
// runs are counted on the workers, each reading its commands in schedule
// order: the lists stream, where reading them tile by tile would wait on
// every command.
std::vector<std::size_t> count_steps(const Schedule& schedule, const CommandsByTile& filed, const PhaseRuns& runs,
                                     std::size_t epoch_steps, Placement& placement) {
  const std::size_t tiles = placement.tiles;
  // busy[r * tiles + t]: the compute phases of run r in which tile t has a
  // command; `last_busy[t]`, the last such phase counted.
  std::vector<std::uint32_t> busy(runs.size() * tiles, 0);
  const auto count_run = [&](std::size_t r, std::vector<std::size_t>& last_busy) {
    std::ranges::fill(last_busy, std::numeric_limits<std::size_t>::max());
    for (std::size_t p = runs.first_phase[r]; p < runs.first_phase[r + 1]; ++p) {
      const ComputePhase* compute = schedule.phases[p].compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        const std::size_t t = command.tile;
        if (t >= tiles) continue;
        if (last_busy[t] != p) {
          last_busy[t] = p;
          ++busy[r * tiles + t];
        }
        const auto inputs = static_cast<std::uint32_t>(command.inputs.size());
        placement.at(r, t) += RunShare{1, inputs, inputs + static_cast<std::uint32_t>(command.arguments.size())};
      }
    }
  };
  vrk_parallel::for_each_range(0, runs.size(), {.grain = 1}, [&](vrk_parallel::Range range) {
    std::vector<std::size_t> last_busy(tiles);
    for (std::size_t r = range.begin(); r != range.end(); ++r) count_run(r, last_busy);
  });
  // A step per epoch, per command, and per compute phase without a command.
  std::vector<std::size_t> steps(tiles, epoch_steps + filed.compute_phases);
  for (std::size_t t = 0; t < tiles; ++t) {
    steps[t] += filed.tile(t).size();
    for (std::size_t r = 0; r < runs.size(); ++r) steps[t] -= busy[r * tiles + t];
  }
  return steps;
}

// Turns the counts into positions, tile after tile in each piece.
void place_shares(Placement& placement, std::size_t run_count) {
  placement.totals.assign(run_count * placement.ranges, {});
  for (std::size_t r = 0; r < run_count; ++r) {
    for (std::size_t t = 0; t < placement.tiles; ++t) {
      RunShare& total = placement.totals[r * placement.ranges + t / kTileRange];
      RunShare& share = placement.at(r, t);
      const RunShare count = share;
      share = total;
      total += count;
    }
  }
}

// A failed command and its number in schedule order.
struct CommandFailure {
  std::uint32_t number = 0;
  CompileError error;
};

// The commands a tile places in its piece of the run being lowered, from its
// share onwards.
struct PieceCursor {
  const LoweredCommandPiece* piece = nullptr;
  RunShare at;

  LoweredComputeCommand* command() const { return piece->commands() + at.commands; }
};

// One SRAM address a command of a range needs: its output's home, or where
// it reads an input in its phase.
struct AddressLookup {
  TensorId tensor{};
  std::uint16_t tile = 0;
  bool input = false;
  std::uint32_t phase = 0;
};

// The addresses a range's commands of a run need, looked up ahead of
// lowering them. Each lookup waits on memory for a table slot and then for
// the allocations it names, which the tables of a tile and the list hold far
// apart; hinting the lookups to come keeps many of those fetches in flight
// instead of one at a time.
struct ResolvedAddresses {
  std::vector<AddressLookup> lookups;
  std::vector<std::uint32_t> addresses;
  std::vector<std::uint8_t> found;

  void resolve(const AllocationIndex& index) {
    constexpr std::size_t kSlotAhead = 24;
    constexpr std::size_t kFirstAhead = 12;
    const std::size_t count = lookups.size();
    addresses.resize(count);
    found.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kSlotAhead < count) index.prefetch_slot(lookups[i + kSlotAhead].tensor, lookups[i + kSlotAhead].tile);
      if (i + kFirstAhead < count) index.prefetch_first(lookups[i + kFirstAhead].tensor, lookups[i + kFirstAhead].tile);
      const AddressLookup& lookup = lookups[i];
      const CompileResult<std::uint32_t> address =
          lookup.input ? index.compute_input_address(lookup.tensor, lookup.tile, lookup.phase)
                       : index.home_address(lookup.tensor, lookup.tile);
      found[i] = address.has_value() ? 1 : 0;
      addresses[i] = address.value_or(0);
    }
  }
};

// Lowers `command` at the cursor, into the next compute step of `program`;
// `resolved` holds its output's address and then its inputs', where `found`
// says each was. A releasing lowering (`Command` not const) moves the
// command's key and metadata along.
template <class Command>
CompileResult<void> lower_command(LoweredTileProgram& program, Command& command, std::size_t phase,
                                  const ComputePhase& compute, const AllocationIndex& index,
                                  std::span<const std::uint32_t> resolved, std::span<const std::uint8_t> found,
                                  PieceCursor& cursor) {
  if (!std::ranges::all_of(found, [](std::uint8_t f) { return f != 0; })) {
    // The failure of the first lookup that failed, looked up again.
    VRK_TRY(index.home_address(command.output, command.tile));
    for (TensorId input : command.inputs) VRK_TRY(index.compute_input_address(input, command.tile, phase));
    VRK_UNREACHABLE("a lookup that failed succeeds when repeated");
  }
  const std::uint32_t output_address = resolved.front();
  const std::span<const std::uint32_t> addresses = resolved.subspan(1);
  const auto copied = [&](auto* to, auto values) {
    std::ranges::copy(values, to);
    return std::span<const typename decltype(values)::value_type>(to, values.size());
  };
  const std::size_t inputs = command.inputs.size();
  const std::size_t arguments = command.arguments.size();
  LoweredComputeCommand* placed = new (cursor.command()) LoweredComputeCommand{
      .op = compute.op,
      .phase = static_cast<std::uint32_t>(phase),
      .output_address = output_address,
      .output = command.output,
      .inputs = copied(cursor.piece->inputs() + cursor.at.inputs,
                       std::span<const TensorId>(command.inputs.data(), inputs)),
      .input_addresses = copied(cursor.piece->words() + cursor.at.words, addresses),
      .arguments = copied(cursor.piece->words() + cursor.at.words + inputs,
                          std::span<const std::uint32_t>(command.arguments.data(), arguments)),
      .specialization = std::move(command.specialization),
      .metadata = std::move(command.metadata),
  };
  cursor.at += RunShare{1, static_cast<std::uint32_t>(inputs), static_cast<std::uint32_t>(inputs + arguments)};
  program.add_placed_compute(*placed);
  return {};
}

// Lowers run `run` of the programs of tiles [first, last), one range, into
// `piece`, phase by phase. Stops after the first phase in which a command of
// these tiles fails and returns the failure of the lowest number in it: no
// command of these tiles that comes earlier in schedule order can fail. Every
// command place of these tiles in the piece is constructed, those of failed
// or skipped commands empty.
template <class S>
std::optional<CommandFailure> build_run(std::span<LoweredTileProgram> programs, std::size_t first, std::size_t last,
                                        std::size_t run, S& schedule, const PhaseRuns& runs, const RowStore& rows,
                                        const CommandsByTile& filed, const AllocationIndex& index,
                                        const LoweredCommandPiece& piece, Placement& placement,
                                        std::span<std::size_t> next) {
  // Every address the run's commands need, in the order the loop below
  // lowers them: each command's output and then its inputs. Looking up more
  // than a failure leaves to lower only reads. The commands lie apart in the
  // schedule's lists too: they are listed first, then read with hints.
  // The range's commands of the run and their inputs, as counted before
  // placing them: the lists below are allocated once, at their size.
  const RunShare& counted = placement.total(run, first / kTileRange);
  ResolvedAddresses resolved;
  resolved.lookups.reserve(std::size_t{counted.commands} + counted.inputs);
  {
    std::vector<std::size_t> ahead(next.begin() + static_cast<std::ptrdiff_t>(first),
                                   next.begin() + static_cast<std::ptrdiff_t>(last));
    std::vector<std::pair<const KernelCommand*, std::uint32_t>> commands;  // and their phases
    commands.reserve(counted.commands);
    for (std::size_t p = runs.first_phase[run]; p < runs.first_phase[run + 1]; ++p) {
      const ComputePhase* compute = std::as_const(schedule.phases[p]).compute();
      if (!compute) continue;
      const std::uint32_t phase_end = filed.phase_start[p + 1];
      for (std::size_t t = first; t < last; ++t) {
        const std::span<const std::uint32_t> numbers = filed.tile(t);
        for (std::size_t& at = ahead[t - first]; at < numbers.size() && numbers[at] < phase_end; ++at)
          commands.emplace_back(&compute->commands[numbers[at] - filed.phase_start[p]], static_cast<std::uint32_t>(p));
      }
    }
    constexpr std::size_t kCommandAhead = 8;
    for (std::size_t c = 0; c < commands.size(); ++c) {
      if (c + kCommandAhead < commands.size()) __builtin_prefetch(commands[c + kCommandAhead].first);
      const auto [command, phase] = commands[c];
      resolved.lookups.push_back({command->output, command->tile, false, phase});
      for (TensorId input : command->inputs) resolved.lookups.push_back({input, command->tile, true, phase});
    }
  }
  resolved.resolve(index);
  std::size_t lookup = 0;

  std::vector<PieceCursor> cursors(last - first);
  for (std::size_t t = first; t < last; ++t) cursors[t - first] = {&piece, placement.at(run, t)};
  std::optional<CommandFailure> failure;
  for (std::size_t p = runs.first_phase[run]; p < runs.first_phase[run + 1] && !failure; ++p) {
    if (auto* compute = schedule.phases[p].compute()) {
      const std::uint32_t phase_end = filed.phase_start[p + 1];
      for (std::size_t t = first; t < last; ++t) {
        const std::span<const std::uint32_t> numbers = filed.tile(t);
        std::size_t& at = next[t];
        const std::size_t begin = at;
        for (; at < numbers.size() && numbers[at] < phase_end; ++at) {
          const std::uint32_t number = numbers[at];
          auto& command = compute->commands[number - filed.phase_start[p]];
          const std::size_t lookups = 1 + command.inputs.size();
          auto lowered = lower_command(programs[t], command, p, *compute, index,
                                       std::span(resolved.addresses).subspan(lookup, lookups),
                                       std::span(resolved.found).subspan(lookup, lookups), cursors[t - first]);
          lookup += lookups;
          if (!lowered && (!failure || number < failure->number))
            failure = CommandFailure{number, std::move(lowered.error())};
        }
        if (at == begin) programs[t].add_idle_compute(compute->op, static_cast<std::uint32_t>(p));
      }
      continue;
    }
    if (!schedule.phases[p].is_exchange()) continue;
    const std::size_t epochs = rows.epoch_start[p + 1] - rows.epoch_start[p];
    for (std::size_t e = 0; e < epochs; ++e) {
      const std::vector<std::uint16_t>& tiles = rows.tiles[rows.epoch_start[p] + e];
      const std::vector<LoweredExchangeStep>& exchanges = rows.owner->exchanges[rows.epoch_start[p] + e];
      auto row = static_cast<std::size_t>(std::ranges::lower_bound(tiles, first) - tiles.begin());
      for (std::size_t t = first; t < last; ++t) {
        const bool own = row < tiles.size() && tiles[row] == t;
        programs[t].add_shared_exchange(own ? exchanges[row++] : exchanges.back());
      }
    }
  }
  // The places the loop above left: the piece destroys every command of its
  // run.
  for (std::size_t t = first; t < last; ++t) {
    PieceCursor& cursor = cursors[t - first];
    const std::uint32_t end = placement.end(run, t);
    for (; cursor.at.commands < end; ++cursor.at.commands) new (cursor.command()) LoweredComputeCommand();
  }
  return failure;
}

// The lowering of both entry points. A `Schedule` that is not const is
// released as it is lowered: the exchange phases' transfers once they are
// lowered, and the compute phases' commands (their keys and metadata moved
// into the programs) run by run.
template <class S>
CompileResult<std::vector<LoweredTileProgram>> lower_programs(S& schedule, const vrk_exchange::Topology& topology) {
  constexpr bool kReleases = !std::is_const_v<S>;
  const std::span<const Phase> phases = schedule.phases;
  const std::size_t tile_count = schedule.tile_count;
  const AllocationIndex allocation_index(schedule.allocations);
  VRK_ASSIGN_OR_RETURN(std::vector<detail::ComposedPhase> exchanges,
                       detail::lower_exchange_phases(schedule, topology, allocation_index, false));
  std::vector<bool> lowered_phase(phases.size(), false);
  for (const detail::ComposedPhase& record : exchanges) {
    if (record.phase < phases.size()) lowered_phase[record.phase] = true;
  }
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (phases[p].is_exchange() && !lowered_phase[p]) {
      return graph_error(fmt::format("missing lowered exchange phase {}", p));
    }
  }
  if constexpr (kReleases) {
    for (Phase& phase : schedule.phases)
      if (ExchangePhase* exchange = phase.exchange()) exchange->transfers = std::vector<Transfer>();
  }

  const RowStore rows = store_rows(exchanges, phases.size());
  const CommandsByTile filed = file_commands(phases, schedule.tile_count);
  const PhaseRuns runs = phase_runs(phases);

  // The programs' steps are counted and placed side by side in one block, in
  // tile order; their commands are counted by run.
  const std::size_t ranges = (tile_count + kTileRange - 1) / kTileRange;
  Placement placement{
      .tiles = tile_count, .ranges = ranges, .shares = std::vector<RunShare>(runs.size() * tile_count), .totals = {}};
  std::vector<LoweredProgramSizes> sizes(tile_count);
  const std::vector<std::size_t> steps = count_steps(schedule, filed, runs, rows.epochs(), placement);
  for (std::size_t t = 0; t < tile_count; ++t) sizes[t].steps = steps[t];
  place_shares(placement, runs.size());
  std::vector<std::size_t> places(tile_count);
  std::size_t block_bytes = 0;
  for (std::size_t t = 0; t < tile_count; ++t) {
    places[t] = block_bytes;
    block_bytes += LoweredBlock::place_bytes(sizes[t]);
  }
  const auto block = std::make_shared<LoweredBlock>(block_bytes);
  std::vector<LoweredTileProgram> programs(tile_count);
  const auto for_each_range = [&](auto&& body) {
    vrk_parallel::for_each_range(0, ranges, {.grain = 1}, [&](vrk_parallel::Range range) {
      for (std::size_t r = range.begin(); r != range.end(); ++r)
        body(r, r * kTileRange, std::min(tile_count, (r + 1) * kTileRange));
    });
  };
  for_each_range([&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) {
      LoweredTileProgram& program = programs[t];
      program.tile = static_cast<std::uint16_t>(t);
      program.share_row_stores(rows.owner, rows.owner->listed);
      program.reserve_in(block, places[t], sizes[t]);
    }
  });

  // Run by run, each range of tiles reports its failure at its slot; the
  // first failing command in schedule order decides. Each range allocates
  // its piece of the run on its worker: the fresh pages a piece takes are
  // cleared on the thread that fills them, in parallel.
  std::vector<std::size_t> next(tile_count, 0);  // each tile's position in its filed commands
  std::vector<LoweredCommandPiece*> pieces(ranges);
  std::vector<std::optional<CommandFailure>> failures(ranges);
  std::optional<CommandFailure> failure;
  // A releasing lowering frees each run's lists while the next run lowers,
  // on one worker: freeing them between runs, the other workers waited on a
  // read of every command.
  const auto release_run = [&](std::size_t run) {
    if constexpr (kReleases) {
      for (std::size_t p = runs.first_phase[run]; p < runs.first_phase[run + 1]; ++p)
        if (ComputePhase* compute = schedule.phases[p].compute()) compute->commands = std::vector<KernelCommand>();
    }
  };
  std::size_t run = 0;
  for (; run < runs.size() && !failure; ++run) {
    for (std::size_t r = 0; r < ranges; ++r) pieces[r] = &block->add_piece();
    const auto lower_run = [&] {
      for_each_range([&](std::size_t r, std::size_t first, std::size_t last) {
        const RunShare& total = placement.total(run, r);
        pieces[r]->allocate({.commands = total.commands, .inputs = total.inputs, .words = total.words});
        failures[r] = build_run(std::span(programs), first, last, run, schedule, runs, rows, filed, allocation_index,
                                *pieces[r], placement, std::span(next));
      });
    };
    if (kReleases && run > 0) {
      vrk_parallel::invoke(lower_run, [&] { release_run(run - 1); });
    } else {
      lower_run();
    }
    for (std::optional<CommandFailure>& range_failure : failures) {
      if (range_failure && (!failure || range_failure->number < failure->number)) failure = std::move(range_failure);
    }
  }
  if (run > 0) release_run(run - 1);
  if (filed.first_stray && (!failure || *filed.first_stray < failure->number)) {
    return graph_error(fmt::format("compute command tile {} exceeds tile count {}", filed.stray_tile, tile_count));
  }
  if (failure) return std::unexpected(std::move(failure->error));

  VRK_INFO("vrk_compiler", "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace

CompileResult<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const vrk_exchange::Topology& topology) const {
  return lower_programs(*this, topology);
}

CompileResult<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs_releasing_phases(
    const vrk_exchange::Topology& topology) {
  return lower_programs(*this, topology);
}

}  // namespace vrk_compiler
