#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_exchange/topology.hpp"

// The lowered form of a schedule's exchange phases: the transfers of a phase
// merged into multicast groups, each group's final sender and receiver rows,
// and one statically timed program per participating tile. Produced by
// `Schedule::lower_exchanges_with_index`.
namespace vrk_compiler {

enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

// One multicast group of a phase with its final, address-patched rows.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles{};  // ascending, no duplicates
  TensorId tensor{};
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  vrk_exchange::Row sender{};
  std::vector<vrk_exchange::Row> receivers{};  // one per destination, in destination order

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 when the phase has a group
  std::uint64_t estimated_cycles = 0;  // the horizon every tile program of the phase runs to
  std::uint64_t payload_words = 0;     // words of all groups, each group counted once

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups{};  // in lowering order
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows{};  // each tile's whole program of the phase
  ExchangeCost cost{};

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

// One exchange phase: no epoch without transfers, else exactly one, in which
// the colour slots follow each other in time.
struct LoweredExchangePhase {
  std::size_t phase = 0;
  std::vector<LoweredExchangeEpoch> epochs{};
  ExchangeCost cost{};

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

// Checks the transfer list of one exchange phase: no transfer to its own tile
// or of 0 bytes, and no two transfers into one (destination tile, tensor).
// The first failing transfer decides.
CompileResult<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace vrk_compiler
