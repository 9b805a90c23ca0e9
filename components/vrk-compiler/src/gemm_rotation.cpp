// Rotating a planned GEMM over the tiles so that its weight blocks land where
// resident memory is least used.
#include <algorithm>
#include <bit>
#include <functional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "gemm_plan.hpp"
#include "vrk_compiler/gemm_compose.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

void ResidentRotationRecord::choose() {
  state_.pending.reset();
  state_.mode = detail::RotationRecordState::Mode::Choose;
  state_.collecting = true;
  state_.composed.clear();
}

void ResidentRotationRecord::record(std::size_t instances) {
  state_.pending.reset();
  state_.mode = detail::RotationRecordState::Mode::Record;
  state_.instances = std::max<std::size_t>(instances, 1);
  state_.kept.clear();
  state_.planned_peak = 0;
  state_.recorded_loads.clear();
  state_.record_start_loads.clear();
  state_.expected = std::move(state_.composed);
  state_.composed.clear();
  state_.collecting = false;
}

void ResidentRotationRecord::replay() {
  state_.pending.reset();
  state_.mode = detail::RotationRecordState::Mode::Replay;
  state_.next = 0;
  state_.collecting = false;
  state_.composed.clear();
}

std::optional<detail::KeptRotation> detail::next_replayed_rotation(ResidentRotationRecord& record,
                                                                   const BlockedGemmConfig& config) {
  detail::RotationRecordState& state = record.state();
  if (state.mode != detail::RotationRecordState::Mode::Replay || state.next >= state.kept.size()) return std::nullopt;
  const auto& [kept_config, rotation] = state.kept[state.next++];
  if (!(kept_config == config)) return std::nullopt;
  return KeptRotation{rotation, state.planned_peak};
}

