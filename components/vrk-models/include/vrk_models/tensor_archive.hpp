#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vrk_base/try.hpp"
#include "vrk_models/error.hpp"

namespace vrk_models {

// One tensor of a safetensors file: element type as the format spells it
// ("F32", "F16", ...), shape, and its bytes inside the mapping.
struct TensorView {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::byte> data;
};

// The values of an F32 tensor read in place from the file mapping, valid
// while the archive lives. The data area carries no alignment promise: each
// value is copied out, never cast.
class F32View {
 public:
  F32View() = default;
  explicit F32View(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t size() const noexcept { return bytes_.size() / sizeof(float); }
  bool empty() const noexcept { return size() == 0; }
  float operator[](std::size_t index) const noexcept {
    float value;
    std::memcpy(&value, bytes_.data() + index * sizeof(float), sizeof(float));
    return value;
  }
  // Every value in stored order, as a range.
  auto values() const {
    return std::views::iota(std::size_t{0}, size()) |
           std::views::transform([view = *this](std::size_t index) { return view[index]; });
  }
  // The stored bytes: size() native-order floats at any alignment.
  std::span<const std::byte> bytes() const noexcept { return bytes_; }
  std::vector<float> to_vector() const {
    std::vector<float> out(size());
    if (!out.empty()) std::memcpy(out.data(), bytes_.data(), out.size() * sizeof(float));
    return out;
  }

 private:
  std::span<const std::byte> bytes_{};
};

// A read-only memory map of one whole file, unmapped on destruction.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  FileMapping(FileMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  // Gives the process's pages of the file back to the system, which keeps
  // them in its cache: the bytes stay mapped and read the same, a later read
  // faults its page in again. For a caller done with the bytes it copied
  // out, whose resident size would otherwise count the whole file.
  void drop_resident_pages() const noexcept;

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

namespace detail {
struct SafeTensorHeader;
}

// Read access by name to the tensors of one safetensors file. The file is
// mapped, never copied; its header is parsed once, when it is opened, and
// kept: an encoder layer looks up a dozen tensors, and parsing the header of
// a full-size model for each lookup cost more than reading their weights.
class TensorArchive {
 public:
  static std::expected<TensorArchive, ModelError> open(const std::filesystem::path& path);

  // Calls `operation(const TensorView&)`, which returns
  // std::expected<T, ModelError>, on the named tensor.
  template <class F>
  std::invoke_result_t<F, const TensorView&> with_tensor(std::string_view name, F&& operation) const {
    VRK_ASSIGN_OR_RETURN(auto view, find(name));
    return std::forward<F>(operation)(std::as_const(view));
  }

  // The values of an F32 tensor in stored order.
  std::expected<std::vector<float>, ModelError> tensor_f32(std::string_view name) const;
  // The same values read in place, without a copy.
  std::expected<F32View, ModelError> tensor_f32_view(std::string_view name) const;
  // The shape of a tensor of any element type.
  std::expected<std::vector<std::uint64_t>, ModelError> tensor_shape(std::string_view name) const;

  const FileMapping& mapping() const noexcept { return mapping_; }
  // The header parsed when the archive was opened.
  const detail::SafeTensorHeader& header() const noexcept { return *header_; }
  // `read "{path}"`: the file that every safetensors error of the archive names.
  const std::string& read_context() const noexcept { return read_context_; }

 private:
  TensorArchive(FileMapping mapping, std::shared_ptr<const detail::SafeTensorHeader> header, std::string read_context)
      : mapping_(std::move(mapping)), header_(std::move(header)), read_context_(std::move(read_context)) {}
  std::expected<TensorView, ModelError> find(std::string_view name) const;

  FileMapping mapping_;
  std::shared_ptr<const detail::SafeTensorHeader> header_;
  std::string read_context_;
};

}  // namespace vrk_models
