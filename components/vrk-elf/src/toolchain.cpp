/*
 * Compiles a kernel source with qelc into a content-addressed cache and splits the result with
 * qel-objdump into an object and a metadata file. cached_artifact hashes the target, the source
 * bytes, the effective flags and each tool's path, size and modification time into a SHA-256 key
 * that names the entry directory. compile reuses an entry whose three files exist and whose object
 * passes inspection, and otherwise builds all three in order. Each output is written through
 * PendingFile under a registered temporary name and renamed into place only after the writing tool
 * succeeds.
 */
#include "vrk_elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <fmt/format.h>

#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_base/temporary_files.hpp"
#include "vrk_base/try.hpp"
#include "vrk_elf/object.hpp"

namespace vrk_elf {
namespace {

constexpr const char* kToolchainLogTarget = "vrk_elf";
// The explicit length keeps the trailing NUL in the hashed bytes, separating the prefix from the
// target hashed after it.
constexpr std::string_view kKeyPrefix{"vrk-stack-kernel-cache-v1\0", 26};

// The context of an I/O error: the operation and the quoted path.
std::string on_path(std::string_view operation, const std::filesystem::path& path) {
  return fmt::format("{} {}", operation, vrk_base::debug_str(path.native()));
}

ElfError last_os_error(std::string_view operation, const std::filesystem::path& path) {
  return ElfError::io_errno_at(errno, on_path(operation, path));
}

std::expected<std::vector<std::uint8_t>, ElfError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The error is built from errno right away, before any other call could change it.
  if (fd < 0) return std::unexpected(last_os_error("read", path));
  std::vector<std::uint8_t> out;
  struct stat info {};
  // The size is only a capacity hint; a failed fstat just skips the reservation.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, so close cannot overwrite errno.
      const ElfError error = last_os_error("read", path);
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  ::close(fd);
  return out;
}

// A path that cannot be examined counts as no file; symbolic links are followed.
bool is_regular_entry_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Matches any flag starting with "-O", such as "-O0" or "-Os".
bool begins_with_optimisation(const std::string& flag) { return flag.size() >= 2 && flag[0] == '-' && flag[1] == 'O'; }

template <std::size_t N>
void feed_le(Sha256& digest, std::uint64_t value) {
  std::uint8_t bytes[N];
  // A fixed little-endian width makes the key independent of the host's byte order.
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.update(std::span<const std::uint8_t>(bytes, N));
}

// A file of the cache entry is written under a name of its own and renamed
// into place only when complete, so that another process sharing the cache
// never reads half of it. The final name stays at the end of the temporary
// name: tools that look at the output's extension see the same one. The name
// is registered for removal while it exists, so that a failure report or a
// stop signal leaves nothing of it in the cache.
class PendingFile {
 public:
  static std::expected<PendingFile, ElfError> create(const std::filesystem::path& final_path) {
    static std::atomic<unsigned> counter{0};
    // The pid together with a process-wide counter makes each name distinct within this process; a
    // collision with an existing file (EEXIST) tries the next counter value, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto temporary = final_path.parent_path() /
                             fmt::format(".tmp-{}-{}-{}", ::getpid(), counter.fetch_add(1), final_path.filename().native());
      // Registered before it exists: a signal between the two would
      // otherwise leave the file behind.
      const std::optional<std::size_t> slot = vrk_base::register_temporary_file(temporary);
      // O_EXCL refuses a name that already exists, so another writer's file is never opened or
      // truncated.
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) return PendingFile(final_path, temporary, fd, slot);
      const int code = errno;
      // A name that was never created is taken out of the removal registry again.
      if (slot) vrk_base::forget_temporary_file(*slot);
      if (code != EEXIST) return std::unexpected(ElfError::io_errno_at(code, on_path("create", temporary)));
    }
    // Reached only after 100 collisions in a row.
    return std::unexpected(ElfError::io_errno_at(EEXIST, on_path("create", final_path)));
  }

  // The moved-from file is marked done, with no descriptor and no slot, so its destructor closes,
  // unlinks and forgets nothing.
  PendingFile(PendingFile&& other) noexcept
      : final_(std::move(other.final_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)),
        slot_(std::exchange(other.slot_, std::nullopt)), done_(std::exchange(other.done_, true)) {}
  PendingFile& operator=(PendingFile&&) = delete;

  ~PendingFile() {
    close();
    // An uncommitted temporary file is removed, including after a failed tool run or a failed
    // rename.
    if (!done_) ::unlink(temporary_.c_str());
    // The registration is dropped after the unlink, and also after a commit, when the name no
    // longer exists.
    if (slot_) vrk_base::forget_temporary_file(*slot_);
  }

  int fd() const { return fd_; }
  const std::filesystem::path& temporary() const { return temporary_; }

  std::expected<void, ElfError> commit() {
    close();
    // The temporary sits in the same directory as the final name, so the rename stays on one file
    // system and replaces any existing file whole; on failure done_ stays false and the destructor
    // removes the temporary.
    if (::rename(temporary_.c_str(), final_.c_str()) != 0) return std::unexpected(last_os_error("rename", temporary_));
    done_ = true;
    return {};
  }

 private:
  PendingFile(std::filesystem::path final_path, std::filesystem::path temporary, int fd,
              std::optional<std::size_t> slot)
      : final_(std::move(final_path)), temporary_(std::move(temporary)), fd_(fd), slot_(slot) {}

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::filesystem::path final_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::optional<std::size_t> slot_;
  bool done_ = false;
};

