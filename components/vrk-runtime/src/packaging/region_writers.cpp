// Byte writers into the buffers of packed tile-memory regions. A region
// never grows: a write past its end is a layout fault.

#include <algorithm>
#include <bit>
#include <cstring>

#include "support.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

using packaging_detail::fail;

namespace {

// Where `size` bytes go in a region that starts at `base`, or why they cannot.
Result<std::uint8_t*> region_place(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                   std::size_t size) {
  // An address below the base is rejected before the subtraction, which would otherwise wrap. For
  // example, base 0x1000, address 0x1010 and size 8 give offset 0x10 and end 0x18, which must not
  // exceed region.size().
  if (address < base) return fail("static data address precedes its region");
  const std::size_t offset = address - base;
  const auto end = vrk_base::checked_add(offset, size);
  if (!end) return fail("static plan range overflow");
  // An end equal to the region size is an exact fit and is accepted. Nothing is written on any
  // failure.
  if (*end > region.size()) return fail("static plan exceeds reserved plan region");
  return region.data() + offset;
}

// The first region that holds all `size` bytes at `address`.
Result<PackedRegion*> sparse_region(std::span<PackedRegion> regions, std::uint32_t address, std::size_t size) {
  // Both ends are compared in 64 bits, so an address plus size near the top of the address space
  // cannot wrap.
  const std::uint64_t write_end = std::uint64_t{address} + size;
  for (PackedRegion& region : regions) {
    const auto& [base, buffer] = region;
    // The first region in span order that contains the whole write wins. A write that spans two
    // adjacent regions fits neither and fails.
    if (base <= address && std::uint64_t{base} + buffer.size() >= write_end) return &region;
  }
  return fail("static data object is outside its packed regions");
}

// Little-endian words straight into their bytes, without a byte buffer
// between: on a little-endian host the words already are those bytes.
void store_words(std::uint8_t* out, std::span<const std::uint32_t> words) {
  // The big-endian path emits each word's low byte first, so 0x11223344 becomes 44 33 22 11 on
  // either host.
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span is skipped, so memcpy is never given the pointer of an empty span.
    if (!words.empty()) std::memcpy(out, words.data(), words.size_bytes());
  } else {
    for (const std::uint32_t word : words)
      for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(word >> shift);
  }
}

}  // namespace

// The placement checks the bounds first, so the copy only happens for a write that fits.
Result<void> write_region_bytes(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                std::span<const std::uint8_t> bytes) {
  VRK_ASSIGN_OR_RETURN(std::uint8_t* const out, region_place(region, base, address, bytes.size()));
  std::copy(bytes.begin(), bytes.end(), out);
  return {};
}

// Each word takes four bytes of the region: size_bytes gives the length that is checked.
Result<void> write_region_words(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                std::span<const std::uint32_t> words) {
  VRK_ASSIGN_OR_RETURN(std::uint8_t* const out, region_place(region, base, address, words.size_bytes()));
  store_words(out, words);
  return {};
}

// Plan writes use a region whose base is always kExchangePlanBase.
Result<void> write_plan_bytes(std::vector<std::uint8_t>& plan_region, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  return write_region_bytes(plan_region, kExchangePlanBase, address, bytes);
}

Result<void> write_plan_words(std::vector<std::uint8_t>& plan_region, std::uint32_t address,
                              std::span<const std::uint32_t> words) {
  return write_region_words(plan_region, kExchangePlanBase, address, words);
}

// The region that holds the whole write is located first, then the write is made relative to that
// region's own base.
Result<void> write_sparse_region_bytes(std::span<PackedRegion> regions, std::uint32_t address,
                                       std::span<const std::uint8_t> bytes) {
  VRK_ASSIGN_OR_RETURN(PackedRegion* const region, sparse_region(regions, address, bytes.size()));
  return write_region_bytes(region->second, region->first, address, bytes);
}

// The word counterpart of write_sparse_region_bytes: the region must hold four bytes per word.
Result<void> write_sparse_region_words(std::span<PackedRegion> regions, std::uint32_t address,
                                       std::span<const std::uint32_t> words) {
  VRK_ASSIGN_OR_RETURN(PackedRegion* const region, sparse_region(regions, address, words.size_bytes()));
  return write_region_words(region->second, region->first, address, words);
}

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  words_to_bytes(words, bytes);
  return bytes;
}

// The caller's buffer is resized to exactly four bytes per word and fully overwritten, so any
// earlier contents and length are discarded.
void words_to_bytes(std::span<const std::uint32_t> words, std::vector<std::uint8_t>& bytes) {
  bytes.resize(words.size_bytes());
  store_words(bytes.data(), words);
}

}  // namespace vrk_runtime
