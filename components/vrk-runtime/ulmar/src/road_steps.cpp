// The host input image, the optional output files and the device run, shared
// by the encoder road and the MAP-only road.

#include "road_steps.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "ulmar/files.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_elf/toolchain.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/run/device_run.hpp"
#include "vrk_runtime/run/options.hpp"

namespace ulmar::detail {
namespace {

// Below the kit root.
constexpr const char* kDefaultBootloader = "bin/vrk/tile_bootloader_vrk2.elf";

// A tile bootloader fits a tile's memory many times over within this; a
// larger file is no bootloader, and is not read whole to find that out.
constexpr std::size_t kMaxBootloaderBytes = std::size_t{16} << 20;

const DeviceRunHooks* device_run_hooks = nullptr;

// The executable's recording of the device run, if it makes one.
const DeviceRunOutput* device_run_output() {
  return device_run_hooks != nullptr && device_run_hooks->output ? &*device_run_hooks->output : nullptr;
}

// A device-run output's bytes, gathered and written in large pieces: the
// device's payloads are small and many. The first failed write is kept and
// nothing is written after it.
class RecordingWriter {
 public:
  RecordingWriter(OutputFile& file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}

  void append(std::span<const std::uint8_t> bytes) {
    if (!written_) return;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (pending_.size() >= kPieceBytes) flush();
  }

  // Writes what is pending; the first failure of the whole recording.
  std::expected<void, vrk_base::Error> finish() {
    flush();
    return written_;
  }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  void flush() {
    const std::span<const std::uint8_t> piece[] = {pending_};
    if (written_) written_ = write_pieces(file_, path_, piece);
    pending_.clear();
  }

  OutputFile& file_;
  std::filesystem::path path_;
  std::vector<std::uint8_t> pending_;
  std::expected<void, vrk_base::Error> written_;
};

// The most memory one allocation of this process can have: the machine's
// memory, or less where a limit of the process says so.
std::uint64_t memory_the_machine_holds() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = pages > 0 && page_size > 0 ? vrk_base::checked_mul(static_cast<std::uint64_t>(pages),
                                                                           static_cast<std::uint64_t>(page_size))
                                                         .value_or(UINT64_MAX)
                                                   : UINT64_MAX;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      bytes = std::min<std::uint64_t>(bytes, limit.rlim_cur);
  }
  return bytes;
}

}  // namespace

void set_device_run_hooks(const DeviceRunHooks& hooks) { device_run_hooks = &hooks; }

std::uint16_t card_tile_count() {
  static const std::uint16_t count = [] {
    // The card's fixed topology: its 1472 tiles always fit.
    const auto narrowed = vrk_base::narrow<std::uint16_t>(vrk_exchange::Topology::k710().tile_count());
    VRK_ASSERT(narrowed.has_value());
    return *narrowed;
  }();
  return count;
}

std::expected<HostInputImage, vrk_base::Error> HostInputImage::make(const vrk_runtime::siglip::HostTensorSet& host,
                                                                    std::uint32_t invocations) {
  VRK_ASSIGN_OR_RETURN(
      const std::size_t repeated,
      overflow_or_error(vrk_base::checked_mul(host.bytes.size(), std::size_t{invocations}), "host input size"));
  VRK_ASSIGN_OR_RETURN(
      const std::size_t size,
      overflow_or_error(vrk_base::checked_add(repeated, host.resident_bytes.size()), "host input size"));
  return HostInputImage(host, invocations, size);
}

std::vector<std::span<const std::uint8_t>> HostInputImage::pieces() const {
  std::vector<std::span<const std::uint8_t>> pieces(invocations_, std::span<const std::uint8_t>(host_->bytes));
  pieces.emplace_back(host_->resident_bytes);
  return pieces;
}

std::expected<std::vector<std::uint8_t>, vrk_base::Error> HostInputImage::bytes() const {
  std::vector<std::uint8_t> image;
  try {
    image.reserve(size_);
  } catch (const std::bad_alloc&) {
    return vrk_base::failure(fmt::format("cannot allocate the host input image of {} bytes", size_));
  }
  for (const std::span<const std::uint8_t> piece : pieces()) image.insert(image.end(), piece.begin(), piece.end());
  return image;
}

