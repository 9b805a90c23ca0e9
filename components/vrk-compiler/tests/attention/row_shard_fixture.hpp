#pragma once

// Hand-made row-sharded Q, K and V in a running schedule, the input of the
// attention composition tests.

#include <cstdint>
#include <vector>

#include "vrk_compiler/attention/compose.hpp"

namespace vrk_compiler::attention::testing {

inline constexpr std::uint32_t kShardBase = 0x60000;

// The data arenas of the encoder: below and above the interleaved window.
inline const std::vector<MemoryArena> kArenas{{0x60000, 0x80000}, {0x88000, 0xE8000}};

struct QkvSchedule {
  Schedule schedule;
  std::vector<RowShardPlacement> query, key, value;
};

// `shard_count` shards of `rows` rows and `columns` columns per tensor; Q, K
// and V shard k all on tile `tile_of(k)`, one after another from kShardBase,
// open homes from phase 0. Two empty phases stand for earlier work.
template <class TileOf>
QkvSchedule qkv_schedule(std::uint16_t tile_count, std::uint16_t shard_count, std::uint16_t rows,
                         std::uint16_t columns, TileOf tile_of) {
  QkvSchedule s;
  s.schedule.tile_count = tile_count;
  s.schedule.phases.emplace_back(ExchangePhase{});
  s.schedule.phases.emplace_back(ComputePhase{.op = OpId(1)});
  const std::uint32_t bytes = std::uint32_t{rows} * columns * 2;
  std::size_t tensor = 1;
  for (std::vector<RowShardPlacement>* list : {&s.query, &s.key, &s.value}) {
    const std::uint32_t offset = list == &s.query ? 0 : list == &s.key ? bytes : 2 * bytes;
    for (std::uint16_t k = 0; k < shard_count; ++k) {
      const RowShardPlacement shard{.tile = tile_of(k),
                                    .row_start = static_cast<std::uint16_t>(k * rows),
                                    .rows = rows,
                                    .columns = columns,
                                    .tensor = TensorId(tensor++),
                                    .address = kShardBase + offset};
      list->push_back(shard);
      s.schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address, bytes, 0, kOpenLifetime,
                                                  AllocationKind::home()});
    }
  }
  return s;
}

}  // namespace vrk_compiler::attention::testing
