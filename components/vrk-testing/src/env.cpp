/*
 * Sets or removes environment variables through setenv and unsetenv, and records each variable's
 * earlier value so the destructor can put it back.
 */
#include "vrk_testing/env.hpp"

#include <stdlib.h>

#include <cstdlib>

namespace vrk_testing {
namespace {

void apply_setting(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> settings) {
  for (const auto& [name, value] : settings) set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Replaying in reverse means a name changed twice ends with the value saved first, which is the
  // one it had before any change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply_setting(it->first, it->second);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  apply_setting(name, value);
  return *this;
}

}  // namespace vrk_testing
