// One run of a package on the device, in its fixed order: signals blocked,
// device opened, initialised and configured, package loaded, configuration
// writes applied, host session created and started, input checked, the
// "initialize" call, the "graph" calls with the final handshake and the
// completion check before the last output is collected, and the debug
// summaries. Session and device are released by scope, session first.

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_driver/host_session.hpp"
#include "vrk_driver/loader.hpp"
#include "vrk_runtime/bindings.hpp"
#include "vrk_runtime/run/device_run.hpp"

namespace vrk_runtime {
namespace {

using vrk_driver::Device;
using vrk_package::Application;
using vrk_package::HostCall;
using vrk_package::HostSlice;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRunLogTarget = "vrk_runtime";

// The largest end of the slices (0 without slices); nothing beyond 64 bits.
std::optional<std::uint64_t> slices_span(const std::vector<HostSlice>& slices) {
  std::uint64_t span = 0;
  for (const HostSlice& slice : slices) {
    const auto end = vrk_base::checked_add(slice.file_offset, slice.size);
    if (!end) return std::nullopt;
    span = std::max(span, *end);
  }
  return span;
}

// The machine's memory in bytes, when the system tells.
std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return vrk_base::checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

// An empty output image with room for `bytes`. The image is written in
// full, so it must fit the machine's memory, not only its address space; a
// larger one is refused before anything is allocated (the attempt could end
// the process). The allocation itself may still fail.
Result<Bytes> reserve_output_image(std::uint64_t bytes) {
  const auto refused = [bytes] {
    return vrk_base::failure(fmt::format("host output image of {} bytes cannot be allocated", bytes));
  };
  const std::optional<std::uint64_t> memory = physical_memory_bytes();
  Bytes image;
  if (bytes > image.max_size() || (memory && bytes > *memory)) return refused();
  try {
    image.reserve(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return refused();
  }
  return image;
}

const HostCall* find_call(const Application& app, std::string_view name) {
  const auto& calls = app.host_exchange.calls;
  const auto call = std::ranges::find(calls, name, &HostCall::name);
  return call != calls.end() ? &*call : nullptr;
}

vrk_base::Error startup_error(const Device& device, const Application& app, const vrk_driver::DriverError& error) {
  std::string states = supervisor_state_summary(device, app);
  std::string sources = host_source_summary(device, app);
  return vrk_base::Error(fmt::format("generated host startup rendezvous: {}; supervisor states: {}; device outputs: {}",
                                     error.message(), states, sources),
                         error.source_chain());
}

// Whole microseconds of a jitter delay, as a log field (saturated: a
// duration past 2^64 us cannot come from the environment).
std::uint64_t whole_micros(vrk_driver::WriteJitterDuration delay) {
  const unsigned __int128 micros = delay.count() / 1000u;
  return micros > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(micros);
}

Result<void> load_package(const Device& device, const Application& app, std::span<const std::uint8_t> bootloader,
                          const std::filesystem::path& bootloader_file) {
  // "not an ELF object" alone does not say which file was not one.
  auto naming_the_file = [&bootloader_file](vrk_driver::DriverError error) {
    vrk_base::Error named(error);
    if (bootloader_file.empty()) return named;
    return named.with_causes_before({fmt::format("read {}", vrk_base::debug_str(bootloader_file.native()))});
  };
  VRK_ASSIGN_OR_RETURN(const auto loader, vrk_driver::Loader::create(device, bootloader), naming_the_file);
  VRK_TRY(loader.load(app, app.host_exchange.startup_mark));
  return {};
}

// Runs the calls of a started session; the session and the device outlive it.
Result<Bytes> run_calls(const Device& device, vrk_driver::HostSession& session, const Application& app,
                        std::span<const std::uint8_t> input) {
  const HostCall* graph = find_call(app, "graph");
  if (!graph) return vrk_base::failure("application has no generated graph call");

  const auto output_size = slices_span(graph->outputs);
  if (!output_size) return vrk_base::failure("host output size overflow");
  VRK_ASSIGN_OR_RETURN(const std::uint64_t invocation_size, bindings_size(app.inputs));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t resident_size, bindings_size(app.weights));
  const std::uint32_t invocations = graph->invocations;
  const auto batched = vrk_base::checked_mul(invocation_size, std::uint64_t{invocations});
  if (!batched) return vrk_base::failure("batched host input size overflow");
  const auto expected = vrk_base::checked_add(*batched, resident_size);
  if (!expected) return vrk_base::failure("host input size overflow");
  if (input.size() != *expected) {
    return vrk_base::failure(
        fmt::format("application expects {} input bytes ({} invocations of {} bytes, {} resident), got {}", *expected,
                    invocations, invocation_size, resident_size, input.size()));
  }
  // The output image must fit memory; checked before any call runs.
  const auto total = vrk_base::checked_mul(*output_size, std::uint64_t{invocations});
  if (!total) return vrk_base::failure("host output size overflow");
  VRK_ASSIGN_OR_RETURN(Bytes output, reserve_output_image(*total));
  // The lengths fit the input, which is in memory.
  const auto per_invocation = static_cast<std::size_t>(invocation_size);
  const auto invocation_part = input.first(static_cast<std::size_t>(*batched));
  const auto resident_part = input.subspan(static_cast<std::size_t>(*batched));

  if (const HostCall* initialize = find_call(app, "initialize")) {
    VRK_ASSIGN_OR_RETURN(const auto bytes, call_input(*initialize, resident_part));
    auto called = session.invoke_streaming_deferred("initialize", bytes);
    if (!called) return std::unexpected(generated_call_error(device, app, *initialize, called.error()));
    VRK_TRY(session.collect(*called));
  }

  for (std::uint32_t k = 0; k < invocations; ++k) {
    const auto region = invocation_part.subspan(k * per_invocation, per_invocation);
    VRK_ASSIGN_OR_RETURN(const auto bytes, call_input(*graph, region));
    auto called = session.invoke_streaming_deferred("graph", bytes);
    if (!called) return std::unexpected(generated_call_error(device, app, *graph, called.error()));
    if (k + 1 == invocations) {
      // The last invocation's output stays on the device until the
      // supervisor has finished.
      VRK_TRY(finish_host_graph(device, app));
      VRK_TRY(verify_runtime_completion(device, app));
    }
    VRK_ASSIGN_OR_RETURN(const Bytes collected, session.collect(*called));
    const std::size_t take = std::min(collected.size(), static_cast<std::size_t>(*output_size));
    output.insert(output.end(), collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return output;
}

}  // namespace

Result<std::span<const std::uint8_t>> call_input(const HostCall& call, std::span<const std::uint8_t> input) {
  const auto range = slices_span(call.inputs);
  if (!range || *range > input.size()) return vrk_base::failure("host input is shorter than generated call range");
  return input.first(static_cast<std::size_t>(*range));
}

Result<Bytes> run_host_with_options(const Application& app, std::span<const std::uint8_t> bootloader,
                                    std::span<const std::uint8_t> configuration, std::string_view device_path,
                                    std::span<const std::uint8_t> input, HostRunOptions options) {
  if (app.host_exchange.calls.empty()) return vrk_base::failure("application has no generated host graph call");
  VRK_TRY(vrk_driver::block_device_interrupt_signals());

  VRK_ASSIGN_OR_RETURN(const Device device, Device::open(device_path));
  VRK_TRY(device.initialize());
  VRK_TRY(device.replay_configuration(configuration));
  VRK_TRY(load_package(device, app, bootloader, options.bootloader_file));
  for (const vrk_package::DeviceConfigWrite& write : app.device_config_writes) {
    VRK_TRY(device.write_config(write.offset, write.value));
  }

  VRK_ASSIGN_OR_RETURN(auto session, vrk_driver::HostSession::create(device, app.host_exchange));
  if (options.write_jitter) {
    const HostWriteJitter& jitter = *options.write_jitter;
    VRK_INFO(kRunLogTarget, "enabling host acknowledgement jitter", {"seed", jitter.seed},
             {"max_delay_us", whole_micros(jitter.max_delay)});
    session.set_write_jitter(jitter.seed, jitter.max_delay);
  }
  if (auto started = session.start(); !started) return std::unexpected(startup_error(device, app, started.error()));

  VRK_ASSIGN_OR_RETURN(Bytes output, run_calls(device, session, app, input));

  VRK_DEBUG(kRunLogTarget, "host exchange supervisor states",
            {"states", vrk_base::log::display(supervisor_state_summary(device, app))});
  VRK_DEBUG(kRunLogTarget, "host exchange device sources",
            {"sources", vrk_base::log::display(host_source_summary(device, app))});
  return output;
}

}  // namespace vrk_runtime
