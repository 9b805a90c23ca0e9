// Whole-file reads and writes of the run, and the memory-profile output.

#include "ulmar/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "ulmar/env.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_runtime/profile/memory_profile.hpp"

namespace ulmar {
namespace {

[[noreturn]] void file_failure(std::string_view operation, const std::filesystem::path& path, int code) {
  fail(vrk_base::Error(fmt::format("{} {}: {} (os error {})", operation, vrk_base::debug_str(path.native()),
                                   std::strerror(code), code)));
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) file_failure("read", path, errno);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(1 << 20);
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      file_failure("read", path, code);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return bytes;
}

int create_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) file_failure("create", path, errno);
  return fd;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> whole[] = {bytes};
  write_file_pieces(path, whole);
}

void write_file_pieces(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces) {
  const int fd = create_file(path);
  for (const std::span<const std::uint8_t> bytes : pieces) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        const int code = errno;
        ::close(fd);
        file_failure("write", path, code);
      }
      written += static_cast<std::size_t>(put);
    }
  }
  if (::close(fd) != 0 && errno != EINTR) file_failure("write", path, errno);
}

void write_memory_profile(const vrk_runtime::ExecutableGraph& graph) {
  const auto path = env_path("VRK_MEMORY_PROFILE_OUTPUT");
  if (!path) return;
  const auto profile = value_or_exit(vrk_runtime::allocator_memory_profile(graph));
  write_report(*path, profile);
  VRK_INFO("ulmar", "wrote SigLIP allocator memory profile", {"path", vrk_base::log::display(path->string())},
           {"tiles", profile.tiles.size()});
}

}  // namespace ulmar
