#pragma once

// Hand-built lowered programs and result helpers for the code generation tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::codegen_testing {

using Words = std::vector<std::uint32_t>;

// The compiler's row for a tile that sits an epoch out.
inline const Words kIdleRow = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
inline constexpr std::uint32_t kReturn = 0x43A00000;
inline constexpr std::uint32_t kSync = 0x41800003;

// One hand-built step, held in a program of its own until `program` or
// `append` copies it into the program under test.
using Step = vrk_compiler::LoweredTileProgram;

inline Step exchange(std::size_t phase, Words row, std::size_t epoch = 0) {
  Step step;
  step.add_exchange(static_cast<std::uint32_t>(phase), static_cast<std::uint32_t>(epoch), row);
  return step;
}

inline Step compute(std::size_t phase, std::string operation, std::uint32_t output, Words inputs,
                    Words arguments = {}) {
  vrk_compiler::LoweredComputeCommand command{
      .op = vrk_compiler::OpId(phase), .phase = static_cast<std::uint32_t>(phase), .output_address = output};
  command.specialization = vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText::owned(operation)};
  Step step;
  step.add_compute(std::move(command), {}, inputs, arguments);
  return step;
}

inline Step idle(std::size_t phase) {
  Step step;
  step.add_idle_compute(vrk_compiler::OpId(phase), static_cast<std::uint32_t>(phase));
  return step;
}

inline void append(vrk_compiler::LoweredTileProgram& program, const Step& step) {
  for (const vrk_compiler::LoweredTileStep& s : step.steps) program.push_back(s);
}

// `program` with step `s` replaced by `step`.
inline vrk_compiler::LoweredTileProgram replaced(const vrk_compiler::LoweredTileProgram& program, std::size_t s,
                                                 const Step& step) {
  vrk_compiler::LoweredTileProgram out(program.tile);
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    if (i == s) {
      append(out, step);
    } else {
      out.push_back(program.steps[i]);
    }
  }
  return out;
}

template <class... Steps>
vrk_compiler::LoweredTileProgram program(std::uint16_t tile, const Steps&... steps) {
  vrk_compiler::LoweredTileProgram out(tile);
  (append(out, steps), ...);
  return out;
}

// The failure text of a result, or "ok".
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// A view's words.
inline Words words_of(std::span<const std::uint32_t> view) { return Words(view.begin(), view.end()); }

// Little-endian bytes back to words.
inline Words words_of(const std::vector<std::uint8_t>& bytes) {
  Words words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  return words;
}

// A blocked FP16 GEMM of rows x inner x columns in 64 x 64 blocks over all
// 1472 tiles of the card, in its data window [0x88000, 0xE8000). A planner
// error fails the test and gives an empty schedule.
inline vrk_compiler::Schedule card_gemm_schedule(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns) {
  auto plan = vrk_compiler::plan_blocked_gemm({.rows = rows,
                                               .inner_dimension = inner,
                                               .columns = columns,
                                               .block_dimension = 64,
                                               .inner_block_dimension = 64,
                                               .row_block_dimension = 64,
                                               .tile_count = 1472,
                                               .data_base = 0x88000,
                                               .data_limit = 0xE8000,
                                               .data_type = vrk_compiler::GemmDataType::F16(),
                                               .retain_profile_metadata = false});
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  return plan ? std::move(plan->schedule) : vrk_compiler::Schedule{};
}

}  // namespace vrk_runtime::codegen_testing
