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
  // Sizes keep one bit of their word for the heap flag.
  static constexpr std::size_t kMaxCapacity = 0x7fff'ffff;
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "InlineVector holds plain values");
  static_assert(N > 0 && N <= kMaxCapacity);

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
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return on_heap() ? heap_capacity() : N; }

  T* data() noexcept { return on_heap() ? heap_values() : inline_values(); }
  const T* data() const noexcept { return on_heap() ? heap_values() : inline_values(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  const T& at(std::size_t i) const { return data()[checked_index(i)]; }
  T& at(std::size_t i) { return data()[checked_index(i)]; }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size() - 1]; }
  const T& back() const noexcept { return data()[size() - 1]; }

  void reserve(std::size_t count) {
    if (count > capacity()) grow(count);
  }
  void push_back(const T& value) {
    const T copy = value;  // `value` may be an element
    if (size() == capacity()) grow(std::max<std::size_t>(2 * capacity(), size() + 1));
    data()[size()] = copy;
    ++size_;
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
    if (size() == capacity()) grow(std::max<std::size_t>(2 * capacity(), size() + 1));
    T* values = data();
    std::memmove(values + at + 1, values + at, (size() - at) * sizeof(T));
    values[at] = copy;
    ++size_;
    return values + at;
  }
  template <std::input_iterator It, std::sentinel_for<It> S>
  iterator insert(const_iterator position, It first, S last) {
    const std::size_t at = static_cast<std::size_t>(position - begin());
    const std::vector<T> added(first, last);  // the range may lie in this vector
    reserve(size() + added.size());
    T* values = data();
    std::memmove(values + at + added.size(), values + at, (size() - at) * sizeof(T));
    std::copy(added.begin(), added.end(), values + at);
    set_size(size() + added.size());
    return values + at;
  }
  iterator erase(const_iterator position) noexcept { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) noexcept {
    T* values = data();
    const std::size_t from = static_cast<std::size_t>(first - values);
    const std::size_t to = static_cast<std::size_t>(last - values);
    std::memmove(values + from, values + to, (size() - to) * sizeof(T));
    set_size(size() - (to - from));
    return values + from;
  }
  void resize(std::size_t count, const T& value = T()) {
    const T copy = value;
    reserve(count);
    T* values = data();
    for (std::size_t i = size(); i < count; ++i) values[i] = copy;
    set_size(count);
  }
  template <std::input_iterator It, std::sentinel_for<It> S>
  void assign(It first, S last) {
    if constexpr (std::forward_iterator<It>) {
      const auto count = static_cast<std::size_t>(std::ranges::distance(first, last));
      size_ = 0;
      reserve(count);
      std::ranges::copy(first, last, data());
      set_size(count);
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
  bool on_heap() const noexcept { return on_heap_; }
  std::size_t checked_index(std::size_t i) const {
    VRK_ASSERT_MSG(i < size(), "InlineVector index out of range");
    return i;
  }
  // `count` is at most the capacity, which grow keeps within 31 bits.
  void set_size(std::size_t count) noexcept { size_ = static_cast<std::uint32_t>(count); }
  void grow(std::size_t count) {
    VRK_ASSERT_MSG(count <= kMaxCapacity, "InlineVector capacity over 31 bits");
    T* grown = new T[count];
    std::copy(begin(), end(), grown);
    release();
    set_heap(grown, static_cast<std::uint32_t>(count));
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_values();
    on_heap_ = false;
  }
  void take(InlineVector& other) noexcept {
    size_ = other.size_;
    on_heap_ = other.on_heap_;
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.size_ = 0;
    other.on_heap_ = false;
  }

  T* inline_values() noexcept { return reinterpret_cast<T*>(bytes_); }
  const T* inline_values() const noexcept { return reinterpret_cast<const T*>(bytes_); }
  T* heap_values() const noexcept {
    T* values = nullptr;
    std::memcpy(&values, bytes_, sizeof values);
    return values;
  }
  std::uint32_t heap_capacity() const noexcept {
    std::uint32_t capacity = 0;
    std::memcpy(&capacity, bytes_ + sizeof(T*), sizeof capacity);
    return capacity;
  }
  void set_heap(T* values, std::uint32_t capacity) noexcept {
    std::memcpy(bytes_, &values, sizeof values);
    std::memcpy(bytes_ + sizeof(T*), &capacity, sizeof capacity);
    on_heap_ = true;
  }

  // The inline values, or once on the heap the buffer's address and capacity
  // (copied in and out, so the pointer's alignment does not round the list
  // up): three 4-byte values and their size make 16 bytes. Bytes rather
  // than T[N]: T may have a default member initialiser. Zeroed so that g++
  // can see a destructor's guarded delete never reads unset bytes.
  static constexpr std::size_t kBytes = std::max(N * sizeof(T), sizeof(T*) + sizeof(std::uint32_t));
  alignas(std::max(alignof(T), alignof(std::uint32_t))) unsigned char bytes_[kBytes]{};
  std::uint32_t size_ : 31 = 0;
  std::uint32_t on_heap_ : 1 = false;
};

}  // namespace vrk_compiler
