// Runs the device-object builds through the kit's toolchain and the kernel
// cache, one after the other on the calling thread, and reads the object
// files back whole once every build has finished.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_object_list.hpp"
#include "ulmar/device_objects.hpp"
#include "ulmar/env.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {
namespace {

// `read "/tmp/ulmar-7/gemm.o": No such file or directory (os error 2)`: the
// path and the system's wording of the failure, the way the rest of the run
// reports a file it could not read.
vrk_base::Error read_error(const std::filesystem::path& path, int code) {
  // Formats the path through debug_str, then the system's text for `code`, then the number itself.
  return vrk_base::Error(
      fmt::format("read {}: {} (os error {})", vrk_base::debug_str(path.native()), std::strerror(code), code));
}

// Opens the file read-only with close-on-exec and appends 64 KiB chunks until read returns 0. A
// read interrupted by a signal is retried. The descriptor is closed on both the error path and the
// success path. An empty file yields an empty vector.
std::expected<std::vector<std::uint8_t>, vrk_base::Error> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_error(path, errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved before close, because close may overwrite it.
      const int code = errno;
      ::close(fd);
      return std::unexpected(read_error(path, code));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

// The source is resolved under the device source directory and compiled into `artifacts` under the
// object's name and flags. A toolchain error is returned unchanged.
std::expected<vrk_elf::KernelArtifact, vrk_base::Error> build(const vrk_elf::Toolchain& toolchain,
                                                              const std::filesystem::path& artifacts,
                                                              const ObjectBuild& object) {
  VRK_ASSIGN_OR_RETURN(auto artifact, toolchain.compile(device_source_directory() / object.source, artifacts,
                                                        object.name, object.flags));
  return artifact;
}

// Builds in list order and stops at the first failure. On success, the artifacts line up index for
// index with `objects`.
std::expected<std::vector<vrk_elf::KernelArtifact>, vrk_base::Error> build_all(
    const vrk_elf::Toolchain& toolchain, const std::filesystem::path& artifacts,
    const std::vector<ObjectBuild>& objects) {
  std::vector<vrk_elf::KernelArtifact> built;
  for (const ObjectBuild& object : objects) {
    VRK_ASSIGN_OR_RETURN(auto artifact, build(toolchain, artifacts, object));
    built.push_back(std::move(artifact));
  }
  return built;
}

}  // namespace

std::filesystem::path device_source_directory() { return std::filesystem::path(ULMAR_DEVICE_SOURCE_DIR); }

// Each process gets its own directory, for example "/tmp/ulmar-7" for process 7 without TMPDIR, so
// concurrent runs do not write to the same object paths.
std::filesystem::path object_output_directory() {
  // Not std::filesystem::temp_directory_path: it reads other variables too
  // and throws.
  const char* temporary = std::getenv("TMPDIR");
  return std::filesystem::path(temporary != nullptr ? temporary : "/tmp") / fmt::format("ulmar-{}", ::getpid());
}

// Builds one object per GEMM row-variant key. An error while listing the keys stops the call
// before anything is compiled.
std::expected<std::vector<vrk_elf::KernelArtifact>, vrk_base::Error> compile_gemm_row_variants(
    const vrk_elf::Toolchain& toolchain, const std::filesystem::path& artifacts, const Schedule& schedule) {
  VRK_ASSIGN_OR_RETURN(const std::vector<GemmVariantKey> keys, gemm_variant_keys(schedule));
  std::vector<ObjectBuild> builds;
  for (const GemmVariantKey& key : keys) builds.push_back(gemm_variant_build(key));
  return build_all(toolchain, artifacts, builds);
}

// Compiles the four objects of one attention variant, in the order attention_variant_builds gives.
std::expected<std::vector<vrk_elf::KernelArtifact>, vrk_base::Error> compile_attention_variant(
    const vrk_elf::Toolchain& toolchain, const std::filesystem::path& artifacts, const FlashAttentionPlan& shape,
    const AttentionKernelVariant& variant) {
  return build_all(toolchain, artifacts, attention_variant_builds(shape, variant));
}

std::expected<std::vector<std::vector<std::uint8_t>>, vrk_base::Error> compile_objects(
    const Schedule& schedule, std::span<const FlashAttentionPlan> attentions,
    const AttentionKernelVariant& attention_variant) {
  // The variable's value is taken as the SDK path; a missing variable fails before any build.
  VRK_ASSIGN_OR_RETURN(const std::filesystem::path sdk, try_required_env("BRISEL_SDK_ENABLED"));
  const std::filesystem::path artifacts = object_output_directory();
  const vrk_elf::Toolchain toolchain = vrk_elf::Toolchain::from_sdk(sdk);

  std::vector<vrk_elf::KernelArtifact> built;
  // The callback builds each object that the walk hands it and records the artifact in call order.
  // The walk returns indices into `built` that give the order in which the objects are read back.
  VRK_ASSIGN_OR_RETURN(
      const std::vector<std::size_t> read_order,
      detail::walk_device_objects(schedule, attentions, attention_variant,
                                  [&](const ObjectBuild& object) -> std::expected<void, vrk_base::Error> {
                                    VRK_ASSIGN_OR_RETURN(auto artifact, build(toolchain, artifacts, object));
                                    built.push_back(std::move(artifact));
                                    return {};
                                  }));

  // No object is read until every build has finished. The result follows read_order, not build
  // order.
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(read_order.size());
  for (const std::size_t index : read_order) {
    // A failed read returns its error, and the objects already read are dropped.
    VRK_ASSIGN_OR_RETURN(auto bytes, read_whole_file(built[index].object));
    objects.push_back(std::move(bytes));
  }
  return objects;
}

}  // namespace ulmar
