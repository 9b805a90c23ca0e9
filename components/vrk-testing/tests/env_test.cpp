/*
 * Checks that ScopedEnv restores both a variable it removed and one it created, even after each
 * was changed a second time.
 */
#include "vrk_testing/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedEnv, RestoresSetAndRemovedVariables) {
  ::setenv("VRK_TESTING_A", "before", 1);
  ::unsetenv("VRK_TESTING_B");
  {
    vrk_testing::ScopedEnv env{{"VRK_TESTING_A", std::nullopt}, {"VRK_TESTING_B", "new"}};
    EXPECT_EQ(get("VRK_TESTING_A"), std::nullopt);
    EXPECT_EQ(get("VRK_TESTING_B"), "new");
    // Set twice: the first saved value wins on the way out.
    env.set("VRK_TESTING_A", "again").unset("VRK_TESTING_B");
    EXPECT_EQ(get("VRK_TESTING_A"), "again");
    EXPECT_EQ(get("VRK_TESTING_B"), std::nullopt);
  }
  // A existed beforehand, so its first saved value, before, comes back; B did not exist, so it is
  // removed again.
  EXPECT_EQ(get("VRK_TESTING_A"), "before");
  EXPECT_EQ(get("VRK_TESTING_B"), std::nullopt);
  ::unsetenv("VRK_TESTING_A");
}

}  // namespace