std::expected<void, vrk_base::Error> refuse_output_clashes_of_run(const std::filesystem::path& model_directory,
                                                                  const std::filesystem::path& reference_path) {
  std::vector<RunFile> inputs{{"model configuration", model_directory / "config.json"},
                              {"model checkpoint", model_directory / "model.safetensors"},
                              {"reference", reference_path}};
  if (!env_switch("VRK_SIGLIP_BUILD_ONLY")) {
    if (const auto configuration = env_text("VRK_CONFIG")) inputs.push_back({"VRK_CONFIG", *configuration});
    if (const auto bootloader = env_path("VRK_BOOTLOADER")) {
      inputs.push_back({"VRK_BOOTLOADER", *bootloader});
    } else if (const auto sdk = env_text("BRISEL_SDK_ENABLED")) {
      inputs.push_back({"bootloader", std::filesystem::path(*sdk) / kDefaultBootloader});
    }
  }
  // The kit's tools and default bootloader: replacing one breaks every
  // later run, build-only ones included.
  if (const auto sdk = env_path("BRISEL_SDK_ENABLED")) {
    const vrk_elf::Toolchain tools = vrk_elf::Toolchain::from_sdk(*sdk);
    inputs.push_back({"kit's compiler", tools.qelc, "runs"});
    inputs.push_back({"kit's object tool", tools.qel_objdump, "runs"});
    inputs.push_back({"kit's default bootloader", *sdk / kDefaultBootloader});
  }
  // The executable itself: an output over it would leave the next launch a
  // package to run.
  std::error_code unresolved;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", unresolved);
  inputs.push_back({"executable", unresolved ? std::filesystem::path("/proc/self/exe") : executable, "runs"});
  std::vector<RunFile> outputs;
  for (const char* name :
       {"VRK_SIGLIP_PACKAGE_OUTPUT", "VRK_SIGLIP_INPUT_OUTPUT", "VRK_MEMORY_PROFILE_OUTPUT", "VRK_PROFILE_OUTPUT"}) {
    if (const auto path = env_path(name)) outputs.push_back({name, *path});
  }
  const DeviceRunOutput* const recording_output = device_run_output();
  if (recording_output != nullptr) {
    if (const auto path = env_path(recording_output->variable)) outputs.push_back({recording_output->variable, *path});
  }
  VRK_TRY(refuse_output_clashes(inputs, outputs, vrk_elf::kernel_cache_root()));
  // Only the files this run writes must be writable: a build-only run writes
  // neither the cycle profile nor a device-run output, the MAP-only road no
  // cycle profile.
  const bool device_run = !env_switch("VRK_SIGLIP_BUILD_ONLY");
  const bool map_only = env_switch("VRK_SIGLIP_MAP_ONLY");
  for (const RunFile& output : outputs) {
    const bool profile = output.role == "VRK_PROFILE_OUTPUT";
    const bool recording = recording_output != nullptr && output.role == recording_output->variable;
    if ((profile || recording) && !device_run) continue;
    if (profile && map_only) continue;
    VRK_TRY(check_output_path(output.path));
  }
  return {};
}

std::optional<std::string> invocations_cause(std::uint32_t invocations) {
  if (invocations < 0x100000) return std::nullopt;
  return setting_cause("VRK_SIGLIP_INVOCATIONS", std::to_string(invocations), "1 to 1048575");
}

std::expected<void, vrk_base::Error> write_requested_outputs(const vrk_package::Application& app,
                                                             const HostInputImage& host_input) {
  // One unit: an interrupted or failed run leaves both files as they were,
  // never the new package beside the old input image.
  std::optional<OutputFile> package;
  std::optional<OutputFile> input;
  std::vector<OutputFile*> written;
  if (const auto path = env_path("VRK_SIGLIP_PACKAGE_OUTPUT")) {
    VRK_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(*path));
    VRK_TRY(write_report_into(package.emplace(std::move(file)), *path, app));
    written.push_back(&*package);
  }
  if (const auto path = env_path("VRK_SIGLIP_INPUT_OUTPUT")) {
    VRK_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(*path));
    VRK_TRY(write_pieces(input.emplace(std::move(file)), *path, host_input.pieces()));
    written.push_back(&*input);
  }
  return commit_together(written);
}

