/*
 * Unit tests of the Application model. They cover its defaults and blob deduplication by content
 * through `add_blob`, `add_blobs` and `take_blobs`. They check the exit with code 101 when a
 * stored digest matches but the bytes differ. They test `tile_image` reconstruction with its edge
 * cases and errors, and how PackageError renders as message, debug text and source chain.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>


#include "test_support.hpp"
#include "vrk_base/error.hpp"
#include "vrk_base/log.hpp"
#include "vrk_package/application.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_package {
namespace {

using vrk_testing::ErrorIs;
using vrk_testing::IsOk;
using Bytes = std::vector<std::uint8_t>;

// Byte i is `first + i` wrapped modulo 256 by the cast, so (3, 254) gives {254, 255, 0}.
Bytes counting_bytes(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

TEST(Application, NewPackageIsEmptyWithDefaultVersion) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty());
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.inputs.empty());
  EXPECT_TRUE(app.outputs.empty());
  EXPECT_TRUE(app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty());
  EXPECT_TRUE(app.device_config_writes.empty());
  EXPECT_TRUE(app.blob_indices.empty());
  // A default host exchange equals all-zero scalars with three empty lists.
  EXPECT_EQ(app.host_exchange, (HostExchange{0, 0, 0, {}, {}, {}}));
  // A call's invocation count defaults to 1, not 0.
  EXPECT_EQ(HostCall{}.invocations, 1u);
}

TEST(Application, AddBlobDeduplicatesByContent) {
  Application app;
  // Indices follow first appearance. A repeat returns the earlier index, and the empty blob is a
  // blob of its own that also deduplicates.
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({4, 5}), 1u);
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({}), 2u);
  EXPECT_EQ(app.add_blob({}), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(app.blobs[1].bytes, (Bytes{4, 5}));
  EXPECT_TRUE(app.blobs[2].bytes.empty());
  EXPECT_EQ(app.blob_indices.size(), 3u);
  // The index map sends each stored digest back to its position in `blobs`.
  for (std::uint64_t i = 0; i < app.blobs.size(); ++i) EXPECT_EQ(app.blob_indices.at(app.blobs[i].digest), i);
  // SHA-256 of nothing and of "abc".
  EXPECT_EQ(hex_digest(app.blobs[2].digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Application abc;
  abc.add_blob({'a', 'b', 'c'});
  EXPECT_EQ(hex_digest(abc.blobs[0].digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Application, AddBlobStopsOnADigestHitWithDifferentBytes) {
  // Stands in for a SHA-256 collision: the stored bytes no longer match
  // their digest, so adding the original bytes hits that digest.
  Application app;
  app.add_blob({1, 2, 3});
  app.blobs[0].bytes = {4, 5, 6};
  // Only the exit code 101 is checked; the output pattern is empty.
  EXPECT_EXIT(app.add_blob({1, 2, 3}), ::testing::ExitedWithCode(101), "");
}

TEST(Application, AddBlobsGivesTheIndicesOfOneCallPerBlob) {
  // Repeats inside the batch and of blobs stored before it, in many orders
  // of first appearance, hashed on several workers.
  const std::vector<Bytes> before = {counting_bytes(100, 0), {}};
  std::vector<Bytes> batch;
  // The sizes are 1 + ((i·37) mod 11)·50, with first byte i mod 5. For example, i = 0 gives 1 byte
  // starting at 0, and i = 1 gives 201 bytes starting at 1. That leaves at most 55 distinct blobs
  // among 64, so repeats are certain.
  for (unsigned i = 0; i < 64; ++i) batch.push_back(counting_bytes(1 + (i * 37) % 11 * 50, static_cast<std::uint8_t>(i % 5)));
  batch.push_back({});
  // These last two repeat the blobs stored before the batch, so `add_blobs` must map them to
  // existing indices.
  batch.push_back(counting_bytes(100, 0));
  const vrk_parallel::WorkerLimit workers(8);
  Application one_by_one;
  Application batched;
  for (const Bytes& bytes : before) {
    one_by_one.add_blob(bytes);
    batched.add_blob(bytes);
  }
  std::vector<std::uint64_t> expected;
  // The expected indices come from one `add_blob` per entry on a twin package.
  for (const Bytes& bytes : batch) expected.push_back(one_by_one.add_blob(bytes));
  EXPECT_EQ(batched.add_blobs(batch), expected);
  EXPECT_EQ(batched.blobs, one_by_one.blobs);
  EXPECT_EQ(batched.blob_indices, one_by_one.blob_indices);
  // Fewer stored blobs than added ones shows that repeats were merged.
  EXPECT_LT(batched.blobs.size(), before.size() + batch.size());
  // An empty batch returns no indices.
  EXPECT_TRUE(batched.add_blobs({}).empty());
}

// The blobs of packages built apart, with repeats inside each and across them.
std::vector<std::vector<Bytes>> parts_with_repeats() {
  // Part 0 repeats inside itself, and part 1 repeats inside itself and part 0. Part 2 is empty,
  // and part 3 repeats the empty blob and the 7-byte blob.
  return {{counting_bytes(100, 0), {}, counting_bytes(100, 0)},
          {counting_bytes(50, 3), counting_bytes(100, 0), counting_bytes(7, 1), counting_bytes(50, 3)},
          {},
          {{}, counting_bytes(7, 1), counting_bytes(9, 9)}};
}

TEST(Application, TakeBlobsGivesTheIndicesOfOneCallPerBlob) {
  // Packages built apart join in order as if every blob had been added to
  // one package.
  const std::vector<std::vector<Bytes>> parts = parts_with_repeats();
  Application one_by_one;
  Application joined;
  for (const std::vector<Bytes>& part : parts) {
    Application apart;
    std::vector<std::uint64_t> local;
    std::vector<std::uint64_t> expected;
    for (const Bytes& bytes : part) {
      local.push_back(apart.add_blob(bytes));
      expected.push_back(one_by_one.add_blob(bytes));
    }
    // The result maps each local index of `apart` to its index in `joined`. `apart` is left with
    // no blobs and no index map.
    const std::vector<std::uint64_t> indices = joined.take_blobs(apart);
    std::vector<std::uint64_t> got;
    for (const std::uint64_t index : local) got.push_back(indices.at(index));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(apart.blobs.empty());
    EXPECT_TRUE(apart.blob_indices.empty());
  }
  // After all parts, the joined package matches the one built blob by blob, order included.
  EXPECT_EQ(joined.blobs, one_by_one.blobs);
  EXPECT_EQ(joined.blob_indices, one_by_one.blob_indices);
}

TEST(Application, TakeBlobsOfManyPackagesGivesTheIndicesOfOneCallPerBlob) {
  const std::vector<std::vector<Bytes>> parts = parts_with_repeats();
  Application one_by_one;
  Application joined;
  // Part 3 holds this same blob, so the join must map it to the index already stored.
  joined.add_blob(counting_bytes(9, 9));  // stored before the join
  one_by_one.add_blob(counting_bytes(9, 9));
  std::vector<Application> apart(parts.size());
  std::vector<std::vector<std::uint64_t>> local(parts.size());
  std::vector<std::vector<std::uint64_t>> expected(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p)
    for (const Bytes& bytes : parts[p]) {
      local[p].push_back(apart[p].add_blob(bytes));
      expected[p].push_back(one_by_one.add_blob(bytes));
    }
  std::vector<Application*> others;
  for (Application& part : apart) others.push_back(&part);
  // One index vector comes back per package, in the order of `others`.
  const std::vector<std::vector<std::uint64_t>> indices = joined.take_blobs(others);
  ASSERT_EQ(indices.size(), parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    std::vector<std::uint64_t> got;
    for (const std::uint64_t index : local[p]) got.push_back(indices[p].at(index));
    EXPECT_EQ(got, expected[p]) << p;
    EXPECT_TRUE(apart[p].blobs.empty());
    EXPECT_TRUE(apart[p].blob_indices.empty());
  }
  EXPECT_EQ(joined.blobs, one_by_one.blobs);
  EXPECT_EQ(joined.blob_indices, one_by_one.blob_indices);
}

TEST(Application, TakeBlobsStopsOnADigestHitWithDifferentBytes) {
  // The comparison runs on worker threads; the child must not inherit them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Application app;
  app.add_blob({1, 2, 3});
  Application first;
  first.add_blob({7});
  Application second;
  second.add_blob({1, 2, 3});
  // The second package now holds a digest of {1, 2, 3} over other bytes. This matches `app`'s blob
  // by digest only, after `first` has joined cleanly.
  second.blobs[0].bytes = {4, 5, 6};
  std::vector<Application*> others{&first, &second};
  EXPECT_EXIT(app.take_blobs(others), ::testing::ExitedWithCode(101), "SHA-256 collision");
}

TEST(Application, AddBlobsStopsOnADigestHitWithDifferentBytes) {
  // The batch hashes on worker threads; the child must not inherit them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Application app;
  app.add_blob({1, 2, 3});
  app.blobs[0].bytes = {4, 5, 6};
  // The first entry adds normally. The second hits the stored digest whose bytes were replaced.
  EXPECT_EXIT(app.add_blobs({{7}, {1, 2, 3}}), ::testing::ExitedWithCode(101), "");
}

TEST(Application, TileImageLaysSegmentsDownAtTheirAddresses) {
  Application app;
  const Bytes code = counting_bytes(8, 0x10);
  const Bytes data = counting_bytes(0x20, 0x80);
  app.add_blob(code);
  app.add_blob(data);
  // The load base is the lowest address, 0x4C010. The end is 0x50000 + 0x100 = 0x50100, so the
  // image is 0x40F0 = 16624 bytes. The second segment lands at offset 0x3FF0 with 0x10 bytes from
  // data offset 0x10, and the rest of its 0x100 bytes stay zero.
  app.tiles.push_back(TileImage{9, 0x4C010, 0, 0,
                                {Segment{0x4C010, 8, 0, 0, 8, 5}, Segment{0x50000, 0x100, 1, 0x10, 0x10, 3}}});

  vrk_base::log::Capture cap("trace");
  const auto image = app.tile_image(9);
  ASSERT_THAT(image, IsOk());
  ASSERT_EQ(image->size(), 0x40F0u);
  Bytes expected(0x40F0, 0);
  std::copy(code.begin(), code.end(), expected.begin());
  std::copy(data.begin() + 0x10, data.end(), expected.begin() + 0x3FF0);
  EXPECT_EQ(*image, expected);
  // Exactly one trace line is logged for the reconstruction.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(testing::event_text(cap.lines()[0]),
            "reconstructing tile image physical_tile=9 load_base=0x4c010 image_bytes=16624");
}

TEST(Application, TileImageEdgeCases) {
  Application app;
  app.add_blob(counting_bytes(16, 1));
  // A segment with zero memory size alone gives an empty image, yet the load base is still logged
  // as 0x60000.
  app.tiles.push_back(TileImage{1, 0, 0, 0, {Segment{0x60000, 0, 0, 0, 0, 1}}});
  // An empty segment above the others still extends the image.
  app.tiles.push_back(TileImage{2, 0, 0, 0, {Segment{0x60000, 4, 0, 0, 4, 1}, Segment{0x60010, 0, 0, 0, 0, 1}}});
  // A later segment overwrites an earlier one where they overlap.
  app.tiles.push_back(TileImage{3, 0, 0, 0, {Segment{0x60000, 8, 0, 0, 8, 1}, Segment{0x60004, 2, 0, 8, 2, 1}}});
  app.tiles.push_back(TileImage{4, 0, 0, 0, {}});

  vrk_base::log::Capture cap("trace");
  const auto empty_only = app.tile_image(1);
  ASSERT_TRUE(empty_only.has_value());
  EXPECT_TRUE(empty_only->empty());
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(testing::event_text(cap.lines()[0]),
            "reconstructing tile image physical_tile=1 load_base=0x60000 image_bytes=0");

  // Four bytes at 0x60000, with an empty segment at 0x60010, give a 16-byte image padded with
  // zeros.
  const auto extended = app.tile_image(2);
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(*extended, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The second segment takes blob bytes 8 and 9 (values 9 and 10) and writes them at offset 4 over
  // the first segment's 5 and 6.
  const auto overwritten = app.tile_image(3);
  ASSERT_TRUE(overwritten.has_value());
  EXPECT_EQ(*overwritten, (Bytes{1, 2, 3, 4, 9, 10, 7, 8}));

  // Tile 5 is not in the list. The error is checked both by value and by its rendered text.
  const auto unknown = app.tile_image(5);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), PackageError::invalid("unknown tile 5"));
  EXPECT_THAT(unknown, ErrorIs("invalid package: unknown tile 5"));

  // Tile 4 exists but has no segments, which is its own error.
  const auto no_segments = app.tile_image(4);
  ASSERT_THAT(no_segments, ErrorIs("invalid package: tile has no loadable segments"));
}

TEST(Application, TileImageOfUnvalidatedPackageFailsInsteadOfReadingOutOfBounds) {
  Application app;
  app.add_blob(counting_bytes(4, 1));
  // The cases are file size past the blob, blob index 3 of only one blob, and file size 4 above
  // memory size 2. All of them report the same message naming the tile.
  app.tiles.push_back(TileImage{1, 0, 0, 0, {Segment{0x60000, 16, 0, 0, 8, 1}}});   // beyond the blob
  app.tiles.push_back(TileImage{2, 0, 0, 0, {Segment{0x60000, 16, 3, 0, 1, 1}}});   // missing blob
  app.tiles.push_back(TileImage{3, 0, 0, 0, {Segment{0x60000, 2, 0, 0, 4, 1}}});    // file above memory
  for (std::uint32_t tile : {1u, 2u, 3u}) {
    const auto image = app.tile_image(tile);
    ASSERT_FALSE(image.has_value()) << tile;
    EXPECT_THAT(image, ErrorIs("invalid package: invalid segment on tile " + std::to_string(tile)));
  }
}

TEST(PackageError, DisplayDebugAndSources) {
  struct Case {
    PackageError error;
    std::string message;
    std::string debug;
    std::vector<std::string> sources;
  };
  // Each kind renders its own prefix and debug form. `io_os` takes its text from the code, as the
  // expected strings show. Only the invalid kind has an empty source chain.
  const std::vector<Case> cases = {
      {PackageError::capnp("write(): No space left on device"), "Cap'n Proto error: write(): No space left on device",
       R"(Capnp("write(): No space left on device"))", {"write(): No space left on device"}},
      {PackageError::io_os(28), "I/O error: No space left on device",
       R"(Io { code: 28, message: "No space left on device" })", {"No space left on device"}},
      {PackageError::io(70, "Destination buffer is too small"), "I/O error: Destination buffer is too small",
       R"(Io { code: 70, message: "Destination buffer is too small" })", {"Destination buffer is too small"}},
      {PackageError::utf8("bad byte"), "invalid UTF-8 text: bad byte", R"(Utf8("bad byte"))", {"bad byte"}},
      {PackageError::schema_enum("7"), "unknown schema enum value: 7", R"(SchemaEnum("7"))", {"7"}},
      {PackageError::invalid("application has no tiles"), "invalid package: application has no tiles",
       R"(Invalid("application has no tiles"))", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source_chain(), c.sources);
    // Converting to `vrk_base::Error` keeps the message and the sources.
    const vrk_base::Error general = c.error;
    EXPECT_EQ(general.message(), c.message);
    EXPECT_EQ(general.sources(), c.sources);
  }
}

}  // namespace
}  // namespace vrk_package
