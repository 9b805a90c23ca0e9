// The allocation check of a finished schedule: every allocation lies on a
// tile of the schedule without passing 32 bits, every alias is backed by its
// source's home, and no two allocations live at the same phase overlap on
// one tile (a sweep over lifetime events per tile, keeping the live ranges
// ordered by address); aliases find their sources among the home-like
// allocations that the pass grouping the swept ones by tile picks out.
// Blocks of allocations and then tiles go to oneTBB's workers; each failure
// found is the one a pass in index and tile order would meet first.
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

namespace {

std::uint32_t saturated_end(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
}

// "0x{address}..0x{end}@{from}..{until} {kind}"
std::string describe(const Allocation& a) {
  return fmt::format("0x{:x}..0x{:x}@{}..{} {}", a.address, saturated_end(a), a.live_from, a.live_until,
                     a.kind.debug());
}

// The first three commands that write or read `tensor`, as "phase:operation:role".
std::string usage(const Schedule& schedule, TensorId tensor) {
  std::vector<std::string> uses;
  for (std::size_t p = 0; p < schedule.phases.size() && uses.size() < 3; ++p) {
    const ComputePhase* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (uses.size() == 3) break;
      if (command.output == tensor ||
          std::find(command.inputs.begin(), command.inputs.end(), tensor) != command.inputs.end()) {
        uses.push_back(
            fmt::format("{}:{}:{}", p, command.specialization->operation.view(), command.specialization->role.view()));
      }
    }
  }
  return fmt::format("{}", fmt::join(uses, ", "));
}

// The home-like (Home and HomeAlias) allocations of the tensors that aliases
// take as sources, as (tensor, index) ascending: one tensor's run is in
// index order.
using AliasBacking = std::vector<std::pair<TensorId, std::size_t>>;

// Home-like allocations of one (tensor, tile) in ascending index order.
void home_like_of(const AliasBacking& backing, std::span<const Allocation> list, TensorTile key,
                  std::vector<std::size_t>& out) {
  out.clear();
  const auto first = std::ranges::lower_bound(backing, key.tensor, {}, &AliasBacking::value_type::first);
  for (auto it = first; it != backing.end() && it->first == key.tensor; ++it) {
    if (list[it->second].tile == key.tile) out.push_back(it->second);
  }
}

// Picks out the allocations of tensors that may be alias sources by the low
// bits of their numbers: millions of allocations are tested, a few hundred
// thousand pass, and the ones passing in error are never looked up.
class AliasSourceFilter {
 public:
  explicit AliasSourceFilter(std::size_t sources)
      : mask_(std::bit_ceil(std::max<std::size_t>(sources * 32, 4096)) - 1), bits_((mask_ + 1) / 64) {}

  // Safe on several threads at once.
  void add(TensorId source) {
    const std::size_t bit = source.value & mask_;
    std::atomic_ref<std::uint64_t>(bits_[bit / 64]).fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
  bool may_contain(TensorId tensor) const {
    const std::size_t bit = tensor.value & mask_;
    return (bits_[bit / 64] >> (bit % 64) & 1) != 0;
  }

 private:
  std::size_t mask_;
  std::vector<std::uint64_t> bits_;
};

constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();
// Allocations per block of the parallel passes: fixed, so that the blocks
// and what each writes never depend on the workers.
constexpr std::size_t kValidateBlock = 1 << 16;

struct BlockScan {
  bool wide_lifetimes = false;       // a swept lifetime needs more than 32 bits
  std::vector<std::size_t> aliases;  // ascending: the block's aliases that need their source
  // Swept allocations per tile; then where the block's run of each tile's
  // group starts.
  std::vector<std::size_t> per_tile;
};

bool alias_backed(const AliasBacking& backing, std::span<const Allocation> list, const Allocation& a,
                  std::vector<std::size_t>& homes) {
  const std::uint32_t alias_end = a.address + a.size;
  home_like_of(backing, list, TensorTile{a.kind.source(), a.tile}, homes);
  return std::ranges::any_of(homes, [&](std::size_t c) {
    const Allocation& candidate = list[c];
    return candidate.address <= a.address && alias_end <= saturated_end(candidate) &&
           candidate.live_from <= a.live_from && a.live_until <= candidate.live_until;
  });
}

// What the sweep reads of a swept allocation, copied next to the others of
// its tile so that a tile's sweep walks compact memory, not the whole list.
// Hundreds of megabytes of fresh memory at full size: the phases take 32 bits
// where every lifetime fits them, and an open lifetime ends at the largest
// `Phase`.
template <class Phase>
struct Swept {
  std::uint32_t address;
  std::uint32_t size;
  Phase live_from;
  Phase live_until;

