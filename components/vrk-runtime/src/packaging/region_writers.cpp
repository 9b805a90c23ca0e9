// Byte writers into the buffers of packed tile-memory regions. A region
// never grows: a write past its end is a layout fault.

#include <algorithm>
#include <cstring>

#include "support.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

using packaging_detail::fail;

Result<void> write_region_bytes(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                std::span<const std::uint8_t> bytes) {
  if (address < base) return fail("static data address precedes its region");
  const std::size_t offset = address - base;
  const auto end = vrk_base::checked_add(offset, bytes.size());
  if (!end) return fail("static plan range overflow");
  if (*end > region.size()) return fail("static plan exceeds reserved plan region");
  std::copy(bytes.begin(), bytes.end(), region.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Result<void> write_plan_bytes(std::vector<std::uint8_t>& plan_region, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  return write_region_bytes(plan_region, kExchangePlanBase, address, bytes);
}

Result<void> write_sparse_region_bytes(std::span<PackedRegion> regions, std::uint32_t address,
                                       std::span<const std::uint8_t> bytes) {
  const std::uint64_t write_end = std::uint64_t{address} + bytes.size();
  for (auto& [base, buffer] : regions) {
    if (base <= address && std::uint64_t{base} + buffer.size() >= write_end)
      return write_region_bytes(buffer, base, address, bytes);
  }
  return fail("static data object is outside its packed regions");
}

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  words_to_bytes(words, bytes);
  return bytes;
}

void words_to_bytes(std::span<const std::uint32_t> words, std::vector<std::uint8_t>& bytes) {
  // Sized first and stored by index: a push per byte costs a capacity check
  // each, on every plan row of every tile.
  bytes.resize(words.size() * 4);
  std::uint8_t* out = bytes.data();
  for (const std::uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(word >> shift);
  }
}

}  // namespace vrk_runtime
