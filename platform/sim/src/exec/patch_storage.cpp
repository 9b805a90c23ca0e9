// Reads the stored form of a template patch part: a header (first covered
// slot, group count), one changed-slot mask per 32-slot group, one narrow
// flag per change, the 16-bit deltas two to a word, then the whole words.
#include <bit>

#include <fmt/format.h>

#include "vrk_base/try.hpp"
#include "vrk_sim/device_words.hpp"

namespace vrk_sim {

SimResult<std::vector<PatchChange>> decode_patch_storage(const PatchWordReader& read) {
  std::size_t cursor = 0;
  auto next = [&]() { return read(cursor++); };
  VRK_ASSIGN_OR_RETURN(auto header, next());
  const std::uint32_t first = header & 0xFFFFu;
  const std::uint32_t groups = header >> 16;

  std::vector<PatchChange> changes;
  for (std::uint32_t g = 0; g < groups; ++g) {
    VRK_ASSIGN_OR_RETURN(auto mask, next());
    for (std::uint32_t b = 0; b < 32; ++b) {
      if (((mask >> b) & 1u) != 0) changes.push_back(PatchChange{first + 32 * g + b, false, 0});
    }
  }
  const std::size_t n = changes.size();
  for (std::size_t j = 0; j < (n + 31) / 32; ++j) {
    VRK_ASSIGN_OR_RETURN(auto flags, next());
    for (std::size_t k = 32 * j; k < n && k < 32 * (j + 1); ++k) changes[k].narrow = ((flags >> (k % 32)) & 1u) != 0;
  }
  std::uint32_t pair = 0;
  std::size_t deltas = 0;
  for (PatchChange& change : changes) {
    if (!change.narrow) continue;
    if (deltas % 2 == 0) {
      VRK_ASSIGN_OR_RETURN(auto word, next());
      pair = word;
    }
    change.value = deltas % 2 == 0 ? pair & 0xFFFFu : pair >> 16;
    ++deltas;
  }
  for (PatchChange& change : changes) {
    if (change.narrow) continue;
    VRK_ASSIGN_OR_RETURN(auto word, next());
    change.value = word;
  }
  return changes;
}

SimResult<void> apply_patch_changes(std::span<const PatchChange> changes, std::span<std::uint32_t> part) {
  for (const PatchChange& change : changes) {
    if (change.slot >= part.size()) {
      return std::unexpected(
          vrk_base::Error(fmt::format("patch slot {} outside a record part of {} words", change.slot, part.size())));
    }
  }
  for (const PatchChange& change : changes) {
    std::uint32_t& word = part[change.slot];
    if (change.narrow) {
      // A delta is signed 16-bit; the sum wraps at 32 bits.
      word += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(change.value)));
    } else {
      word = change.value;
    }
  }
  return {};
}

}  // namespace vrk_sim