  static constexpr Phase kOpen = std::numeric_limits<Phase>::max();
  // Whether `a` keeps its lifetime in this form.
  static bool fits(const Allocation& a) {
    return a.live_from < kOpen && (a.live_until == kOpenLifetime || a.live_until < kOpen);
  }
  static Swept of(const Allocation& a) {
    return {a.address, a.size, static_cast<Phase>(a.live_from),
            a.live_until == kOpenLifetime ? kOpen : static_cast<Phase>(a.live_until)};
  }
};

bool is_swept(const Allocation& a) { return a.size != 0 && a.live_from < a.live_until && !a.kind.is_home_alias(); }

// A lifetime event of a tile's swept allocation: at `phase` the allocation
// at `position` in the tile's group enters or leaves.
struct Event {
  std::size_t phase;
  std::size_t position;
};

// A live allocation in the sweep, ordered by address, then position. Eight
// trivially copyable bytes: the sweep inserts and erases millions of them in
// the middle of a short sorted vector, and such a vector shifts by memmove.
struct ActiveKey {
  // The address above the position: one comparison orders both.
  std::uint64_t address_position;

  ActiveKey(std::uint32_t address, std::uint32_t position)
      : address_position(std::uint64_t{address} << 32 | position) {}
  std::uint32_t position() const { return static_cast<std::uint32_t>(address_position); }

