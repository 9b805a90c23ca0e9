// Checked access to one kernel call's arguments, defines and operands.

#include "access.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"

namespace vrk_sim::kernels {

// Every failure these helpers report is built here, so each message begins with the operation that
// raised it.
vrk_base::Error Access::error(std::string_view what) const {
  return vrk_base::Error(fmt::format("{}: {}", call_.operation, what));
}

// Argument words are the registers after the input addresses. Asking for an index past them gives
// a named error instead of reading beyond the span.
SimResult<std::uint32_t> Access::argument(std::size_t index) const {
  if (index >= call_.arguments.size()) {
    return std::unexpected(error(fmt::format("needs argument word {} but has {}", index, call_.arguments.size())));
  }
  return call_.arguments[index];
}

bool Access::has_define(std::string_view name) const { return call_.defines.find(name) != call_.defines.end(); }

// Fails if the define is absent, or if its text is not wholly an unsigned decimal that fits in 32
// bits. from_chars must consume the entire string, so trailing text such as "16x" is refused, and
// it reports a value above 32 bits as out of range.
SimResult<std::uint32_t> Access::define(std::string_view name) const {
  const auto it = call_.defines.find(name);
  if (it == call_.defines.end()) return std::unexpected(error(fmt::format("needs the define {}", name)));
  std::uint32_t value = 0;
  const std::string& text = it->second;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(error(fmt::format("define {}={} is not an unsigned number", name, text)));
  }
  return value;
}

SimResult<void> Access::require_inputs(std::size_t count) const {
  if (call_.input_addresses.size() < count) {
    return std::unexpected(error(fmt::format("needs {} inputs but has {}", count, call_.input_addresses.size())));
  }
  return {};
}

// The output operand is based at output_address and an input at its indexed address. Both base +
// offset and that sum + size must fit in 32 bits. For example, base 0xFFFFFFF0 with offset 8
// passes the first add (0xFFFFFFF8), but size 16 overflows the second, so the access fails.
SimResult<std::uint32_t> Access::address_of(Operand operand, std::uint32_t offset, std::uint32_t size) const {
  std::uint32_t base = call_.output_address;
  if (!operand.is_output()) {
    if (operand.index >= call_.input_addresses.size()) {
      return std::unexpected(error(fmt::format("has no input {}", operand.index)));
    }
    base = call_.input_addresses[operand.index];
  }
  const auto address = vrk_base::checked_add(base, offset);
  if (!address || !vrk_base::checked_add(*address, size)) {
    return std::unexpected(error(fmt::format("access of {} bytes at 0x{:x} + {} passes 32 bits", size, base, offset)));
  }
  return *address;
}

// Allocates `size` zeroed bytes and fills them through the kernel memory. The operand is passed
// along with the address, so the memory knows which buffer is being read.
SimResult<std::vector<std::uint8_t>> Access::read(Operand operand, std::uint32_t offset, std::uint32_t size) {
  VRK_ASSIGN_OR_RETURN(auto address, address_of(operand, offset, size));
  std::vector<std::uint8_t> bytes(size);
  VRK_TRY(memory_.read(operand, address, bytes));
  return bytes;
}

SimResult<void> Access::write(Operand operand, std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  VRK_ASSIGN_OR_RETURN(auto address, address_of(operand, offset, static_cast<std::uint32_t>(bytes.size())));
  return memory_.write(operand, address, bytes);
}

