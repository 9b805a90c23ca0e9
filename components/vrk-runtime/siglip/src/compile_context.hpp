#pragma once

// The cause lines the SigLIP builders add to the compiler's refusals: the
// compiler's texts stay as they are, and what the builders know about the
// refusal (the figures of an allocation that found no room, the model's
// LayerNorm epsilon) follows them.

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"

namespace vrk_runtime::siglip::detail {

// "tensor 7 on tile 3 needs 4608 bytes: 0x6c000..0x80000 has 81920 bytes
// live, 0-byte largest gap; ...": what each arena held when the allocation
// failed, nothing for other errors.
inline std::vector<std::string> allocation_cause(const vrk_compiler::CompileError& error) {
  if (!error.shortfall()) return {};
  const vrk_compiler::SramShortfall& s = *error.shortfall();
  std::string held;
  for (const vrk_compiler::ArenaUse& arena : s.arenas) {
    held += fmt::format("{}0x{:x}..0x{:x} has {} bytes live, {}-byte largest gap", held.empty() ? "" : "; ", arena.base,
                        arena.limit, arena.live_bytes, arena.largest_gap);
  }
  return {fmt::format("{} on tile {} needs {} bytes: {}", s.subject, s.tile, s.size, held)};
}

// The compiler's error with its causes after the builders' own.
inline vrk_base::Error with_causes(const vrk_compiler::CompileError& error, std::vector<std::string> causes) {
  return vrk_base::Error(error).with_causes_before(std::move(causes));
}

// For VRK_TRY / VRK_ASSIGN_OR_RETURN around a compiler call that allocates.
inline vrk_base::Error with_allocation_figures(vrk_compiler::CompileError error) {
  return with_causes(error, allocation_cause(error));
}

// For the LayerNorm appends: an epsilon the kernel cannot take is named
// with the configuration field it came from, since the compiler's text
// ("... incompatible row shards, SRAM, or epsilon") cannot say which.
inline auto layer_norm_context(std::uint32_t epsilon_bits) {
  return [epsilon_bits](vrk_compiler::CompileError error) {
    std::vector<std::string> causes = allocation_cause(error);
    const float epsilon = std::bit_cast<float>(epsilon_bits);
    if (error.kind() == vrk_compiler::CompileError::Kind::Graph &&
        !vrk_compiler::rowwise::layer_norm_epsilon_fits(epsilon)) {
      causes.push_back(fmt::format(
          "config.json layer_norm_eps is {} in single precision: the LayerNorm kernel takes 2^-31 (about 4.66e-10) "
          "up to about 9.77e-4",
          epsilon));
    }
    return with_causes(error, std::move(causes));
  };
}

}  // namespace vrk_runtime::siglip::detail
