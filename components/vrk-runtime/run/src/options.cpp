// Run options from the environment.

#include "vrk_runtime/run/options.hpp"

#include <fmt/format.h>

#include <random>
#include <string_view>

#include "vrk_base/display.hpp"
#include "vrk_base/parse.hpp"
#include "vrk_base/try.hpp"
#include "vrk_base/utf8.hpp"
#include "vrk_runtime/environment.hpp"

namespace vrk_runtime {

Result<std::optional<std::uint64_t>> optional_environment_number(const char* name) {
  const auto value = detail::environment_value(name);
  if (!value) return std::nullopt;
  if (!vrk_base::valid_utf8(*value)) return std::unexpected(vrk_base::Error(fmt::format("{} is not valid UTF-8", name)));
  // Only a lower-case "0x" selects base 16; "0xff" passes "ff" to the base-16 parse and gives 255,
  // while any other text goes to the decimal parse whole.
  const bool hexadecimal = value->starts_with("0x");
  const auto parsed = hexadecimal ? vrk_base::parse_integer<std::uint64_t>(value->substr(2), 16)
                                  : vrk_base::parse_integer<std::uint64_t>(*value);
  if (!parsed) {
    return std::unexpected(
        vrk_base::Error(fmt::format("invalid {} value {}: {}", name, vrk_base::debug_str(*value), parsed.error())));
  }
  return *parsed;
}

Result<HostRunOptions> HostRunOptions::from_environment() {
  VRK_ASSIGN_OR_RETURN(const auto max_micros, optional_environment_number("VRK_HOST_WRITE_JITTER_MAX_US"));
  // Without a maximum the seed variable is never read, so a malformed seed causes no error then.
  if (!max_micros) return HostRunOptions{};
  VRK_ASSIGN_OR_RETURN(auto seed, optional_environment_number("VRK_HOST_WRITE_JITTER_SEED"));
  if (!seed) {
    // Seeded at random, so that runs without a seed differ.
    std::random_device entropy;
    // Two 32-bit draws fill the 64-bit seed of the engine, and the engine's first output becomes
    // the run's seed, which the run logs when jitter is enabled.
    std::mt19937_64 generator((std::uint64_t{entropy()} << 32) | entropy());
    seed = generator();
  }
  // 1000 ns per microsecond; 128 bits hold it for every 64-bit count.
  const vrk_driver::WriteJitterDuration max_delay(static_cast<unsigned __int128>(*max_micros) * 1000u);
  // The bootloader file is left empty here; a caller that knows it sets it.
  return HostRunOptions{.write_jitter = HostWriteJitter{*seed, max_delay}, .bootloader_file = {}};
}

}  // namespace vrk_runtime
