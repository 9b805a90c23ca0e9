/*
 * Opens input files for the model readers and memory-maps safetensors files for read-only tensor
 * lookup. open_input_file checks the file's kind before anything is read. TensorArchive::open maps
 * the whole file, parses its header and keeps the mapping and the parsed header together, so each
 * lookup slices the mapping at the tensor's recorded byte range. FileMapping unmaps its region on
 * destruction or move-assignment. The descriptor is closed when open returns, and the mapping
 * stays valid without it.
 */
#include "vrk_models/tensor_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "input_file.hpp"
#include "safetensors.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/try.hpp"

namespace vrk_models {
namespace {

// F32 tensor bytes are viewed as floats in native byte order, which is correct only on
// little-endian hosts.
static_assert(std::endian::native == std::endian::little, "tensor data is read as little-endian");

// Closes the descriptor on every return path of TensorArchive::open, including after a successful
// map.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace detail {

std::string read_context(const std::filesystem::path& path) {
  return fmt::format("read {}", vrk_base::debug_str(path.native()));
}

std::expected<int, ModelError> open_input_file(const std::filesystem::path& path, InputKind kind) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting; the flag is cleared below for
  // FIFOs that are accepted.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ModelError(IoError{errno, read_context(path), {}}));
  struct stat info {};
  // A refusal sets either an errno code or a description, never both, and always carries the path.
  IoError refused{0, read_context(path), {}};
  if (::fstat(fd, &info) != 0) {
    refused.code = errno;
  } else if (S_ISDIR(info.st_mode)) {
    refused.code = EISDIR;
  } else if (S_ISFIFO(info.st_mode) && kind == InputKind::RegularOrPipe) {
    // From here a read waits only while a writer holds the pipe open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    refused.code = errno;
  } else if (!S_ISREG(info.st_mode)) {
    // Covers character devices, sockets, and FIFOs when the caller did not ask for RegularOrPipe;
    // a symlink to "/dev/zero" ends here.
    refused.description = "not a regular file";
  } else {
    return fd;
  }
  ::close(fd);
  return std::unexpected(ModelError(std::move(refused)));
}

}  // namespace detail

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    // The current mapping moves into `old`, whose destructor unmaps it at the end of the block,
    // after the other mapping's fields have been taken.
    FileMapping old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

void FileMapping::drop_resident_pages() const noexcept {
  // Only advice: a mapping that keeps its pages reads the same.
  if (data_ != nullptr) ::madvise(const_cast<std::byte*>(data_), size_, MADV_DONTNEED);
}

std::expected<TensorArchive, ModelError> TensorArchive::open(const std::filesystem::path& path) {
  VRK_ASSIGN_OR_RETURN(const int opened, detail::open_input_file(path));
  FileDescriptor fd(opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(ModelError(IoError{errno, detail::read_context(path), {}}));
  // A file shorter than 8 bytes cannot hold the header length, and mapping 0 bytes would fail, so
  // the size check comes before mmap.
  const auto size = static_cast<std::size_t>(info.st_size);
  // A map of zero bytes is refused by the system; a file this short cannot
  // hold a header anyway, so it gets the reader's own error.
  // A truncated model and a truncated reference fail with the same text:
  // the file tells them apart.
  auto in_file = [&path](SafeTensorError error) {
    return ModelError(std::move(error).with_context(detail::read_context(path)));
  };
  if (size < 8) return std::unexpected(in_file(SafeTensorError(SafeTensorError::Kind::HeaderTooSmall)));
  // A read-only private mapping of the whole file; pages are read from the file only when touched.
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (address == MAP_FAILED) return std::unexpected(ModelError(IoError{errno, detail::read_context(path), {}}));
  FileMapping mapping(static_cast<const std::byte*>(address), size);
  // Header errors are wrapped by in_file so that they name the file being read.
  VRK_ASSIGN_OR_RETURN(auto header, detail::parse_safetensors_header(mapping.bytes()), in_file);
  return TensorArchive(std::move(mapping), std::make_shared<const detail::SafeTensorHeader>(std::move(header)),
                       detail::read_context(path));
}

std::expected<TensorView, ModelError> TensorArchive::find(std::string_view name) const {
  const detail::SafeTensorHeader& header = *header_;
  auto it = std::find_if(header.tensors.begin(), header.tensors.end(),
                         [&](const detail::TensorEntry& entry) { return entry.name == name; });
  if (it == header.tensors.end())
    return std::unexpected(ModelError(
        SafeTensorError(SafeTensorError::Kind::TensorNotFound, std::string(name)).with_context(read_context_)));
  // The range is data_start + begin for end - begin bytes; it stays within the mapping because the
  // header parser checks that tensor ranges tile the data area.
  auto data = mapping_.bytes().subspan(header.data_start + it->begin, it->end - it->begin);
  return TensorView{it->dtype, it->shape, data};
}

std::expected<std::vector<float>, ModelError> TensorArchive::tensor_f32(std::string_view name) const {
  VRK_ASSIGN_OR_RETURN(const F32View view, tensor_f32_view(name));
  return view.to_vector();
}

std::expected<F32View, ModelError> TensorArchive::tensor_f32_view(std::string_view name) const {
  return with_tensor(name, [&](const TensorView& view) -> std::expected<F32View, ModelError> {
    if (view.dtype != "F32")
      return std::unexpected(ModelError::invalid(fmt::format("{} has {} data, expected F32", name, view.dtype)));
    // Trailing bytes that do not fill a whole float are dropped: 10 bytes give 8 bytes, i.e. 2
    // floats.
    return F32View(view.data.first(view.data.size() / sizeof(float) * sizeof(float)));
  });
}

std::expected<std::vector<std::uint64_t>, ModelError> TensorArchive::tensor_shape(std::string_view name) const {
  // Returns the shape whatever the dtype, so shape checks pass for F16 tensors that tensor_f32
  // later refuses.
  return with_tensor(
      name, [](const TensorView& view) -> std::expected<std::vector<std::uint64_t>, ModelError> { return view.shape; });
}

}  // namespace vrk_models