namespace {

// Resident bytes per tile: the parent's within the resident arenas, and the
// child's weight blocks on their unrotated tiles.
struct ResidentLoads {
  std::vector<std::uint64_t> parent;
  std::vector<std::uint64_t> child;
};

std::vector<std::uint64_t> child_loads(std::size_t n, std::span<const BlockPlacement> child_resident,
                                       std::uint32_t element_bytes) {
  std::vector<std::uint64_t> loads(n, 0);
  for (const BlockPlacement& block : child_resident) {
    if (block.tile >= n) continue;
    loads[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
  }
  return loads;
}

ResidentLoads resident_loads(const Schedule& parent, std::span<const BlockPlacement> child_resident,
                             std::uint32_t element_bytes, const MemoryPolicy& memory) {
  const std::size_t n = parent.tile_count;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  if (!memory.resident.empty()) {
    base = memory.resident.front().base;
    limit = memory.resident.front().limit;
    for (const MemoryArena& a : memory.resident) {
      base = std::min(base, a.base);
      limit = std::max(limit, a.limit);
    }
  }
  const std::vector<OccupiedList> occupied = memory.occupied_all(parent, base, limit);

  ResidentLoads loads{std::vector<std::uint64_t>(n, 0), {}};
  for (std::size_t t = 0; t < n && t < occupied.size(); ++t) {
    for (const auto& [start, end] : occupied[t]) {
      for (const MemoryArena& a : memory.resident) {
        const std::uint32_t s = std::max(start, a.base);
        const std::uint32_t e = std::min(end, a.limit);
        if (s < e) loads.parent[t] += e - s;
      }
    }
  }
  loads.child = child_loads(n, child_resident, element_bytes);
  return loads;
}

// A child block on tile s lands on tile (s + r) mod n.
std::size_t source_tile(std::size_t t, std::size_t r, std::size_t n) { return t >= r ? t - r : t + n - r; }

std::uint64_t peak_of(const ResidentLoads& loads, std::size_t r) {
  const std::size_t n = loads.parent.size();
  std::uint64_t peak = 0;
  for (std::size_t t = 0; t < n; ++t) peak = std::max(peak, loads.parent[t] + loads.child[source_tile(t, r, n)]);
  return peak;
}

// The parent's loads over arcs of the ring of tiles: the highest, the sum
// and the sum of squares over [first, first + length), first < n, length <= n,
// each in constant time (a sparse table and prefix sums over two turns).
class ArcLoads {
 public:
  explicit ArcLoads(std::span<const std::uint64_t> parent) : n_(parent.size()) {
    const std::size_t m = 2 * n_;
    levels_ = 1;
    while ((std::size_t{1} << levels_) <= m) ++levels_;
    maxima_.resize(levels_ * m);
    sums_.resize(m + 1);
    squares_.resize(m + 1);
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t load = parent[i < n_ ? i : i - n_];
      maxima_[i] = load;
      sums_[i + 1] = sums_[i] + load;
      squares_[i + 1] = squares_[i] + static_cast<unsigned __int128>(load) * load;
    }
    for (std::size_t k = 1; k < levels_; ++k) {
      const std::size_t half = std::size_t{1} << (k - 1);
      const std::uint64_t* below = &maxima_[(k - 1) * m];
      std::uint64_t* level = &maxima_[k * m];
      for (std::size_t i = 0; i + 2 * half <= m; ++i) level[i] = std::max(below[i], below[i + half]);
    }
  }

  std::uint64_t max(std::size_t first, std::size_t length) const {
    const std::size_t k = static_cast<std::size_t>(std::bit_width(length)) - 1;
    const std::uint64_t* level = &maxima_[k * 2 * n_];
    return std::max(level[first], level[first + length - (std::size_t{1} << k)]);
  }
  std::uint64_t sum(std::size_t first, std::size_t length) const { return sums_[first + length] - sums_[first]; }
  unsigned __int128 sum_of_squares(std::size_t first, std::size_t length) const {
    return squares_[first + length] - squares_[first];
  }

 private:
  std::size_t n_;
  std::size_t levels_ = 0;
  std::vector<std::uint64_t> maxima_;
  std::vector<std::uint64_t> sums_;
  std::vector<unsigned __int128> squares_;
};

// Consecutive tiles of equal child load.
struct LoadRun {
  std::size_t start = 0;
  std::size_t length = 0;
  std::uint64_t bytes = 0;
};

std::vector<LoadRun> load_runs(std::span<const std::uint64_t> child) {
  std::vector<LoadRun> runs;
  for (std::size_t t = 0; t < child.size(); ++t) {
    if (runs.empty() || runs.back().bytes != child[t]) {
      runs.push_back(LoadRun{t, 1, child[t]});
    } else {
      ++runs.back().length;
    }
  }
  return runs;
}

// A rotation's key: the highest load over all tiles, the sum of the loads'
// squares (their spread), the rotation.
using RotationKey = std::tuple<std::uint64_t, unsigned __int128, std::size_t>;

// A weight block pattern is a few runs of equal load, so each rotation is
// scored run by run over the parent's arcs rather than tile by tile.
RotationKey rotation_key(const ArcLoads& arcs, std::span<const LoadRun> runs, std::size_t n, std::size_t r) {
  std::uint64_t peak = 0;
  unsigned __int128 squares = 0;
  for (const LoadRun& run : runs) {
    const std::size_t first = run.start + r < n ? run.start + r : run.start + r - n;
    peak = std::max(peak, arcs.max(first, run.length) + run.bytes);
    squares += arcs.sum_of_squares(first, run.length) +
               2 * static_cast<unsigned __int128>(run.bytes) * arcs.sum(first, run.length) +
               static_cast<unsigned __int128>(run.bytes) * run.bytes * run.length;
  }
  return RotationKey{peak, squares, r};
}

std::uint16_t choose_rotation(std::span<const std::uint64_t> parent, std::span<const std::uint64_t> child) {
  const std::size_t n = parent.size();
  const ArcLoads arcs(parent);
  const std::vector<LoadRun> runs = load_runs(child);
  RotationKey best{};
  for (std::size_t r = 0; r < n; ++r) {
    const RotationKey key = rotation_key(arcs, runs, n, r);
    if (r == 0 || key < best) best = key;
  }
  return static_cast<std::uint16_t>(std::get<2>(best));
}

std::uint16_t choose_rotation(const ResidentLoads& loads) { return choose_rotation(loads.parent, loads.child); }

// Adds the child's loads, rotated by r, to `loads`.
void add_rotated(std::vector<std::uint64_t>& loads, std::span<const std::uint64_t> child, std::size_t r) {
  const std::size_t n = loads.size();
  for (std::size_t s = 0; s < n; ++s) loads[s + r < n ? s + r : s + r - n] += child[s];
}

// The loads once `child` has been placed at rotation `r` and then each
// follower by choose_rotation, one by one.
std::vector<std::uint64_t> loads_after(std::span<const std::uint64_t> parent, std::span<const std::uint64_t> child,
                                       std::size_t r, std::span<const std::vector<std::uint64_t>> followers) {
  std::vector<std::uint64_t> after(parent.begin(), parent.end());
  add_rotated(after, child, r);
  for (const std::vector<std::uint64_t>& follower : followers) add_rotated(after, follower, choose_rotation(after, follower));
  return after;
}

// The rotation of `loads.child` whose key is lowest once the followers have
// each been placed after it the same way, one by one. When the followers
// placed after the plain choice raise no tile above the parent's fullest,
// no choice can do better and the plain one stands, unscored.
std::uint16_t choose_rotation_before(const ResidentLoads& loads,
                                     std::span<const std::vector<std::uint64_t>> followers) {
  const std::uint16_t plain = choose_rotation(loads);
  if (followers.empty()) return plain;
  const std::uint64_t floor = *std::ranges::max_element(loads.parent);
  if (std::ranges::max(loads_after(loads.parent, loads.child, plain, followers)) <= floor) return plain;
  const std::size_t n = loads.parent.size();
  std::vector<RotationKey> keys(n);
  vrk_parallel::for_each_range(0, n, [&](vrk_parallel::Range range) {
    for (std::size_t r = range.begin(); r != range.end(); ++r) {
      const std::vector<std::uint64_t> after = loads_after(loads.parent, loads.child, r, followers);
      std::uint64_t peak = 0;
      unsigned __int128 squares = 0;
      for (const std::uint64_t load : after) {
        peak = std::max(peak, load);
        squares += static_cast<unsigned __int128>(load) * load;
      }
      keys[r] = RotationKey{peak, squares, r};
    }
  });
  return static_cast<std::uint16_t>(std::get<2>(*std::ranges::min_element(keys)));
}

// Whether some rotation gives a lower peak than `peak`. Most rotations are
// ruled out after a few tiles, and none can go below the parent's own peak.
bool some_rotation_peaks_below(const ResidentLoads& loads, std::uint64_t peak) {
  const std::size_t n = loads.parent.size();
  if (peak <= *std::ranges::max_element(loads.parent)) return false;
  for (std::size_t r = 0; r < n; ++r) {
    std::size_t t = 0;
    while (t < n && loads.parent[t] + loads.child[source_tile(t, r, n)] < peak) ++t;
    if (t == n) return true;
  }
  return false;
}

}  // namespace

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, const MemoryPolicy& memory) {
  if (parent.tile_count == 0) return 0;
  return choose_rotation(resident_loads(parent, child_resident, element_bytes, memory));
}

