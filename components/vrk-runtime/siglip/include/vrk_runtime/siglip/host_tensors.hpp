#pragma once

// The host data of an application: per tensor a package binding that says
// where its bytes go on the device, and the bytes themselves, in one byte
// image for the per-invocation inputs and one for the data loaded once.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_exchange/error.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::siglip {

// In each part the byte image is the concatenation of its bindings' bytes in
// list order, and a binding's slices count their offsets from its own first
// byte: a consumer finds binding k's bytes by adding up the byte counts of
// bindings 0 .. k - 1. The set only grows.
struct HostTensorSet {
  std::vector<vrk_package::Binding> bindings{};  // per-invocation inputs
  std::vector<std::uint8_t> bytes{};
  std::vector<vrk_package::Binding> resident_bindings{};  // weights, biases, LayerNorm parameters
  std::vector<std::uint8_t> resident_bytes{};
  // Set by keep_bindings_only: both byte images stay empty and every push
  // adds its binding alone, checked against the byte count as before.
  bool bindings_only = false;

  // Frees both byte images for a run that reads the bindings alone (names,
  // offsets, sizes): what is pushed from here on adds the same bindings as
  // before without encoding or storing a byte.
  void keep_bindings_only();
  // Adds an input. The set is unchanged on error.
  Result<void> push_input(vrk_package::Binding binding, std::vector<std::uint8_t> data);
  // Adds resident data. The set is unchanged on error.
  Result<void> push(vrk_package::Binding binding, std::vector<std::uint8_t> data);
  // Adds resident data of `size` bytes that `write` fills in place at the end
  // of `resident_bytes`, with no buffer of its own; with `bindings_only`,
  // `write` is not called. The set is unchanged on error: `write`'s, then
  // that of the binding's size.
  Result<void> push_written(vrk_package::Binding binding, std::size_t size,
                            blocked_data::FunctionRef<Result<void>(std::span<std::uint8_t>)> write);

  friend bool operator==(const HostTensorSet&, const HostTensorSet&) = default;
};

// Appends `binding` to `bindings` and `data` to `destination` when the
// binding's slice sizes add up to the data's length; changes nothing otherwise.
Result<void> push_host_tensor(std::vector<vrk_package::Binding>& bindings, std::vector<std::uint8_t>& destination,
                              vrk_package::Binding binding, std::vector<std::uint8_t> data);

// An "f16" binding of shape [rows, columns] with one slice per shard, in
// order, on the shard's physical tile at its address: rows x columns x 2
// bytes each, offsets from 0. A shard off the card stops the program.
vrk_package::Binding row_shard_binding(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                       std::span<const vrk_compiler::rowwise::RowShardPlacement> shards);

// The same binding, or the exchange error `Tile` of the first shard off the card.
std::expected<vrk_package::Binding, vrk_exchange::ExchangeError> try_row_shard_binding(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                       std::span<const vrk_compiler::rowwise::RowShardPlacement> shards);

}  // namespace vrk_runtime::siglip
