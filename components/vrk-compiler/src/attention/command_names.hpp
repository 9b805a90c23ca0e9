#pragma once

// The interned keys and the metadata of commands that every encoder layer
// plans again but for their tensors and addresses, made once per distinct
// set of the numbers they are composed of.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <unordered_map>

#include "vrk_compiler/command_metadata.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::attention::detail {

// A command's interned key and the metadata its commands view.
struct CommandNames {
  SpecializationHandle specialization;
  CommandMetadata metadata;
};

// A hash of a few numbers.
inline std::size_t hash_numbers(std::initializer_list<std::uint64_t> numbers) noexcept {
  std::uint64_t h = 0;
  for (const std::uint64_t n : numbers) h = (h ^ n) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// The names made of every `Numbers` met so far (a value with equality and
// the hash `Hash`): composing and interning a key and formatting its
// metadata texts per command cost most of the steps that plan such
// commands. Never destroyed, as the interned keys: commands view the
// metadata held here, and the entries stay where they are when the map
// grows. Safe from any thread.
template <class Numbers, class Hash>
class CommandNameCache {
 public:
  static CommandNameCache& instance() {
    static auto* const cache = new CommandNameCache;
    return *cache;
  }

  // The names of `numbers`, made by `make(numbers)` the first time.
  template <class Make>
  const CommandNames& names(const Numbers& numbers, const Make& make) {
    const std::scoped_lock guard(lock_);
    auto found = names_.find(numbers);
    if (found == names_.end()) found = names_.emplace(numbers, make(numbers)).first;
    return found->second;
  }

 private:
  std::mutex lock_;
  std::unordered_map<Numbers, CommandNames, Hash> names_;
};

}  // namespace vrk_compiler::attention::detail
