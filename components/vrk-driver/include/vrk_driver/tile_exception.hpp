/*
 * Decodes the exception code held in bits 4 to 7 of a tile context's status word into a small
 * value type that compares by code and displays by its architecture name. All sixteen 4-bit values
 * have an enumerator.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrk_driver {

// The exception code of a tile context's status word (bits 4 to 7).
class TileException {
 public:
  enum Code : std::uint8_t {
    None = 0,
    RetirementBreak = 1,
    PatchedBreak0 = 2,
    PatchedBreak1 = 3,
    BreakOnSync = 4,
    FloatingPoint = 5,
    MemoryConflict = 6,
    InvalidExchangeConfiguration = 7,
    InvalidMemoryAddress = 8,
    InvalidOperand = 9,
    InvalidProgramCounter = 10,
    DataBreak = 11,
    InvalidInstruction = 12,
    ExchangeError = 13,
    MemoryError = 14,
    InstructionBreak = 15,
  };

  // Left implicit so a bare `Code` converts wherever a `TileException` is expected, for example
  // when comparing with `==`.
  constexpr TileException(Code code) noexcept : code_(code) {}  // NOLINT(google-explicit-constructor)

  static constexpr TileException from_status(std::uint32_t status) noexcept {
    // Example: status 0xA3 gives (0xA3 >> 4) & 0xF = 0xA = 10, `InvalidProgramCounter`; the mask
    // keeps the cast inside the enumerators.
    return TileException(static_cast<Code>((status >> 4) & 0xFu));
  }

  constexpr Code code() const noexcept { return code_; }
  // "TEXCPT_NONE", "TEXCPT_INVALID_PC", ...
  std::string_view architecture_name() const noexcept;
  // The display form: the architecture name.
  std::string message() const { return std::string(architecture_name()); }

  friend constexpr bool operator==(TileException, TileException) = default;

 private:
  Code code_;
};

}  // namespace vrk_driver
