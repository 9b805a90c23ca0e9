// Run options from the environment, and the strict unsigned number parse
// that the environment's number settings share.

#include "vrk_runtime/run/options.hpp"

#include <fmt/format.h>

#include <random>
#include <string_view>

#include "../environment.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/try.hpp"
#include "vrk_base/utf8.hpp"

namespace vrk_runtime {
namespace {

// The strict parse of an unsigned 64-bit integer: an optional "+", then one
// or more digits of the radix and nothing else. Digits are taken from the
// left, and a digit is checked before the value it extends is, so the first
// fault in reading order names the failure.
std::expected<std::uint64_t, const char*> parse_u64(std::string_view digits, std::uint64_t radix) {
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    std::uint64_t digit = radix;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint64_t>(c - 'A' + 10);
    if (digit >= radix) return std::unexpected("invalid digit found in string");
    const auto scaled = vrk_base::checked_mul(value, radix);
    if (!scaled) return std::unexpected("number too large to fit in target type");
    const auto next = vrk_base::checked_add(*scaled, digit);
    if (!next) return std::unexpected("number too large to fit in target type");
    value = *next;
  }
  return value;
}

}  // namespace

Result<std::optional<std::uint64_t>> optional_environment_number(const char* name) {
  const auto value = detail::environment_value(name);
  if (!value) return std::nullopt;
  if (!vrk_base::valid_utf8(*value)) return std::unexpected(vrk_base::Error(fmt::format("{} is not valid UTF-8", name)));
  const bool hexadecimal = value->starts_with("0x");
  const auto parsed = hexadecimal ? parse_u64(value->substr(2), 16) : parse_u64(*value, 10);
  if (!parsed) {
    return std::unexpected(
        vrk_base::Error(fmt::format("invalid {} value {}: {}", name, vrk_base::debug_str(*value), parsed.error())));
  }
  return *parsed;
}

Result<HostRunOptions> HostRunOptions::from_environment() {
  VRK_ASSIGN_OR_RETURN(const auto max_micros, optional_environment_number("VRK_HOST_WRITE_JITTER_MAX_US"));
  if (!max_micros) return HostRunOptions{};
  VRK_ASSIGN_OR_RETURN(auto seed, optional_environment_number("VRK_HOST_WRITE_JITTER_SEED"));
  if (!seed) {
    // Seeded at random, so that runs without a seed differ.
    std::random_device entropy;
    std::mt19937_64 generator((std::uint64_t{entropy()} << 32) | entropy());
    seed = generator();
  }
  // 1000 ns per microsecond; 128 bits hold it for every 64-bit count.
  const vrk_driver::WriteJitterDuration max_delay(static_cast<unsigned __int128>(*max_micros) * 1000u);
  return HostRunOptions{HostWriteJitter{*seed, max_delay}};
}

}  // namespace vrk_runtime
