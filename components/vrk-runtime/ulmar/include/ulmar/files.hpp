#pragma once

// The files a run reads and writes whole: the configuration and bootloader
// images, the package, the raw input bytes and the profiles. A failure is an
// error naming the operation, the path and the system's error, for example
// `read "x.cfg": No such file or directory (os error 2)`.
//
// Outputs never leave a partial file under their name: each regular-file
// output is written to a temporary file (".tmp-<pid>-<n>-output") beside its
// target (beside the final file that a symbolic link names), flushed to the
// disk, and renamed over the target only when complete. The temporary file is
// removed on every failure and on a stop signal (vrk_base/temporary_files.hpp);
// those a killed run left are removed when an output is next written in that
// directory, once their process is gone and they are an hour old. An output
// that exists and is not a regular file (/dev/null, a pipe, /dev/stdout) is
// written in place, and so is a file the run may write in a directory where
// it may not create one.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_base/try.hpp"
#include "vrk_package/error.hpp"
#include "vrk_runtime/packaging/graph.hpp"

namespace ulmar {

// The whole content of the input file at `path`, a regular file or a pipe
// ("read" on failure, and `read "{path}": longer than {limit} bytes` for a
// longer one). A FIFO that no process writes to reads as empty: nothing
// waits for a writer.
std::expected<std::vector<std::uint8_t>, vrk_base::Error> read_file(const std::filesystem::path& path,
                                                                    std::size_t limit = SIZE_MAX);

// The device configuration image at `path` (as read_file): its 12-byte
// header, then as many bytes as the header's record count asks for and one
// more, so that a pipe of any other size still reaches the replay's size
// check without being read whole. A header without the image's magic, or a
// regular file of another size than its header gives, is not read further:
// what was read (with no record counted, one byte more) is what the replay
// refuses.
std::expected<std::vector<std::uint8_t>, vrk_base::Error> read_configuration_image(const std::filesystem::path& path);

// The file that writing to `path` replaces: `path` with its symbolic links
// followed (a dangling link gives the file it would create).
std::filesystem::path output_target(const std::filesystem::path& path);

// A file the run reads or writes, with what it is to the run (a variable's
// name, or a description such as "model checkpoint").
struct RunFile {
  std::string role;
  std::filesystem::path path;
  // What the run does with an input, for the refusal: "reads" or "runs".
  std::string use = "reads";
};

// Fails when an output would replace one of the `inputs` or another output,
// naming both paths: outputs are compared by device and inode when
// their file exists, else by canonical parent directory and name. Outputs
// that exist and are not regular files (/dev/null) never clash; inputs that
// do not exist are left to fail when they are read. With `kernel_cache`, a
// file in one of its entry directories is refused too.
std::expected<void, vrk_base::Error> refuse_output_clashes(
    std::span<const RunFile> inputs, std::span<const RunFile> outputs,
    const std::optional<std::filesystem::path>& kernel_cache = std::nullopt);

// Fails ("create" and the system's error) unless the output `path` can be
// written: it names no directory and no symbolic-link loop, and its
// directory exists and lets the run create the temporary file, or the file
// exists and the run may write it in place. For a check before any work.
std::expected<void, vrk_base::Error> check_output_path(const std::filesystem::path& path);

// One output being written ("create" and "write" on failure). Destroying it
// without `commit` removes what was written.
class OutputFile {
 public:
  static std::expected<OutputFile, vrk_base::Error> create(const std::filesystem::path& path);
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The descriptor to write to, owned by this object.
  int fd() const noexcept { return fd_; }
  // Flushes and closes the file and gives it the final name.
  std::expected<void, vrk_base::Error> commit();
  // The two halves of commit: flush and close, then rename.
  std::expected<void, vrk_base::Error> finish();
  std::expected<void, vrk_base::Error> publish();

 private:
  explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, vrk_base::Error> open();
  void release_slot();

  std::filesystem::path path_;
  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty when written in place
  std::optional<std::size_t> slot_;
  int fd_ = -1;
};

// Commits `files` as one: each is flushed and closed first, and they are
// renamed only when all are, with the stop signals held back in between.
std::expected<void, vrk_base::Error> commit_together(std::span<OutputFile* const> files);

namespace detail {
// Runs `observer` on the committing thread just before each rename of
// commit_together, nothing when it is empty: for tests that look at what the
// renames run under.
void set_publish_observer(std::function<void()> observer);
}  // namespace detail

// Writes `bytes` to the output `path`, whole.
std::expected<void, vrk_base::Error> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The same for content given in pieces, written one after the other.
std::expected<void, vrk_base::Error> write_file_pieces(const std::filesystem::path& path,
                                                       std::span<const std::span<const std::uint8_t>> pieces);
// The pieces written to `file`, the output `path`, without committing it.
std::expected<void, vrk_base::Error> write_pieces(OutputFile& file, const std::filesystem::path& path,
                                                  std::span<const std::span<const std::uint8_t>> pieces);

// A report writer's `error` for the output `path`: the writer's own first
// line, then `write "{path}"` and the system's error where there is one.
vrk_base::Error write_report_error(const std::filesystem::path& path, const vrk_package::PackageError& error);

// Writes a report (a package or profile with `write(int fd)`, which takes a
// descriptor over and closes it) to the output `path`; fails with the
// writer's error.
template <class Writer>
std::expected<void, vrk_base::Error> write_report_into(OutputFile& file, const std::filesystem::path& path,
                                                       const Writer& writer) {
  const int writer_fd = ::dup(file.fd());
  if (writer_fd < 0) return std::unexpected(write_report_error(path, vrk_package::PackageError::io_os(errno)));
  if (auto written = writer.write(writer_fd); !written)
    return std::unexpected(write_report_error(path, written.error()));
  return {};
}
template <class Writer>
std::expected<void, vrk_base::Error> write_report(const std::filesystem::path& path, const Writer& writer) {
  VRK_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  VRK_TRY(write_report_into(file, path, writer));
  return file.commit();
}

// Writes the allocator memory profile of `graph` to the path in
// VRK_MEMORY_PROFILE_OUTPUT and logs "wrote SigLIP allocator memory profile";
// does nothing when the variable is unset. `write_memory_profile` ends the
// run on a failure.
[[nodiscard]] std::expected<void, vrk_base::Error> try_write_memory_profile(const vrk_runtime::ExecutableGraph& graph);
void write_memory_profile(const vrk_runtime::ExecutableGraph& graph);

}  // namespace ulmar
