/*
 * Checks how HostTensorSet collects tensor bytes for the card: push_input appends to the input
 * image (bindings, bytes), while push and push_written append to the resident image
 * (resident_bindings, resident_bytes). Each push first compares the binding's total slice size
 * with the data length, and a mismatch returns an error and leaves every list as it was. After
 * keep_bindings_only the set drops its bytes and from then on records bindings alone, still
 * checking sizes. It also checks that row_shard_binding turns row shards into slices on physical
 * tiles.
 */
#include "vrk_runtime/siglip/host_tensors.hpp"
#include "vrk_testing/matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::TensorId;
using vrk_compiler::rowwise::RowShardPlacement;
using vrk_package::Binding;
using vrk_package::RegionSlice;
using vrk_testing::ErrorIs;

// Builds an f16 binding with shape {1, 1} and one slice per size, all on tile 0 at tile address
// 0x60000, with file offsets running on from 0; for {512, 1024} the slices start at 0 and 512 and
// cover 1536 bytes.
Binding binding_of(const char* name, std::vector<std::uint64_t> sizes) {
  Binding binding{name, "f16", {1, 1}, {}};
  std::uint64_t offset = 0;
  for (auto size : sizes) {
    binding.slices.push_back(RegionSlice{0, 0x60000, offset, size});
    offset += size;
  }
  return binding;
}

