// Whole-file reads and writes of the run, and the memory-profile output.

#include "ulmar/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "ulmar/env.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/temporary_files.hpp"
#include "vrk_runtime/profile/memory_profile.hpp"

namespace ulmar {
namespace {

std::string quoted(const std::filesystem::path& path) { return vrk_base::debug_str(path.native()); }

[[noreturn]] void file_failure(std::string_view operation, const std::filesystem::path& path, int code) {
  fail(vrk_base::Error(fmt::format("{} {}: {} (os error {})", operation, quoted(path), std::strerror(code), code)));
}

// Symbolic links have at most this many hops, as the system allows.
constexpr int kMaxLinkHops = 40;

}  // namespace

int open_input_file(const std::filesystem::path& path) {
  // Without blocking: a FIFO would otherwise wait for a writer in open().
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) file_failure("read", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    file_failure("read", path, code);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) file_failure("read", path, EISDIR);
    fail(vrk_base::Error(fmt::format("read {}: not a regular file", quoted(path))));
  }
  return fd;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  const int fd = open_input_file(path);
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

std::filesystem::path output_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(target, error);
    if (error) return target;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
  if (path.empty()) file_failure("create", path, ENOENT);
  target_ = output_target(path);
  struct stat existing {};
  const bool exists = ::stat(target_.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device or a pipe is written as it is: there is nothing to replace.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) file_failure("create", path, errno);
    return;
  }
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path directory = target_.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = directory / fmt::format(".{}.tmp-{}-{}", target_.filename().native(), ::getpid(), counter++);
    // Registered before it exists, so that no signal can come between.
    slot_ = vrk_base::register_temporary_file(temporary_);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    const int code = errno;
    release_slot();
    if (code != EEXIST) file_failure("create", path, code);
  }
  if (fd_ < 0) file_failure("create", path, EEXIST);
  // A replaced file keeps its permissions, as it did when it was rewritten
  // in place.
  if (exists && ::fchmod(fd_, existing.st_mode & 07777) != 0) file_failure("create", path, errno);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  release_slot();
}

void OutputFile::release_slot() {
  if (slot_) vrk_base::forget_temporary_file(*slot_);
  slot_.reset();
}

void OutputFile::commit() {
  const int fd = std::exchange(fd_, -1);
  if (temporary_.empty()) {
    if (::close(fd) != 0 && errno != EINTR) file_failure("write", path_, errno);
    return;
  }
  // On the disk before it takes the final name: a crash must not leave the
  // name on an empty file.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    file_failure("write", path_, code);
  }
  if (::close(fd) != 0 && errno != EINTR) file_failure("write", path_, errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) file_failure("write", path_, errno);
  temporary_.clear();
  release_slot();
}

namespace {

// Where a file is for the clash check: its device and inode when it exists,
// else where it would be created.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path location;

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    if (a.exists != b.exists) return false;
    return a.exists ? a.device == b.device && a.inode == b.inode : a.location == b.location;
  }
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool output) {
  const std::filesystem::path target = output_target(path);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (output && !S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{.exists = true, .device = info.st_dev, .inode = info.st_ino, .location = {}};
  }
  if (!output) return std::nullopt;
  std::error_code error;
  const std::filesystem::path parent =
      std::filesystem::weakly_canonical(std::filesystem::absolute(target, error).parent_path(), error);
  return FileIdentity{.exists = false, .device = 0, .inode = 0, .location = parent / target.filename()};
}

}  // namespace

void refuse_output_clashes(std::span<const RunFile> inputs, std::span<const RunFile> outputs) {
  std::vector<std::pair<const RunFile*, FileIdentity>> read;
  for (const RunFile& input : inputs) {
    if (auto identity = identity_of(input.path, false)) read.emplace_back(&input, std::move(*identity));
  }
  std::vector<std::pair<const RunFile*, FileIdentity>> written;
  for (const RunFile& output : outputs) {
    const auto identity = identity_of(output.path, true);
    if (!identity) continue;
    for (const auto& [input, input_identity] : read) {
      if (input_identity == *identity)
        fail(vrk_base::Error(fmt::format("{} {} is the {} {}, which the run reads", output.role, quoted(output.path),
                                         input->role, quoted(input->path))));
    }
    for (const auto& [other, other_identity] : written) {
      if (other_identity == *identity)
        fail(vrk_base::Error(fmt::format("{} {} and {} {} name the same file", other->role, quoted(other->path),
                                         output.role, quoted(output.path))));
    }
    written.emplace_back(&output, *identity);
  }
}

void write_report_failure(const std::filesystem::path& path, const vrk_package::PackageError& error) {
  std::vector<std::string> sources{fmt::format("write {}", quoted(path))};
  const bool system_error = error.code() > 0 && (error.kind() == vrk_package::PackageError::Kind::Capnp ||
                                                 error.kind() == vrk_package::PackageError::Kind::Io);
  if (system_error) {
    const int code = static_cast<int>(error.code());
    sources.push_back(fmt::format("{} (os error {})", std::strerror(code), code));
  } else {
    const auto chain = error.source_chain();
    sources.insert(sources.end(), chain.begin(), chain.end());
  }
  fail(vrk_base::Error(error.message(), std::move(sources)));
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> whole[] = {bytes};
  write_file_pieces(path, whole);
}

void write_file_pieces(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces) {
  OutputFile file(path);
  for (const std::span<const std::uint8_t> bytes : pieces) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t put = ::write(file.fd(), bytes.data() + written, bytes.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) file_failure("write", path, errno);
      written += static_cast<std::size_t>(put);
    }
  }
  file.commit();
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
