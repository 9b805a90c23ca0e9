// Whole-file reads and writes of the run, and the memory-profile output.

#include "ulmar/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/temporary_files.hpp"
#include "vrk_base/try.hpp"
#include "vrk_runtime/profile/memory_profile.hpp"

namespace ulmar {
namespace {

std::string quoted(const std::filesystem::path& path) { return vrk_base::debug_str(path.native()); }

vrk_base::Error file_error(std::string_view operation, const std::filesystem::path& path, int code) {
  return vrk_base::Error(fmt::format("{} {}: {} (os error {})", operation, quoted(path), std::strerror(code), code));
}

std::unexpected<vrk_base::Error> file_failure(std::string_view operation, const std::filesystem::path& path, int code) {
  return std::unexpected(file_error(operation, path, code));
}

// Symbolic links have at most this many hops, as the system allows.
constexpr int kMaxLinkHops = 40;

}  // namespace

namespace {

// An input file read whole: a regular file or a pipe. Opened without
// blocking, so that a FIFO no process writes to reads as empty rather than
// waiting in open(); a pipe then blocks only while a writer holds it open.
class InputFile {
 public:
  static std::expected<InputFile, vrk_base::Error> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return file_failure("read", path, errno);
    InputFile file(path, fd);
    struct stat info {};
    if (::fstat(file.fd_, &info) != 0) return file.failure(errno);
    if (S_ISDIR(info.st_mode)) return file.failure(EISDIR);
    if (S_ISREG(info.st_mode)) file.size_ = static_cast<std::uint64_t>(info.st_size);
    if (S_ISFIFO(info.st_mode)) {
      const int flags = ::fcntl(file.fd_, F_GETFL);
      if (flags < 0 || ::fcntl(file.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return file.failure(errno);
    } else if (!S_ISREG(info.st_mode)) {
      return vrk_base::failure(fmt::format("read {}: not a regular file or pipe", quoted(path)));
    }
    return file;
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(InputFile&& other) noexcept
      : path_(std::move(other.path_)), size_(other.size_), fd_(std::exchange(other.fd_, -1)) {}
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Appends up to `count` more bytes to `bytes`; fewer only at the end of
  // the file. Memory grows with what is read, not with `count`.
  std::expected<void, vrk_base::Error> read_into(std::vector<std::uint8_t>& bytes, std::size_t count) {
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    while (count > 0) {
      const std::size_t at = bytes.size();
      const std::size_t want = std::min(count, kChunk);
      bytes.resize(at + want);
      const ssize_t got = ::read(fd_, bytes.data() + at, want);
      const int code = errno;
      bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0 && code == EINTR) continue;
      if (got < 0) return failure(code);
      if (got == 0) return {};
      count -= static_cast<std::size_t>(got);
    }
    return {};
  }

  // The size of a regular file when it was opened; nothing for a pipe.
  std::optional<std::uint64_t> regular_size() const noexcept { return size_; }

 private:
  InputFile(const std::filesystem::path& path, int fd) : path_(path), fd_(fd) {}

  std::unexpected<vrk_base::Error> failure(int code) const { return file_failure("read", path_, code); }

  std::filesystem::path path_;
  std::optional<std::uint64_t> size_;
  int fd_ = -1;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, vrk_base::Error> read_file(const std::filesystem::path& path,
                                                                    std::size_t limit) {
  VRK_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  std::vector<std::uint8_t> bytes;
  VRK_TRY(file.read_into(bytes, limit == SIZE_MAX ? limit : limit + 1));
  if (bytes.size() > limit) return vrk_base::failure(fmt::format("read {}: longer than {} bytes", quoted(path), limit));
  return bytes;
}

std::expected<std::vector<std::uint8_t>, vrk_base::Error> read_configuration_image(const std::filesystem::path& path) {
  constexpr std::size_t kHeaderBytes = 12;
  constexpr std::size_t kRecordBytes = 8;
  // With its terminating zero.
  constexpr char kMagic[] = "VRKCFG1";
  VRK_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  std::vector<std::uint8_t> bytes;
  VRK_TRY(file.read_into(bytes, kHeaderBytes));
  // Another file's header: its record count means nothing, and the replay
  // refuses the header alone.
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return bytes;
  std::uint32_t count = 0;
  for (int i = 3; i >= 0; --i) count = count << 8 | bytes[8 + i];
  const std::size_t records = std::size_t{count} * kRecordBytes;
  // A regular file whose size is not the header's: the header alone is
  // already an image of the wrong size for the replay, or, when it counts
  // no record, the header and the byte behind it.
  if (const auto size = file.regular_size(); size && *size != kHeaderBytes + records) {
    VRK_TRY(file.read_into(bytes, count == 0 ? 1 : 0));
    return bytes;
  }
  // One byte more than the records: a pipe that holds more stays too long
  // for the replay, which names the size, without being read to its end.
  VRK_TRY(file.read_into(bytes, records + 1));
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

namespace {

// Temporary files of outputs are ".tmp-<pid>-<n>-output" beside their
// target: short and fixed, so that a target name of any allowed length
// still leaves room for it.
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kTemporarySuffix = "-output";

// The process that wrote a temporary output file, read from its name;
// nothing for any other file (the kernel cache's among them).
std::optional<pid_t> output_temporary_owner(std::string_view name) {
  if (name.size() < kTemporaryPrefix.size() + kTemporarySuffix.size() || !name.starts_with(kTemporaryPrefix) ||
      !name.ends_with(kTemporarySuffix))
    return std::nullopt;
  const char* const digits = name.data() + kTemporaryPrefix.size();
  const char* const last = name.data() + name.size() - kTemporarySuffix.size();
  pid_t pid = 0;
  const auto [end, parsed] = std::from_chars(digits, last, pid);
  if (parsed != std::errc() || end == digits || end == last || *end != '-' || pid <= 0) return std::nullopt;
  unsigned serial = 0;
  const auto [serial_end, serial_parsed] = std::from_chars(end + 1, last, serial);
  if (serial_parsed != std::errc() || serial_end != last || end + 1 == last) return std::nullopt;
  return pid;
}

// Temporary output files in `directory` that a process which is gone left
// behind (killed by SIGKILL, or by a signal before its handler ran), removed
// once they are an hour old: a younger file, or one whose process still
// runs, may be another run's write in progress. The kernel cache keeps the
// same rule for its own temporary files.
void remove_stale_output_temporaries(const std::filesystem::path& directory) {
  vrk_base::remove_stale_temporary_files(directory.empty() ? "." : directory, output_temporary_owner);
}

// Whether `code` says that no file may be created in a directory, rather
// than that the directory is missing.
bool creation_refused(int code) { return code == EACCES || code == EPERM || code == EROFS; }

}  // namespace

std::expected<void, vrk_base::Error> check_output_path(const std::filesystem::path& path) {
  if (path.empty()) return file_failure("create", path, ENOENT);
  struct stat followed {};
  if (::stat(path.c_str(), &followed) == 0) {
    if (S_ISDIR(followed.st_mode)) return file_failure("create", path, EISDIR);
    // Written in place: a device, a pipe.
    if (!S_ISREG(followed.st_mode)) return {};
  } else if (errno != ENOENT) {
    // A link loop, a name too long, a path through a file.
    return file_failure("create", path, errno);
  }
  const std::filesystem::path target = output_target(path);
  const std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return file_failure("create", path, errno);
  if (!S_ISDIR(info.st_mode)) return file_failure("create", path, ENOTDIR);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  const int code = errno;
  // No temporary file can be made beside it, but the file itself may be
  // writable: it is then written in place.
  if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0)
    return {};
  return file_failure("create", path, code);
}

std::expected<OutputFile, vrk_base::Error> OutputFile::create(const std::filesystem::path& path) {
  OutputFile file(path);
  VRK_TRY(file.open());
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      slot_(std::exchange(other.slot_, std::nullopt)),
      fd_(std::exchange(other.fd_, -1)) {}

std::expected<void, vrk_base::Error> OutputFile::open() {
  const std::filesystem::path& path = path_;
  if (path.empty()) return file_failure("create", path, ENOENT);
  // The kernel follows the links here: /dev/stdout and /dev/fd/N name a
  // pipe through a link whose text ("pipe:[N]") is no path.
  struct stat followed {};
  const bool found = ::stat(path.c_str(), &followed) == 0;
  // A link loop, a name too long, a path through a file: nothing to create.
  if (!found && errno != ENOENT) return file_failure("create", path, errno);
  if (found && !S_ISREG(followed.st_mode)) {
    // A device or a pipe is written as it is: there is nothing to replace.
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) return file_failure("create", path, errno);
    return {};
  }
  target_ = output_target(path);
  struct stat existing {};
  const bool exists = ::stat(target_.c_str(), &existing) == 0;
  const std::filesystem::path directory = target_.parent_path();
  remove_stale_output_temporaries(directory);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = directory / fmt::format("{}{}-{}{}", kTemporaryPrefix, ::getpid(), counter++, kTemporarySuffix);
    // Registered before it exists, so that no signal can come between.
    slot_ = vrk_base::register_temporary_file(temporary_);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    const int code = errno;
    release_slot();
    temporary_.clear();
    if (code == EEXIST) continue;
    // A directory where the run may not create files, holding a file it may
    // write: the file is written in place, as it was before outputs were
    // replaced whole.
    if (exists && creation_refused(code)) {
      fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd_ >= 0) return {};
    }
    return file_failure("create", path, code);
  }
  if (fd_ < 0) return file_failure("create", path, EEXIST);
  // A replaced file keeps its permissions, as it did when it was rewritten
  // in place.
  if (exists && ::fchmod(fd_, existing.st_mode & 07777) != 0) return file_failure("create", path, errno);
  return {};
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

std::expected<void, vrk_base::Error> OutputFile::finish() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // On the disk before it takes the final name: a crash must not leave the
  // name on an empty file.
  if (!temporary_.empty() && ::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return file_failure("write", path_, code);
  }
  if (::close(fd) != 0 && errno != EINTR) return file_failure("write", path_, errno);
  return {};
}

std::expected<void, vrk_base::Error> OutputFile::publish() {
  if (temporary_.empty()) return {};
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return file_failure("write", path_, errno);
  temporary_.clear();
  release_slot();
  return {};
}

std::expected<void, vrk_base::Error> OutputFile::commit() {
  VRK_TRY(finish());
  return publish();
}

namespace {

std::function<void()>& publish_observer() {
  static std::function<void()> observer;
  return observer;
}

}  // namespace

void detail::set_publish_observer(std::function<void()> observer) { publish_observer() = std::move(observer); }

std::expected<void, vrk_base::Error> commit_together(std::span<OutputFile* const> files) {
  for (OutputFile* file : files) VRK_TRY(file->finish());
  // No stop signal between the renames: it would leave the files of two
  // runs side by side.
  const sigset_t stopping = vrk_base::stop_signal_set();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &stopping, &previous);
  std::expected<void, vrk_base::Error> published;
  for (OutputFile* file : files) {
    if (publish_observer()) publish_observer()();
    published = file->publish();
    if (!published) break;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return published;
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
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (output && !S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{.exists = true, .device = info.st_dev, .inode = info.st_ino, .location = {}};
  }
  if (!output) return std::nullopt;
  const std::filesystem::path target = output_target(path);
  std::error_code error;
  const std::filesystem::path parent =
      std::filesystem::weakly_canonical(std::filesystem::absolute(target, error).parent_path(), error);
  return FileIdentity{.exists = false, .device = 0, .inode = 0, .location = parent / target.filename()};
}

}  // namespace

namespace {

// Whether `name` is a kernel cache entry's: a key of 64 hexadecimal digits.
bool is_cache_key(const std::string& name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::filesystem::path canonical_directory(const std::filesystem::path& directory) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(directory.empty() ? "." : directory, error);
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
  if (canonical.has_filename()) return canonical;
  return canonical.parent_path();
}

}  // namespace

std::expected<void, vrk_base::Error> refuse_output_clashes(std::span<const RunFile> inputs,
                                                           std::span<const RunFile> outputs,
                                                           const std::optional<std::filesystem::path>& kernel_cache) {
  std::vector<std::pair<const RunFile*, FileIdentity>> read;
  for (const RunFile& input : inputs) {
    if (auto identity = identity_of(input.path, false)) read.emplace_back(&input, std::move(*identity));
  }
  const std::optional<std::filesystem::path> cache_root =
      kernel_cache ? std::optional(canonical_directory(*kernel_cache)) : std::nullopt;
  std::vector<std::pair<const RunFile*, FileIdentity>> written;
  for (const RunFile& output : outputs) {
    const auto identity = identity_of(output.path, true);
    if (!identity) continue;
    for (const auto& [input, input_identity] : read) {
      if (input_identity == *identity)
        return vrk_base::failure(fmt::format("{} {} is the {} {}, which the run {}", output.role, quoted(output.path),
                                             input->role, quoted(input->path), input->use));
    }
    for (const auto& [other, other_identity] : written) {
      if (other_identity == *identity)
        return vrk_base::failure(fmt::format("{} {} and {} {} name the same file", other->role, quoted(other->path),
                                             output.role, quoted(output.path)));
    }
    if (cache_root) {
      const std::filesystem::path directory = canonical_directory(output_target(output.path).parent_path());
      if (is_cache_key(directory.filename().native()) && directory.parent_path() == *cache_root)
        return vrk_base::failure(fmt::format("{} {} is in the kernel cache entry {}, which the run reads", output.role,
                                             quoted(output.path), quoted(directory)));
    }
    written.emplace_back(&output, *identity);
  }
  return {};
}

vrk_base::Error write_report_error(const std::filesystem::path& path, const vrk_package::PackageError& error) {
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
  return vrk_base::Error(error.message(), std::move(sources));
}

std::expected<void, vrk_base::Error> write_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> whole[] = {bytes};
  return write_file_pieces(path, whole);
}

