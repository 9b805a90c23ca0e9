// Re-placing a stand-alone GEMM plan beside a running schedule: rotation,
// the fixed child memory, weight blocks as resident and left/output blocks as
// transient regions, then everything that hangs off a block moved with it.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "block_tensor_index.hpp"
#include "gemm_plan.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_compose.hpp"

namespace vrk_compiler {

namespace {

struct Region {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t old_address = 0;
  std::uint32_t size = 0;
  MemoryPlacement placement = MemoryPlacement::Low;
  bool resident = false;
  std::uint32_t address = 0;  // after placement
};

// Left and output blocks reserve two bytes per element in every served type.
std::vector<Region> collect_regions(const BlockedGemmPlan& plan, std::uint32_t weight_bytes) {
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  auto add = [&regions](const BlockPlacement& block, std::uint32_t element_bytes, bool resident) {
    regions.push_back(Region{block.tensor, block.tile, block.address,
                             std::uint32_t{block.rows} * block.columns * element_bytes,
                             resident ? MemoryPlacement::High : MemoryPlacement::Low, resident, 0});
  };
  for (const BlockPlacement& block : plan.left) add(block, 2, false);
  for (const BlockPlacement& block : plan.output) add(block, 2, false);
  for (const BlockPlacement& block : plan.right) add(block, weight_bytes, true);
  // Largest first; equal sizes keep the order above (left, output, right).
  std::stable_sort(regions.begin(), regions.end(),
                   [](const Region& a, const Region& b) { return a.size > b.size; });
  return regions;
}

OccupiedList clip_list(const OccupiedList& list, std::uint32_t base, std::uint32_t limit) {
  OccupiedList clipped;
  for (const auto& [start, end] : list) {
    const std::uint32_t s = std::max(start, base);
    const std::uint32_t e = std::min(end, limit);
    if (s < e) clipped.emplace_back(s, e);
  }
  return clipped;
}

// Whether [start, end) meets a range of a sorted, merged list.
bool overlaps(const OccupiedList& merged, std::uint32_t start, std::uint32_t end) {
  auto it = std::partition_point(merged.begin(), merged.end(),
                                 [start](const OccupiedInterval& r) { return r.second <= start; });
  return it != merged.end() && it->first < end;
}

// Inserts [start, end) before the first range whose start is not below
// `start`, without merging.
void insert_unmerged(OccupiedList& list, std::uint32_t start, std::uint32_t end) {
  auto at = std::partition_point(list.begin(), list.end(),
                                 [start](const OccupiedInterval& r) { return r.first < start; });
  list.insert(at, OccupiedInterval{start, end});
}

// Inserts [start, end) and merges it with the ranges it overlaps or touches,
// so that the list stays free of overlaps for the allocators' walks.
void insert_merged(OccupiedList& list, std::uint32_t start, std::uint32_t end) {
  auto at = std::partition_point(list.begin(), list.end(),
                                 [start](const OccupiedInterval& r) { return r.first < start; });
  if (at != list.begin() && std::prev(at)->second >= start) {
    --at;
    at->second = std::max(at->second, end);
  } else {
    at = list.insert(at, OccupiedInterval{start, end});
  }
  auto next = std::next(at);
  auto last = next;
  while (last != list.end() && last->first <= at->second) {
    at->second = std::max(at->second, last->second);
    ++last;
  }
  list.erase(next, last);
}

std::uint32_t saturating_end(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
}

// Each plan placed takes the parent's occupancy afresh. Another rotation is
// tried only when a kept one did not fit, which is rare (a full-size build
// has no such case): taking the occupancy again then costs less than
// keeping a copy of it for every placement.
class Replacement {
 public:
  Replacement(const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory)
      : parent_(parent), config_(config), memory_(memory) {}

  // A failure before relocation leaves `plan` as it was.
  CompileResult<void> place(BlockedGemmPlan& plan) {
    VRK_TRY(arena_bounds());
    occupancy();
    plan_ = &plan;
    regions_ = collect_regions(plan, config_.data_type.weight_element_bytes());
    by_tensor_ = detail::BlockTensorIndex(regions_.size(), [this](std::size_t i) { return regions_[i].tensor; });
    by_tile_.clear();
    VRK_TRY(pin_fixed_child_memory());
    VRK_TRY(place_regions());
    index_regions();
    relocate_blocks();
    return relocate_allocations();
  }

