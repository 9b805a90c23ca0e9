// The executing device's own cost on the whole card: 1472 supervisors run
// exchange epochs (each tile's plan idle) and follower host phases.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_sim/machine.hpp"

namespace {

constexpr std::uint32_t kProgram = 0x60000;
constexpr std::uint32_t kPlan = 0x61000;
constexpr std::uint32_t kFollower = 0x61100;
constexpr std::uint32_t kComplete = 0x70000;
constexpr std::uint32_t kRepeat = 0x70100;

// Writes a native marker word (0xFE000000 with the name's byte length) followed by the name's
// bytes, so a host model's body starts at `address`.
void native(vrk_sim::SparseMemory& memory, std::uint16_t tile, std::uint32_t address, const std::string& name) {
  memory.set_word(tile, address, 0xFE000000u | static_cast<std::uint32_t>(name.size()));
  memory.write(tile, address + 4, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

// Nothing pauses the timer, so each iteration's time includes building a fresh memory and machine
// and loading all 1472 tiles, not only the run.
void BM_WholeCardEpochsAndHostPhases(benchmark::State& state) {
  const auto epochs = static_cast<std::uint32_t>(state.range(0));
  const auto phases = static_cast<std::uint32_t>(state.range(1));
  const auto threads = static_cast<std::size_t>(state.range(2));
  namespace ex = vrk_exchange;
  std::vector<std::uint32_t> program;
  // Each epoch is one fixed word plus a call, through link register 10, to the idle plan at kPlan.
  // With 0 epochs the program begins directly with the host-phase setup.
  for (std::uint32_t e = 0; e < epochs; ++e) {
    program.push_back(0x41800003);
    program.push_back(*ex::encode_call_m_immediate(10, kPlan));
  }
  // Register 2 gets the phase count and register 3 the follower address before the repeat-call
  // model at kRepeat is called through link register 9.
  program.push_back(ex::setzi_m(2, phases));
  program.push_back(ex::setzi_m(3, kFollower));
  program.push_back(*ex::encode_call_m_immediate(9, kRepeat));
  program.push_back(ex::setzi_m(0, kComplete));
  program.push_back(0x43000000);
  // Backs two 4096-byte host buffers.
  std::vector<std::uint8_t> host(8192);
  for (auto _ : state) {
    vrk_sim::SparseMemory memory;
    vrk_sim::Machine machine(
        memory,
        [&](std::uint32_t index) {
          // Index 0 maps to bytes 0 to 4095, index 1 to bytes 4096 to 8191, and any other index to
          // an empty span.
          return index < 2 ? std::span<std::uint8_t>(host).subspan(4096 * index, 4096) : std::span<std::uint8_t>{};
        },
        vrk_sim::MachineOptions{.faults = {}, .threads = threads});
    // Every logical tile is mapped to its physical number and gets identical words at identical
    // addresses.
    for (std::uint16_t logical = 0; logical < 1472; ++logical) {
      const std::uint16_t tile = ex::k710_logical_to_physical(logical);
      for (std::size_t i = 0; i < program.size(); ++i) {
        memory.set_word(tile, kProgram + 4 * static_cast<std::uint32_t>(i), program[i]);
      }
      memory.set_word(tile, kPlan, 0x40C00000);  // an idle plan: sans, return
      memory.set_word(tile, kPlan + 4, 0x43A00000);
      memory.set_word(tile, kFollower, 0x40C00001);
      memory.set_word(tile, kFollower + 4, 0x41800001);
      memory.set_word(tile, kFollower + 8, 0x43A00000);
      native(memory, tile, kComplete, "vrk_stack_static_complete");
      native(memory, tile, kRepeat, "vrk_stack_static_repeat_call");
      machine.add_tile(tile, kProgram);
      machine.tile(tile).completion_address = 0x4C100;
    }
    machine.run();
    // Two acknowledgements per host phase are given after run returns, e.g. 2048 for 1024 phases.
    for (std::uint32_t p = 0; p < 2 * phases; ++p) machine.acknowledge(true, true);
    // Only tile 0 is checked; any state other than 3 counts as not completed.
    if (machine.tile(0).state != 3) state.SkipWithError("tiles did not complete");
  }
  state.counters["epochs"] = epochs;
  state.counters["host_phases"] = phases;
}
// Epochs, host phases, threads (0: every core).
BENCHMARK(BM_WholeCardEpochsAndHostPhases)
    ->Args({64, 16, 1})
    ->Args({64, 16, 0})
    ->Args({0, 1024, 1})
    ->Args({0, 1024, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