// Stores little-endian, byte i taking bits 8i to 8i+7, the same order as set_u16. For example,
// 1.0f (0x3F800000) lands as 00 00 80 3F.
void OutputImage::set_f32(std::uint32_t offset, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (std::uint32_t i = 0; i < 4; ++i) set_u8(offset + i, static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Scans the set flags for maximal runs and writes each run separately. With bytes 0 to 3 and 8 to
// 9 set in a 12-byte image, it makes two writes, [0,4) and [8,10), and memory under the unset
// bytes keeps its contents. The first failing write ends the flush.
SimResult<void> OutputImage::flush(Access& access, Operand operand) const {
  const auto size = static_cast<std::uint32_t>(bytes_.size());
  for (std::uint32_t start = 0; start < size;) {
    if (!set_[start]) {
      ++start;
      continue;
    }
    std::uint32_t end = start;
    while (end < size && set_[end]) ++end;
    VRK_TRY(access.write(operand, start, std::span(bytes_).subspan(start, end - start)));
    start = end;
  }
  return {};
}

// memcpy reads the four bytes without any alignment requirement. The caller keeps offset + 4
// within `bytes`.
float load_f32(std::span<const std::uint8_t> bytes, std::uint32_t offset) noexcept {
  std::uint32_t bits = 0;
  std::memcpy(&bits, bytes.data() + offset, 4);
  return std::bit_cast<float>(bits);
}

}  // namespace vrk_sim::kernels

namespace vrk_sim::kernels {

// The 64-bit count is checked against tile memory before narrowing, so the cast cannot truncate.
SimResult<std::uint32_t> operand_bytes(const Access& access, std::uint64_t bytes) {
  if (bytes > kTileMemoryBytes) {
    return std::unexpected(access.error(fmt::format("an operand of {} bytes exceeds tile memory", bytes)));
  }
  return static_cast<std::uint32_t>(bytes);
}

// The word must be below 2^bits. Values at or above half the limit are negative: with 6 bits, 0x3F
// gives -1 and 0x1F stays 31, while 0x40 fails.
SimResult<int> scale_argument(const Access& access, std::size_t index, unsigned bits) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t word, access.argument(index));
  const std::uint32_t limit = 1u << bits;
  if (word >= limit) {
    return std::unexpected(
        access.error(fmt::format("argument word {} holds 0x{:x}: a scale has {} bits", index, word, bits)));
  }
  const int value = static_cast<int>(word);
  return value >= static_cast<int>(limit / 2) ? value - static_cast<int>(limit) : value;
}

// For a total of 20, only a share of 3 with 2 extra passes (6 × 3 + 2 = 20).
SimResult<void> check_worker_split(const Access& access, std::uint32_t total, std::uint32_t share,
                                   std::uint32_t extra) {
  if (share != total / kKernelWorkers || extra != total % kKernelWorkers) {
    return std::unexpected(
        access.error(fmt::format("{} units split as {} per worker and {} extra, not as {} workers share them", total,
                                 share, extra, kKernelWorkers)));
  }
  return {};
}

// Bits 20 and up must be clear. For example, 0xC05 gives first 5 and second 3, while 0x100005
// fails.
SimResult<RowPair> row_pair_argument(const Access& access, std::size_t index) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t word, access.argument(index));
  if (word >> 20 != 0) {
    return std::unexpected(
        access.error(fmt::format("argument word {} holds 0x{:x}: a row pair has two ten-bit fields", index, word)));
  }
  return RowPair::of(word);
}

// Only bits 10 to 15 are checked, and the word is returned whole with rows and panels still
// packed. So 0x20010 passes, but 0x410 fails.
SimResult<std::uint32_t> unscaled_count_argument(const Access& access, std::size_t index) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t word, access.argument(index));
  if ((word >> 10 & 0x3Fu) != 0) {
    return std::unexpected(access.error(
        fmt::format("argument word {} holds 0x{:x}: a count without a scale has bits 10 to 15 clear", index, word)));
  }
  return word;
}

// Any role other than exactly "small" or "large" fails, including the empty view returned when no
// role was found.
SimResult<std::uint32_t> role_rows(const Access& access, std::string_view role, std::string_view small,
                                   std::string_view large) {
  if (role == "small") return access.define(small);
  if (role == "large") return access.define(large);
  return std::unexpected(access.error(fmt::format("unknown row role \"{}\"", role)));
}

}  // namespace vrk_sim::kernels