 private:
  CompileResult<void> arena_bounds() {
    if (memory_.resident.empty() && memory_.transient.empty()) {
      return memory_error("appended GEMM requires at least one SRAM arena");
    }
    bool first = true;
    for (const auto* list : {&memory_.resident, &memory_.transient}) {
      for (const MemoryArena& a : *list) {
        arena_base_ = first ? a.base : std::min(arena_base_, a.base);
        arena_limit_ = first ? a.limit : std::max(arena_limit_, a.limit);
        first = false;
      }
    }
    return {};
  }

  void occupancy() {
    // Parent memory live from the current phase count on, over all addresses
    // (the fixed child memory is checked against it), then clipped to the arenas.
    live_now_ = occupied_intervals_by_tile(parent_, parent_.phases.size(),
                                           kOpenLifetime, 0, std::numeric_limits<std::uint32_t>::max());
    occupied_current_.clear();
    occupied_current_.reserve(live_now_.size());
    for (const OccupiedList& list : live_now_) occupied_current_.push_back(clip_list(list, arena_base_, arena_limit_));
    occupied_all_ = memory_.occupied_all(parent_, arena_base_, arena_limit_);
  }

  bool is_fixed(const Allocation& a) const {
    return a.kind.is_home() && !by_tensor_.contains(a.tensor) && a.size != 0;
  }

  // A tile's accumulators, its expansion scratch and the piece sources
  // inside its accumulators lie together from the start of the interleaved
  // region, planned for an empty tile. The transient arenas may put parent
  // data there first (an order that tries the interleaved region early):
  // where memory that is still live lies over a tile's group, the group
  // moves as one to the lowest 32-byte-aligned place in the region that
  // such memory leaves free, so that the commands find the same layout
  // there. Elsewhere it stays; a group that finds no place is refused below.
  void move_interleaved_scratch() {
    moved_.clear();
    const std::size_t tiles = live_now_.size();
    const AllocationList& allocations = plan_->schedule.allocations;
    // The later passes visit the fixed allocations only, and relocation
    // those with a home address, so that exchange staging is read once.
    fixed_.clear();
    homed_.clear();
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      const Allocation& a = allocations[i];
      if (!a.kind.has_home_address()) continue;
      homed_.push_back(i);
      if (is_fixed(a)) fixed_.push_back(i);
    }
    const auto scratch = [&](const Allocation& a) {
      return a.tile < tiles && a.address >= kInterleavedBase && saturating_end(a) <= kInterleavedLimit;
    };
    std::vector<OccupiedInterval> extent(tiles, {kInterleavedLimit, kInterleavedBase});
    for (const std::size_t i : fixed_) {
      const Allocation& a = allocations[i];
      if (!scratch(a)) continue;
      extent[a.tile] = {std::min(extent[a.tile].first, a.address), std::max(extent[a.tile].second, saturating_end(a))};
    }
    std::vector<std::int64_t> shift(tiles, 0);
    bool any = false;
    for (std::size_t t = 0; t < tiles; ++t) {
      const auto [start, end] = extent[t];
      if (start >= end || !overlaps(live_now_[t], start, end)) continue;
      OccupiedList live = clip_list(live_now_[t], kInterleavedBase, kInterleavedLimit);
      const auto address = allocate_from_occupied(
          live, end - start, MemoryConstraint{kInterleavedBase, kInterleavedLimit, 32, MemoryPlacement::Low});
      if (!address) continue;
      shift[t] = std::int64_t{*address} - start;
      any = true;
    }
    // Almost always nothing moves: no second pass over the allocations then.
    if (!any) return;
    for (const std::size_t i : fixed_) {
      const Allocation& a = allocations[i];
      if (scratch(a) && shift[a.tile] != 0)
        moved_.emplace_back(i, static_cast<std::uint32_t>(a.address + shift[a.tile]));
    }
  }

