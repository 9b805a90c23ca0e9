#pragma once

// Growth of large vectors whose new buffers are advised to use transparent
// huge pages before anything is written to them. The first write to a fresh
// small page costs a page fault; on a machine where faults are dear, a list
// that grows to hundreds of megabytes spends most of its time there, and one
// fault per 2 MiB takes nearly all of that away. Only advice: without
// transparent huge pages the buffers behave exactly the same.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

namespace vrk_base {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks for huge pages over the whole huge pages inside [data, data + bytes).
// The range must be memory the caller owns; pages already touched keep their
// size.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  const std::uintptr_t last = (begin + bytes) & ~std::uintptr_t{kHugePageBytes - 1};
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// v.reserve(capacity), except that a buffer that may hold a whole huge page
// is advised before the elements move into it.
template <class T>
void reserve_with_huge_pages(std::vector<T>& v, std::size_t capacity) {
  if (capacity <= v.capacity()) return;
  if (capacity * sizeof(T) < kHugePageBytes) {
    v.reserve(capacity);
    return;
  }
  std::vector<T> grown;
  grown.reserve(capacity);
  advise_huge_pages(grown.data(), capacity * sizeof(T));
  if constexpr (std::is_trivially_copyable_v<T>) {
    grown.insert(grown.end(), v.begin(), v.end());
  } else {
    grown.insert(grown.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  }
  v.swap(grown);
}

// Makes room for `size` elements, at least doubling the capacity when it
// grows, as push_back would. Past kQuadruplingBytes the capacity quadruples:
// every growth copies the elements into fresh pages, and a list of hundreds
// of megabytes spent more in those copies and first touches than in being
// written. The capacity beyond the size is only address space until
// something is written there.
inline constexpr std::size_t kQuadruplingBytes = std::size_t{32} << 20;
template <class T>
void grow_with_huge_pages(std::vector<T>& v, std::size_t size) {
  if (size <= v.capacity()) return;
  const std::size_t factor = v.capacity() * sizeof(T) >= kQuadruplingBytes ? 4 : 2;
  reserve_with_huge_pages(v, std::max(size, factor * v.capacity()));
}

}  // namespace vrk_base
