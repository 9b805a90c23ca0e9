#pragma once

// The files a run reads and writes whole: the configuration and bootloader
// images, the package, the raw input bytes and the profiles. A failure ends
// the run with the operation, the path and the system's error, for example
// `read "x.cfg": No such file or directory (os error 2)`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ulmar/fatal.hpp"
#include "vrk_runtime/packaging/graph.hpp"

namespace ulmar {

// The whole content of the file at `path` ("read" on failure).
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// A write-only descriptor of the file at `path`, created or emptied
// ("create" on failure). The caller owns it.
int create_file(const std::filesystem::path& path);

// Creates the file at `path` and writes `bytes` into it, whole ("create",
// then "write" on failure).
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The same for content given in pieces, written one after the other.
void write_file_pieces(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces);

// Creates the file at `path` and hands its descriptor to `writer` (a
// report's `write`, which takes the descriptor over); the writer's error
// ends the run.
template <class Writer>
void write_report(const std::filesystem::path& path, const Writer& writer) {
  value_or_exit(writer.write(create_file(path)));
}

// Writes the allocator memory profile of `graph` to the path in
// VRK_MEMORY_PROFILE_OUTPUT and logs "wrote SigLIP allocator memory profile";
// does nothing when the variable is unset.
void write_memory_profile(const vrk_runtime::ExecutableGraph& graph);

}  // namespace ulmar