std::expected<void, vrk_base::Error> write_file_pieces(const std::filesystem::path& path,
                                                       std::span<const std::span<const std::uint8_t>> pieces) {
  VRK_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  VRK_TRY(write_pieces(file, path, pieces));
  return file.commit();
}

std::expected<void, vrk_base::Error> write_pieces(OutputFile& file, const std::filesystem::path& path,
                                                  std::span<const std::span<const std::uint8_t>> pieces) {
  for (const std::span<const std::uint8_t> bytes : pieces) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t put = ::write(file.fd(), bytes.data() + written, bytes.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return file_failure("write", path, errno);
      written += static_cast<std::size_t>(put);
    }
  }
  return {};
}

std::expected<void, vrk_base::Error> try_write_memory_profile(const vrk_runtime::ExecutableGraph& graph) {
  const auto path = env_path("VRK_MEMORY_PROFILE_OUTPUT");
  if (!path) return {};
  VRK_ASSIGN_OR_RETURN(const auto profile, vrk_runtime::allocator_memory_profile(graph));
  VRK_TRY(write_report(*path, profile));
  VRK_INFO("ulmar", "wrote SigLIP allocator memory profile", {"path", vrk_base::log::display(path->string())},
           {"tiles", profile.tiles.size()});
  return {};
}

void write_memory_profile(const vrk_runtime::ExecutableGraph& graph) { value_or_exit(try_write_memory_profile(graph)); }

}  // namespace ulmar
