#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

// What appending a GEMM to a schedule returns: the weight blocks and the C16
// output blocks after re-placement, in the plan's orders. The left blocks are
// filled and consumed by the composition itself.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right{};
  std::vector<BlockPlacement> output{};

  friend bool operator==(const AppendedBlockedGemm&, const AppendedBlockedGemm&) = default;
};

namespace detail {
// A stand-alone plan of one configuration, numbered from tensor 0 and on
// its unrotated tiles.
struct KeptGemmPlan {
  BlockedGemmConfig config{};
  BlockedGemmPlan plan{};
};

// What a rotation record holds; only composition reads and changes it
// (gemm_rotation.cpp, blocked_gemm.cpp).
struct RotationRecordState {
  enum class Mode : std::uint8_t { Choose, Record, Replay };
  Mode mode = Mode::Choose;
  std::size_t instances = 1;
  std::vector<std::pair<BlockedGemmConfig, std::uint16_t>> kept{};
  // The highest peak of resident bytes per tile that the recorded choices
  // foresaw for the last instance.
  std::uint64_t planned_peak = 0;
  // Per tile, the weight bytes that the recorded GEMMs put there, once.
  std::vector<std::uint64_t> recorded_loads{};
  // Per tile, the resident bytes before the recording layer's first GEMM,
  // until the first replaying layer has measured the layer's whole growth.
  std::vector<std::uint64_t> record_start_loads{};
  // Since choose(): the unrotated weight bytes per tile of each GEMM
  // composed, which record() takes as the GEMMs the recording layer will
  // compose in turn.
  bool collecting = false;
  std::vector<std::vector<std::uint64_t>> composed{};
  std::vector<std::vector<std::uint64_t>> expected{};
  std::size_t next = 0;
  // While recording, the choice of the GEMM being composed until its plan
  // is placed: its configuration and the loads it was chosen on, so that
  // what is kept (the rotation, and the peak and weight loads it foresees)
  // is the rotation the GEMM was placed at, a fallback included.
  struct PendingChoice {
    BlockedGemmConfig config{};
    std::vector<std::uint64_t> parent{};  // every instance's pile
    std::vector<std::uint64_t> child{};   // unrotated, every instance's
    std::vector<std::uint64_t> once{};    // unrotated, one instance's
  };
  std::optional<PendingChoice> pending{};
  // The plans of every configuration composed with the record, whatever
  // its mode: a plan depends on its configuration alone, and the layers
  // compose the same few GEMMs, so each is planned once and copied. Copies
  // of the record share them; nobody changes a kept plan.
  std::vector<std::shared_ptr<const KeptGemmPlan>> plans{};
  // The allocation list of the last copy of a kept plan, emptied by its
  // splice: the next copy fills its buffer, whose pages are already there,
  // rather than fresh memory.
  AllocationList spare_allocations{};
};
}  // namespace detail

// The tile rotations that the compositions of a Balanced policy chose for a
// run of GEMMs, kept so that a later run of the same GEMMs puts every
// product on the same tiles again. Repeated encoder layers then give each
// tile the same work in every layer, and the layers can share one generated
// program; their weights still go to fresh memory on those tiles. A record
// is a plain value: its owner hands it to each composition that is to add to
// it or follow it, and sets its mode between runs; a composition given none
// chooses its rotation from the memory alone. A new record chooses and
// keeps nothing. A record also keeps the stand-alone plan of every GEMM
// configuration composed with it, so that a run of layers plans each GEMM
// once; the compositions come out exactly as without it.
class ResidentRotationRecord {
 public:
  // Later compositions choose their rotations; no rotation is kept, only
  // the weight blocks' tiles of each GEMM, for a record() that follows.
  void choose();
  // Later compositions choose their rotations, which are kept in order in
  // place of any kept before: each the rotation its plan was placed at,
  // which is the next best when the chosen one has no room for it.
  // `instances` layers will have these GEMMs on these tiles, the recording
  // one and those that replay it, each with weights of its own: every
  // choice is made for the tiles' memory once all of them have put their
  // weights there. A GEMM that the layer composed
  // since choose() also composed at the same position is taken to be
  // followed by the GEMMs that followed it there, and its choice leaves
  // them room as well.
  void record(std::size_t instances = 1);
  // Later compositions take the kept rotations in order, each only when its
  // configuration equals that of the composition that chose it, its blocks
  // can be placed on the tiles it names, and its peak of resident bytes per
  // tile stays within half the resident arenas, within the peak that its
  // recording foresaw for the last instance, or no higher than choosing
  // would give; any other composition chooses afresh.
  void replay();

  // For composition.
  detail::RotationRecordState& state() noexcept { return state_; }

 private:
  detail::RotationRecordState state_{};
};

// Plans the GEMM stand-alone, rotates it over the tiles (Balanced policies),
// and re-places its blocks around `parent`'s memory in the policy's arenas:
// weight blocks as resident data (clear of every parent allocation of any
// phase, placed High), left and output blocks as transient data (clear of
// parent memory live from the parent's current phase count on, placed Low).
// Everything that hangs off a block moves with it. The plan keeps its own
// tensor and phase numbers, its tensors numbered from `first_tensor`
// (plan_blocked_gemm_numbered_from); `parent` is not modified. With
// `rotations`, the rotation is chosen, kept or replayed as the record's mode
// says (ResidentRotationRecord), and the plan is a copy of the record's plan
// of the configuration, equal to a fresh one. Refused first: a configuration tile count
// other than the parent's, and fixed child memory (accumulators, expansion
// scratch, piece sources) over parent memory that is still live.
CompileResult<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, BlockedGemmConfig config, const MemoryPolicy& memory, std::size_t first_tensor = 0,
    ResidentRotationRecord* rotations = nullptr);

// Adds `base` to every tensor number of the plan (blocks, allocations and
// alias sources, transfers, command outputs and inputs). Nothing changes when
// a number would overflow.
CompileResult<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

// Moves every tile index of the plan by `rotation` modulo its tile count.
CompileResult<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// The rotation r (child tile s lands on (s + r) mod n) that gives the lowest
// peak of resident bytes per tile, then the most even spread (sum of squares),
// then the lowest r. Blocks on tiles outside the parent are not counted.
std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, const MemoryPolicy& memory);

// Before the splice: left blocks die with the plan's last phase, output blocks
// live from its first compute phase (a later start stays).
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// After the splice: the Home allocations of the left blocks from index
// `first` on start living at `live_from`.
void set_appended_gemm_left_start(AllocationList& allocations, std::size_t first,
                                  const std::unordered_set<TensorId>& left_tensors, std::size_t live_from);

}  // namespace vrk_compiler
