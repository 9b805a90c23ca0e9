// Byte writers into the buffers of packed tile-memory regions. A region
// never grows: a write past its end is a layout fault.

#include <algorithm>
#include <bit>
#include <cstring>

#include "support.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

namespace {

// Where `size` bytes go in a region that starts at `base`, or why they cannot.
Result<std::uint8_t*> region_place(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                   std::size_t size) {
  if (address < base) return vrk_base::failure("static data address precedes its region");
  const std::size_t offset = address - base;
  const auto end = vrk_base::checked_add(offset, size);
  if (!end) return vrk_base::failure("static plan range overflow");
  if (*end > region.size()) return vrk_base::failure("static plan exceeds reserved plan region");
  return region.data() + offset;
}

// The first region that holds all `size` bytes at `address`.
Result<PackedRegion*> sparse_region(std::span<PackedRegion> regions, std::uint32_t address, std::size_t size) {
  const std::uint64_t write_end = std::uint64_t{address} + size;
  for (PackedRegion& region : regions) {
    const auto& [base, buffer] = region;
    if (base <= address && std::uint64_t{base} + buffer.size() >= write_end) return &region;
  }
  return vrk_base::failure("static data object is outside its packed regions");
}

// Little-endian words straight into their bytes, without a byte buffer
// between: on a little-endian host the words already are those bytes.
void store_words(std::uint8_t* out, std::span<const std::uint32_t> words) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!words.empty()) std::memcpy(out, words.data(), words.size_bytes());
  } else {
    for (const std::uint32_t word : words)
      for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(word >> shift);
  }
}

}  // namespace

Result<void> write_region_bytes(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                std::span<const std::uint8_t> bytes) {
  VRK_ASSIGN_OR_RETURN(std::uint8_t* const out, region_place(region, base, address, bytes.size()));
  std::copy(bytes.begin(), bytes.end(), out);
  return {};
}

Result<void> write_region_words(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                std::span<const std::uint32_t> words) {
  VRK_ASSIGN_OR_RETURN(std::uint8_t* const out, region_place(region, base, address, words.size_bytes()));
  store_words(out, words);
  return {};
}

Result<void> write_plan_bytes(std::vector<std::uint8_t>& plan_region, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  return write_region_bytes(plan_region, kExchangePlanBase, address, bytes);
}

Result<void> write_plan_words(std::vector<std::uint8_t>& plan_region, std::uint32_t address,
                              std::span<const std::uint32_t> words) {
  return write_region_words(plan_region, kExchangePlanBase, address, words);
}

Result<void> write_sparse_region_bytes(std::span<PackedRegion> regions, std::uint32_t address,
                                       std::span<const std::uint8_t> bytes) {
  VRK_ASSIGN_OR_RETURN(PackedRegion* const region, sparse_region(regions, address, bytes.size()));
  return write_region_bytes(region->second, region->first, address, bytes);
}

Result<void> write_sparse_region_words(std::span<PackedRegion> regions, std::uint32_t address,
                                       std::span<const std::uint32_t> words) {
  VRK_ASSIGN_OR_RETURN(PackedRegion* const region, sparse_region(regions, address, words.size_bytes()));
  return write_region_words(region->second, region->first, address, words);
}

Result<std::vector<std::uint8_t>> words_region(std::uint32_t base, std::size_t size,
                                               std::span<const AddressedWords> pieces) {
  // Most regions are their pieces laid one after another with gaps between:
  // those are built front to back, every byte written once, instead of
  // zero-filled first and then overwritten (a full-size package's plan
  // regions are tens of megabytes).
  std::vector<const AddressedWords*> order;
  order.reserve(pieces.size());
  for (const AddressedWords& piece : pieces) order.push_back(&piece);
  std::ranges::stable_sort(order, {}, &AddressedWords::address);
  bool in_turn = true;
  std::uint64_t cursor = base;
  for (const AddressedWords* piece : order) {
    const std::uint64_t end = std::uint64_t{piece->address} + piece->words.size_bytes();
    if (piece->address < cursor || end > std::uint64_t{base} + size) {
      in_turn = false;
      break;
    }
    cursor = end;
  }
  if (!in_turn) {
    // Overlapping or misplaced pieces: written in their own order, so the
    // later of two overlapping pieces wins, and the first misplaced one
    // fails as its write does.
    std::vector<std::uint8_t> region(size, 0);
    for (const AddressedWords& piece : pieces) VRK_TRY(write_region_words(region, base, piece.address, piece.words));
    return region;
  }
  std::vector<std::uint8_t> region;
  region.reserve(size);
  for (const AddressedWords* piece : order) {
    region.insert(region.end(), piece->address - base - region.size(), 0);
    const std::size_t at = region.size();
    if constexpr (std::endian::native == std::endian::little) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece->words.data());
      region.insert(region.end(), bytes, bytes + piece->words.size_bytes());
    } else {
      region.resize(at + piece->words.size_bytes());
      store_words(region.data() + at, piece->words);
    }
  }
  region.insert(region.end(), size - region.size(), 0);
  return region;
}

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  words_to_bytes(words, bytes);
  return bytes;
}

void words_to_bytes(std::span<const std::uint32_t> words, std::vector<std::uint8_t>& bytes) {
  bytes.resize(words.size_bytes());
  store_words(bytes.data(), words);
}

}  // namespace vrk_runtime