  // The accumulators, the expansion scratch and the piece sources keep their
  // addresses, or move as move_interleaved_scratch says: they must not lie
  // over parent memory that is still live, and no block may be placed over
  // them.
  CompileResult<void> pin_fixed_child_memory() {
    move_interleaved_scratch();
    std::size_t next_move = 0;
    const AllocationList& allocations = plan_->schedule.allocations;
    for (const std::size_t i : fixed_) {
      Allocation a = allocations[i];
      if (next_move < moved_.size() && moved_[next_move].first == i) a.address = moved_[next_move++].second;
      const std::uint32_t end = saturating_end(a);
      if (a.tile < live_now_.size() && overlaps(live_now_[a.tile], a.address, end)) {
        return memory_error(fmt::format("appended GEMM tensor {} at 0x{:x}..0x{:x} on tile {} overlaps memory "
                                        "that the schedule still uses",
                                        a.tensor.value, a.address, end, a.tile));
      }
      const std::uint32_t start = std::max(a.address, arena_base_);
      const std::uint32_t clipped_end = std::min(end, arena_limit_);
      if (start >= clipped_end || a.tile >= occupied_current_.size()) continue;
      occupied_current_[a.tile].emplace_back(start, clipped_end);
      occupied_all_[a.tile].emplace_back(start, clipped_end);
    }
    merge_occupied_intervals(occupied_current_);
    merge_occupied_intervals(occupied_all_);
    return {};
  }

  CompileResult<void> place_regions() {
    for (Region& region : regions_) {
      const std::vector<MemoryArena>& arenas = region.resident ? memory_.resident : memory_.transient;
      OccupiedList& searched = (region.resident ? occupied_all_ : occupied_current_)[region.tile];
      auto address = allocate_from_occupied_arenas(searched, region.size, arenas, 32, region.placement);
      if (!address) {
        return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", region.size,
                                        region.resident ? "resident" : "transient", region.tensor.value, region.tile,
                                        address.error().message()));
      }
      auto end = vrk_base::checked_add(*address, region.size);
      if (!end) return memory_error("appended GEMM allocation address overflow");
      if (region.resident) {
        insert_unmerged(occupied_current_[region.tile], *address, *end);
      } else {
        // A transient region may lie over parent tensors that have ended; in
        // the whole-program list it is merged with them, since an overlap
        // there would let the High walk hand out memory inside them.
        insert_merged(occupied_all_[region.tile], *address, *end);
      }
      region.address = *address;
    }
    return {};
  }

  void index_regions() {
    for (std::size_t i = 0; i < regions_.size(); ++i) {
      const std::uint16_t tile = regions_[i].tile;
      if (tile >= by_tile_.size()) by_tile_.resize(std::size_t{tile} + 1);
      by_tile_[tile].push_back(i);
    }
  }

  void relocate_blocks() {
    for (auto* list : {&plan_->left, &plan_->right, &plan_->output}) {
      for (BlockPlacement& block : *list) {
        const std::optional<std::size_t> region = by_tensor_.find(block.tensor);
        VRK_ASSERT_MSG(region.has_value(), "every block of a GEMM plan has a region");
        block.address = regions_[*region].address;
      }
    }
  }

  CompileResult<void> relocate_allocations() {
    AllocationList& allocations = plan_->schedule.allocations;
    for (const std::size_t i : homed_) {
      const Allocation& a = allocations[i];
      if (a.kind.is_home_alias()) {
        const TensorId source = a.kind.source();
        const std::optional<std::size_t> found = by_tensor_.find(source);
        if (!found || regions_[*found].tile != a.tile) {
          return memory_error(fmt::format("GEMM alias tensor {} has no movable source tensor {} on tile {}",
                                          a.tensor.value, source.value, a.tile));
        }
        const Region& region = regions_[*found];
        if (a.address < region.old_address) return memory_error("GEMM alias precedes its source allocation");
        auto moved = vrk_base::checked_add(region.address, a.address - region.old_address);
        if (!moved) return memory_error("GEMM alias relocation overflow");
        allocations.set_address(i, *moved);
        continue;
      }
      if (a.address < config_.data_base) continue;
      if (const std::optional<std::size_t> found = by_tensor_.find(a.tensor)) {
        allocations.set_address(i, regions_[*found].address);
        continue;
      }
      if (a.tile >= by_tile_.size()) continue;
      const std::uint64_t end = std::uint64_t{a.address} + a.size;
      for (std::size_t r : by_tile_[a.tile]) {
        const Region& region = regions_[r];
        if (region.old_address <= a.address && end <= std::uint64_t{region.old_address} + region.size) {
          allocations.set_address(i, region.address + (a.address - region.old_address));
          break;
        }
      }
    }
    for (const auto& [index, address] : moved_) allocations.set_address(index, address);
    return {};
  }

  const Schedule& parent_;
  const BlockedGemmConfig& config_;
  const MemoryPolicy& memory_;
  BlockedGemmPlan* plan_ = nullptr;
  std::vector<Region> regions_;
  std::uint32_t arena_base_ = 0;
  std::uint32_t arena_limit_ = 0;
  std::vector<OccupiedList> live_now_;
  std::vector<OccupiedList> occupied_current_;
  std::vector<OccupiedList> occupied_all_;
  detail::BlockTensorIndex by_tensor_;  // into regions_
  // Allocation index and new address of each moved piece of interleaved
  // scratch, in allocation order.
  std::vector<std::pair<std::size_t, std::uint32_t>> moved_;
  std::vector<std::size_t> fixed_;  // indices of the plan's fixed allocations, ascending
  std::vector<std::size_t> homed_;  // indices of the plan's allocations with a home address, ascending
  std::vector<std::vector<std::size_t>> by_tile_;  // region indices in sorted order
};

