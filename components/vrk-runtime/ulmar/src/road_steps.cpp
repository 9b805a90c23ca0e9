// The host input image, the optional output files and the device run, shared
// by the encoder road and the MAP-only road.

#include "road_steps.hpp"

#include <string>

#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "ulmar/files.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/run/device_run.hpp"
#include "vrk_runtime/run/options.hpp"

namespace ulmar::detail {
namespace {

// Below the kit root.
constexpr const char* kDefaultBootloader = "bin/vrk/tile_bootloader_vrk2.elf";

}  // namespace

std::uint16_t card_tile_count() {
  static const std::uint16_t count = narrow_or_exit<std::uint16_t>(vrk_exchange::Topology::k710().tile_count());
  return count;
}

HostInputImage::HostInputImage(const vrk_runtime::siglip::HostTensorSet& host, std::uint32_t invocations)
    : host_(&host), invocations_(invocations) {
  const std::size_t repeated = or_overflow(vrk_base::checked_mul(host.bytes.size(), std::size_t{invocations}),
                                           "host input size");
  size_ = or_overflow(vrk_base::checked_add(repeated, host.resident_bytes.size()), "host input size");
}

std::vector<std::span<const std::uint8_t>> HostInputImage::pieces() const {
  std::vector<std::span<const std::uint8_t>> pieces(invocations_, std::span<const std::uint8_t>(host_->bytes));
  pieces.emplace_back(host_->resident_bytes);
  return pieces;
}

std::vector<std::uint8_t> HostInputImage::bytes() const {
  std::vector<std::uint8_t> image;
  image.reserve(size_);
  for (const std::span<const std::uint8_t> piece : pieces()) image.insert(image.end(), piece.begin(), piece.end());
  return image;
}

void refuse_output_clashes_of_run(const std::filesystem::path& model_directory,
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
  std::vector<RunFile> outputs;
  for (const char* name :
       {"VRK_SIGLIP_PACKAGE_OUTPUT", "VRK_SIGLIP_INPUT_OUTPUT", "VRK_MEMORY_PROFILE_OUTPUT", "VRK_PROFILE_OUTPUT"}) {
    if (const auto path = env_path(name)) outputs.push_back({name, *path});
  }
  refuse_output_clashes(inputs, outputs);
}

std::optional<std::string> invocations_cause(std::uint32_t invocations) {
  if (invocations < 0x100000) return std::nullopt;
  return setting_cause("VRK_SIGLIP_INVOCATIONS", std::to_string(invocations), "1 to 1048575");
}

void write_requested_outputs(const vrk_package::Application& app, const HostInputImage& host_input) {
  if (const auto path = env_path("VRK_SIGLIP_PACKAGE_OUTPUT")) write_report(*path, app);
  if (const auto path = env_path("VRK_SIGLIP_INPUT_OUTPUT")) write_file_pieces(*path, host_input.pieces());
}

std::vector<std::uint8_t> run_on_device(const vrk_package::Application& app, const HostInputImage& host_input) {
  const std::filesystem::path sdk = required_env("BRISEL_SDK_ENABLED");
  const std::vector<std::uint8_t> configuration = read_file(required_env("VRK_CONFIG"));
  const std::filesystem::path bootloader_file = env_path("VRK_BOOTLOADER").value_or(sdk / kDefaultBootloader);
  const std::vector<std::uint8_t> bootloader = read_file(bootloader_file);
  const std::string device = env_text("VRK_DEVICE").value_or("/dev/vrk0");
  vrk_runtime::HostRunOptions options = value_or_exit(vrk_runtime::HostRunOptions::from_environment());
  options.bootloader_file = bootloader_file;
  return value_or_exit(
      vrk_runtime::run_host_with_options(app, bootloader, configuration, device, host_input.bytes(), options));
}

}  // namespace ulmar::detail
