#pragma once

// A tile's supervisor program under construction, and the symbol lookups and
// address arithmetic that the generators share.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_exchange/instructions.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::static_codegen {

// Symbol name to address: the `symbols` of a linked static runtime image, or
// the fixed map of the first generation.
using SymbolMap = std::map<std::string, std::uint32_t>;

// Generated code: word i is loaded at the generated base + 4 x i. Words are
// appended; a placeholder is overwritten in place only by a word of the same
// size, so the length never depends on an address.
struct TileCode {
  std::vector<std::uint32_t> words{};

  // The emitters append one encoded word (`jump` two) or fail with the
  // encoder's "exchange schedule is not encodable: {}" and append nothing.
  // A full-size package generates tens of millions of words: they are
  // inline, check their operands with the encoder's checks and build the
  // raw word, and ask the validating encoder only for a failure's error.
  Result<void> instruction(std::uint32_t word) {
    words.push_back(word);
    return {};
  }
  [[gnu::always_inline]] Result<void> setzi(std::uint8_t reg, std::uint32_t immediate) {
    if (vrk_exchange::encodable_setzi_m(reg, immediate)) [[likely]]
      return instruction(vrk_exchange::setzi_m(reg, immediate));
    return encoding_failure(vrk_exchange::encode_setzi_m(reg, immediate));
  }
  [[gnu::always_inline]] Result<void> ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                           std::uint16_t word_offset) {
    if (vrk_exchange::encodable_memory_access(destination, base, delta, word_offset)) [[likely]]
      return instruction(vrk_exchange::ld32_m_immediate(destination, base, delta, word_offset));
    return encoding_failure(vrk_exchange::encode_ld32_m_immediate(destination, base, delta, word_offset));
  }
  [[gnu::always_inline]] Result<void> st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                           std::uint16_t word_offset) {
    if (vrk_exchange::encodable_memory_access(source, base, delta, word_offset)) [[likely]]
      return instruction(vrk_exchange::st32_m_immediate(source, base, delta, word_offset));
    return encoding_failure(vrk_exchange::encode_st32_m_immediate(source, base, delta, word_offset));
  }
  [[gnu::always_inline]] Result<void> add_immediate(std::uint8_t destination, std::uint8_t source,
                                                    std::int32_t immediate) {
    if (vrk_exchange::encodable_add_m_immediate(destination, source, immediate)) [[likely]]
      return instruction(vrk_exchange::add_m_immediate(destination, source, immediate));
    return encoding_failure(vrk_exchange::encode_add_m_immediate(destination, source, immediate));
  }
  [[gnu::always_inline]] Result<void> put_special(std::uint8_t special, std::uint8_t source) {
    if (vrk_exchange::is_register(source)) [[likely]]
      return instruction(vrk_exchange::put_special_m(special, source));
    return encoding_failure(vrk_exchange::encode_put_special_m(special, source));
  }
  [[gnu::always_inline]] Result<void> call(std::uint32_t target, std::uint8_t return_register) {
    if (vrk_exchange::encodable_branch(return_register, target)) [[likely]]
      return instruction(vrk_exchange::call_m_immediate(return_register, target));
    return encoding_failure(vrk_exchange::encode_call_m_immediate(return_register, target));
  }
  [[gnu::always_inline]] Result<void> brz(std::uint8_t reg, std::uint32_t target) {
    if (vrk_exchange::encodable_branch(reg, target)) [[likely]]
      return instruction(vrk_exchange::brz_m_immediate(reg, target));
    return encoding_failure(vrk_exchange::encode_brz_m_immediate(reg, target));
  }
  [[gnu::always_inline]] Result<void> branch(std::uint8_t reg) {
    if (vrk_exchange::is_register(reg)) [[likely]]
      return instruction(vrk_exchange::br_m(reg));
    return encoding_failure(vrk_exchange::encode_br_m(reg));
  }
  Result<void> jump(std::uint32_t target);  // setzi $m0, target; br $m0

  std::size_t size() const noexcept { return words.size(); }
  // The words as little-endian bytes, in order.
  std::vector<std::uint8_t> bytes() const;

 private:
  // The error of an encoding that failed.
  static Result<void> encoding_failure(std::expected<std::uint32_t, vrk_exchange::ExchangeError> failed);
};

// The address of `name`; "static runtime has no {} symbol" when missing.
Result<std::uint32_t> symbol(const SymbolMap& symbols, std::string_view name);

// The address of word `word_index` of a program loaded at `base`.
Result<std::uint32_t> generated_address(std::uint32_t base, std::size_t word_index);

// Names of the static runtime routines that generated code calls.
inline constexpr std::string_view kWorkerBarrier = "vrk_stack_static_worker_barrier";
inline constexpr std::string_view kComplete = "vrk_stack_static_complete";
inline constexpr std::string_view kHostRun = "vrk_stack_static_host_run";
inline constexpr std::string_view kRepeatCall = "vrk_stack_static_repeat_call";
inline constexpr std::string_view kExchangeComputeRun = "vrk_stack_static_exchange_compute_run";
inline constexpr std::string_view kTemplatePatch = "vrk_stack_static_template_patch";
inline constexpr std::string_view kSampleCycle = "vrk_stack_static_sample_cycle";
inline constexpr std::string_view kSampleCycleNext = "vrk_stack_static_sample_cycle_next";

// Every kernel is reached through "vrk_stack_" followed by its operation name.
std::string kernel_symbol(std::string_view operation);

}  // namespace vrk_runtime::static_codegen