  friend auto operator<=>(const ActiveKey&, const ActiveKey&) = default;
};

// The sweep's lists, reused from tile to tile by one worker.
struct SweepScratch {
  std::vector<Event> starts;
  std::vector<Event> ends;
  std::vector<ActiveKey> active;  // ascending
};

// The first pair of one tile's swept allocations (positions in its group)
// that are live at one phase and share a byte: the allocation entering and
// the live one below or else above it. The live ranges never overlap, so
// they stay ordered by address in one sorted vector, and each entering range
// meets only its two neighbours there.
template <class Phase>
std::optional<std::pair<std::size_t, std::size_t>> first_conflict(std::span<const Swept<Phase>> swept,
                                                                  SweepScratch& scratch) {
  std::vector<Event>& starts = scratch.starts;
  std::vector<Event>& ends = scratch.ends;
  auto& active = scratch.active;
  starts.clear();
  ends.clear();
  active.clear();
  VRK_ASSERT_MSG(swept.size() <= std::numeric_limits<std::uint32_t>::max(), "a tile's swept allocations pass 32 bits");
  for (std::size_t k = 0; k < swept.size(); ++k) {
    starts.push_back(Event{swept[k].live_from, k});
    if (swept[k].live_until != Swept<Phase>::kOpen) ends.push_back(Event{swept[k].live_until, k});
  }
  // Events of one phase and kind keep allocation order, so that the
  // reported pair never depends on how a sort breaks ties. A schedule
  // appends allocations phase by phase: the lists are mostly in order
  // already.
  const auto by_phase = [](const Event& x, const Event& y) { return x.phase < y.phase; };
  if (!std::ranges::is_sorted(starts, by_phase)) std::ranges::stable_sort(starts, by_phase);
  if (!std::ranges::is_sorted(ends, by_phase)) std::ranges::stable_sort(ends, by_phase);

  // At one phase every ending allocation leaves before a starting one
  // enters; once every allocation has entered, nothing can conflict.
  std::size_t next_end = 0;
  for (const Event& start : starts) {
    for (; next_end < ends.size() && ends[next_end].phase <= start.phase; ++next_end) {
      const ActiveKey key{swept[ends[next_end].position].address, static_cast<std::uint32_t>(ends[next_end].position)};
      const auto found = std::lower_bound(active.begin(), active.end(), key);
      if (found != active.end() && *found == key) active.erase(found);
    }
    const Swept<Phase>& a = swept[start.position];
    const ActiveKey key{a.address, static_cast<std::uint32_t>(start.position)};
    const auto next = std::lower_bound(active.begin(), active.end(), key);
    if (next != active.begin()) {
      const std::size_t previous = std::prev(next)->position();
      if (a.address < swept[previous].address + swept[previous].size) return std::pair{start.position, previous};
    }
    if (next != active.end() && swept[next->position()].address < a.address + a.size)
      return std::pair{start.position, std::size_t{next->position()}};
    active.insert(next, key);
  }
  return std::nullopt;
}

// Pass 1, per block of allocations: the first one off the schedule's tiles
// or past 32 bits, the aliases that need their source, and how many
// allocations of each tile the sweep takes.
struct AllocationScan {
  std::vector<BlockScan> blocks;
  std::size_t first_failure = kNoIndex;
  // The aliases of the blocks up to the failing one.
  std::size_t alias_count = 0;
  // Whether a swept lifetime needs more than 32 bits.
  bool wide = false;
};

AllocationScan scan_allocations(std::span<const Allocation> list, std::uint16_t tile_count,
                                vrk_parallel::Blocks blocks) {
  AllocationScan out;
  out.blocks.resize(blocks.size());
  const std::size_t failure = vrk_parallel::scan_blocks(
      blocks, [&](std::size_t block, vrk_parallel::Range range) -> std::optional<std::size_t> {
        BlockScan& scan = out.blocks[block];
        scan.per_tile.assign(tile_count, 0);
        for (const std::size_t i : range.indices()) {
          const Allocation& a = list[i];
          if (a.tile >= tile_count || std::uint64_t{a.address} + a.size > std::numeric_limits<std::uint32_t>::max())
            return i;
          if (a.size == 0 || a.live_from >= a.live_until) continue;
          if (a.kind.is_home_alias()) {
            scan.aliases.push_back(i);
            continue;
          }
          ++scan.per_tile[a.tile];
          scan.wide_lifetimes = scan.wide_lifetimes || !Swept<std::uint32_t>::fits(a);
        }
        return std::nullopt;
      });
  if (failure < list.size()) out.first_failure = failure;
  const std::size_t counted = failure < list.size() ? blocks.of(failure) + 1 : blocks.size();
  for (std::size_t block = 0; block < counted; ++block) out.alias_count += out.blocks[block].aliases.size();
  out.wide = std::ranges::any_of(out.blocks, &BlockScan::wide_lifetimes);
  return out;
}

// The swept allocations grouped by tile in index order, in the narrow or
// the wide form: each block writes its own run of every tile's group.
struct SweptGroups {
  std::vector<std::size_t> tile_start;
  bool wide_form = false;
  std::unique_ptr<Swept<std::uint32_t>[]> narrow;
  std::unique_ptr<Swept<std::size_t>[]> wide;

