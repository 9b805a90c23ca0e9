#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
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

// One allocation as the index files it: its tile, its place in the list,
// and what the address lookups read, so that they touch no allocation of the
// list. Lifetimes are narrowed to 32 bits, an open end to UINT32_MAX; an
// allocation whose lifetime does not fit is marked, and its lifetime read
// from the list (AllocationIndex::lifetime).
struct IndexedAllocation {
  std::uint32_t filled_by;  // the exchange phase that fills a receive buffer, else 0
  std::uint16_t tile;
  bool staging;        // a receive buffer; otherwise a home or home alias
  bool lifetime_kept;  // live_from and live_until below are the allocation's
  std::uint32_t index;
  std::uint32_t address;
  std::uint32_t live_from;
  std::uint32_t live_until;
};
static_assert(sizeof(IndexedAllocation) == 24);

// The allocations of one (tensor, tile) pair in ascending index order.
// Cheap to copy; a copy continues independently from the same position.
class AllocationCandidates {
 public:
  AllocationCandidates(std::span<const Allocation> allocations, std::span<const IndexedAllocation> filed)
      : allocations_(allocations.data()), current_(filed.data()), end_(filed.data() + filed.size()) {}

  // The next allocation of the pair, or nullptr when they are exhausted.
  const Allocation* next() noexcept {
    if (current_ == end_) return nullptr;
    return &allocations_[current_++->index];
  }
  // Index of the allocation `next` yields, kNoAllocation when exhausted.
  std::size_t current() const noexcept { return current_ == end_ ? kNoAllocation : current_->index; }

  // Range-for support.
  class iterator {
   public:
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Allocation* allocations, const IndexedAllocation* at, const IndexedAllocation* end)
        : allocations_(allocations), at_(at), end_(end) {}
    const Allocation& operator*() const noexcept { return allocations_[at_->index]; }
    const Allocation* operator->() const noexcept { return &allocations_[at_->index]; }
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    std::size_t index() const noexcept { return at_ == end_ ? kNoAllocation : at_->index; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    const Allocation* allocations_ = nullptr;
    const IndexedAllocation* at_ = nullptr;
    const IndexedAllocation* end_ = nullptr;
  };
  iterator begin() const noexcept { return iterator(allocations_, current_, end_); }
  iterator end() const noexcept { return iterator(allocations_, end_, end_); }

 private:
  const Allocation* allocations_;
  const IndexedAllocation* current_;
  const IndexedAllocation* end_;
};

// Finds the allocations of a tensor on a tile in allocation order. Borrows
// the allocation list, which must outlive it and not change meanwhile. Built
// on oneTBB's workers; the list may hold fewer than 2^32 - 1 allocations.
//
// The allocations are filed by tensor, then tile, then index, so that all of
// a tensor's allocations lie side by side: the lookups of one multicast (one
// tensor on many tiles) and of neighbouring tensor numbers, which planners
// hand out together, share cache lines. A directory gives where each run of
// tensor numbers starts; tensor numbers are dense in planned schedules, and
// there each run is one tensor.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const {
    return AllocationCandidates(allocations_, filed(tensor, tile));
  }

  // The pair's allocations as filed, ascending by index.
  std::span<const IndexedAllocation> filed(TensorId tensor, std::uint16_t tile) const noexcept;
  // All allocations of the tensor as filed: ascending by tile, then index.
  std::span<const IndexedAllocation> filed(TensorId tensor) const noexcept;

  // Address of the first Home/HomeAlias allocation of the pair, whatever its lifetime.
  CompileResult<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // Address a command of `compute_phase` reads the tensor from: the first
  // staging allocation with live_from < compute_phase <= live_until, else the home.
  CompileResult<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                     std::size_t compute_phase) const;

  std::span<const Allocation> allocations() const noexcept { return allocations_; }

  // The filed allocation's lifetime [live_from, live_until) as the list holds it.
  std::pair<std::size_t, std::size_t> lifetime(const IndexedAllocation& filed) const noexcept {
    if (!filed.lifetime_kept) return {allocations_[filed.index].live_from, allocations_[filed.index].live_until};
    return {filed.live_from, filed.live_until == UINT32_MAX ? kOpenLifetime : filed.live_until};
  }

  // Hints for a lookup of the pair to come: a lookup waits on memory twice,
  // for the directory, then for the tensor's filed allocations it names.
  // Asking for the directory entries of many lookups, then (once those are
  // in) for their allocations, keeps many fetches in flight at once. Neither
  // changes any result; the pair's allocations lie among the first of its
  // tensor's wherever the tensor is on few tiles.
  void prefetch_slot(TensorId tensor, std::uint16_t /*tile*/) const noexcept {
    if (const std::size_t run = tensor.value >> shift_; run + 1 < run_start_.size()) {
      __builtin_prefetch(&run_start_[run]);
    }
  }
  void prefetch_first(TensorId tensor, std::uint16_t /*tile*/) const noexcept {
    if (const std::size_t run = tensor.value >> shift_; run + 1 < run_start_.size()) {
      __builtin_prefetch(filed_.get() + run_start_[run]);
    }
  }

 private:
  std::span<const Allocation> allocations_;
  // Tensor numbers >> shift_ name a run; run r's allocations are
  // filed_[run_start_[r] .. run_start_[r + 1]).
  unsigned shift_ = 0;
  std::vector<std::uint32_t> run_start_;
  // Left uninitialised until filed, so that the workers that file it touch
  // its fresh pages first rather than one thread clearing them all.
  std::unique_ptr<IndexedAllocation[]> filed_;
};

}  // namespace vrk_compiler
