#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

// Key of the allocations of one tensor on one tile.
struct TensorTile {
  TensorId tensor{};
  std::uint16_t tile = 0;

  friend constexpr bool operator==(const TensorTile&, const TensorTile&) = default;
};

struct TensorTileHash {
  std::size_t operator()(const TensorTile& key) const noexcept {
    // Fibonacci mix of the tensor number with the tile in the low bits.
    return (key.tensor.value * 0x9E3779B97F4A7C15ull) ^ key.tile;
  }
};

inline constexpr std::size_t kNoAllocation = static_cast<std::size_t>(-1);

// The allocations of one (tensor, tile) chain in ascending index order.
// Cheap to copy; a copy continues independently from the same position.
class AllocationCandidates {
 public:
  AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::size_t> next,
                       std::size_t current)
      : allocations_(allocations), next_(next), current_(current) {}

  // The next allocation of the chain, or nullptr when it is exhausted.
  const Allocation* next() noexcept {
    if (current_ == kNoAllocation) return nullptr;
    const Allocation* out = &allocations_[current_];
    current_ = next_[current_];
    return out;
  }
  // Index of the allocation `next` yields, kNoAllocation when exhausted.
  std::size_t current() const noexcept { return current_; }

  // Range-for support.
  class iterator {
   public:
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const AllocationCandidates* c, std::size_t at) : c_(c), at_(at) {}
    const Allocation& operator*() const noexcept { return c_->allocations_[at_]; }
    const Allocation* operator->() const noexcept { return &c_->allocations_[at_]; }
    iterator& operator++() noexcept {
      at_ = c_->next_[at_];
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    std::size_t index() const noexcept { return at_; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    const AllocationCandidates* c_ = nullptr;
    std::size_t at_ = kNoAllocation;
  };
  iterator begin() const noexcept { return iterator(this, current_); }
  iterator end() const noexcept { return iterator(this, kNoAllocation); }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::size_t> next_;
  std::size_t current_;
};

// Finds the allocations of a tensor on a tile in allocation order. Borrows
// the allocation list, which must outlive it and not change meanwhile.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

  // Address of the first Home/HomeAlias allocation of the pair, whatever its lifetime.
  CompileResult<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // Address a command of `compute_phase` reads the tensor from: the first
  // staging allocation with live_from < compute_phase <= live_until, else the home.
  CompileResult<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                     std::size_t compute_phase) const;

  std::span<const Allocation> allocations() const noexcept { return allocations_; }

 private:
  // Slot of the pair's entry in `by_location_`, or of the empty slot it would take.
  std::size_t slot_of(TensorId tensor, std::uint16_t tile) const noexcept;

  std::span<const Allocation> allocations_;
  // Open addressing: each used slot holds the lowest allocation index of one
  // (tensor, tile), whose own fields are the slot's key; kNoAllocation marks
  // an empty slot. At most half full, so a lookup is about one probe.
  std::vector<std::size_t> by_location_;
  unsigned slot_shift_ = 0;  // 64 - log2(slot count)
  std::vector<std::size_t> next_;
};

}  // namespace vrk_compiler
