#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What runs on the simulated tiles, seen from outside: the stages of the
// card's firmware, the points at which a fault can be injected, and the
// record of the host calls the simulated application served.
namespace vrk_sim {

// What the tiles run.
enum class SimStage : std::uint8_t {
  Reset,        // nothing loaded: every mark write is taken after the latency
  Bootloader,   // the autoloader installed the bootloader: it takes tile batches
  Application,  // the execute sentinel started the application: it serves the host exchange
};

// A point of loading or of the host exchange at which the device stops
// answering, so that the host's wait there times out.
struct SimFault {
  enum class Step : std::uint8_t {
    Autoloader,            // autoloader operation `index` (0 staging, 1 copy to the tiles) stays busy
    Batch,                 // bootloader batch `index` is never taken
    BeforeSentinel,        // the host mark is raised again once the last batch was seen taken
    Sentinel,              // the execute sentinel is never taken
    InitialSync,           // the application never takes its startup mark
    SessionReady,          // the session's host mark makes the application raise the acknowledge register
    SessionStart,          // the session's start acknowledgement is never taken
    PhaseReady,            // the acknowledge register is raised again once the previous acknowledgement was seen taken
    Phase,                 // the acknowledgement of a phase is never taken
    FinalAcknowledgement,  // final acknowledgement `index` is never taken
    Completion,            // the final acknowledgements are taken but the supervisor never finishes
  };
  Step step = Step::Batch;
  std::uint32_t index = 0;  // Autoloader, Batch, FinalAcknowledgement
  std::string call;         // PhaseReady, Phase: the call's name
  std::uint32_t invocation = 0;
  std::uint32_t phase = 0;

  static SimFault at(Step step, std::uint32_t index = 0) { return SimFault{step, index, {}, 0, 0}; }
  static SimFault at_phase(Step step, std::string call, std::uint32_t invocation, std::uint32_t phase) {
    return SimFault{step, 0, std::move(call), invocation, phase};
  }
  friend bool operator==(const SimFault&, const SimFault&) = default;
};

// One invocation of a host call as the simulated application served it.
struct SimCallRecord {
  std::string call;
  std::uint32_t invocation = 0;
  std::uint32_t command = 0;          // the command word read in phase 0
  std::vector<std::uint8_t> input;    // the input slices' bytes at their file offsets
  std::vector<std::uint8_t> output;   // what the device program produced
  std::uint32_t phases_done = 0;

  friend bool operator==(const SimCallRecord&, const SimCallRecord&) = default;
};

// The device program of the simulated application: a call's output bytes
// (`output_bytes` of them) from what the call received.
using SimHostProgram = std::function<std::vector<std::uint8_t>(const SimCallRecord& record, std::size_t output_bytes)>;

// The default program: with n input bytes, output byte i is input byte
// i mod n + i div n + 1 + the invocation number; without input, i + the
// invocation number (all modulo 256). Output slices as long as the input
// thus differ from one another.
std::vector<std::uint8_t> default_host_program(const SimCallRecord& record, std::size_t output_bytes);

}  // namespace vrk_sim