// A resident order that tries the interleaved region first can fill a
// tile's region with weights that live to the end of the program (the
// layers that replay one rotation pile theirs onto the same tiles), so that
// a later GEMM computing there finds no room for its accumulator group. The
// groups of a plan by tile, as they were before its rotation, and whether
// each finds a place at another rotation, as move_interleaved_scratch would
// look for one.
class InterleavedGroupRoom {
 public:
  InterleavedGroupRoom(const Schedule& parent, const BlockedGemmPlan& plan, std::uint16_t plan_rotation)
      : tiles_(parent.tile_count),
        live_(occupied_intervals_by_tile(parent, parent.phases.size(), kOpenLifetime, kInterleavedBase,
                                         kInterleavedLimit)) {
    std::vector<TensorId> blocks;
    for (const auto* list : {&plan.left, &plan.right, &plan.output})
      for (const BlockPlacement& block : *list) blocks.push_back(block.tensor);
    std::ranges::sort(blocks);
    std::vector<OccupiedInterval> extent(tiles_, {kInterleavedLimit, kInterleavedBase});
    for (const Allocation& a : plan.schedule.allocations) {
      if (!a.kind.is_home() || a.size == 0 || a.tile >= tiles_ || std::ranges::binary_search(blocks, a.tensor))
        continue;
      if (a.address < kInterleavedBase || saturating_end(a) > kInterleavedLimit) continue;
      const std::size_t tile = (std::size_t{a.tile} + tiles_ - plan_rotation % tiles_) % tiles_;
      extent[tile] = {std::min(extent[tile].first, a.address), std::max(extent[tile].second, saturating_end(a))};
    }
    for (std::size_t t = 0; t < tiles_; ++t)
      if (extent[t].first < extent[t].second) groups_.emplace_back(t, extent[t]);
  }

  bool fits(std::uint16_t rotation) const {
    for (const auto& [tile, extent] : groups_) {
      const OccupiedList& live = live_[(tile + rotation) % tiles_];
      if (!overlaps(live, extent.first, extent.second)) continue;
      OccupiedList searched = live;
      if (!allocate_from_occupied(searched, extent.second - extent.first,
                                  MemoryConstraint{kInterleavedBase, kInterleavedLimit, 32, MemoryPlacement::Low}))
        return false;
    }
    return true;
  }

 private:
  std::size_t tiles_;
  std::vector<OccupiedList> live_;
  std::vector<std::pair<std::size_t, OccupiedInterval>> groups_;  // unrotated tile, extent
};

}  // namespace

CompileResult<void> detail::replace_appended_gemm_blocks(const Schedule& parent, const BlockedGemmConfig& config,
                                                         const MemoryPolicy& memory, BlockedGemmPlan& plan) {
  return Replacement(parent, config, memory).place(plan);
}

