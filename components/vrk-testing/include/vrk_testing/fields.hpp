#pragma once

// The fields of an aggregate record, in declaration order, for tests that
// must notice when a record gains a field (a digest, a writer or a debug form
// that has to cover every one of them).

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vrk_testing {

namespace detail {

// Converts to any field type; only used in unevaluated initialisations.
struct AnyField {
  template <class T>
  operator T&() const&&;
  template <class T>
  operator T&&() const&&;
};

template <class T, std::size_t... I>
constexpr bool initialisable_with(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyField{})...}; };
}

template <class T, std::size_t N = 0>
constexpr std::size_t count_fields() {
  if constexpr (!initialisable_with<T>(std::make_index_sequence<N + 1>{})) {
    return N;
  } else {
    return count_fields<T, N + 1>();
  }
}

}  // namespace detail

// The number of fields of an aggregate without base classes.
template <class T>
  requires std::is_aggregate_v<T>
constexpr std::size_t field_count() {
  return detail::count_fields<T>();
}

// A tuple of references to the fields of `record` (up to 12 of them).
template <class T>
  requires std::is_aggregate_v<std::remove_const_t<T>>
auto field_refs(T& record) {
  constexpr std::size_t n = field_count<std::remove_const_t<T>>();
  static_assert(n <= 12, "field_refs handles records of up to 12 fields");
  if constexpr (n == 0) {
    return std::tuple<>{};
  } else if constexpr (n == 1) {
    auto& [a] = record;
    return std::tie(a);
  } else if constexpr (n == 2) {
    auto& [a, b] = record;
    return std::tie(a, b);
  } else if constexpr (n == 3) {
    auto& [a, b, c] = record;
    return std::tie(a, b, c);
  } else if constexpr (n == 4) {
    auto& [a, b, c, d] = record;
    return std::tie(a, b, c, d);
  } else if constexpr (n == 5) {
    auto& [a, b, c, d, e] = record;
    return std::tie(a, b, c, d, e);
  } else if constexpr (n == 6) {
    auto& [a, b, c, d, e, f] = record;
    return std::tie(a, b, c, d, e, f);
  } else if constexpr (n == 7) {
    auto& [a, b, c, d, e, f, g] = record;
    return std::tie(a, b, c, d, e, f, g);
  } else if constexpr (n == 8) {
    auto& [a, b, c, d, e, f, g, h] = record;
    return std::tie(a, b, c, d, e, f, g, h);
  } else if constexpr (n == 9) {
    auto& [a, b, c, d, e, f, g, h, i] = record;
    return std::tie(a, b, c, d, e, f, g, h, i);
  } else if constexpr (n == 10) {
    auto& [a, b, c, d, e, f, g, h, i, j] = record;
    return std::tie(a, b, c, d, e, f, g, h, i, j);
  } else if constexpr (n == 11) {
    auto& [a, b, c, d, e, f, g, h, i, j, k] = record;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k);
  } else {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l] = record;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l);
  }
}

// Calls `visit(index, field)` for every field of `record`, in order.
template <class T, class F>
void for_each_field(T& record, F&& visit) {
  auto refs = field_refs(record);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(I, std::get<I>(refs)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(refs)>>{});
}

}  // namespace vrk_testing
