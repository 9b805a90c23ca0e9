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
// list. Sixteen bytes, as a full-size index holds ten million: a receive
// buffer's filling phase and lifetime are narrowed to 15 bits, an open end
// to kOpenEnd, and a buffer whose numbers do not fit is marked and its
// numbers read from the list (AllocationIndex::filled_by, ::lifetime). A
// home needs none of them.
struct IndexedAllocation {
  static constexpr std::uint16_t kStaging = 0x8000;  // in `filled_by_`
  static constexpr std::uint16_t kKept = 0x8000;     // in `live_from_`
  static constexpr std::uint16_t kOpenEnd = 0xFFFF;  // `live_until_` of an open lifetime

  std::uint32_t index;
  std::uint32_t address;
  std::uint16_t tile;
  std::uint16_t filled_by_;  // kStaging for a receive buffer, with its filling phase when kept
  std::uint16_t live_from_;  // kKept when the numbers here are the allocation's
  std::uint16_t live_until_;

  // A receive buffer; otherwise a home or home alias.
  bool staging() const noexcept { return (filled_by_ & kStaging) != 0; }
  bool kept() const noexcept { return (live_from_ & kKept) != 0; }
};
static_assert(sizeof(IndexedAllocation) == 16);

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
    if (!filed.kept()) return {allocations_[filed.index].live_from, allocations_[filed.index].live_until};
    return {filed.live_from_ & ~IndexedAllocation::kKept,
            filed.live_until_ == IndexedAllocation::kOpenEnd ? kOpenLifetime : filed.live_until_};
  }
  // The exchange phase that fills a filed receive buffer; 0 for a home.
  std::size_t filled_by(const IndexedAllocation& filed) const noexcept {
    if (!filed.staging()) return 0;
    if (!filed.kept()) return allocations_[filed.index].kind.phase();
    return filed.filled_by_ & ~IndexedAllocation::kStaging;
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
