// The tile-memory region orders of the encoder and the memory policy built
// from them.
#include <array>
#include <string>

#include <fmt/format.h>

#include "ulmar/config.hpp"
#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {
namespace {

using vrk_compiler::Vrk21MemoryRegion;

// The length of the white-space character (Unicode White_Space, UTF-8
// encoded) that `text` starts with, or 0.
std::size_t leading_space(std::string_view text) {
  // Multi-byte sequences tried after the one-byte ASCII set; the longest entry is three bytes,
  // which is why trailing_space tries tails of at most three bytes.
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // An empty view has no first byte, so front() below is only reached on non-empty text.
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return 1;
  for (std::string_view space : kWide)
    if (text.starts_with(space)) return space.size();
  return 0;
}

// The length of the white-space character that `text` ends with, or 0: each tail of 1 to 3 bytes
// is tested with leading_space, and the first tail that is wholly one such character wins.
std::size_t trailing_space(std::string_view text) {
  // The size bound keeps substr from starting before the text does, so a text shorter than three
  // bytes is still handled.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    // Equality demands that the whole tail be one character: for text ending "a x", the 2-byte
    // tail " x" gives 1, not 2, and is passed over.
    if (leading_space(tail) == length) return length;
  }
  return 0;
}

// White space is removed from both ends one character at a time until none is left; an all-space
// text becomes empty.
std::string_view trim(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// One trimmed list entry, matched exactly and case-sensitively; anything else, the empty entry
// included, is a failure that names the entry.
std::expected<Vrk21MemoryRegion, vrk_base::Error> region(std::string_view piece) {
  if (piece == "ordinary-low") return Vrk21MemoryRegion::OrdinaryLow;
  if (piece == "interleaved") return Vrk21MemoryRegion::Interleaved;
  if (piece == "ordinary-high") return Vrk21MemoryRegion::OrdinaryHigh;
  return vrk_base::failure(fmt::format("invalid VRK21 SRAM region {}", piece));
}

}  // namespace

// The region order from variable `name`, a comma-separated list of trimmed region names. An unset
// variable gives a copy of `default_order`, and a set one replaces it entirely; duplicates and
// absent regions are not refused here. Example: " interleaved , ordinary-low" gives Interleaved,
// then OrdinaryLow.
std::expected<std::vector<Vrk21MemoryRegion>, vrk_base::Error> try_memory_region_order(
    std::string_view name, std::span<const Vrk21MemoryRegion> default_order) {
  const auto value = env_text(name);
  if (!value) return std::vector<Vrk21MemoryRegion>(default_order.begin(), default_order.end());
  std::vector<Vrk21MemoryRegion> order;
  std::string_view rest = *value;
  // An empty value is one empty piece, so the list is never empty.
  while (true) {
    // npos on the last entry, where substr(0, npos) takes all that is left.
    const std::size_t comma = rest.find(',');
    // The first bad entry ends the parse, and so does a trailing comma, since its empty last entry
    // is no region.
    VRK_ASSIGN_OR_RETURN(const Vrk21MemoryRegion next, region(trim(rest.substr(0, comma))));
    order.push_back(next);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return order;
}

// The same order, with a failure handed to value_or_exit instead of being returned.
std::vector<Vrk21MemoryRegion> memory_region_order(std::string_view name,
                                                   std::span<const Vrk21MemoryRegion> default_order) {
  return value_or_exit(try_memory_region_order(name, default_order));
}

// Both region orders, each overridable from the environment, go with kEncoderOrdinaryLowBase and
// `data_limit` to MemoryPolicy::vrk21, whose refusal is returned as is. The resident order is read
// first, so when both variables are bad the resident one is reported.
std::expected<vrk_compiler::MemoryPolicy, vrk_base::Error> try_encoder_memory_policy(std::uint32_t data_limit) {
  static constexpr Vrk21MemoryRegion kResident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                                    Vrk21MemoryRegion::Interleaved};
  static constexpr Vrk21MemoryRegion kTransient[] = {Vrk21MemoryRegion::OrdinaryLow, Vrk21MemoryRegion::Interleaved,
                                                     Vrk21MemoryRegion::OrdinaryHigh};
  VRK_ASSIGN_OR_RETURN(const auto resident, try_memory_region_order("VRK_SIGLIP_RESIDENT_ORDER", kResident));
  VRK_ASSIGN_OR_RETURN(const auto transient, try_memory_region_order("VRK_SIGLIP_TRANSIENT_ORDER", kTransient));
  VRK_ASSIGN_OR_RETURN(auto policy,
                       vrk_compiler::MemoryPolicy::vrk21(kEncoderOrdinaryLowBase, data_limit, resident, transient));
  return policy;
}

vrk_compiler::MemoryPolicy encoder_memory_policy(std::uint32_t data_limit) {
  return value_or_exit(try_encoder_memory_policy(data_limit));
}

}  // namespace ulmar
