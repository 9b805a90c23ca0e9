#pragma once

// Environment variables set or removed for one test, restored afterwards.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrk_testing {

// Every variable it sets (a value) or removes (nullopt) gets its previous
// value back, in reverse order, when the object goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> settings);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vrk_testing