std::expected<std::vector<std::uint8_t>, vrk_base::Error> run_on_device(const vrk_package::Application& app,
                                                                        const HostInputImage& host_input) {
  const std::uint64_t holds = memory_the_machine_holds();
  if (host_input.size() > holds)
    return vrk_base::failure(fmt::format(
        "the host input image of {} bytes is larger than this machine can hold ({} bytes)", host_input.size(), holds));
  VRK_ASSIGN_OR_RETURN(const std::filesystem::path sdk, try_required_env("BRISEL_SDK_ENABLED"));
  VRK_ASSIGN_OR_RETURN(const std::string configuration_file, try_required_env("VRK_CONFIG"));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> configuration, read_configuration_image(configuration_file));
  const std::filesystem::path bootloader_file = env_path("VRK_BOOTLOADER").value_or(sdk / kDefaultBootloader);
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bootloader, read_file(bootloader_file, kMaxBootloaderBytes));
  const std::string device = env_text("VRK_DEVICE").value_or("/dev/vrk0");
  VRK_ASSIGN_OR_RETURN(vrk_runtime::HostRunOptions options, vrk_runtime::HostRunOptions::from_environment());
  options.bootloader_file = bootloader_file;
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> image, host_input.bytes());
  std::optional<vrk_package::Application> changed;
  if (device_run_hooks != nullptr && device_run_hooks->before_run) changed = device_run_hooks->before_run(app);
  const vrk_package::Application& ran = changed ? *changed : app;
  // The recording of the device run is whole once the run returns, whether
  // it failed or not: it takes its name before the result is looked at.
  std::optional<OutputFile> recording;
  std::optional<RecordingWriter> writer;
  std::optional<std::filesystem::path> recording_path;
  const DeviceRunOutput* const recording_output = device_run_output();
  if (recording_output != nullptr) recording_path = env_path(recording_output->variable);
  if (recording_path) {
    VRK_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(*recording_path));
    writer.emplace(recording.emplace(std::move(file)), *recording_path);
    recording_output->attach([&writer](std::span<const std::uint8_t> bytes) { writer->append(bytes); });
  }
  auto actual = vrk_runtime::run_host_with_options(ran, bootloader, configuration, device, image, options);
  if (recording) {
    recording_output->attach({});
    VRK_TRY(writer->finish());
    VRK_TRY(recording->commit());
  }
  return actual;
}

vrk_runtime::ExecutableGraph road_graph(vrk_compiler::Schedule&& schedule,
                                        const vrk_runtime::siglip::HostTensorSet& host,
                                        std::vector<vrk_package::Binding> host_outputs) {
  return vrk_runtime::ExecutableGraph{.schedule = std::move(schedule),
                                      .initial_buffers = {},
                                      .outputs = {},
                                      .host_weights = host.resident_bindings,
                                      .host_inputs = host.bindings,
                                      .host_outputs = std::move(host_outputs)};
}

std::expected<RoadRun, vrk_base::Error> run_road_tail(vrk_runtime::ExecutableGraph graph,
                                                      const HostInputImage& host_input, const PackageEntry& package,
                                                      const std::function<void()>& build_only_event) {
  RoadRun run;
  {
    // The graph's millions of allocations have no reader once packaged.
    vrk_runtime::ExecutableGraph packaged = std::move(graph);
    VRK_TRY(try_write_memory_profile(packaged));
    VRK_ASSIGN_OR_RETURN(run.app, package(packaged));
  }
  VRK_TRY(write_requested_outputs(run.app, host_input));
  if (env_switch("VRK_SIGLIP_BUILD_ONLY")) {
    build_only_event();
    return run;
  }
  VRK_ASSIGN_OR_RETURN(run.outputs, run_on_device(run.app, host_input));
  return run;
}

}  // namespace ulmar::detail
