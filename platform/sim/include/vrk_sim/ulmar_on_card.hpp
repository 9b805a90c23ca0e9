#pragma once

// ulmar's road over the simulated K710 card, which serves the driver for the
// whole run and executes the tile images the road loads: the whole of
// ulmar-sim, and of ulmar-sim-mutant but for the word it changes, so that a
// mutant run and a plain run differ by nothing else. In the library
// vrk_sim_ulmar; the executable for the card never links it.
//
// VRK_SIM_HOST_WRITES=FILE records every tile-to-host payload the card
// writes (tile and host offset as two little-endian u32, the byte count as
// a u32, then the bytes), so that two builds of the simulator can be shown
// to produce the same outputs byte for byte. It is an output of the run like
// the road's (ulmar::DeviceRunOutput): refused before any work when it names
// a file the run reads, and written for every run that reaches the device,
// failing ones included.
// VRK_SIM_THREADS=N runs the tiles on N threads (all cores when unset; the
// outputs are the same).

#include "ulmar/main.hpp"

namespace vrk_sim {

// Runs the road (`ulmar::main`) on a simulated card. `change`, when given,
// sees the package the road is about to run and may hand back another
// (ulmar::DeviceRunHooks::before_run); the card learns the segments of the
// package that runs and reads the bytes no segment covers as unwritten. Call
// it from `main` after ulmar::refuse_arguments and
// vrk_base::run_with_planning_heap; any failure ends the process (status
// 101).
void run_ulmar_on_card(const ulmar::PackageChange& change = {});

}  // namespace vrk_sim
