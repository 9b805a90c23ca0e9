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
  // `next[i]` is the index after allocation i in its chain, kNoLink at the end.
  static constexpr std::uint32_t kNoLink = UINT32_MAX;

  AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::uint32_t> next,
                       std::uint32_t current)
      : allocations_(allocations), next_(next), current_(current) {}

  // The next allocation of the chain, or nullptr when it is exhausted.
  const Allocation* next() noexcept {
    if (current_ == kNoLink) return nullptr;
    const Allocation* out = &allocations_[current_];
    current_ = next_[current_];
    return out;
  }
  // Index of the allocation `next` yields, kNoAllocation when exhausted.
  std::size_t current() const noexcept { return current_ == kNoLink ? kNoAllocation : current_; }

  // Range-for support.
  class iterator {
   public:
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const AllocationCandidates* c, std::uint32_t at) : c_(c), at_(at) {}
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
    std::size_t index() const noexcept { return at_ == kNoLink ? kNoAllocation : at_; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    const AllocationCandidates* c_ = nullptr;
    std::uint32_t at_ = kNoLink;
  };
  iterator begin() const noexcept { return iterator(this, current_); }
  iterator end() const noexcept { return iterator(this, kNoLink); }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::uint32_t> next_;
  std::uint32_t current_;
};

// Finds the allocations of a tensor on a tile in allocation order. Borrows
// the allocation list, which must outlive it and not change meanwhile. Built
// on oneTBB's workers; the list may hold fewer than 2^32 - 1 allocations.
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

  // Hints for a lookup of the pair to come: a lookup and the walk of its
  // chain wait on memory twice, for the table slot, then for the allocation
  // it names. Asking for the
  // slots of many lookups, then (once those are in) for their allocations,
  // keeps many fetches in flight at once. Neither changes any result.
  void prefetch_slot(TensorId tensor, std::uint16_t tile) const noexcept;
  void prefetch_first(TensorId tensor, std::uint16_t tile) const noexcept;

 private:
  // One table slot: the lowest allocation index of one tensor on the table's
  // tile, with the tensor's number, so that a probe reads no allocation.
  // `first` is kNoLink in an empty slot.
  struct Slot {
    std::uint32_t first = AllocationCandidates::kNoLink;
    decltype(TensorId::value) tensor = 0;
  };
  static_assert(sizeof(Slot) == 8, "a slot holds two 32-bit numbers");

  // Slot of the pair's entry in the tile's table, or of the empty slot it
  // would take; the tile must have a table.
  std::size_t slot_of(TensorId tensor, std::uint16_t tile) const noexcept;
  // Where the probe for the pair starts, kNoAllocation when the tile has no table.
  std::size_t probe_start(TensorId tensor, std::uint16_t tile) const noexcept;

  std::span<const Allocation> allocations_;
  // One open-addressing table per tile, each a power of two long and at most
  // half full, so that a lookup is about one probe and a tile's lookups stay
  // within its own table: tile t's is slots_[table_start_[t] .. table_start_[t + 1]).
  std::vector<std::size_t> table_start_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> next_;
};

}  // namespace vrk_compiler
