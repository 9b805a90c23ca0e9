/*
 * Checks the safetensors header parser against the archive that opens the same bytes as a file.
 * Each tensor in an accepted header must lie inside the data region, and the file must open. Then
 * up to kLookups tensors must report the header's shape and must read as F32 exactly when their
 * dtype is F32.
 */
#include <string>

#include "memory_file.hpp"
#include "safetensors.hpp"
#include "targets.hpp"
#include "vrk_models/tensor_archive.hpp"

namespace ulmar_fuzz {
namespace {

// Every lookup parses the header again; a few tensors are enough to cover the
// lookup path without making long headers quadratic.
constexpr std::size_t kLookups = 16;

}  // namespace

int safetensors(Input input) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(input.data()), input.size());
  auto header = vrk_models::detail::parse_safetensors_header(file);
  if (!header) return 0;
  for (const auto& tensor : header->tensors) {
    // data_start is compared first so that the subtraction cannot wrap; a tensor fits when end is
    // at most size minus data_start.
    if (tensor.begin > tensor.end || header->data_start > file.size() ||
        tensor.end > file.size() - header->data_start)
      fail("an accepted header places a tensor outside the file");
  }

  const MemoryFile memory(input);
  auto archive = vrk_models::TensorArchive::open(memory.path());
  if (!archive) fail("an accepted header is refused through a file: " + archive.error().message());
  for (std::size_t i = 0; i < header->tensors.size() && i < kLookups; ++i) {
    const auto& tensor = header->tensors[i];
    auto shape = archive->tensor_shape(tensor.name);
    if (!shape) fail("a listed tensor is not found: " + shape.error().message());
    if (*shape != tensor.shape) fail("a tensor's shape differs between the header and the archive");
    auto values = archive->tensor_f32(tensor.name);
    if (tensor.dtype == "F32") {
      if (!values) fail("an F32 tensor cannot be read: " + values.error().message());
      // The length is the byte range over four: an F32 tensor spanning bytes 8 to 24 must give 4
      // floats.
      if (values->size() != (tensor.end - tensor.begin) / sizeof(float)) fail("an F32 tensor has the wrong length");
    } else if (values) {
      fail("a tensor that is not F32 is read as F32");
    }
  }
  return 0;
}

}  // namespace ulmar_fuzz
