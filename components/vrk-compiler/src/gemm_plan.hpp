#pragma once

// Quantities and stages shared by the files of the blocked GEMM planner.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "block_tensor_index.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_compose.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"

namespace vrk_compiler::detail {

// Everything the planner derives from a configuration before placing blocks.
struct GemmLayout {
  BlockedGemmConfig config{};
  BalancedRowSplit split{};
  std::uint16_t column_grid = 0;
  std::uint16_t inner_grid = 0;
  std::uint16_t row_grid = 0;
  std::size_t output_block_count = 0;
  std::uint32_t right_block_bytes = 0;
  std::uint32_t expanded_right_block_bytes = 0;
  std::uint16_t maximum_rows = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t exchange_slot_bytes = 0;
  std::uint16_t inner_batch_size = 0;
  std::uint32_t tile_data_end = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t right_exchange_address = 0;
  // Tensor ranges, in this order from first_tensor; the bases below include
  // it, the counts do not.
  std::size_t first_tensor = 0;
  std::size_t left_count = 0;
  std::size_t right_count = 0;
  std::size_t output_tensor_base = 0;
  std::size_t scratch_tensor_base = 0;
  std::size_t expanded_right_tensor_base = 0;
  std::size_t evacuation_tensor_base = 0;
};

// Checks the configuration and derives the layout, failing in the fixed order
// of the configuration rules and the size and memory checks.
CompileResult<GemmLayout> derive_gemm_layout(const BlockedGemmConfig& config);

// Moves the layout's tensor ranges to start at `first_tensor`; refuses a
// largest tensor number past the range of size_t.
CompileResult<void> number_gemm_tensors_from(GemmLayout& layout, std::size_t first_tensor);

// Places the left, right and output blocks (their homes, placements and the
// residency check) into `plan`, whose lists are empty.
CompileResult<void> place_gemm_blocks(const GemmLayout& layout, BlockedGemmPlan& plan);

// Appends the waves' phases, records and commands behind the placed blocks.
CompileResult<void> build_gemm_waves(const GemmLayout& layout, BlockedGemmPlan& plan);

// The record's plan of `config`, numbered from 0 and unrotated, planned on
// the first call with that configuration. Fails as
// plan_blocked_gemm_numbered_from(config, first_tensor) would, and first
// with the same checks.
CompileResult<const BlockedGemmPlan*> kept_gemm_plan(ResidentRotationRecord& record, const BlockedGemmConfig& config,
                                                     std::size_t first_tensor);

// A copy of `plan` (numbered from 0) numbered from `first_tensor` and moved
// `rotation` tiles on: remap_gemm_tensors and rotate_gemm_plan_tiles in one
// pass. Its allocations reuse the buffer of `buffer`, a list whose contents
// are dropped (the allocations of an earlier copy, once spliced); its phases
// take buffers of exact size. The caller has checked the numbers for
// overflow; the plan has no peak entries outside its tiles.
BlockedGemmPlan copy_gemm_plan(const BlockedGemmPlan& plan, std::size_t first_tensor, std::uint16_t rotation,
                               AllocationList buffer = {});

// The lifetimes that an appended GEMM gives the homes of its left and output
// blocks, one allocation at a time: prepare_appended_gemm_lifetimes before
// the splice, set_appended_gemm_left_start after it.
class AppendedGemmLifetimes {
 public:
  explicit AppendedGemmLifetimes(const BlockedGemmPlan& plan);

  // Left blocks die with the plan's last phase; output blocks live from its
  // first compute phase (a later start stays).
  void prepare(Allocation& a) const {
    if (!a.kind.is_home()) return;
    if (left_.contains(a.tensor)) a.live_until = completion_;
    if (output_.contains(a.tensor) && a.live_from == 0) a.live_from = 1;
  }
  // A spliced left block starts living at `live_from`.
  void start_left(Allocation& a, std::size_t live_from) const {
    if (a.kind.is_home() && left_.contains(a.tensor)) a.live_from = live_from;
  }

 private:
  std::size_t completion_ = 0;
  BlockTensorIndex left_;
  BlockTensorIndex output_;
};

// Re-places the (rotated) plan's blocks around `parent`'s memory in the
// policy's arenas and moves what hangs off them: the stage of
// plan_appended_blocked_gemm_with_memory_policy after rotation.
CompileResult<void> replace_appended_gemm_blocks(const Schedule& parent, const BlockedGemmConfig& config,
                                                 const MemoryPolicy& memory, BlockedGemmPlan& plan);

// A rotation the record kept, with the peak of resident bytes per tile that
// its recording layer foresaw once every instance holds its weights.
struct KeptRotation {
  std::uint16_t rotation = 0;
  std::uint64_t planned_peak = 0;
};

// The record's next kept rotation when it replays and `config` equals the
// kept one's configuration; the position moves on either way.
std::optional<KeptRotation> next_replayed_rotation(ResidentRotationRecord& record, const BlockedGemmConfig& config);

// Before the first replaying layer's first GEMM: raises the record's planned
// peak to the pile that the recording layer's whole growth of resident bytes
// per tile (its weights, and the parameters and data that the planned peak
// leaves out) makes once every instance has added it.
void foresee_replayed_pile(ResidentRotationRecord& record, const Schedule& parent, const MemoryPolicy& memory);

// For a GEMM that may take a kept rotation: whether the kept rotation's
// peak of resident bytes per tile stays within half the resident arenas'
// size, within its planned peak or no higher than every other rotation's,
// and the rotation to take otherwise
// (choose_resident_tile_rotation_in_arenas's).
struct KeptRotationCheck {
  std::uint16_t rotation = 0;  // the kept one when `keeps_peak`
  bool keeps_peak = false;
};
KeptRotationCheck check_kept_resident_rotation(const Schedule& parent, std::span<const BlockPlacement> child_resident,
                                               std::uint32_t element_bytes, const MemoryPolicy& memory,
                                               const KeptRotation& kept);

// The rotation that choose_resident_tile_rotation_in_arenas would choose
// among those that `allowed` accepts: the next best by its key while the
// best is refused. None when every rotation is refused.
std::optional<std::uint16_t> choose_resident_tile_rotation_where(const Schedule& parent,
                                                                 std::span<const BlockPlacement> child_resident,
                                                                 std::uint32_t element_bytes,
                                                                 const MemoryPolicy& memory,
                                                                 const std::function<bool(std::uint16_t)>& allowed);

// The rotation of a GEMM that takes no kept rotation:
// choose_resident_tile_rotation_in_arenas's, except while the record
// records, when it is chosen for the memory as it will be once every
// instance has put its weights on the same tiles, and held for
// keep_appended_rotation.
std::uint16_t choose_appended_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                       std::span<const BlockPlacement> child_resident, std::uint32_t element_bytes,
                                       const MemoryPolicy& memory, ResidentRotationRecord& record);

// Once the GEMM whose rotation choose_appended_rotation held is placed:
// keeps `rotation`, the one it was placed at, with the peak and the weight
// loads that rotation foresees. Nothing when no choice is held.
void keep_appended_rotation(ResidentRotationRecord& record, std::uint16_t rotation);

}  // namespace vrk_compiler::detail
