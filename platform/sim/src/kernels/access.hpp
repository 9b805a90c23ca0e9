#pragma once

// What every kernel model shares: checked access to one call's arguments,
// defines and operands, and output images composed element by element.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_sim/kernels.hpp"
#include "vrk_sim/layouts.hpp"

namespace vrk_sim::kernels {

// One kernel call: its arguments, defines and operands, with every failure
// named after the operation.
class Access {
 public:
  Access(const KernelCall& call, KernelMemory& memory) : call_(call), memory_(memory) {}

  std::string_view operation() const noexcept { return call_.operation; }
  // "{operation}: {what}"
  vrk_base::Error error(std::string_view what) const;

  SimResult<std::uint32_t> argument(std::size_t index) const;
  // A define's value as an unsigned decimal number.
  SimResult<std::uint32_t> define(std::string_view name) const;
  bool has_define(std::string_view name) const;
  // Fails unless the call has at least `count` input addresses.
  SimResult<void> require_inputs(std::size_t count) const;

  // `size` bytes from `offset` past the operand's address.
  SimResult<std::vector<std::uint8_t>> read(Operand operand, std::uint32_t offset, std::uint32_t size);
  SimResult<void> write(Operand operand, std::uint32_t offset, std::span<const std::uint8_t> bytes);

 private:
  SimResult<std::uint32_t> address_of(Operand operand, std::uint32_t offset, std::uint32_t size) const;

  const KernelCall& call_;
  KernelMemory& memory_;
};

// Output bytes set element by element and written as the runs of bytes that
// were set, so that a kernel that fills part of a buffer touches only that
// part.
class OutputImage {
 public:
  explicit OutputImage(std::uint32_t size) : bytes_(size, 0), set_(size, 0) {}

  void set_u8(std::uint32_t offset, std::uint8_t value) {
    bytes_[offset] = value;
    set_[offset] = 1;
  }
  void set_f16(std::uint32_t offset, float value) { set_u16(offset, f32_to_f16(value)); }
  void set_u16(std::uint32_t offset, std::uint16_t bits) {
    set_u8(offset, static_cast<std::uint8_t>(bits & 0xFF));
    set_u8(offset + 1, static_cast<std::uint8_t>(bits >> 8));
  }
  void set_f32(std::uint32_t offset, float value);
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }

  // Writes every run of set bytes through `operand`, at its offset.
  SimResult<void> flush(Access& access, Operand operand) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> set_;
};

inline std::uint16_t load_u16(std::span<const std::uint8_t> bytes, std::uint32_t offset) noexcept {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}
inline float load_f16(std::span<const std::uint8_t> bytes, std::uint32_t offset) noexcept {
  return f16_to_f32(load_u16(bytes, offset));
}
float load_f32(std::span<const std::uint8_t> bytes, std::uint32_t offset) noexcept;
inline void store_u16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t bits) noexcept {
  bytes[offset] = static_cast<std::uint8_t>(bits & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// A reblocking kernel's word of two ten-bit fields.
struct RowPair {
  std::uint32_t first = 0;   // bits 0 to 9
  std::uint32_t second = 0;  // bits 10 to 19

  static RowPair of(std::uint32_t word) noexcept { return RowPair{word & 0x3FF, (word >> 10) & 0x3FF}; }
};

// The signed value of a six-bit two's-complement field.
constexpr int six_bit_exponent(std::uint32_t bits) noexcept {
  const int value = static_cast<int>(bits & 0x3F);
  return value >= 32 ? value - 64 : value;
}

// A right-operand block (`rows` x `columns`, chunks of `chunk_rows` rows,
// elements of one or two bytes) as row-major floats through `values`, the
// float of every element bit pattern.
void unpack_right_block(const std::uint8_t* block, std::uint32_t element_bytes, std::uint32_t chunk_rows,
                        std::uint32_t rows, std::uint32_t columns, const float* values, float* out);

// sum (rows x columns, row-major) = a (rows x inner) times b (inner x
// columns), each sum taken in single precision over k in order from 0;
// `columns` is a multiple of 16.
void multiply_blocks(const float* a, const float* b, float* sum, std::uint32_t rows, std::uint32_t inner,
                     std::uint32_t columns);

// A product's operands as floats and its sum, leased per thread
// (`vrk_parallel::Scratch`) and kept between calls: a layer makes some
// hundred thousand products.
struct ProductBuffers {
  std::vector<float> a;
  std::vector<float> b;
  std::vector<float> sum;
};

// The kernel models, one per operation family; each takes its call.
SimResult<void> gemm(Access& access);
SimResult<void> expand_f8_f143_to_f16(Access& access);
SimResult<void> copy_u64(Access& access);
SimResult<void> reblock_f16_a16_to_a16(Access& access);
SimResult<void> quantize_a16_to_a32_f143(Access& access);
SimResult<void> quantize_reblock_a16_to_a32_f143(Access& access);
SimResult<void> add_bias_f16_c16(Access& access);
SimResult<void> relayout_f16_c16_to_a16(Access& access);
SimResult<void> gelu_f16_c16_to_a16(Access& access);
SimResult<void> reblock_f16_c16_to_a16(Access& access);
SimResult<void> add_f16(Access& access);
SimResult<void> layer_norm_affine_f16(Access& access, bool add_first);
SimResult<void> attention_pack(Access& access, char kind);
SimResult<void> attention_qk(Access& access);
SimResult<void> attention_softmax(Access& access);
SimResult<void> attention_pv(Access& access);
SimResult<void> attention_merge(Access& access);
SimResult<void> attention_f32_to_f16(Access& access);
SimResult<void> attention_unpack_head_f16(Access& access);

}  // namespace vrk_sim::kernels

namespace vrk_sim::kernels {

// The tile memory a kernel can address; no operand is larger.
inline constexpr std::uint64_t kTileMemoryBytes = 0x100000;

// A byte count computed in 64 bits, refused when no tile could hold it.
SimResult<std::uint32_t> operand_bytes(const Access& access, std::uint64_t bytes);

// The device's six workers split `total` units (rows or words): each takes
// `share` and the first `extra` take one more. A kernel that receives a
// split which does not add up to its total faults, as the workers would
// leave units undone or run past the operand.
inline constexpr std::uint32_t kKernelWorkers = 6;
// The signed value of argument word `index`, which holds a scale as its
// two's-complement field of `bits` bits and nothing above it: the device
// reads the whole word.
SimResult<int> scale_argument(const Access& access, std::size_t index, unsigned bits);

SimResult<void> check_worker_split(const Access& access, std::uint32_t total, std::uint32_t share, std::uint32_t extra);

// Argument word `index` of a reblocking kernel as a row pair. The compiler
// writes the bits above the two fields as 0; what a device kernel makes of
// them is not known, so a word that sets them faults.
SimResult<RowPair> row_pair_argument(const Access& access, std::size_t index);
// The count word of a reblocking kernel without a scale: rows in bits 0 to
// 9, panels from bit 16, and bits 10 to 15 (a scaled count's scale) 0.
SimResult<std::uint32_t> unscaled_count_argument(const Access& access, std::size_t index);

// Rows of a kernel specialised for a small and a large row count: the define
// `small` or `large` after the role named in the operation.
SimResult<std::uint32_t> role_rows(const Access& access, std::string_view role, std::string_view small,
                                   std::string_view large);

}  // namespace vrk_sim::kernels