std::expected<void, ElfError> make_directories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(ElfError::io_at(error, on_path("create directory", path)));
  return {};
}

// The process that wrote a temporary file of an entry directory
// ("<prefix>.tmp-<pid>-<n>-kernel.*"), read from its name.
std::optional<pid_t> kernel_temporary_owner(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const char* const digits = name.data() + kPrefix.size();
  const char* const last = name.data() + name.size();
  pid_t pid = 0;
  const auto [end, parsed] = std::from_chars(digits, last, pid);
  // Example: ".tmp-4242-7-kernel.o" gives 4242; missing digits, no '-' right after them, or a pid
  // of 0 or below give no owner.
  if (parsed != std::errc() || end == digits || end == last || *end != '-' || pid <= 0) return std::nullopt;
  return pid;
}

// Runs one object-tool step with its standard output going to `destination`.
std::expected<void, ElfError> run_into(const Command& base, const std::filesystem::path& destination,
                                       std::string_view name) {
  // The tool writes straight into the temporary file; if run fails, pending's destructor removes
  // it and the destination is left untouched.
  VRK_ASSIGN_OR_RETURN(auto pending, PendingFile::create(destination));
  Command command = base;
  command.stdout_fd = pending.fd();
  VRK_TRY(run(command, name));
  return pending.commit();
}

}  // namespace

std::filesystem::path kernel_cache_root() {
  // Precedence: the VRK_KERNEL_CACHE setting, then XDG_CACHE_HOME, then HOME, then TMPDIR, and
  // finally /tmp.
  if (const auto value = vrk_base::settings::raw_value("VRK_KERNEL_CACHE")) return std::filesystem::path(*value);
  if (const char* value = std::getenv("XDG_CACHE_HOME")) return std::filesystem::path(value) / "vrk-stack/kernels";
  if (const char* value = std::getenv("HOME")) return std::filesystem::path(value) / ".cache/vrk-stack/kernels";
  const char* temporary = std::getenv("TMPDIR");
  return std::filesystem::path(temporary != nullptr ? temporary : "/tmp") / "vrk-stack-kernels";
}