  template <class Phase>
  std::span<const Swept<Phase>> group(std::size_t tile) const {
    const Swept<Phase>* records;
    if constexpr (std::is_same_v<Phase, std::size_t>) {
      records = wide.get();
    } else {
      records = narrow.get();
    }
    return std::span(records + tile_start[tile], tile_start[tile + 1] - tile_start[tile]);
  }
};

// Where each tile's group starts, and where each block's run of it starts
// (in place of the block's counts); the records reserved, not filled.
SweptGroups reserve_swept_groups(std::vector<BlockScan>& scans, std::uint16_t tile_count, bool wide) {
  SweptGroups out;
  out.wide_form = wide;
  std::vector<std::size_t>& tile_start = out.tile_start;
  tile_start.assign(std::size_t{tile_count} + 1, 0);
  for (const BlockScan& scan : scans)
    for (std::size_t t = 0; t < tile_count; ++t) tile_start[t + 1] += scan.per_tile[t];
  for (std::size_t t = 0; t < tile_count; ++t) tile_start[t + 1] += tile_start[t];
  std::vector<std::size_t> cursor(tile_start.begin(), tile_start.end() - 1);
  for (BlockScan& scan : scans)
    for (std::size_t t = 0; t < tile_count; ++t) {
      const std::size_t count = scan.per_tile[t];
      scan.per_tile[t] = cursor[t];
      cursor[t] += count;
    }
  // Hundreds of megabytes at full size, first written by the workers: in
  // huge pages, and not filled beforehand.
  const std::size_t swept_count = tile_start.back();
  const auto reserve = [&](auto& by_tile) {
    using Record = std::remove_reference_t<decltype(by_tile[0])>;
    by_tile = std::make_unique_for_overwrite<Record[]>(swept_count);
    vrk_base::advise_huge_pages(by_tile.get(), swept_count * sizeof(Record));
  };
  if (wide) {
    reserve(out.wide);
  } else {
    reserve(out.narrow);
  }
  return out;
}

// Pass 2, over the whole list, as an alias may come before its source's
// home: fills the groups by tile (when `groups` is given), and returns the
// home-like allocations of the tensors that the aliases below `alias_end`
// take as sources (none when no alias needs one).
AliasBacking group_and_find_backing(std::span<const Allocation> list, vrk_parallel::Blocks blocks,
                                    std::vector<BlockScan>& scans, const AllocationScan& scan, std::size_t alias_end,
                                    SweptGroups* groups) {
  std::optional<AliasSourceFilter> sources;
  if (scan.alias_count != 0) {
    sources.emplace(scan.alias_count);
    vrk_parallel::for_each(0, blocks.size(), [&](std::size_t block) {
      for (const std::size_t i : scans[block].aliases)
        if (i < alias_end) sources->add(list[i].kind.source());
    });
  }
  std::vector<AliasBacking> backing_by_block(sources ? blocks.size() : 0);
  if (groups || sources) {
    vrk_parallel::for_each(0, blocks.size(), [&](std::size_t block) {
      std::vector<std::size_t>& fill = scans[block].per_tile;
      for (const std::size_t i : blocks[block].indices()) {
        const Allocation& a = list[i];
        if (sources && a.kind.has_home_address() && sources->may_contain(a.tensor))
          backing_by_block[block].emplace_back(a.tensor, i);
        if (!groups || !is_swept(a)) continue;
        const std::size_t position = fill[a.tile]++;
        if (scan.wide) {
          groups->wide[position] = Swept<std::size_t>::of(a);
        } else {
          groups->narrow[position] = Swept<std::uint32_t>::of(a);
        }
      }
    });
  }
  AliasBacking backing;
  for (const AliasBacking& block : backing_by_block) backing.insert(backing.end(), block.begin(), block.end());
  backing_by_block = {};
  vrk_parallel::sort(backing.begin(), backing.end());
  return backing;
}

// Below `alias_end`, the first alias that no home of its source backs, or
// kNoIndex. Only the aliases pass 1 listed are read, block by block, not
// the whole list again: the first block with an unbacked alias holds it.
std::size_t first_unbacked_alias(std::span<const Allocation> list, const AliasBacking& backing,
                                 const std::vector<BlockScan>& scans, std::size_t alias_end) {
  using Homes = std::vector<std::size_t>;
  const auto first_in = [&](std::size_t block, Homes& homes) {
    for (const std::size_t i : scans[block].aliases) {
      if (i >= alias_end) break;
      if (!alias_backed(backing, list, list[i], homes)) return i;
    }
    return kNoIndex;
  };
  const std::size_t block = vrk_parallel::first_failing_index_with<Homes>(
      scans.size(), [&](std::size_t b, Homes& homes) { return first_in(b, homes) != kNoIndex; });
  if (block == scans.size()) return kNoIndex;
  Homes homes;
  return first_in(block, homes);
}

std::unexpected<CompileError> unbacked_alias_error(std::span<const Allocation> list, const AliasBacking& backing,
                                                   const Allocation& a) {
  const TensorId source = a.kind.source();
  std::vector<std::size_t> homes;
  home_like_of(backing, list, TensorTile{source, a.tile}, homes);
  std::vector<std::string> local;
  for (std::size_t c : homes) local.push_back(describe(list[c]));
  std::vector<std::string> global;
  for (const Allocation& other : list) {
    if (other.tensor == source) global.push_back(fmt::format("tile{}:{}", other.tile, describe(other)));
  }
  return memory_error(fmt::format(
      "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} (local: {}; global: {})",
      a.tensor.value, a.address, a.address + a.size, a.live_from, a.live_until, a.tile, source.value,
      fmt::join(local, ", "), fmt::join(global, ", ")));
}

std::unexpected<CompileError> placement_error(const Allocation& a, std::uint16_t tile_count) {
  if (a.tile >= tile_count) {
    return memory_error(fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule", a.tensor.value,
                                    a.tile, tile_count));
  }
  return memory_error(fmt::format("tensor {} allocation address overflows on tile {}", a.tensor.value, a.tile));
}

