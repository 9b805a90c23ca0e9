/*
 * Checks that init_tracing builds its log filter and output format from VRK_LOG and
 * VRK_LOG_FORMAT, prints nothing while doing so, and ignores later calls. A first call with
 * "info,vrk_compiler=debug" enables debug only for vrk_compiler and info elsewhere. A later
 * VRK_LOG of "trace" changes nothing. With VRK_LOG_FORMAT=json, a VRK_INFO line carries its
 * message and extra fields in one "fields" object.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vrk_base/log.hpp"
#include "vrk_runtime/tracing.hpp"

namespace {

using vrk_base::log::Level;

// One test: the installation is process-wide and happens once.
TEST(InitTracing, InstallsOnceFromEnvironmentAndNeverPrints) {
  ::setenv("VRK_LOG", "info,vrk_compiler=debug", 1);
  ::setenv("VRK_LOG_FORMAT", "json", 1);
  testing::internal::CaptureStdout();
  vrk_runtime::init_tracing();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(vrk_base::log::enabled(Level::Debug, "vrk_compiler"));
  EXPECT_FALSE(vrk_base::log::enabled(Level::Debug, "vrk_elf"));
  EXPECT_TRUE(vrk_base::log::enabled(Level::Info, "vrk_elf"));

  ::setenv("VRK_LOG", "trace", 1);
  vrk_runtime::init_tracing();
  // The first installation stays in place: trace is still off for vrk_elf after the second call.
  EXPECT_FALSE(vrk_base::log::enabled(Level::Trace, "vrk_elf"));

  testing::internal::CaptureStdout();
  // Output format is JSON now: the message and the path field appear together in one "fields"
  // object.
  VRK_INFO("vrk_runtime", "opening VRK device", {"path", "/dev/vrk0"});
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_NE(line.find(R"("fields":{"message":"opening VRK device","path":"/dev/vrk0"})"), std::string::npos)
      << line;
}

}  // namespace