std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& tool) {
  std::error_code error;
  // The canonical path makes different routes to one tool hash alike; a missing tool fails here.
  const std::filesystem::path canonical = std::filesystem::canonical(tool, error);
  if (error) return std::unexpected(ElfError::io_at(error, on_path("find tool", tool)));
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return std::unexpected(last_os_error("find tool", tool));
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  // A modification time before the epoch is hashed as zero seconds and zero nanoseconds.
  if (info.st_mtim.tv_sec >= 0) {
    seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  }
  digest.update(canonical.native());
  feed_le<8>(digest, static_cast<std::uint64_t>(info.st_size));
  feed_le<8>(digest, seconds);
  feed_le<4>(digest, nanoseconds);
  return {};
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  VRK_ASSIGN_OR_RETURN(auto bytes, read_file(object));
  return inspect_object(bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  const std::filesystem::path bin = sdk / "bin";
  return Toolchain{bin / "qelc", bin / "qel-objdump", "vrk21"};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
  Sha256 digest;
  digest.update(kKeyPrefix);
  digest.update(target);
  digest.update(std::string_view("\0", 1));
  VRK_ASSIGN_OR_RETURN(auto bytes, read_file(source));
  digest.update(bytes);
  digest.update(std::string_view("\0", 1));
  // The implicit "-O2" is hashed first, just as compile puts it first on the command line, so
  // flags {"-g"} and {"-O2", "-g"} produce the same key and the same qelc call.
  if (std::none_of(flags.begin(), flags.end(), begins_with_optimisation)) digest.update(std::string_view("-O2\0", 4));
  for (const std::string& flag : flags) {
    digest.update(flag);
    // The NUL after each flag keeps "-a","b" and "-ab" from hashing alike.
    digest.update(std::string_view("\0", 1));
  }
  VRK_TRY(hash_tool_identity(digest, qelc));
  VRK_TRY(hash_tool_identity(digest, qel_objdump));

  std::string key;
  key.reserve(64);
  // The 32-byte digest becomes 64 lowercase hex characters.
  for (std::uint8_t byte : digest.finish()) key += fmt::format("{:02x}", byte);
  const std::filesystem::path entry = kernel_cache_root() / key;
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source,
                                                           const std::filesystem::path& output_dir,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  VRK_ASSIGN_OR_RETURN(auto entry, cached_artifact(source, flags));
  const KernelArtifact& artifact = entry;

  // An entry whose object fails inspection is treated as absent and rebuilt.
  if (is_regular_entry_file(artifact.object) && is_regular_entry_file(artifact.metadata) && is_regular_entry_file(artifact.gp) &&
      artifact.inspect()) {
    VRK_DEBUG(kToolchainLogTarget, "using cached kernel artifact", {"source", vrk_base::log::display(source.string())},
              {"name", vrk_base::log::display(std::string(name))});
    return artifact;
  }

  VRK_INFO(kToolchainLogTarget, "compiling kernel", {"source", vrk_base::log::display(source.string())},
           {"name", vrk_base::log::display(std::string(name))}, {"target", vrk_base::log::display(target)});
  VRK_TRY(make_directories(output_dir));
  // Creates the entry directory that holds all three files.
  VRK_TRY(make_directories(artifact.gp.parent_path()));
  // What killed runs left in the entry goes once its process is gone and it
  // is an hour old. A process identifier is only meaningful on this host,
  // which a cache on a shared file system does not promise; the age bounds
  // that doubt.
  vrk_base::remove_stale_temporary_files(artifact.gp.parent_path(), kernel_temporary_owner);

  {
    // The compiler writes its output under a reserved temporary name.
    VRK_ASSIGN_OR_RETURN(auto pending, PendingFile::create(artifact.gp));
    // The command line is qelc --target <target>, then "-O2" when no -O flag was given, the
    // caller's flags, the source and "-o" with the temporary name.
    Command command{qelc, {"--target", target}, std::nullopt};
    if (std::none_of(flags.begin(), flags.end(), begins_with_optimisation)) command.arguments.emplace_back("-O2");
    command.arguments.insert(command.arguments.end(), flags.begin(), flags.end());
    command.arguments.push_back(source.native());
    command.arguments.emplace_back("-o");
    command.arguments.push_back(pending.temporary().native());
    VRK_TRY(run(command, "qelc"));
    // The compiled file is committed only after qelc has succeeded, because both extract steps
    // read it from its final name.
    VRK_TRY(pending.commit());
  }

  const Command extract{qel_objdump, {"extract", target, artifact.gp.native()}, std::nullopt};
  VRK_TRY(run_into(extract, artifact.object, "qel-objdump extract"));
  const Command metadata{qel_objdump, {"metadata", target, artifact.gp.native()}, std::nullopt};
  VRK_TRY(run_into(metadata, artifact.metadata, "qel-objdump metadata"));

  // A produced object that fails inspection fails compile, although its files are already
  // committed; a later compile inspects them again and rebuilds them.
  VRK_TRY(artifact.inspect());
  VRK_INFO(kToolchainLogTarget, "kernel artifact created", {"object", vrk_base::log::display(artifact.object.string())},
           {"metadata", vrk_base::log::display(artifact.metadata.string())});
  return artifact;
}

}  // namespace vrk_elf
