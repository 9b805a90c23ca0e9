#pragma once

#include "vrk_sim/machine.hpp"

namespace vrk_sim {

// Runs a device kernel's functional model from what the tile passes it: the
// output address in $m2, its inputs and argument words from $m3 on, and its
// build-time parameters from the words behind its native name.
SimResult<void> run_native_kernel(const NativeKernelCall& call, KernelMemory& memory);

}  // namespace vrk_sim
