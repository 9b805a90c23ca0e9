#pragma once

// The steps both roads share once their graph is built: the host input image,
// the graph, the memory profile, packaging, the optional package and input
// files, the build-only return and the device run, run in that order by
// `run_road_tail`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulmar/fatal.hpp"
#include "ulmar/main.hpp"
#include "vrk_base/error.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace ulmar::detail {

// The card's tile count, which every schedule of both roads spans.
std::uint16_t card_tile_count();

// The host input image: the per-invocation bytes of `host` `invocations`
// times, then its resident bytes. Its total is checked when it is made. The
// bytes are gathered into one buffer only for a device run, and a file gets
// them piece by piece: a build-only run never copies the weights, whose
// hundreds of megabytes would cost more in first-touch page faults than in
// copying. `host` must outlive the image.
class HostInputImage {
 public:
  // "arithmetic overflow: host input size" when the total does not fit.
  static std::expected<HostInputImage, vrk_base::Error> make(const vrk_runtime::siglip::HostTensorSet& host,
                                                             std::uint32_t invocations);

  std::size_t size() const noexcept { return size_; }
  std::uint32_t invocations() const noexcept { return invocations_; }
  // The pieces in order.
  std::vector<std::span<const std::uint8_t>> pieces() const;
  // The image in one reservation of size() bytes; a reservation the system
  // refuses is an error naming the size.
  std::expected<std::vector<std::uint8_t>, vrk_base::Error> bytes() const;

 private:
  HostInputImage(const vrk_runtime::siglip::HostTensorSet& host, std::uint32_t invocations, std::size_t size)
      : host_(&host), invocations_(invocations), size_(size) {}

  const vrk_runtime::siglip::HostTensorSet* host_;
  std::uint32_t invocations_;
  std::size_t size_;
};

// What the executable adds to the device run (main.hpp); `hooks` must
// outlive the run.
void set_device_run_hooks(const DeviceRunHooks& hooks);

// Refuses the run when one of its output files (VRK_SIGLIP_PACKAGE_OUTPUT,
// VRK_SIGLIP_INPUT_OUTPUT, VRK_MEMORY_PROFILE_OUTPUT, VRK_PROFILE_OUTPUT)
// would replace a file that it reads (the model's "config.json" and
// "model.safetensors", the reference, the running executable, the kit's
// tools and default bootloader and, unless the run is build-only, the
// configuration image and the bootloader), a file in a kernel cache entry or
// another output, or when one that this run writes cannot be written
// (check_output_path). With a device-run output, its variable's file is one
// of them. Called before any work.
std::expected<void, vrk_base::Error> refuse_output_clashes_of_run(const std::filesystem::path& model_directory,
                                                                  const std::filesystem::path& reference_path);

// VRK_SIGLIP_PACKAGE_OUTPUT gets the package, then VRK_SIGLIP_INPUT_OUTPUT the
// host input image, each only when set; both take their names only once both
// are written.
std::expected<void, vrk_base::Error> write_requested_outputs(const vrk_package::Application& app,
                                                             const HostInputImage& host_input);

// The cause line of a packaging refusal that `invocations`
// (VRK_SIGLIP_INVOCATIONS) leads to: every tile's program loads the count
// as one 20-bit immediate. Nothing for a count that fits.
std::optional<std::string> invocations_cause(std::uint32_t invocations);

// `packaged`, its error with the cause line of invocations_cause.
template <class T>
std::expected<T, vrk_base::Error> with_invocations_cause(std::expected<T, vrk_base::Error>&& packaged,
                                                         std::uint32_t invocations) {
  if (!packaged) return std::unexpected(with_cause(std::move(packaged).error(), invocations_cause(invocations)));
  return std::move(packaged);
}

// Runs `app` on the device with the kit, configuration, bootloader, device
// node and run options of the environment; the outputs of every invocation.
// An input image larger than the machine's memory is refused before it is
// gathered; the bootloader may hold up to 16 MiB. The executable's package
// change, if any, decides the package that runs; its device-run output,
// when its variable is set, records the run and is kept whether the run
// fails or not.
std::expected<std::vector<std::uint8_t>, vrk_base::Error> run_on_device(const vrk_package::Application& app,
                                                                        const HostInputImage& host_input);

// The graph of a road: `schedule`, the host tensors' resident bindings as
// its weights and per-invocation bindings as its inputs (each in push
// order), and the road's output bindings; no initial buffers, no device
// outputs.
vrk_runtime::ExecutableGraph road_graph(vrk_compiler::Schedule&& schedule,
                                        const vrk_runtime::siglip::HostTensorSet& host,
                                        std::vector<vrk_package::Binding> host_outputs);

// A road's packaging entry point over its graph, which it may empty (the
// graph has no reader after packaging).
using PackageEntry =
    std::function<std::expected<vrk_package::Application, vrk_base::Error>(vrk_runtime::ExecutableGraph& graph)>;

// What the common tail leaves to the road's own end.
struct RoadRun {
  vrk_package::Application app;
  // The outputs of every invocation of the device run, as it returned them;
  // none when the run was build-only.
  std::optional<std::vector<std::uint8_t>> outputs;
};

// The tail both roads share from their built graph on: the memory profile
// (write_memory_profile), the package from `package`, the requested package
// and input files, then with VRK_SIGLIP_BUILD_ONLY the road's
// `build_only_event` and a return without outputs, else the device run. The
// graph is freed once packaged.
std::expected<RoadRun, vrk_base::Error> run_road_tail(vrk_runtime::ExecutableGraph graph,
                                                      const HostInputImage& host_input, const PackageEntry& package,
                                                      const std::function<void()>& build_only_event);

// The MAP-only road of run_map_only (main.hpp), its failure returned.
std::expected<void, vrk_base::Error> map_only_road(const vrk_models::SiglipWeights& model,
                                                   const vrk_models::TensorArchive& reference);

}  // namespace ulmar::detail
