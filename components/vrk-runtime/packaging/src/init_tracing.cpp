/*
 * Installs the process logger from environment settings. VRK_LOG gives the filter, or Info when it
 * is unset or not valid UTF-8. VRK_LOG_FORMAT "json" selects JSON, and any other value or none
 * gives text. A non-empty NO_COLOR turns color off.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vrk_base/log.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_base/utf8.hpp"
#include "vrk_runtime/tracing.hpp"

namespace vrk_runtime {

void init_tracing() noexcept {
  using namespace vrk_base::log;
  const auto spec = vrk_base::settings::raw_value("VRK_LOG");
  Filter filter = (spec && vrk_base::valid_utf8(*spec)) ? Filter::parse_or_info(*spec) : Filter(Level::Info);
  const auto format = vrk_base::settings::raw_value("VRK_LOG_FORMAT");
  const char* no_color = std::getenv("NO_COLOR");
  Config config;
  config.filter = std::move(filter);
  config.format = (format == "json") ? Format::Json : Format::Text;
  config.color = !(no_color && *no_color);
  // A second installation is ignored on purpose.
  (void)install(std::move(config));
}

}  // namespace vrk_runtime
