/*
 * Implements the shared row-sharded helpers: a tensor-identifier counter that refuses wraparound,
 * phase appending that trims list capacity, 32-bit checked FP16 byte counts and address offsets,
 * and checks and outer bounds of arena lists.
 */
#include "common.hpp"

#include <algorithm>
#include <limits>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_compiler::rowwise::detail {

TensorCounter::TensorCounter(const Schedule& schedule) {
  const auto largest_tensor = schedule.allocations.largest_tensor();
  // Without allocations the counter keeps its defaults and starts at 1.
  if (!largest_tensor) return;
  const std::size_t largest = largest_tensor->value;
  // When the largest identifier is already the maximum, next_ wraps to 0, and the flag makes
  // take() refuse it.
  exhausted_ = largest == std::numeric_limits<std::size_t>::max();
  next_ = largest + 1;
}

CompileResult<TensorId> TensorCounter::take() {
  if (exhausted_) return graph_error("tensor identifier overflow");
  const TensorId id(next_);
  // Set before the increment, so the maximum identifier is handed out once and every later call is
  // refused.
  exhausted_ = next_ == std::numeric_limits<std::size_t>::max();
  ++next_;
  return id;
}

void append_exchange_and_compute(Schedule& schedule, std::vector<Transfer> transfers,
                                 std::vector<KernelCommand> commands) {
  // Trimmed for the same reason as the compute list below.
  transfers.shrink_to_fit();
  schedule.phases.push_back(ExchangePhase{std::move(transfers)});
  append_compute(schedule, std::move(commands));
}

void append_compute(Schedule& schedule, std::vector<KernelCommand> commands) {
  // A phase's lists stay until lowering, every layer's: the room that their
  // growth left would stay as long (a few percent of each layer).
  commands.shrink_to_fit();
  // Read before the push, so the op identifier equals the phase's own position in the schedule.
  const std::size_t index = schedule.phases.size();
  schedule.phases.push_back(ComputePhase{OpId(index), std::move(commands)});
}

CompileResult<std::uint32_t> fp16_bytes(std::uint64_t rows, std::uint64_t columns) {
  const std::uint64_t bytes = rows * columns * 2;  // 16-bit operands: no 64-bit overflow
  if (auto narrowed = vrk_base::narrow<std::uint32_t>(bytes)) return *narrowed;
  return graph_error(fmt::format("FP16 piece of {} rows and {} columns exceeds 32-bit byte counts", rows, columns));
}

CompileResult<std::uint32_t> offset_address(std::uint32_t address, std::uint64_t offset) {
  // The sum is formed in 64 bits, so passing 32 bits is caught rather than wrapped.
  if (auto narrowed = vrk_base::narrow<std::uint32_t>(std::uint64_t{address} + offset)) return *narrowed;
  return memory_error(fmt::format("SRAM address 0x{:x} + {} passes 32 bits", address, offset));
}

bool arenas_are_aligned(std::span<const MemoryArena> arenas) {
  return !arenas.empty() &&
         std::ranges::all_of(arenas, [](const MemoryArena& a) { return a.base % 8 == 0 && a.base < a.limit; });
}

// Base and limit may come from different arenas, so any gap between them lies inside the bounds:
// {0x100,0x200} and {0x400,0x500} give {0x100,0x500}.
std::pair<std::uint32_t, std::uint32_t> arena_bounds(std::span<const MemoryArena> arenas) {
  VRK_ASSERT_MSG(!arenas.empty(), "arena bounds of an empty arena list");
  std::uint32_t base = arenas.front().base;
  std::uint32_t limit = arenas.front().limit;
  for (const MemoryArena& arena : arenas) {
    base = std::min(base, arena.base);
    limit = std::max(limit, arena.limit);
  }
  return {base, limit};
}

}  // namespace vrk_compiler::rowwise::detail
