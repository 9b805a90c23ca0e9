#pragma once

// Environment variables set or removed for one test, restored afterwards.

#include "vrk_testing/env.hpp"

namespace vrk_runtime::run_testing {

using vrk_testing::ScopedEnv;

}  // namespace vrk_runtime::run_testing
