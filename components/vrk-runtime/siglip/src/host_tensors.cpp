#include "vrk_runtime/siglip/host_tensors.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/blocked_data.hpp"

namespace vrk_runtime::siglip {
namespace {

// Faults in the pages of [data, data + bytes), memory the image owns, on the
// workers a huge page at a time: the kernel zeroes a page on its first
// touch, which on the calling thread alone costs more than encoding the
// bytes that follow. Only advice: where the kernel does not populate on
// request, the first writes fault the pages in as before.
void populate_on_workers(std::uint8_t* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kChunk = vrk_base::kHugePageBytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~std::uintptr_t{kPage - 1};
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  const std::size_t chunks = (end - begin + kChunk - 1) / kChunk;
  vrk_parallel::for_each(0, chunks, [&](std::size_t chunk) {
    const std::uintptr_t first = begin + chunk * kChunk;
    const std::uintptr_t last = std::min(end, first + kChunk);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  });
}

// The image is faulted in by windows of 64 MiB of its buffer: each window
// when the image first reaches into it (a linear's weight alone is a few
// megabytes, too few to share out), as far as the capacity goes.
void populate_new_windows(std::vector<std::uint8_t>& image, std::size_t start, std::size_t end) {
  constexpr std::size_t kWindow = 32 * vrk_base::kHugePageBytes;
  const std::size_t capacity = image.capacity();
  for (std::size_t window = (start + kWindow - 1) / kWindow; window * kWindow < end; ++window) {
    const std::size_t first = window * kWindow;
    populate_on_workers(image.data() + first, std::min(capacity, first + kWindow) - first);
  }
}

Result<void> check_binding_bytes(const vrk_package::Binding& binding, std::size_t size) {
  // 128 bits: a sum that wrapped around 64 bits could pass for the data length.
  unsigned __int128 binding_bytes = 0;
  for (const auto& slice : binding.slices) binding_bytes += slice.size;
  if (binding_bytes != size)
    return vrk_base::failure(
        fmt::format("host tensor {} has {} binding bytes but {} data bytes", binding.name, binding_bytes, size));
  return {};
}

Result<void> push_checked_binding(std::vector<vrk_package::Binding>& bindings, vrk_package::Binding binding,
                                  std::size_t size) {
  VRK_TRY(check_binding_bytes(binding, size));
  bindings.push_back(std::move(binding));
  return {};
}

}  // namespace

Result<void> push_host_tensor(std::vector<vrk_package::Binding>& bindings, std::vector<std::uint8_t>& destination,
                              vrk_package::Binding binding, std::vector<std::uint8_t> data) {
  VRK_TRY(push_checked_binding(bindings, std::move(binding), data.size()));
  if (destination.empty()) {
    destination = std::move(data);
  } else {
    vrk_base::grow_with_huge_pages(destination, destination.size() + data.size());
    destination.insert(destination.end(), data.begin(), data.end());
  }
  return {};
}

void HostTensorSet::keep_bindings_only() {
  bytes = std::vector<std::uint8_t>();
  resident_bytes = std::vector<std::uint8_t>();
  bindings_only = true;
}

Result<void> HostTensorSet::push_input(vrk_package::Binding binding, std::vector<std::uint8_t> data) {
  if (bindings_only) return push_checked_binding(bindings, std::move(binding), data.size());
  return push_host_tensor(bindings, bytes, std::move(binding), std::move(data));
}

Result<void> HostTensorSet::push(vrk_package::Binding binding, std::vector<std::uint8_t> data) {
  if (bindings_only) return push_checked_binding(resident_bindings, std::move(binding), data.size());
  return push_host_tensor(resident_bindings, resident_bytes, std::move(binding), std::move(data));
}

Result<void> HostTensorSet::push_written(vrk_package::Binding binding, std::size_t size,
                                         blocked_data::FunctionRef<Result<void>(std::span<std::uint8_t>)> write) {
  if (bindings_only) return push_checked_binding(resident_bindings, std::move(binding), size);
  const std::size_t start = resident_bytes.size();
  // The resident image of a full-size model reaches hundreds of megabytes.
  vrk_base::grow_with_huge_pages(resident_bytes, start + size);
  populate_new_windows(resident_bytes, start, start + size);
  resident_bytes.resize(start + size);
  const auto written = write(std::span<std::uint8_t>(resident_bytes).subspan(start));
  auto checked = written ? check_binding_bytes(binding, size) : written;
  if (!checked) {
    resident_bytes.resize(start);
    return checked;
  }
  resident_bindings.push_back(std::move(binding));
  return {};
}

std::expected<vrk_package::Binding, vrk_exchange::ExchangeError> try_row_shard_binding(
    std::string_view name, std::uint16_t rows, std::uint16_t columns,
    std::span<const vrk_compiler::rowwise::RowShardPlacement> shards) {
  const auto topology = vrk_exchange::Topology::k710();
  vrk_package::Binding binding{std::string(name), std::string(blocked_data::kDtypeF16), {rows, columns}, {}};
  binding.slices.reserve(shards.size());
  std::uint64_t offset = 0;
  for (const auto& shard : shards) {
    VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(shard.tile));
    const std::uint64_t size = std::uint64_t{shard.rows} * shard.columns * 2;
    binding.slices.push_back(vrk_package::RegionSlice{physical, shard.address, offset, size});
    const auto next = vrk_base::checked_add<std::uint64_t>(offset, size);
    VRK_ASSERT_MSG(next.has_value(), "row-shard binding offset overflow");
    offset = *next;
  }
  return binding;
}

vrk_package::Binding row_shard_binding(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                       std::span<const vrk_compiler::rowwise::RowShardPlacement> shards) {
  auto binding = try_row_shard_binding(name, rows, columns, shards);
  VRK_ASSERT_MSG(binding.has_value(),
                 fmt::format("row shard of {} on unknown logical tile {}", name, binding.error().tile()));
  return std::move(*binding);
}

}  // namespace vrk_runtime::siglip