CompileResult<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                            BlockedGemmConfig config,
                                                                            const MemoryPolicy& memory,
                                                                            std::size_t first_tensor,
                                                                            ResidentRotationRecord* rotations) {
  // Rotation and occupancy index tiles by the parent's numbering.
  if (config.tile_count != parent.tile_count) return graph_error("composed schedules have different tile counts");
  // With a record, the plan is the record's copy of the configuration's, on
  // the tiles of the chosen rotation; without, it is planned here.
  const BlockedGemmPlan* kept_plan = nullptr;
  BlockedGemmPlan fresh;
  if (rotations != nullptr) {
    VRK_ASSIGN_OR_RETURN(kept_plan, detail::kept_gemm_plan(*rotations, config, first_tensor));
  } else {
    VRK_ASSIGN_OR_RETURN(fresh, plan_blocked_gemm_numbered_from(config, first_tensor));
  }
  // Rotations are chosen on the unrotated weight blocks' tiles and sizes,
  // which do not depend on the numbering.
  const std::vector<BlockPlacement>& unrotated_right = kept_plan != nullptr ? kept_plan->right : fresh.right;
  const auto rotated = [&](std::uint16_t rotation) -> CompileResult<BlockedGemmPlan> {
    if (kept_plan != nullptr) {
      return detail::copy_gemm_plan(*kept_plan, first_tensor, rotation,
                                    std::move(rotations->state().spare_allocations));
    }
    VRK_TRY(rotate_gemm_plan_tiles(fresh, rotation));
    return std::move(fresh);
  };
  Replacement replacement(parent, config, memory);
  if (memory.resident_tile_assignment != ResidentTileAssignment::Balanced) {
    VRK_ASSIGN_OR_RETURN(auto plan, rotated(0));
    VRK_TRY(replacement.place(plan));
    return plan;
  }
  // A GEMM that repeats one of an earlier layer of the same kind keeps that
  // one's tiles, so that both layers can share their generated code. Every
  // layer's weights take fresh memory, so a kept rotation piles each layer's
  // weights onto the same tiles; the recording layer chose its tiles for
  // the pile that all the layers replaying it will make. While memory is
  // plentiful, shared code is worth the uneven spread; once the pile-up
  // would take a tile past half of its resident memory, the kept rotation is
  // taken only if it raises the peak of resident bytes per tile no higher
  // than its recording foresaw or than choosing would: a tile filled to the
  // brim leaves its transient data and its program no room in the memory
  // below. A kept rotation must also be placeable. Otherwise the GEMM
  // chooses as if nothing were kept. The tests and the choice depend only on
  // the parent's memory, the plan and the record, so a model always builds
  // the same schedule.
  const std::uint32_t weight_bytes = config.data_type.weight_element_bytes();
  std::uint16_t rotation = 0;
  if (rotations != nullptr) detail::foresee_replayed_pile(*rotations, parent, memory);
  const std::optional<detail::KeptRotation> kept =
      rotations != nullptr ? detail::next_replayed_rotation(*rotations, config) : std::nullopt;
  if (kept) {
    const detail::KeptRotationCheck check =
        detail::check_kept_resident_rotation(parent, unrotated_right, weight_bytes, memory, *kept);
    if (check.keeps_peak) {
      // A kept rotation comes with a record, so its plan is a copy: a
      // failed placement leaves the kept plan as it was for the next copy.
      VRK_ASSIGN_OR_RETURN(auto plan, rotated(kept->rotation));
      if (replacement.place(plan)) return plan;
      rotation = choose_resident_tile_rotation_in_arenas(parent, unrotated_right, weight_bytes, memory);
    } else {
      rotation = check.rotation;
    }
  } else if (rotations != nullptr) {
    rotation = detail::choose_appended_rotation(parent, config, unrotated_right, weight_bytes, memory, *rotations);
  } else {
    rotation = choose_resident_tile_rotation_in_arenas(parent, unrotated_right, weight_bytes, memory);
  }
  // A recording keeps the rotation the plan is placed at.
  const auto kept_at = [&](std::uint16_t used) {
    if (rotations != nullptr) detail::keep_appended_rotation(*rotations, used);
  };
  VRK_ASSIGN_OR_RETURN(auto plan, rotated(rotation));
  const CompileResult<void> placed = replacement.place(plan);
  if (placed) {
    kept_at(rotation);
    return plan;
  }
  // Where a computing tile's interleaved region has no room left for its
  // accumulators, the next best rotation whose computing tiles all have
  // some is taken instead; any other failure stands. A failed placement
  // left the plan as it was.
  const InterleavedGroupRoom room(parent, plan, rotation);
  if (room.fits(rotation)) return std::unexpected(placed.error());
  const std::uint16_t tiles = parent.tile_count;
  std::vector<BlockPlacement> right = plan.right;
  for (BlockPlacement& block : right) block.tile = static_cast<std::uint16_t>((block.tile + tiles - rotation) % tiles);
  const std::optional<std::uint16_t> roomy = detail::choose_resident_tile_rotation_where(
      parent, right, weight_bytes, memory, [&](std::uint16_t r) { return room.fits(r); });
  if (!roomy) return std::unexpected(placed.error());
  VRK_TRY(rotate_gemm_plan_tiles(plan, static_cast<std::uint16_t>((*roomy + tiles - rotation) % tiles)));
  VRK_TRY(replacement.place(plan));
  kept_at(*roomy);
  return plan;
}

}  // namespace vrk_compiler