std::vector<std::uint8_t> data_of(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

TEST(HostTensorSetTest, InputsAndResidentDataGoToTheirOwnImages) {
  HostTensorSet host;
  EXPECT_TRUE(host.bindings.empty() && host.bytes.empty() && host.resident_bindings.empty() &&
              host.resident_bytes.empty());

  // 512 + 1024 = 1536 binding bytes match the 1536 data bytes, so the push is accepted.
  ASSERT_TRUE(host.push_input(binding_of("patches", {512, 1024}), data_of(1536, 1)).has_value());
  EXPECT_EQ(host.bytes.size(), 1536u);
  EXPECT_EQ(host.bindings.size(), 1u);
  EXPECT_TRUE(host.resident_bytes.empty());
  EXPECT_TRUE(host.resident_bindings.empty());

  ASSERT_TRUE(host.push(binding_of("a", {1024}), data_of(1024, 2)).has_value());
  ASSERT_TRUE(host.push(binding_of("b", {256, 256}), data_of(512, 3)).has_value());
  // The second resident binding's bytes start at 1024 of the image, its own
  // slices at offset 0.
  ASSERT_EQ(host.resident_bytes.size(), 1536u);
  EXPECT_EQ(host.resident_bytes[1023], 2);
  EXPECT_EQ(host.resident_bytes[1024], 3);
  // The stored binding keeps the slice offsets it was given rather than its position in the image.
  EXPECT_EQ(host.resident_bindings[1].slices[0].file_offset, 0u);
  EXPECT_EQ(host.resident_bindings[1].name, "b");
}

TEST(HostTensorSetTest, MismatchedLengthsChangeNothing) {
  HostTensorSet host;
  ASSERT_TRUE(host.push(binding_of("a", {1024}), data_of(1024, 2)).has_value());
  ASSERT_TRUE(host.push_input(binding_of("x", {16}), data_of(16, 2)).has_value());
  // Copied so the failed pushes below can be compared with the whole set, which needs
  // HostTensorSet to be copyable and equality-comparable.
  const HostTensorSet before = host;

  // The slices total 512 + 512 = 1024 bytes against 1023 data bytes, so this push is refused.
  auto resident = host.push(binding_of("weights", {512, 512}), data_of(1023, 0));
  ASSERT_FALSE(resident.has_value());
  EXPECT_THAT(resident, ErrorIs("host tensor weights has 1024 binding bytes but 1023 data bytes"));
  auto input = host.push_input(binding_of("probe", {512, 512}), data_of(1023, 0));
  ASSERT_FALSE(input.has_value());
  EXPECT_THAT(input, ErrorIs("host tensor probe has 1024 binding bytes but 1023 data bytes"));
  EXPECT_EQ(host, before);

  // Two slices of 2^63 bytes add up to 2^64, which must not wrap to 0.
  auto huge = host.push(binding_of("huge", {1ull << 63, 1ull << 63}), {});
  ASSERT_FALSE(huge.has_value());
  // The message carries the exact sum, 2^64, rather than a wrapped 0 that would wrongly match the
  // empty data.
  EXPECT_THAT(huge, ErrorIs("host tensor huge has 18446744073709551616 binding bytes but 0 data bytes"));
  EXPECT_EQ(host, before);
}

TEST(HostTensorSetTest, BindingsOnlyChecksSizesAndStoresNoByte) {
  HostTensorSet host;
  ASSERT_TRUE(host.push(binding_of("a", {1024}), data_of(1024, 2)).has_value());
  ASSERT_TRUE(host.push_input(binding_of("x", {16}), data_of(16, 2)).has_value());
  // Clears both byte images but keeps the bindings already pushed.
  host.keep_bindings_only();
  EXPECT_TRUE(host.bytes.empty() && host.resident_bytes.empty());
  EXPECT_EQ(host.bindings.size(), 1u);
  EXPECT_EQ(host.resident_bindings.size(), 1u);

  bool written = false;
  const auto write = [&](std::span<std::uint8_t>) -> Result<void> {
    written = true;
    return {};
  };
  ASSERT_TRUE(host.push(binding_of("b", {256, 256}), data_of(512, 3)).has_value());
  // push_written gets only a byte count and a writer callback; in this mode it records the binding
  // without calling the writer, which `written` confirms.
  ASSERT_TRUE(host.push_written(binding_of("c", {64}), 64, write).has_value());
  ASSERT_TRUE(host.push_input(binding_of("y", {8}), data_of(8, 1)).has_value());
  EXPECT_FALSE(written);
  EXPECT_EQ(host.resident_bindings, (std::vector<Binding>{binding_of("a", {1024}), binding_of("b", {256, 256}),
                                                          binding_of("c", {64})}));
  EXPECT_EQ(host.bindings, (std::vector<Binding>{binding_of("x", {16}), binding_of("y", {8})}));
  EXPECT_TRUE(host.bytes.empty() && host.resident_bytes.empty());

  const HostTensorSet before = host;
  // A braced initializer list evaluates its elements left to right, so the three refusals run in
  // this order against the same state.
  const std::vector<Result<void>> refused{host.push(binding_of("w", {512, 512}), data_of(1023, 0)),
                                          host.push_input(binding_of("p", {512, 512}), data_of(1023, 0)),
                                          host.push_written(binding_of("v", {512, 512}), 1023, write)};
  for (const auto& result : refused) EXPECT_THAT(result, ErrorIs(::testing::HasSubstr("1024 binding bytes but 1023")));
  EXPECT_EQ(host, before);
  EXPECT_FALSE(written);
}

TEST(HostTensorSetTest, PushHostTensorExtendsTheGivenLists) {
  std::vector<Binding> bindings;
  std::vector<std::uint8_t> image = {9};
  // The free function appends to whatever lists it is given, so the new bytes follow the existing
  // 9.
  ASSERT_TRUE(push_host_tensor(bindings, image, binding_of("a", {2}), {1, 2}).has_value());
  EXPECT_EQ(image, (std::vector<std::uint8_t>{9, 1, 2}));
  EXPECT_EQ(bindings.size(), 1u);
}

TEST(RowShardBindingTest, SlicesFollowTheShards) {
  // Logical tiles 1 and 3 are the physical tiles 2 and 66 of the K710.
  const RowShardPlacement shards[] = {{1, 0, 4, 32, TensorId(7), 0x60000}, {3, 4, 2, 32, TensorId(8), 0x61000}};
  // Each shard becomes one slice whose size is rows x columns x 2 bytes of f16.
  const Binding binding = row_shard_binding("hidden", 6, 32, shards);
  EXPECT_EQ(binding.name, "hidden");
  EXPECT_EQ(binding.dtype, "f16");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{6, 32}));
  // 4 x 32 x 2 = 256 and 2 x 32 x 2 = 128 bytes.
  EXPECT_EQ(binding.slices, (std::vector<RegionSlice>{{2, 0x60000, 0, 256}, {66, 0x61000, 256, 128}}));
}

TEST(RowShardBindingTest, ShardOffTheCardStops) {
  const RowShardPlacement shards[] = {{1472, 0, 4, 32, TensorId(7), 0x60000}};
  // The card has 1472 logical tiles, numbered 0 to 1471, so tile 1472 has no physical tile, and
  // the process exits with code 101 instead of returning an error.
  EXPECT_EXIT(row_shard_binding("hidden", 4, 32, shards), ::testing::ExitedWithCode(101), "unknown logical tile 1472");
}

}  // namespace
}  // namespace vrk_runtime::siglip
