#pragma once

// Conventions that the row-sharded operations share when they append to a
// caller's schedule: fresh tensor identifiers, exchange/compute phase pairs,
// the six-worker split of a kernel's work, and checked FP16 byte counts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise::detail {

// Worker threads of every row-sharded kernel but the C16 reblocking.
inline constexpr std::uint8_t kWorkerCount = 6;

// Hands out fresh tensor identifiers, counting up from one above the largest
// among the schedule's allocations (1 for a schedule without allocations).
class TensorCounter {
 public:
  explicit TensorCounter(const Schedule& schedule);

  // The next identifier; `Graph` "tensor identifier overflow" past the
  // largest machine word.
  CompileResult<TensorId> take();

 private:
  std::size_t next_ = 1;
  bool exhausted_ = false;
};

// [n, n / 6, n % 6]: n units divided among the six workers.
inline std::vector<std::uint32_t> worker_split(std::uint32_t units) {
  return {units, units / kWorkerCount, units % kWorkerCount};
}

// Appends an exchange phase with `transfers` (also when there are none) and
// the compute phase after it, whose op is its own index.
void append_exchange_and_compute(Schedule& schedule, std::vector<Transfer> transfers,
                                 std::vector<KernelCommand> commands);

// Appends a compute phase alone, whose op is its own index.
void append_compute(Schedule& schedule, std::vector<KernelCommand> commands);

// rows x columns x 2, the bytes of an FP16 piece; a piece that exists in tile
// memory always fits, so anything larger is refused as invalid input.
CompileResult<std::uint32_t> fp16_bytes(std::uint64_t rows, std::uint64_t columns);

// address + offset, refused past 32 bits.
CompileResult<std::uint32_t> offset_address(std::uint32_t address, std::uint64_t offset);

// At least one arena, each with an 8-aligned base below its limit.
bool arenas_are_aligned(std::span<const MemoryArena> arenas);

// The smallest base and the largest limit of a non-empty arena list.
std::pair<std::uint32_t, std::uint32_t> arena_bounds(std::span<const MemoryArena> arenas);

// Decimal text of a metadata value.
template <class T>
std::string decimal(T value) {
  return fmt::format("{}", value);
}

}  // namespace vrk_compiler::rowwise::detail