std::optional<std::uint16_t> detail::choose_resident_tile_rotation_where(
    const Schedule& parent, std::span<const BlockPlacement> child_resident, std::uint32_t element_bytes,
    const MemoryPolicy& memory, const std::function<bool(std::uint16_t)>& allowed) {
  const std::size_t n = parent.tile_count;
  if (n == 0) return allowed(0) ? std::optional<std::uint16_t>(0) : std::nullopt;
  const ResidentLoads loads = resident_loads(parent, child_resident, element_bytes, memory);
  const ArcLoads arcs(loads.parent);
  const std::vector<LoadRun> runs = load_runs(loads.child);
  std::vector<RotationKey> keys(n);
  for (std::size_t r = 0; r < n; ++r) keys[r] = rotation_key(arcs, runs, n, r);
  std::ranges::sort(keys);
  for (const RotationKey& key : keys) {
    const auto r = static_cast<std::uint16_t>(std::get<2>(key));
    if (allowed(r)) return r;
  }
  return std::nullopt;
}

void detail::foresee_replayed_pile(ResidentRotationRecord& record, const Schedule& parent,
                                   const MemoryPolicy& memory) {
  // The weights alone foresee too low a pile: every layer also adds its
  // parameters and data to the same tiles, and a replaying layer whose GEMM
  // the unforeseen bytes take past the planned peak would choose other
  // tiles, so that its layer no longer shares code with the others.
  detail::RotationRecordState& state = record.state();
  if (state.mode != detail::RotationRecordState::Mode::Replay || state.next != 0 ||
      state.record_start_loads.size() != parent.tile_count)
    return;
  const std::vector<std::uint64_t> now = resident_loads(parent, {}, 0, memory).parent;
  for (std::size_t t = 0; t < now.size(); ++t) {
    const std::uint64_t start = state.record_start_loads[t];
    const std::uint64_t layer = now[t] > start ? now[t] - start : 0;
    state.planned_peak = std::max(state.planned_peak, start + state.instances * layer);
  }
  state.record_start_loads.clear();
}

