#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_base/sha256.hpp"
#include "vrk_elf/error.hpp"
#include "vrk_elf/object.hpp"

namespace vrk_elf {

using vrk_base::Sha256;

// The three files of one kernel cache entry; they need not exist.
struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;

  // The object check on the entry's "kernel.o".
  std::expected<ObjectSummary, ElfError> inspect() const;

  friend bool operator==(const KernelArtifact&, const KernelArtifact&) = default;
};

// The accelerator kit's device compiler and object tool.
struct Toolchain {
  std::filesystem::path qelc;
  std::filesystem::path qel_objdump;
  std::string target;

  // Takes both tools from `<sdk>/bin`; checks nothing.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Builds one device source into a checked object through the kernel cache.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source,
                                                  const std::filesystem::path& output_dir,
                                                  std::string_view name,
                                                  std::span<const std::string> flags) const;

  // The cache entry that belongs to this source and these flags; reads the
  // source and the tools' metadata, writes nothing.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          std::span<const std::string> flags) const;
};

// The kernel cache root, from the environment at each call.
std::filesystem::path kernel_cache_root();

// Feeds a tool's canonical path, size and modification time into `digest`.
std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& tool);

// One child process: the program, its arguments (without the program name)
// and, optionally, the descriptor its standard output goes to.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<int> stdout_fd;
};

// Runs the command to its end; `name` names the run in a `Tool` error.
std::expected<void, ElfError> run(const Command& command, std::string_view name);

// The system's wording of a wait status: "exit status: 2",
// "signal: 9 (SIGKILL)", with " (core dumped)" when a core was written.
std::string describe_wait_status(int status);

}  // namespace vrk_elf
