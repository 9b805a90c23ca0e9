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

// Where appended data may be placed.
struct MemoryPolicy {
  std::vector<MemoryArena> resident{};   // whole-program data, in order of preference
  std::vector<MemoryArena> transient{};  // data of a range of phases, in order of preference
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
  AllocationOccupancyCache allocation_occupancy{};

  static CompileResult<MemoryPolicy> vrk21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                           std::span<const Vrk21MemoryRegion> resident_order,
                                           std::span<const Vrk21MemoryRegion> transient_order);
  // One arena [base, limit) for both lists; checks nothing.
  static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);

  CompileResult<void> validate() const;

  // Per tile (index = tile number), the merged byte ranges within [base, limit)
  // of every allocation of `schedule` that is live at some phase. Served from
  // the shared cache; when the schedule has changed since, the cache takes
  // the schedule's own whole-program occupancy of the window, which takes in
  // only the allocations appended since it was last asked for and is rebuilt
  // when the allocation list reports a changed placement (AllocationList
  // revisions).
  std::vector<OccupiedList> occupied_all(const Schedule& schedule, std::uint32_t base,
                                         std::uint32_t limit) const;
};

}  // namespace vrk_compiler
