// Rotating a planned GEMM over the tiles so that its weight blocks land where
// resident memory is least used.
#include <algorithm>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "gemm_plan.hpp"
#include "vrk_compiler/gemm_compose.hpp"

namespace vrk_compiler {

struct detail::RotationMemoState {
  enum class Mode : std::uint8_t { Choose, Record, Replay };
  Mode mode = Mode::Choose;
  std::vector<std::pair<BlockedGemmConfig, std::uint16_t>> kept;
  std::size_t next = 0;
};

ResidentRotationMemo::ResidentRotationMemo() : state_(std::make_shared<detail::RotationMemoState>()) {}
ResidentRotationMemo::~ResidentRotationMemo() = default;

void ResidentRotationMemo::choose() const { state_->mode = detail::RotationMemoState::Mode::Choose; }

void ResidentRotationMemo::record() const {
  state_->mode = detail::RotationMemoState::Mode::Record;
  state_->kept.clear();
}

void ResidentRotationMemo::replay() const {
  state_->mode = detail::RotationMemoState::Mode::Replay;
  state_->next = 0;
}

std::optional<std::uint16_t> ResidentRotationMemo::next_replayed(const BlockedGemmConfig& config) const {
  detail::RotationMemoState& state = *state_;
  if (state.mode != detail::RotationMemoState::Mode::Replay || state.next >= state.kept.size()) return std::nullopt;
  const auto& [kept_config, rotation] = state.kept[state.next++];
  if (!(kept_config == config)) return std::nullopt;
  return rotation;
}

void ResidentRotationMemo::chosen(const BlockedGemmConfig& config, std::uint16_t rotation) const {
  if (state_->mode == detail::RotationMemoState::Mode::Record) state_->kept.emplace_back(config, rotation);
}

namespace {

// Resident bytes per tile: the parent's within the resident arenas, and the
// child's weight blocks on their unrotated tiles.
struct ResidentLoads {
  std::vector<std::uint64_t> parent;
  std::vector<std::uint64_t> child;
};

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

  ResidentLoads loads{std::vector<std::uint64_t>(n, 0), std::vector<std::uint64_t>(n, 0)};
  for (std::size_t t = 0; t < n && t < occupied.size(); ++t) {
    for (const auto& [start, end] : occupied[t]) {
      for (const MemoryArena& a : memory.resident) {
        const std::uint32_t s = std::max(start, a.base);
        const std::uint32_t e = std::min(end, a.limit);
        if (s < e) loads.parent[t] += e - s;
      }
    }
  }
  for (const BlockPlacement& block : child_resident) {
    if (block.tile >= n) continue;
    loads.child[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
  }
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

std::uint16_t choose_rotation(const ResidentLoads& loads) {
  const std::size_t n = loads.parent.size();
  using Key = std::tuple<std::uint64_t, unsigned __int128, std::size_t>;
  Key best{};
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t peak = 0;
    unsigned __int128 squares = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const std::uint64_t load = loads.parent[t] + loads.child[source_tile(t, r, n)];
      peak = std::max(peak, load);
      squares += static_cast<unsigned __int128>(load) * load;
    }
    const Key key{peak, squares, r};
    if (r == 0 || key < best) best = key;
  }
  return static_cast<std::uint16_t>(std::get<2>(best));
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

detail::KeptRotationCheck detail::check_kept_resident_rotation(const Schedule& parent,
                                                               std::span<const BlockPlacement> child_resident,
                                                               std::uint32_t element_bytes,
                                                               const MemoryPolicy& memory, std::uint16_t kept) {
  if (parent.tile_count == 0) return {0, kept == 0};
  const ResidentLoads loads = resident_loads(parent, child_resident, element_bytes, memory);
  if (kept >= parent.tile_count) return {choose_rotation(loads), false};
  std::uint64_t capacity = 0;
  for (const MemoryArena& a : memory.resident) capacity += a.limit > a.base ? a.limit - a.base : 0;
  const std::uint64_t peak = peak_of(loads, kept);
  if (peak <= capacity / 2 || !some_rotation_peaks_below(loads, peak)) return {kept, true};
  return {choose_rotation(loads), false};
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