// Pass 3: the sweep, tile by tile on the workers; the lowest tile with a
// conflict, as a sweep in tile order would find it first, and its pair.
std::optional<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> first_overlap(const SweptGroups& groups,
                                                                                         std::uint16_t tile_count) {
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> conflicts(tile_count);
  vrk_parallel::for_each_range(0, tile_count, [&](vrk_parallel::Range range) {
    SweepScratch scratch;
    for (std::size_t tile = range.begin(); tile != range.end(); ++tile)
      conflicts[tile] = groups.wide_form ? first_conflict(groups.group<std::size_t>(tile), scratch)
                                         : first_conflict(groups.group<std::uint32_t>(tile), scratch);
  });
  for (std::size_t tile = 0; tile < tile_count; ++tile)
    if (conflicts[tile]) return std::pair{tile, *conflicts[tile]};
  return std::nullopt;
}

}  // namespace

CompileResult<void> Schedule::validate_allocations() const {
  const std::span<const Allocation> list = allocations;
  const vrk_parallel::Blocks blocks{.count = list.size(), .block = kValidateBlock};
  AllocationScan scan = scan_allocations(list, tile_count, blocks);
  const std::size_t first_failure = scan.first_failure;
  // Only a list whose every allocation lies on a tile is swept.
  std::optional<SweptGroups> groups;
  if (first_failure == kNoIndex) groups.emplace(reserve_swept_groups(scan.blocks, tile_count, scan.wide));
  const std::size_t alias_end = std::min(list.size(), first_failure);
  const AliasBacking backing =
      group_and_find_backing(list, blocks, scan.blocks, scan, alias_end, groups ? &*groups : nullptr);

  if (scan.alias_count != 0) {
    const std::size_t first_unbacked = first_unbacked_alias(list, backing, scan.blocks, alias_end);
    if (first_unbacked < first_failure) return unbacked_alias_error(list, backing, list[first_unbacked]);
  }
  if (first_failure != kNoIndex) return placement_error(list[first_failure], tile_count);

  const auto overlap = first_overlap(*groups, tile_count);
  if (!overlap) return {};
  const auto [tile, pair] = *overlap;
  // The group keeps no list indices: a failure finds them in the list.
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].tile == tile && is_swept(list[i])) group.push_back(i);
  const Allocation& a = list[group[pair.first]];
  const Allocation& b = list[group[pair.second]];
  return memory_error(
      fmt::format("live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} and "
                  "0x{:x}..0x{:x} at phases {}..{}",
                  a.tensor.value, a.kind.debug(), usage(*this, a.tensor), b.tensor.value, b.kind.debug(),
                  usage(*this, b.tensor), tile, a.address, a.address + a.size, a.live_from, a.live_until, b.address,
                  b.address + b.size, b.live_from, b.live_until));
}

}  // namespace vrk_compiler
