#pragma once

// Numbers the distinct keys of a phase 0, 1, 2, ... in the order they first
// appear: an open-addressing table of key numbers beside a vector of the keys.
// A phase holds up to some ten thousand transfers, and the node-based hash
// containers paid one allocation per key for what this does in two vectors.
// Numbers follow insertion only, so no order ever depends on the hash.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vrk_compiler::detail {

template <class Key, class Hash>
class KeyNumbering {
 public:
  explicit KeyNumbering(std::size_t expected_keys = 0) {
    keys_.reserve(expected_keys);
    std::size_t slots = 16;
    while (slots < 2 * expected_keys) slots *= 2;
    rehash(slots);
  }

  // The key's number and whether this call gave it.
  std::pair<std::size_t, bool> insert(const Key& key) {
    std::uint32_t& slot = slots_[slot_of(key)];
    if (slot != 0) return {slot - 1, false};
    keys_.push_back(key);
    slot = static_cast<std::uint32_t>(keys_.size());
    if (2 * keys_.size() > slots_.size()) rehash(2 * slots_.size());
    return {keys_.size() - 1, true};
  }

  std::optional<std::size_t> find(const Key& key) const {
    const std::uint32_t slot = slots_[slot_of(key)];
    if (slot == 0) return std::nullopt;
    return slot - 1;
  }

  std::size_t size() const noexcept { return keys_.size(); }
  const Key& key(std::size_t number) const { return keys_[number]; }

 private:
  // The key's slot, or the empty slot it would take.
  std::size_t slot_of(const Key& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>((Hash{}(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[slot] != 0 && !(keys_[slots_[slot] - 1] == key)) slot = (slot + 1) & mask;
    return slot;
  }

  void rehash(std::size_t slots) {
    slots_.assign(slots, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    for (std::size_t number = 0; number < keys_.size(); ++number) {
      slots_[slot_of(keys_[number])] = static_cast<std::uint32_t>(number + 1);
    }
  }

  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;  // key number + 1; 0 marks an empty slot
  unsigned shift_ = 0;                // 64 - log2(slot count)
};

}  // namespace vrk_compiler::detail
