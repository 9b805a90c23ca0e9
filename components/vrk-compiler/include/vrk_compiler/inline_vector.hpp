#pragma once

// A vector of trivially copyable values that keeps up to N of them inside
// itself and moves to the heap only beyond that. A kernel command's inputs,
// arguments and shape hold two or three numbers each; a schedule holds
// hundreds of thousands of commands, and a heap block per list was most of
// the memory (and the page faults) of planning them.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "vrk_base/fatal.hpp"

namespace vrk_compiler {

template <class T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "InlineVector holds plain values");
  static_assert(N > 0 && N <= UINT32_MAX);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() noexcept {}
  InlineVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  template <std::input_iterator It, std::sentinel_for<It> S>
  InlineVector(It first, S last) {
    assign(first, last);
  }
  // From the std::vector that callers build lists in.
  InlineVector(const std::vector<T>& values) { assign(values.begin(), values.end()); }
  InlineVector(const InlineVector& other) { assign(other.begin(), other.end()); }
  InlineVector(InlineVector&& other) noexcept { take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  InlineVector& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.end());
    return *this;
  }
  ~InlineVector() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return on_heap() ? capacity_ : N; }

  T* data() noexcept { return on_heap() ? heap_ : inline_values(); }
  const T* data() const noexcept { return on_heap() ? heap_ : inline_values(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  const T& at(std::size_t i) const { return data()[checked_index(i)]; }
  T& at(std::size_t i) { return data()[checked_index(i)]; }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  void reserve(std::size_t count) {
    if (count > capacity()) grow(count);
  }
  void push_back(const T& value) {
    const T copy = value;  // `value` may be an element
    if (size_ == capacity()) grow(std::max<std::size_t>(2 * capacity(), size_ + 1));
    data()[size_++] = copy;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
    return back();
  }
  void pop_back() noexcept { --size_; }
  iterator insert(const_iterator position, const T& value) {
    const std::size_t at = static_cast<std::size_t>(position - begin());
    const T copy = value;
    if (size_ == capacity()) grow(std::max<std::size_t>(2 * capacity(), size_ + 1));
    T* values = data();
    std::memmove(values + at + 1, values + at, (size_ - at) * sizeof(T));
    values[at] = copy;
    ++size_;
    return values + at;
  }
  template <std::input_iterator It, std::sentinel_for<It> S>
  iterator insert(const_iterator position, It first, S last) {
    const std::size_t at = static_cast<std::size_t>(position - begin());
    const std::vector<T> added(first, last);  // the range may lie in this vector
    reserve(size_ + added.size());
    T* values = data();
    std::memmove(values + at + added.size(), values + at, (size_ - at) * sizeof(T));
    std::copy(added.begin(), added.end(), values + at);
    size_ = static_cast<std::uint32_t>(size_ + added.size());
    return values + at;
  }
  iterator erase(const_iterator position) noexcept { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) noexcept {
    T* values = data();
    const std::size_t from = static_cast<std::size_t>(first - values);
    const std::size_t to = static_cast<std::size_t>(last - values);
    std::memmove(values + from, values + to, (size_ - to) * sizeof(T));
    size_ = static_cast<std::uint32_t>(size_ - (to - from));
    return values + from;
  }
  void resize(std::size_t count, const T& value = T()) {
    const T copy = value;
    reserve(count);
    T* values = data();
    for (std::size_t i = size_; i < count; ++i) values[i] = copy;
    size_ = static_cast<std::uint32_t>(count);
  }
  template <std::input_iterator It, std::sentinel_for<It> S>
  void assign(It first, S last) {
    if constexpr (std::forward_iterator<It>) {
      const auto count = static_cast<std::size_t>(std::ranges::distance(first, last));
      size_ = 0;
      reserve(count);
      std::ranges::copy(first, last, data());
      size_ = static_cast<std::uint32_t>(count);
    } else {
      size_ = 0;
      for (; first != last; ++first) push_back(*first);
    }
  }
  void assign(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  // Empties the list; a heap buffer is given back.
  void clear() noexcept {
    release();
    size_ = 0;
  }

  friend bool operator==(const InlineVector& a, const InlineVector& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const InlineVector& a, const std::vector<T>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const InlineVector& a, const InlineVector& b)
    requires std::three_way_comparable<T>
  {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const noexcept { return capacity_ != 0; }
  std::size_t checked_index(std::size_t i) const {
    VRK_ASSERT_MSG(i < size_, "InlineVector index out of range");
    return i;
  }
  void grow(std::size_t count) {
    T* grown = new T[count];
    std::copy(begin(), end(), grown);
    release();
    heap_ = grown;
    capacity_ = static_cast<std::uint32_t>(count);
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_;
    capacity_ = 0;
  }
  void take(InlineVector& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, sizeof inline_);
    }
    other.size_ = 0;
    other.capacity_ = 0;
  }

  T* inline_values() noexcept { return reinterpret_cast<T*>(inline_); }
  const T* inline_values() const noexcept { return reinterpret_cast<const T*>(inline_); }

  // Bytes rather than T[N]: T may have a default member initialiser, which an
  // anonymous union member cannot have. The pointer starts null so that g++
  // can see a destructor's guarded delete never reads an unset pointer.
  union {
    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* heap_ = nullptr;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;  // 0 while the values are inline
};

}  // namespace vrk_compiler
