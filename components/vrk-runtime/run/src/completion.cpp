// The end of a run: the final acknowledgement handshake after the last
// invocation's phases and the wait for the completion word. Deadlines and
// sleeps go through the driver's platform, so a simulated card runs them
// in its own time.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "driver_forms.hpp"
#include "vrk_base/try.hpp"
#include "vrk_runtime/run/device_run.hpp"

namespace vrk_runtime {
namespace {

using std::chrono::nanoseconds;
using vrk_driver::Device;
using vrk_driver::DriverError;

constexpr nanoseconds kHandshakeTimeout = std::chrono::seconds(1);
constexpr nanoseconds kPollInterval = std::chrono::microseconds(100);
// The device may wait for one more acknowledgement after the last phase;
// a second covers an acknowledgement it saw too early.
constexpr int kFinalAcknowledgements = 2;

// Where the static tile runtime stores its completion word.
struct CompletionWord {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
};

Result<CompletionWord> completion_word(const vrk_package::Application& app) {
  const auto binding = std::ranges::find(app.outputs, "runtime-completion", &vrk_package::Binding::name);
  if (binding == app.outputs.end() || binding->slices.empty()) {
    return std::unexpected(vrk_base::Error("application has no runtime completion binding"));
  }
  const auto& slice = binding->slices.front();
  return CompletionWord{static_cast<std::uint16_t>(slice.tile), slice.tile_address};
}

nanoseconds deadline_after(vrk_driver::Platform& platform, nanoseconds timeout) {
  const nanoseconds start = platform.now();
  return timeout > nanoseconds::max() - start ? nanoseconds::max() : start + timeout;
}

}  // namespace

std::expected<bool, DriverError> completion_reached(const Device& device, std::uint16_t physical_tile) {
  const auto state = device.tile_context_state(physical_tile, 0);
  if (!state) {
    if (state.error().kind() == DriverError::Kind::Timeout) return false;
    return std::unexpected(state.error());
  }
  return *state == 3;
}

Result<void> finish_host_graph(const Device& device, const vrk_package::Application& app) {
  VRK_ASSIGN_OR_RETURN(const CompletionWord completion, completion_word(app));
  vrk_driver::Platform& platform = device.platform();
  for (int attempt = 0; attempt < kFinalAcknowledgements; ++attempt) {
    VRK_ASSIGN_OR_RETURN(const bool done, completion_reached(device, completion.tile));
    if (done) return {};
    VRK_TRY(device.write_sync_mark(vrk_driver::kAcknowledgeRegister, 1));
    const nanoseconds deadline = deadline_after(platform, kHandshakeTimeout);
    while (true) {
      VRK_ASSIGN_OR_RETURN(const bool finished, completion_reached(device, completion.tile));
      if (finished) return {};
      VRK_ASSIGN_OR_RETURN(const std::uint32_t pending, device.read_config(vrk_driver::kAcknowledgeRegister));
      if (pending == 0) break;  // taken: the next attempt
      if (platform.now() >= deadline) {
        return std::unexpected(vrk_base::Error("host graph did not consume its final acknowledgement"));
      }
      platform.sleep(kPollInterval);
    }
  }
  // Both taken without completion: the completion check decides.
  return {};
}

Result<void> verify_runtime_completion(const Device& device, const vrk_package::Application& app) {
  VRK_ASSIGN_OR_RETURN(const CompletionWord completion, completion_word(app));
  vrk_driver::Platform& platform = device.platform();
  const nanoseconds deadline = deadline_after(platform, kHandshakeTimeout);
  // The completion test comes first, so a late start still tests once.
  while (true) {
    VRK_ASSIGN_OR_RETURN(const bool reached, completion_reached(device, completion.tile));
    if (reached) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t word, device.read_tile_word(completion.tile, completion.address));
      if (word == 1) return {};
      return std::unexpected(vrk_base::Error("host graph reached its completion trap before storing completion"));
    }
    if (platform.now() >= deadline) {
      const auto host_mark = device.read_config(vrk_driver::kHostMarkRegister);
      const auto acknowledgement = device.read_config(vrk_driver::kAcknowledgeRegister);
      std::string states = supervisor_state_summary(device, app);
      std::string sources = host_source_summary(device, app);
      return std::unexpected(vrk_base::Error(
          fmt::format("host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: {}",
                      detail::read_outcome_debug(host_mark), detail::read_outcome_debug(acknowledgement), states, sources)));
    }
    platform.sleep(kPollInterval);
  }
}

}  // namespace vrk_runtime