detail::KeptRotationCheck detail::check_kept_resident_rotation(const Schedule& parent,
                                                               std::span<const BlockPlacement> child_resident,
                                                               std::uint32_t element_bytes,
                                                               const MemoryPolicy& memory, const KeptRotation& kept) {
  if (parent.tile_count == 0) return {0, kept.rotation == 0};
  const ResidentLoads loads = resident_loads(parent, child_resident, element_bytes, memory);
  if (kept.rotation >= parent.tile_count) return {choose_rotation(loads), false};
  std::uint64_t capacity = 0;
  for (const MemoryArena& a : memory.resident) capacity += a.limit > a.base ? a.limit - a.base : 0;
  const std::uint64_t peak = peak_of(loads, kept.rotation);
  if (peak <= capacity / 2 || peak <= kept.planned_peak || !some_rotation_peaks_below(loads, peak)) {
    return {kept.rotation, true};
  }
  return {choose_rotation(loads), false};
}

std::uint16_t detail::choose_appended_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                               std::span<const BlockPlacement> child_resident,
                                               std::uint32_t element_bytes, const MemoryPolicy& memory,
                                               ResidentRotationRecord& record) {
  detail::RotationRecordState& state = record.state();
  const std::size_t n = parent.tile_count;
  if (state.mode != detail::RotationRecordState::Mode::Record) {
    if (state.mode == detail::RotationRecordState::Mode::Choose && state.collecting)
      state.composed.push_back(child_loads(n, child_resident, element_bytes));
    return choose_resident_tile_rotation_in_arenas(parent, child_resident, element_bytes, memory);
  }
  const std::size_t position = state.kept.size();
  if (n == 0) {
    state.pending = detail::RotationRecordState::PendingChoice{.config = config};
    return 0;
  }
  // The parent holds the recording layer's earlier weights once; each of
  // the other instances will add them again, and this GEMM's weights come
  // once per instance. Choosing on those loads spreads the whole pile. When
  // the layer before composed this same GEMM, the GEMMs that followed it
  // there are expected to follow it here too, and the choice leaves them
  // room.
  ResidentLoads loads = resident_loads(parent, child_resident, element_bytes, memory);
  const std::vector<std::uint64_t> once = loads.child;
  const std::uint64_t instances = state.instances;
  if (position == 0 && instances > 1) state.record_start_loads = loads.parent;
  state.recorded_loads.resize(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    loads.parent[t] += (instances - 1) * state.recorded_loads[t];
    loads.child[t] *= instances;
  }
  std::vector<std::vector<std::uint64_t>> followers;
  if (position < state.expected.size() && state.expected[position] == once) {
    for (std::size_t i = position + 1; i < state.expected.size(); ++i) {
      if (state.expected[i].size() != n) break;
      followers.push_back(state.expected[i]);
      for (std::uint64_t& load : followers.back()) load *= instances;
    }
  }
  const std::uint16_t rotation = choose_rotation_before(loads, followers);
  state.pending = detail::RotationRecordState::PendingChoice{
      .config = config, .parent = std::move(loads.parent), .child = std::move(loads.child), .once = once};
  return rotation;
}

void detail::keep_appended_rotation(ResidentRotationRecord& record, std::uint16_t rotation) {
  detail::RotationRecordState& state = record.state();
  if (!state.pending) return;
  detail::RotationRecordState::PendingChoice& choice = *state.pending;
  state.kept.emplace_back(std::move(choice.config), rotation);
  if (!choice.parent.empty()) {
    const ResidentLoads loads{std::move(choice.parent), std::move(choice.child)};
    state.planned_peak = std::max(state.planned_peak, peak_of(loads, rotation));
    add_rotated(state.recorded_loads, choice.once, rotation);
  }
  state.pending.reset();
}

CompileResult<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  const std::uint32_t n = plan.schedule.tile_count;
  if (rotation == 0 || n == 0) return {};
  auto rotate = [n, rotation](std::uint16_t tile) {
    return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % n);
  };
  // The peak map is rebuilt first so that a failure leaves the plan unchanged.
  std::map<std::uint16_t, std::uint32_t> peak;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) {
    if (!peak.emplace(rotate(tile), bytes).second) {
      return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
    }
  }
  for (auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *list) block.tile = rotate(block.tile);
  }
  plan.schedule.allocations.update_each([&](Allocation& a) { a.tile = rotate(a.tile); });
  for (Phase& phase : plan.schedule.phases) {
    if (ComputePhase* compute = phase.compute()) {
      for (KernelCommand& command : compute->commands) command.tile = rotate(command.tile);
    } else if (ExchangePhase* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        transfer.source_tile = rotate(transfer.source_tile);
        transfer.destination_tile = rotate(transfer.destination_tile);
      }
    }
  }
  plan.schedule.peak_sram = std::move(peak);
  return {};
}

}  // namespace vrk_compiler
