/*
 * Writes Application packages through a real file descriptor and checks the result at three
 * levels: the stream framing and root pointer, every field read back as a Cap'n Proto message
 * including raw data-section positions, and a SHA-256 of the whole file compared against golden
 * hashes read from test data. In these tests only the zero-filled blob is stored as a zstd frame,
 * the one whose compressed form is smaller than its data; the others stay raw. Output must not
 * depend on the worker count or on earlier writes in the same process. Other tests cover the debug
 * log, validation failing before any byte is written, a full device, and decoding with the capnp
 * tool when it is installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "application.capnp.h"
#include "packages.hpp"
#include "test_support.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/sha256.hpp"
#include "vrk_package/application.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_package {
namespace {

using vrk_testing::IsOk;
namespace schema = application_capnp;
using Bytes = std::vector<std::uint8_t>;
using testing::data_section;
using testing::le32;
using testing::le64;

Bytes random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed makes the incompressible blob identical on every run, which the golden hashes
  // require.
  std::mt19937 engine(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(engine());
  return out;
}

Bytes span_bytes(capnp::Data::Reader data) { return Bytes(data.begin(), data.end()); }

// The rich package plus a compressible and an incompressible blob.
Application package_with_blobs() {
  Application app = testing::rich_package();
  // The 4096 zero bytes are expected as ZSTD; the 4096 random bytes added next are expected to
  // stay RAW.
  app.add_blob(Bytes(4096, 0));
  app.add_blob(random_bytes(4096, 7));
  return app;
}

Bytes write_to_file(const Application& app, const std::filesystem::path& path) {
  const int fd = testing::create_file(path);
  EXPECT_GE(fd, 0);
  // write closes the descriptor whether or not it succeeds, which the fd_is_open check enforces.
  const auto written = app.write(fd);
  EXPECT_THAT(written, IsOk());
  EXPECT_FALSE(testing::fd_is_open(fd));
  return vrk_testing::read_bytes(path);
}

TEST(WritePackage, StreamFramingHeader) {
  testing::TempDir dir;
  const Bytes file = write_to_file(package_with_blobs(), dir.file("app.vrkpkg"));
  ASSERT_GE(file.size(), 8u);
  // The first 32-bit word holds the segment count minus one. One 32-bit size in words per segment
  // follows it.
  const std::uint32_t segments = le32(file, 0) + 1;
  // When the count is even, the table is padded to a whole 8-byte word. For example, 1 segment
  // gives 4 + 4 = 8 bytes, and 2 segments give 4 + 8 + 4 = 16.
  const std::size_t table = 4 + 4 * segments + (segments % 2 == 0 ? 4 : 0);
  std::size_t words = 0;
  for (std::uint32_t i = 0; i < segments; ++i) words += le32(file, 4 + 4 * i);
  if (segments % 2 == 0) {
    EXPECT_EQ(le32(file, 4 + 4 * segments), 0u);
  }
  // Nothing may follow the segments: the file is exactly the table plus 8 bytes per counted word.
  EXPECT_EQ(file.size(), table + 8 * words);
  // The root pointer opens the first segment: a struct pointer (tag 0) to
  // 2 data words and 11 pointers.
  EXPECT_EQ(le32(file, table) & 3, 0u);
  EXPECT_EQ(le32(file, table + 4), 2u | (11u << 16));
}

TEST(WritePackage, RoundTripsEveryField) {
  testing::TempDir dir;
  const Application app = package_with_blobs();
  testing::MessageFile message(write_to_file(app, dir.file("app.vrkpkg")));
  const auto root = message.root<schema::Application>();

  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(std::string(root.getCompilerVersion().cStr()), "0.1.0-test");
  EXPECT_EQ(std::string(root.getTarget().cStr()), "vrk21");
  const Bytes root_data = data_section(root);
  ASSERT_EQ(root_data.size(), 16u);
  EXPECT_EQ(Bytes(root_data.begin(), root_data.begin() + 12),
            (Bytes{0x02, 0, 0, 0, 0x00, 0xC0, 0x04, 0x00, 0x00, 0xC0, 0x09, 0x00}));
  EXPECT_EQ(le32(root_data, 12), 0u);
  // The stored digest must equal what build_digest computes from the same Application.
  const Digest digest = app.build_digest();
  EXPECT_EQ(span_bytes(root.getBuildDigest()), Bytes(digest.begin(), digest.end()));

  // Blobs: "abc", empty, 4096 zeros, 4096 random bytes.
  const auto blobs = root.getBlobs();
  ASSERT_EQ(blobs.size(), 4u);
  const schema::BlobCodec expected_codecs[] = {schema::BlobCodec::RAW, schema::BlobCodec::RAW, schema::BlobCodec::ZSTD,
                                               schema::BlobCodec::RAW};
  for (unsigned i = 0; i < blobs.size(); ++i) {
    const Blob& blob = app.blobs[i];
    EXPECT_EQ(span_bytes(blobs[i].getSha256()), Bytes(blob.digest.begin(), blob.digest.end())) << i;
    EXPECT_EQ(blobs[i].getUncompressedSize(), blob.bytes.size()) << i;
    EXPECT_EQ(blobs[i].getCodec(), expected_codecs[i]) << i;
    // Besides the getter, the raw codec value is checked in the low 16 bits of the third 32-bit
    // data word.
    EXPECT_EQ(le32(data_section(blobs[i]), 8) & 0xFFFF, static_cast<std::uint32_t>(expected_codecs[i])) << i;
    const Bytes stored = span_bytes(blobs[i].getData());
    if (expected_codecs[i] == schema::BlobCodec::RAW) {
      EXPECT_EQ(stored, blob.bytes) << i;
    } else {
      EXPECT_LT(stored.size(), blob.bytes.size());
      // One standard level-3 frame, whatever the blobs compressed before it.
      Bytes frame(ZSTD_compressBound(blob.bytes.size()));
      frame.resize(ZSTD_compress(frame.data(), frame.size(), blob.bytes.data(), blob.bytes.size(), 3));
      EXPECT_EQ(stored, frame);
      Bytes inflated(blob.bytes.size() + 1);
      // ZSTD_decompress returns either the decompressed size or an error code, so ZSTD_isError is
      // checked before the size is used to resize.
      const std::size_t size = ZSTD_decompress(inflated.data(), inflated.size(), stored.data(), stored.size());
      ASSERT_FALSE(ZSTD_isError(size));
      inflated.resize(size);
      EXPECT_EQ(inflated, blob.bytes);
    }
  }

  // Tiles and segments, with the segment's data-section layout.
  ASSERT_EQ(root.getTiles().size(), 1u);
  const auto tile = root.getTiles()[0];
  EXPECT_EQ(tile.getPhysicalTile(), 3u);
  EXPECT_EQ(tile.getEntryPoint(), 0x4C010u);
  EXPECT_EQ(tile.getCommandAddress(), 0u);
  EXPECT_EQ(tile.getDiagnosticAddress(), 0x4C200u);
  ASSERT_EQ(tile.getSegments().size(), 2u);
  // The second segment is checked by raw offsets and the first through getters, so both the layout
  // and the accessors are covered.
  const Bytes segment = data_section(tile.getSegments()[1]);
  ASSERT_EQ(segment.size(), 32u);
  EXPECT_EQ(le32(segment, 0), 0x50000u);
  EXPECT_EQ(le32(segment, 4), 0x10u);
  EXPECT_EQ(le32(segment, 8), 1u);   // blobIndex
  EXPECT_EQ(le32(segment, 12), 0u);  // fileSize
  EXPECT_EQ(le64(segment, 16), 0u);  // blobOffset
  EXPECT_EQ(le32(segment, 24), 3u);  // flags
  EXPECT_EQ(tile.getSegments()[0].getFileSize(), 3u);
  EXPECT_EQ(tile.getSegments()[0].getFlags(), 5u);

  // Bindings.
  const auto check_binding = [](schema::Binding::Reader out, const Binding& in) {
    EXPECT_EQ(std::string(out.getName().cStr()), in.name);
    EXPECT_EQ(std::string(out.getDtype().cStr()), in.dtype);
    ASSERT_EQ(out.getShape().size(), in.shape.size());
    for (unsigned d = 0; d < in.shape.size(); ++d) EXPECT_EQ(out.getShape()[d], in.shape[d]);
    ASSERT_EQ(out.getSlices().size(), in.slices.size());
    for (unsigned s = 0; s < in.slices.size(); ++s) {
      const auto slice = out.getSlices()[s];
      // Rebuilding a RegionSlice from the four read-back fields compares all of them at once
      // through RegionSlice's equality.
      EXPECT_EQ((RegionSlice{slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()}),
                in.slices[s]);
    }
  };
  ASSERT_EQ(root.getInputs().size(), 1u);
  ASSERT_EQ(root.getOutputs().size(), 1u);
  ASSERT_EQ(root.getWeights().size(), 1u);
  check_binding(root.getInputs()[0], app.inputs[0]);
  check_binding(root.getOutputs()[0], app.outputs[0]);
  check_binding(root.getWeights()[0], app.weights[0]);

  // Host exchange; `invocations` is stored XOR 1.
  const auto host = root.getHostExchange();
  EXPECT_EQ(host.getStartupMark(), 0x1234u);
  EXPECT_EQ(host.getCommandPage(), 1u);
  EXPECT_EQ(host.getCommandOffset(), 8u);
  ASSERT_EQ(host.getPages().size(), 2u);
  EXPECT_EQ(host.getPages()[0].getIndex(), 0u);
  EXPECT_EQ(host.getPages()[0].getSize(), 4096u);
  ASSERT_EQ(host.getAttachOrder().size(), 2u);
  EXPECT_EQ(host.getAttachOrder()[0], 1u);
  ASSERT_EQ(host.getCalls().size(), 2u);
  EXPECT_EQ(std::string(host.getCalls()[0].getName().cStr()), "initialize");
  EXPECT_EQ(host.getCalls()[0].getInvocations(), 1u);
  // Invocations 1 is stored as 0 in the word at byte 8, and the graph call's 3 below is stored as
  // 2; the getters undo this.
  EXPECT_EQ(le32(data_section(host.getCalls()[0]), 8), 0u);
  const auto graph = host.getCalls()[1];
  EXPECT_EQ(graph.getCommand(), 2u);
  EXPECT_EQ(graph.getPhases(), 5u);
  EXPECT_EQ(graph.getInvocations(), 3u);
  EXPECT_EQ(le32(data_section(graph), 8), 2u);
  ASSERT_EQ(graph.getOutputs().size(), 1u);
  // A host slice's data section holds the page as a 32-bit value at byte 0 and three 64-bit values
  // from byte 8, here 128, 0 and 16.
  const Bytes host_slice = data_section(graph.getOutputs()[0]);
  EXPECT_EQ(le32(host_slice, 0), 0u);
  EXPECT_EQ(le64(host_slice, 8), 128u);
  EXPECT_EQ(le64(host_slice, 16), 0u);
  EXPECT_EQ(le64(host_slice, 24), 16u);

  ASSERT_EQ(root.getEntryPoints().size(), 2u);
  EXPECT_EQ(std::string(root.getEntryPoints()[1].getName().cStr()), "sync");
  EXPECT_EQ(root.getEntryPoints()[1].getCommand(), 9u);
  EXPECT_EQ(root.getEntryPoints()[1].getExternalSyncs(), 2u);
  ASSERT_EQ(root.getDeviceConfigWrites().size(), 2u);
  EXPECT_EQ(root.getDeviceConfigWrites()[0].getOffset(), 0x100u);
  EXPECT_EQ(root.getDeviceConfigWrites()[0].getValue(), 0xDEADBEEFu);
}

TEST(WritePackage, InvocationsOfTwoStoredAsThree) {
  testing::TempDir dir;
  Application app = testing::rich_package();
  app.host_exchange.calls[0].invocations = 2;
  testing::MessageFile message(write_to_file(app, dir.file("app.vrkpkg")));
  const auto call = message.root<schema::Application>().getHostExchange().getCalls()[0];
  // 2 XOR 1 gives 3 in the raw word while the getter returns 2. This is how Cap'n Proto stores a
  // field whose schema default is 1.
  EXPECT_EQ(le32(data_section(call), 8), 3u);
  EXPECT_EQ(call.getInvocations(), 2u);
}

TEST(WritePackage, MinimalPackageHasEmptyListsAndZeroHostExchange) {
  testing::TempDir dir;
  Application app;
  app.add_blob({1, 2, 3, 4});
  app.tiles.push_back(TileImage{0, 0x4C010, 0, 0, {Segment{0x4C000, 4, 0, 0, 4, 5}}});
  testing::MessageFile message(write_to_file(app, dir.file("app.vrkpkg")));
  const auto root = message.root<schema::Application>();
  // When the Application sets no compiler version, "0.1.0" is written.
  EXPECT_EQ(std::string(root.getCompilerVersion().cStr()), "0.1.0");
  // Empty binding lists are written as present empty lists, not null pointers.
  EXPECT_TRUE(root.hasInputs() && root.hasOutputs() && root.hasWeights());
  EXPECT_EQ(root.getInputs().size(), 0u);
  EXPECT_EQ(root.getOutputs().size(), 0u);
  EXPECT_EQ(root.getWeights().size(), 0u);
  EXPECT_EQ(root.getEntryPoints().size(), 0u);
  EXPECT_EQ(root.getDeviceConfigWrites().size(), 0u);
  const auto host = root.getHostExchange();
  // The host exchange struct is still written, with all 16 data bytes zero.
  EXPECT_EQ(data_section(host), Bytes(16, 0));
  EXPECT_EQ(host.getPages().size(), 0u);
  EXPECT_EQ(host.getAttachOrder().size(), 0u);
  EXPECT_EQ(host.getCalls().size(), 0u);
}

TEST(WritePackage, SamePackageTwiceGivesIdenticalBytes) {
  testing::TempDir dir;
  const Application app = package_with_blobs();
  const Bytes first = write_to_file(app, dir.file("a.vrkpkg"));
  const Bytes second = write_to_file(app, dir.file("b.vrkpkg"));
  EXPECT_FALSE(first.empty());
  // Two writes of one Application must match byte for byte, so the output can carry nothing that
  // varies between runs.
  EXPECT_EQ(first, second);
}

TEST(WritePackage, LogsProgressAndEveryBlobsCompressedLength) {
  testing::TempDir dir;
  const Application app = package_with_blobs();
  vrk_base::log::Capture cap("debug");
  write_to_file(app, dir.file("app.vrkpkg"));
  std::vector<std::string> events;
  for (const auto& line : cap.lines()) events.push_back(testing::event_text(line));
  // Expects exactly one start event, one event per blob in index order, and one final event with
  // the digest.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], "writing application package tiles=1 blobs=4");
  // The 3-byte blob would grow to 12 bytes and the empty blob to 9, which matches both being
  // stored RAW. The compressed sizes of the two 4096-byte blobs are checked only by prefix.
  EXPECT_EQ(events[1], "encoded package blob blob=0 raw_bytes=3 compressed_bytes=12");
  EXPECT_EQ(events[2], "encoded package blob blob=1 raw_bytes=0 compressed_bytes=9");
  EXPECT_TRUE(events[3].starts_with("encoded package blob blob=2 raw_bytes=4096 compressed_bytes=")) << events[3];
  EXPECT_TRUE(events[4].starts_with("encoded package blob blob=3 raw_bytes=4096 compressed_bytes=")) << events[4];
  EXPECT_EQ(events[5], "application package written digest=" + hex_digest(app.build_digest()));
}

// SHA-256 of whole package files as the single-threaded writer produced them
// before blob encoding went parallel; the file format promises these bytes.
std::map<std::string, std::string> golden_files() {
  // The file holds whitespace-separated name and hex pairs. If the file is missing, the map is
  // empty, and the contains checks below then fail instead of passing vacuously.
  std::ifstream in(std::string(VRK_PACKAGE_TEST_DATA) + "/golden_files.txt");
  std::map<std::string, std::string> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  return out;
}

TEST(WritePackage, FilesMatchTheGoldenBytes) {
  struct Row {
    std::string name;
    Application app;
    std::uint32_t min_segments;
  };
  // The last package's message spans several segments, so blob data sits at
  // segment ends and starts.
  const Row rows[] = {
      {"rich", testing::rich_package(), 1},
      {"blobs", package_with_blobs(), 1},
      {"many_blobs", testing::many_blobs_package(), 4},
  };
  const auto golden = golden_files();
  testing::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes file = write_to_file(row.app, dir.file(row.name + ".vrkpkg"));
    const std::string digest = hex_digest(vrk_base::sha256(file));
    // The segment count is read from the framing header as the stored value plus one.
    EXPECT_GE(le32(file, 0) + 1, row.min_segments);
    ASSERT_TRUE(golden.contains(row.name));
    EXPECT_EQ(digest, golden.at(row.name));
  }
}

TEST(WritePackage, SameBytesWhateverTheNumberOfWorkers) {
  const auto golden = golden_files();
  const Application app = testing::many_blobs_package();
  testing::TempDir dir;
  for (const std::size_t workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    // WorkerLimit caps the parallel workers for this iteration only. With 1, 2 and 8 workers, the
    // file must hash to the same many_blobs golden value.
    const vrk_parallel::WorkerLimit limit(workers);
    const Bytes file = write_to_file(app, dir.file(std::to_string(workers) + ".vrkpkg"));
    EXPECT_EQ(hex_digest(vrk_base::sha256(file)), golden.at("many_blobs"));
  }
}

// Writes in one process share nothing: what an earlier package left in
// memory must not show through.
TEST(WritePackage, GoldenBytesAfterOtherPackagesUsedTheSpace) {
  const auto golden = golden_files();
  testing::TempDir dir;
  const std::pair<std::string, Application> writes[] = {
      {"many_blobs", testing::many_blobs_package()},
      {"blobs", package_with_blobs()},
      {"many_blobs", testing::many_blobs_package()},
  };
  // The second many_blobs write follows a different package, so any state carried over from
  // earlier writes would change its hash.
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    const auto& [name, app] = writes[i];
    SCOPED_TRACE(name);
    const Bytes file = write_to_file(app, dir.file(std::to_string(i) + ".vrkpkg"));
    EXPECT_EQ(hex_digest(vrk_base::sha256(file)), golden.at(name));
  }
}

TEST(WritePackage, InvalidPackageLeavesAnEmptyFile) {
  testing::TempDir dir;
  const auto path = dir.file("app.vrkpkg");
  const int fd = testing::create_file(path);
  ASSERT_GE(fd, 0);
  // A default Application has no tiles, so validation fails and nothing is written. The descriptor
  // is still closed, and the file made by create_file stays at size 0.
  const auto result = Application{}.write(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PackageError::invalid("application has no tiles"));
  EXPECT_FALSE(testing::fd_is_open(fd));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(WritePackage, FailedWriteIsAMessageLibraryError) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full is not available";
  const auto result = package_with_blobs().write(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
  // Errors from the message library carry this prefix in their message.
  EXPECT_TRUE(result.error().message().starts_with("Cap'n Proto error: ")) << result.error().message();
  EXPECT_FALSE(testing::fd_is_open(fd));
}

// The schema tool reads a written package with the committed schema.
TEST(WritePackage, CapnpToolDecodesThePackage) {
  // std::system returns non-zero when the shell can't run capnp, and the test is then skipped.
  if (std::system("capnp --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "the capnp tool is not installed";
  testing::TempDir dir;
  const auto path = dir.file("app.vrkpkg");
  write_to_file(testing::rich_package(), path);
  // Decodes the message from stdin using the schema directory given at build time. stderr is
  // merged so that a failure's text appears in output.
  const std::string command = std::string("capnp decode ") + VRK_PACKAGE_SCHEMA_DIR + "/application.capnp Application < " +
                              path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("schemaVersion = 2"), std::string::npos) << output;
  EXPECT_NE(output.find("target = \"vrk21\""), std::string::npos) << output;
  // The rich package's graph call has invocations 3, stored as 2, so the tool must apply the same
  // default to print 3.
  EXPECT_NE(output.find("invocations = 3"), std::string::npos) << output;
}

}  // namespace
}  // namespace vrk_package
