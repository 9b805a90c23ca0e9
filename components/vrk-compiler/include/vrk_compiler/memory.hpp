#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/error.hpp"

namespace vrk_compiler {

struct Schedule;
struct BlockedGemmConfig;  // gemm_types.hpp

// The regions of the tile-memory map that allocation knows by name.
using vrk_base::kExchangeWindowBase;
using vrk_base::kExchangeWindowLimit;
using vrk_base::kInterleavedBase;
using vrk_base::kInterleavedLimit;
inline constexpr std::uint32_t kOrdinaryLowLimit = kInterleavedBase;
inline constexpr std::uint32_t kOrdinaryHighBase = kInterleavedLimit;
inline constexpr std::uint32_t kMaxDataLimit = vrk_base::kTileMemoryLimit;

// One occupied byte range [first, second) of a tile.
using OccupiedInterval = std::pair<std::uint32_t, std::uint32_t>;
// One tile's occupied ranges, sorted by start.
using OccupiedList = std::vector<OccupiedInterval>;

// The byte range [base, limit) of a tile's memory.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;

  friend constexpr bool operator==(const MemoryArena&, const MemoryArena&) = default;
  // "MemoryArena { base: 524288, limit: 557056 }"
  std::string debug() const;
};

enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // lowest fitting aligned address
  High = 1,  // highest fitting aligned address
};

// A request to place bytes in [base, limit) at a multiple of `alignment`.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 0;
  MemoryPlacement placement = MemoryPlacement::Low;

  friend constexpr bool operator==(const MemoryConstraint&, const MemoryConstraint&) = default;
};

// The allocatable regions of a VRK21 tile.
enum class Vrk21MemoryRegion : std::uint8_t {
  OrdinaryLow = 0,   // [configurable base, 0x80000)
  Interleaved = 1,   // [0x80000, 0x88000)
  OrdinaryHigh = 2,  // [0x88000, configurable limit <= 0xE8000)
};

MemoryArena arena(Vrk21MemoryRegion region, std::uint32_t ordinary_low_base, std::uint32_t data_limit);

// True when the list is not empty and names no region twice.
bool unique_vrk21_regions(std::span<const Vrk21MemoryRegion> regions);

enum class ResidentTileAssignment : std::uint8_t {
  Balanced = 0,  // composition may rotate a separately planned GEMM over the tiles
  Fixed = 1,     // plans keep their tiles
};

namespace detail {
struct OccupancyState;
struct RotationMemoState;
}

// Shared handle to the mutex-guarded whole-program occupancy of one schedule.
// Copies of the handle share the cache; a new handle holds no state.
class AllocationOccupancyCache {
 public:
  AllocationOccupancyCache();
  ~AllocationOccupancyCache();
  AllocationOccupancyCache(const AllocationOccupancyCache&) = default;
  AllocationOccupancyCache& operator=(const AllocationOccupancyCache&) = default;
  AllocationOccupancyCache(AllocationOccupancyCache&&) noexcept = default;
  AllocationOccupancyCache& operator=(AllocationOccupancyCache&&) noexcept = default;

  detail::OccupancyState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<detail::OccupancyState> state_;
};

// The tile rotations that a Balanced policy's compositions chose for a run of
// GEMMs, kept so that a later run of the same GEMMs puts every product on the
// same tiles again. Repeated encoder layers then give each tile the same work
// in every layer, and the layers can share one generated program; their
// weights still go to fresh memory on those tiles. The builders call it from
// one thread, between the layers they compose. Copies of the handle share
// the memo; a new handle keeps nothing and lets every composition choose.
class ResidentRotationMemo {
 public:
  ResidentRotationMemo();
  ~ResidentRotationMemo();
  ResidentRotationMemo(const ResidentRotationMemo&) = default;
  ResidentRotationMemo& operator=(const ResidentRotationMemo&) = default;
  ResidentRotationMemo(ResidentRotationMemo&&) noexcept = default;
  ResidentRotationMemo& operator=(ResidentRotationMemo&&) noexcept = default;

  // Later compositions choose their rotations; no rotation is kept, only
  // the weight blocks' tiles of each GEMM, for a record() that follows.
  void choose() const;
  // Later compositions choose their rotations, which are kept in order in
  // place of any kept before. `instances` layers will have these GEMMs on
  // these tiles, the recording one and those that replay it, each with
  // weights of its own: every choice is made for the tiles' memory once all
  // of them have put their weights there. A GEMM that the layer composed
  // since choose() also composed at the same position is taken to be
  // followed by the GEMMs that followed it there, and its choice leaves
  // them room as well.
  void record(std::size_t instances = 1) const;
  // Later compositions take the kept rotations in order, each only when its
  // configuration equals that of the composition that chose it, its blocks
  // can be placed on the tiles it names, and its peak of resident bytes per
  // tile stays within half the resident arenas, within the peak that its
  // recording foresaw for the last instance, or no higher than choosing
  // would give; any other composition chooses afresh.
  void replay() const;

  // For composition (gemm_rotation.cpp).
  detail::RotationMemoState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<detail::RotationMemoState> state_;
};

// Where appended data may be placed.
struct MemoryPolicy {
  std::vector<MemoryArena> resident{};   // whole-program data, in order of preference
  std::vector<MemoryArena> transient{};  // data of a range of phases, in order of preference
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
  AllocationOccupancyCache allocation_occupancy{};
  ResidentRotationMemo resident_rotations{};

  static CompileResult<MemoryPolicy> vrk21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                           std::span<const Vrk21MemoryRegion> resident_order,
                                           std::span<const Vrk21MemoryRegion> transient_order);
  // One arena [base, limit) for both lists; checks nothing.
  static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);

  CompileResult<void> validate() const;

  // Per tile (index = tile number), the merged byte ranges within [base, limit)
  // of every allocation of `schedule` that is live at some phase. Served from
  // the shared cache, which takes in only the allocations appended since the
  // previous call for the same schedule and window, and is rebuilt when the
  // allocation list reports a changed placement (AllocationList revisions).
  std::vector<OccupiedList> occupied_all(const Schedule& schedule, std::uint32_t base,
                                         std::uint32_t limit) const;
};

}  // namespace vrk_compiler
