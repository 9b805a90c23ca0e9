/*
 * Exercises the loader that frames tile images, extracts a bootloader from an ELF executable,
 * streams it through the hardware autoloader and then sends application tiles in batches, all
 * against a simulated card. Each test creates a loader from an executable file, then calls load or
 * install_bootloader. It then compares the simulator's register writes, trace lines, captured log
 * lines or tile memory with values worked out in the comments. LoaderTest shares one initialized
 * device and simulator within a test, while cases that inject faults or need a fresh trace build
 * their own Card. File-scope helpers build wide packages and the expected register-restore
 * sequence seen at teardown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vrk_base/log.hpp"
#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_driver/testing/sim_fixture.hpp"

namespace vrk_driver_test {
namespace {

using vrk_driver::DriverError;
using vrk_driver::Loader;
using vrk_sim::SimFault;
using vrk_sim::TraceEvent;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace xb = vrk_driver::xb;

// Installs `app` on the simulated card and loads it with a bootloader of
// `bootloader_bytes`.
std::expected<void, DriverError> load_on(vrk_sim::Simulator& sim, const vrk_driver::Device& device,
                                         const vrk_package::Application& app, std::uint32_t final_mark,
                                         std::size_t bootloader_bytes = 1024) {
  // The application is installed on the simulator before the loader exists, so the simulated card
  // knows what to expect. Loader creation is asserted here, so only errors from load itself reach
  // the caller.
  sim.install_application(app);
  auto loader = Loader::create(device, bootloader_file(bootloader_bytes));
  VRK_ASSERT_MSG(loader.has_value(), loader.error().message());
  return loader->load(app, final_mark);
}

// Reads a little-endian 32-bit word starting at byte `at`, so the caller must keep at + 3 inside
// `bytes`. For bytes {0x01, 0x02, 0x03, 0x04} at 0, it returns 0x04030201.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// ---------------------------------------------------------------- frames

TEST(FrameTile, OneFullFrameCarriesTheLastFrameFlag) {
  // 992 bytes is exactly one frame payload: a 1024-byte frame minus its 16-byte header and 16-byte
  // 0xFF trailer. The image therefore fills one frame, which must carry the last-frame flag.
  const Bytes image = pattern(992);
  auto framed = vrk_driver::frame_tile(1471, image);
  ASSERT_TRUE(framed) << framed.error().message();
  ASSERT_EQ(framed->size(), 1024u);
  const Bytes& f = *framed;
  EXPECT_EQ(le32(f, 0), 0u);           // frame index
  EXPECT_EQ(le32(f, 4), 1471u);        // physical tile
  EXPECT_EQ(le32(f, 8), 0x08000000u);  // last frame
  EXPECT_EQ(le32(f, 12), 0u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), f.begin() + 16));
  // The payload ends at 16 + 992 = 1008, and the remaining 16 bytes of the frame are the trailer.
  EXPECT_TRUE(std::all_of(f.begin() + 1008, f.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(FrameTile, OneByteMoreStartsASecondFrame) {
  // 993 bytes overflow the 992-byte payload by one, which forces a second 1024-byte frame whose
  // index word is 1.
  const Bytes image = pattern(993);
  auto framed = vrk_driver::frame_tile(7, image);
  ASSERT_TRUE(framed) << framed.error().message();
  ASSERT_EQ(framed->size(), 2048u);
  const Bytes& f = *framed;
  EXPECT_EQ(le32(f, 8), 0u);  // the first frame is not the last
  EXPECT_EQ(le32(f, 1024), 1u);
  EXPECT_EQ(le32(f, 1024 + 4), 7u);
  EXPECT_EQ(le32(f, 1024 + 8), 0x08000000u);
  // Image byte 992, then 991 zero bytes, then the trailer.
  EXPECT_EQ(f[1024 + 16], image[992]);
  EXPECT_TRUE(std::all_of(f.begin() + 1024 + 17, f.begin() + 1024 + 1008, [](std::uint8_t b) { return b == 0; }));
  // Both frames end in the same 16-byte 0xFF trailer, whether their payload is full or
  // zero-padded.
  for (const std::size_t frame : {0u, 1u}) {
    EXPECT_TRUE(std::all_of(f.begin() + 1024 * frame + 1008, f.begin() + 1024 * (frame + 1),
                            [](std::uint8_t b) { return b == 0xFF; }));
  }
}

TEST(FrameTile, SizesAndTheEmptyImage) {
  // ceil(16692 / 992) = 17: the smallest image the loader sends.
  auto smallest = vrk_driver::frame_tile(0, Bytes(16'692, 0));
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->size(), 17u * 1024);
  // An empty image is rejected with an error instead of producing zero frames.
  EXPECT_EQ(outcome(vrk_driver::frame_tile(0, Bytes{})), "invalid device data: cannot frame empty tile image");
}

// ---------------------------------------------------------------- bootloader file

class LoaderTest : public SimTest {
 protected:
  // Every LoaderTest starts from a device that is already open and initialized on the fixture's
  // simulator.
  LoaderTest() : device(open_initialized_device()) {}

  Loader make_loader(const Bytes& file) {
    auto loader = Loader::create(device, file);
    VRK_ASSERT_MSG(loader.has_value(), loader.error().message());
    return std::move(*loader);
  }

  std::expected<void, DriverError> load(const vrk_package::Application& app, std::uint32_t final_mark) {
    // Fixture loads use a 4096-byte bootloader, the largest the descriptor area accepts, rather
    // than the 1024-byte default of load_on.
    return load_on(sim, device, app, final_mark, 4096);
  }

  // The values written to a register, in order.
  std::vector<std::uint32_t> writes_to(std::uint32_t offset) const {
    std::vector<std::uint32_t> values;
    for (const auto& [at, value] : sim.register_writes()) {
      // Matching by offset alone keeps repeated writes in order, which the mark and control
      // sequences below depend on.
      if (at == offset) values.push_back(value);
    }
    return values;
  }

  vrk_driver::Device device;
};

TEST_F(LoaderTest, BootloaderImageIsTheSegmentAt4C000InWholeBlocks) {
  using vrk_kit::Segment;
  const Bytes thousand = pattern(1000, 1);
  struct Case {
    const char* name;
    Bytes file;
    const char* outcome;
    Bytes image;
  };
  // A 1000-byte segment is expected to come back rounded up to the next whole 1024-byte block,
  // with zeros.
  Bytes padded = thousand;
  padded.resize(1024, 0);
  // An accepted file has exactly one nonempty segment at 0x4C000, taken as its file bytes rounded
  // up to 1024, with memory_size ignored. Segments at other addresses are skipped. More than 4096
  // bytes, two segments at 0x4C000, none at 0x4C000, or memory without file bytes each give their
  // own error.
  const Case cases[] = {
      {"1000 bytes end in 24 zero bytes", vrk_kit::executable(0x4C000, {{.address = 0x4C000, .data = thousand}}),
       "ok", padded},
      {"memory beyond the file bytes adds nothing",
       vrk_kit::executable(0x4C000, {{.address = 0x4C000, .data = thousand, .memory_size = 4096}}), "ok", padded},
      {"4096 bytes are kept as they are",
       vrk_kit::executable(0x4C000, {{.address = 0x4C000, .data = pattern(4096, 2)}}), "ok", pattern(4096, 2)},
      {"other addresses and an empty segment are ignored",
       vrk_kit::executable(0x4C000, {{.name = ".a", .address = 0x50000, .data = pattern(64, 3)},
                                     {.name = ".b", .address = 0x4C000, .data = {}, .memory_size = 0},
                                     {.name = ".c", .address = 0x4C000, .data = thousand}}),
       "ok", padded},
      {"4097 bytes", vrk_kit::executable(0x4C000, {{.address = 0x4C000, .data = pattern(4097)}}),
       "invalid device data: bootloader exceeds descriptor area", {}},
      {"two segments at 0x4C000",
       vrk_kit::executable(0x4C000, {{.name = ".a", .address = 0x4C000, .data = thousand},
                                     {.name = ".b", .address = 0x4C000, .data = thousand}}),
       "invalid device data: multiple bootloader load segments", {}},
      {"no segment at 0x4C000", vrk_kit::executable(0x4C000, {{.address = 0x4C010, .data = thousand}}),
       "invalid device data: missing bootloader segment", {}},
      {"memory without file bytes",
       vrk_kit::executable(0x4C000, {{.address = 0x4C000, .data = {}, .memory_size = 64}}),
       "invalid device data: empty bootloader segment", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = Loader::create(device, c.file);
    EXPECT_EQ(outcome(loader), c.outcome);
    // Only a successful create has an image to compare; the failing cases carry an empty expected
    // image.
    if (loader) {
      EXPECT_EQ(loader->bootloader(), c.image);
    }
  }
  // Nothing reaches the device while the file is read.
  EXPECT_TRUE(sim.trace().empty());
}

TEST_F(LoaderTest, ReaderFailuresAreElfErrors) {
  auto not_elf = Loader::create(device, Bytes{1, 2, 3, 4});
  ASSERT_FALSE(not_elf);
  EXPECT_EQ(not_elf.error().kind(), DriverError::Kind::Elf);
  EXPECT_THAT(not_elf.error().message(), StartsWith("ELF error: "));

  // p_filesz of the first program header (ELF32: 52-byte header, field at 16).
  Bytes file = bootloader_file(64);
  // Setting the second byte of p_filesz to 0x40 makes the segment claim at least 0x4000 bytes,
  // past the end of this small file. The reader's complaint then comes back with the ELF error
  // prefix.
  file[52 + 16 + 1] = 0x40;
  auto outside = Loader::create(device, file);
  EXPECT_EQ(outcome(outside), "ELF error: segment lies outside the object");
}

#ifdef ULMAR_KIT_BOOTLOADER
// Runs only when the build defines ULMAR_KIT_BOOTLOADER as the path of a real bootloader file. It
// checks the same whole-block and 4096-byte limits as the synthetic cases.
TEST_F(LoaderTest, AcceptsTheKitsBootloaderFile) {
  std::ifstream in(ULMAR_KIT_BOOTLOADER, std::ios::binary);
  ASSERT_TRUE(in) << ULMAR_KIT_BOOTLOADER;
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loader = Loader::create(device, file);
  ASSERT_TRUE(loader) << loader.error().message();
  EXPECT_EQ(loader->bootloader().size() % 1024, 0u);
  EXPECT_LE(loader->bootloader().size(), 4096u);
}
#endif

// ---------------------------------------------------------------- autoloader

TEST_F(LoaderTest, InstallStreamsTheImageAndDescribesBothOperations) {
  struct Case {
    std::size_t bytes;
    std::size_t tiles;
    std::uint32_t stage_descriptor, stage_control, copy_descriptor, copy_control;
  };
  // kib = bytes / 1024; load pointer = (bytes / 4 - 1) & 0x3F = 0x3F for both.
  const Case cases[] = {
      // (4 << 10) | 0x2000000; 0x3F | 0x100100; 4 | 0x209C000; 0x3F | (1471 << 9) | 0x100
      {4096, 1472, 0x2001000, 0x10013F, 0x209C004, 0xB7F3F},
      // (1 << 10) | 0x2000000; 0x3F | 0x100100; 1 | 0x209C000; 0x3F | (63 << 9) | 0x100
      {1024, 64, 0x2000400, 0x10013F, 0x209C001, 0x7F3F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A fresh Card per case means the trace and register writes hold only this installation.
    Card card;
    auto loader = Loader::create(card.device, bootloader_file(c.bytes));
    ASSERT_TRUE(loader);
    // The tile count only shows up in the copy control word, as (tiles - 1) << 9; the staging
    // words depend on the image size alone.
    ASSERT_TRUE(loader->install_bootloader(c.tiles));
    const Bytes& image = loader->bootloader();

    // Control cleared, then every word to the data register with one status
    // read after words 31, 63, ...
    const auto& trace = card.sim.trace();
    const auto first =
        std::ranges::find_if(trace, [](const TraceEvent& e) { return e.kind == TraceEvent::Kind::Store; });
    ASSERT_NE(first, trace.end());
    EXPECT_EQ(first->text(), "store 0x2068 = 0x0");
    std::size_t data_words = 0;
    std::vector<std::size_t> status_reads_after;
    // Each store to 0x2070 must be the next image word in order. Each load of 0x2068 records the
    // index of the last word written, so a read after the 32nd word records 31.
    for (auto event = first + 1; event != trace.end(); ++event) {
      if (event->kind == TraceEvent::Kind::Store && event->a == 0x2070) {
        EXPECT_EQ(event->b, le32(image, 4 * data_words));
        ++data_words;
      } else if (event->kind == TraceEvent::Kind::Load && event->a == 0x2068) {
        status_reads_after.push_back(data_words - 1);
      } else if (event->kind == TraceEvent::Kind::Store) {
        break;  // the descriptor of the first operation
      }
    }
    EXPECT_EQ(data_words, c.bytes / 4);
    // A 4096-byte image is 1024 words, giving 4096 / 128 = 32 status reads, one per 32 words.
    ASSERT_EQ(status_reads_after.size(), c.bytes / 128);
    for (std::size_t i = 0; i < status_reads_after.size(); ++i) EXPECT_EQ(status_reads_after[i], 32 * i + 31);

    std::vector<std::uint32_t> descriptors;
    std::vector<std::uint32_t> controls;
    for (const auto& [at, value] : card.sim.register_writes()) {
      if (at == 0x206C) descriptors.push_back(value);
      if (at == 0x2068) controls.push_back(value);
    }
    // Two operations run: staging, then copy. Each descriptor write is matched by a control write,
    // after the single zero control that cleared the block.
    EXPECT_EQ(descriptors, (std::vector<std::uint32_t>{c.stage_descriptor, c.copy_descriptor}));
    EXPECT_EQ(controls, (std::vector<std::uint32_t>{0, c.stage_control, c.copy_control}));
    // The simulated autoloader put the image on every tile, and only there.
    EXPECT_EQ(card.sim.tile_word(0, 0x4C000), le32(image, 0));
    const auto last = static_cast<std::uint16_t>(c.tiles - 1);
    EXPECT_EQ(card.sim.tile_word(last, static_cast<std::uint32_t>(0x4C000 + c.bytes - 4)), le32(image, c.bytes - 4));
    // Tile number `tiles` lies just past the copied range and must still read zero.
    EXPECT_EQ(card.sim.tile_word(last + 1, 0x4C000), 0u);
    EXPECT_EQ(card.sim.stage(), vrk_sim::SimStage::Bootloader);
    EXPECT_TRUE(card.sim.device_faults().empty()) << card.sim.device_faults().front();
  }
}

TEST_F(LoaderTest, AutoloaderWaitReadsOnceAndTimesOutAfterTwoSeconds) {
  sim.clear_trace();
  // With status 0, the wait succeeds after a single read, even with a zero timeout.
  EXPECT_TRUE(device.wait_autoloader(std::chrono::nanoseconds(0)));
  EXPECT_EQ(sim.trace_lines(), std::vector<std::string>{"load 0x2068 -> 0x0"});

  for (const std::uint32_t operation : {0u, 1u}) {
    SCOPED_TRACE(operation);
    Card card;
    // Stalling operation 0 or operation 1 covers both the staging wait and the copy wait. Either
    // must fail after between 2 and 3 seconds of simulated time.
    card.sim.inject_fault(SimFault::at(SimFault::Step::Autoloader, operation));
    auto loader = Loader::create(card.device, bootloader_file(4096));
    ASSERT_TRUE(loader);
    // Register tracing is turned off here, so the stalled polling is not recorded in the trace.
    card.sim.set_trace_registers(false);
    const auto start = card.sim.now();
    auto installed = loader->install_bootloader(64);
    EXPECT_EQ(outcome(installed), "device timeout: hardware autoloader");
    EXPECT_EQ(installed.error().kind(), DriverError::Kind::Timeout);
    EXPECT_GE(card.sim.now() - start, std::chrono::seconds(2));
    EXPECT_LT(card.sim.now() - start, std::chrono::seconds(3));
  }
}

// ---------------------------------------------------------------- load

TEST_F(LoaderTest, LoadsA1472TilePackageIn23Batches) {
  // 1472 tiles at 64 per batch make 23 batches. The copy control 0xB7F3F holds 1471 << 9.
  const auto app = minimal_package(1472);
  vrk_base::log::Capture capture("debug");
  ASSERT_EQ(outcome(load(app, 0)), "ok");
  ASSERT_TRUE(sim.device_faults().empty()) << sim.device_faults().front();
  EXPECT_EQ(sim.batches_taken(), 23u);
  EXPECT_EQ(writes_to(0x206C), (std::vector<std::uint32_t>{0x2001000, 0x209C004}));
  EXPECT_EQ(writes_to(0x2068), (std::vector<std::uint32_t>{0, 0x10013F, 0xB7F3F}));
  EXPECT_EQ(writes_to(0x3044), std::vector<std::uint32_t>{0x800});
  // One mark per batch, the execute sentinel's, then the batch count as the last mark.
  std::vector<std::uint32_t> marks(24, 1);
  marks.push_back(23);
  EXPECT_EQ(writes_to(0x302C), marks);
  // After the final handshake, the mark register reads 0 again.
  EXPECT_EQ(sim.peek(0x302C), 0u);
  EXPECT_EQ(sim.stage(), vrk_sim::SimStage::Application);

  // 17 frames per minimal tile: 0x1000 + 64 * 17 * 1024 bytes per batch.
  const auto lines = capture.lines();
  const auto batches = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("submitting application tile batch") != std::string::npos &&
           line.find("transport_bytes=1118208") != std::string::npos;
  });
  EXPECT_EQ(batches, 23);
  EXPECT_THAT(lines.front(), HasSubstr("INFO loading application tile_count=1472 final_mark=0"));
  EXPECT_THAT(lines.back(), HasSubstr("INFO application loaded and initial synchronization completed tile_count=1472"));

  // Every tile's memory reads back as its image, through the debug interface.
  sim.set_trace_registers(false);
  // Tile images start at the secondary-loader address 0x4C010, so image byte `at` is read back at
  // 0x4C010 + at.
  for (const auto& tile : app.tiles) {
    const auto image = app.tile_image(tile.physical_tile);
    ASSERT_TRUE(image);
    for (std::size_t at = 0; at < image->size(); at += 4) {
      auto word = device.read_tile_word(static_cast<std::uint16_t>(tile.physical_tile),
                                        static_cast<std::uint32_t>(0x4C010 + at));
      ASSERT_TRUE(word) << word.error().message();
      ASSERT_EQ(*word, le32(*image, at)) << "tile " << tile.physical_tile << " offset " << at;
    }
  }
  // The zero fill up to 16,692 bytes reached the tile as well.
  EXPECT_EQ(*device.read_tile_word(1471, 0x4C010 + 16'688), 0u);
}

TEST_F(LoaderTest, TileCountMustBeWholeBatchesOfAtMost2048) {
  struct Case {
    std::size_t tiles;
    const char* outcome;
  };
  // Passing tile counts go on to install the bootloader, here stalled.
  const Case cases[] = {
      {0, "package error: invalid package: application has no tiles"},
      {100, "invalid device data: tile count is not complete loader batches"},
      {2112, "invalid device data: tile count is not complete loader batches"},
      {64, "device timeout: hardware autoloader"},
      {2048, "device timeout: hardware autoloader"},
  };
  // Tile counts must be a positive multiple of 64, no more than 2048. 100 is not a multiple, 2112
  // would be 33 batches, and 0 fails package validation before the log line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tiles);
    Card card;
    // The autoloader stall makes accepted counts stop at a known point, so no full load is needed
    // to tell them apart from rejected ones.
    card.sim.inject_fault(SimFault::at(SimFault::Step::Autoloader, 0));
    card.sim.set_trace_registers(false);
    vrk_base::log::Capture capture("info");
    EXPECT_EQ(outcome(load_on(card.sim, card.device, minimal_package(c.tiles), 0)), c.outcome);
    const auto lines = capture.lines();
    // Validation comes before the log line, the tile count after it.
    ASSERT_EQ(lines.size(), c.tiles == 0 ? 0u : 1u);
    if (!lines.empty()) {
      EXPECT_THAT(lines.front(), HasSubstr("loading application tile_count=" + std::to_string(c.tiles)));
    }
  }
}

TEST_F(LoaderTest, EveryTileMustBeginAtTheSecondaryLoaderAddress) {
  struct Case {
    const char* name;
    std::vector<vrk_package::Segment> segments;
    const char* outcome;
  };
  // A tile begins at its lowest segment address. With no segments that is None, and a segment at
  // 0x4C000 (311296) wins over one at 0x4C010.
  const Case cases[] = {
      {"no segments", {}, "invalid device data: tile 7 begins at None, not secondary-loader address 0x4c010"},
      {"lowest at 0x4C000",
       {{.address = 0x4C010, .memory_size = 8}, {.address = 0x4C000, .memory_size = 4}},
       "invalid device data: tile 7 begins at Some(311296), not secondary-loader address 0x4c010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = minimal_package(64);
    app.tiles[7].segments = c.segments;
    for (auto& segment : app.tiles[7].segments) segment.blob = 0;
    EXPECT_EQ(outcome(load(app, 0)), c.outcome);
  }
}

TEST_F(LoaderTest, AnUnsuitableTileInALaterBatchIsFoundAfterTheEarlierBatches) {
  auto app = minimal_package(128);
  // Tile 100 lies in the second batch (tiles 64 to 127). Moving its start to 0x4C020 (311328) is
  // only detected after batch 0 has been taken, because each batch is checked as it is reached.
  app.tiles[100].segments.front().address = 0x4C020;
  EXPECT_EQ(outcome(load(app, 0)),
            "invalid device data: tile 100 begins at Some(311328), not secondary-loader address 0x4c010");
  EXPECT_EQ(sim.batches_taken(), 1u);
}

TEST_F(LoaderTest, ValidationComesFirst) {
  auto app = minimal_package(64);
  // Giving tile 3 the physical number of tile 2 makes a duplicate. The empty trace shows the
  // package is rejected before any device access.
  app.tiles[3].physical_tile = 2;
  sim.clear_trace();
  auto loaded = load(app, 0);
  EXPECT_EQ(outcome(loaded), "package error: invalid package: duplicate physical tile 2");
  EXPECT_EQ(loaded.error().kind(), DriverError::Kind::Package);
  EXPECT_TRUE(sim.trace().empty());
}

// 64 tiles whose images span `image_bytes` from the secondary-loader address,
// the first `wider` of them `wider_bytes`.
vrk_package::Application wide_package(std::uint32_t image_bytes, std::size_t wider = 0,
                                      std::uint32_t wider_bytes = 0) {
  // Only the first segment's memory_size changes, so each tile's image runs from 0x4C010 for that
  // many bytes.
  auto app = minimal_package(64);
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    app.tiles[t].segments.front().memory_size = t < wider ? wider_bytes : image_bytes;
  }
  return app;
}

// 644 frames carry up to 644 * 992 = 638,848 image bytes; the whole tile
// memory from 0x4C010 to 0xE8000 is 638,960 bytes, 645 frames. The transport
// buffer holds (0x2842000 - 0x1000) / 1024 = 41,220 frames.
constexpr std::uint32_t k644Frames = 644 * 992;
constexpr std::uint32_t k645Frames = 0xE8000 - 0x4C010;

TEST_F(LoaderTest, SixtyFourTilesOf644FramesFitIntoOneBatch) {
  sim.set_trace_registers(false);
  vrk_base::log::Capture capture("debug");
  // 64 * 644 = 41,216 frames, four short of the 41,220 that the transport holds.
  ASSERT_EQ(outcome(load(wide_package(k644Frames), 0)), "ok");
  // 0x1000 + 64 * 644 * 1024
  EXPECT_THAT(capture.lines(), ::testing::Contains(HasSubstr("transport_bytes=42209280")));
  EXPECT_TRUE(sim.device_faults().empty()) << sim.device_faults().front();
}

TEST_F(LoaderTest, ABatchMayFillTheTransportToItsLastByte) {
  sim.set_trace_registers(false);
  vrk_base::log::Capture capture("debug");
  // 4 * 645 + 60 * 644 = 41,220 frames.
  const auto app = wide_package(k644Frames, 4, k645Frames);
  ASSERT_EQ(outcome(load(app, 0)), "ok");
  // 0x1000 + 41,220 * 1024 = 42,213,376 bytes, the whole transport.
  EXPECT_THAT(capture.lines(), ::testing::Contains(HasSubstr("transport_bytes=42213376")));
  EXPECT_TRUE(sim.device_faults().empty()) << sim.device_faults().front();
  // The last image byte of a whole-memory tile arrived.
  EXPECT_EQ(sim.tile_word(3, 0xE7FFC), 0u);
  EXPECT_EQ(sim.tile_word(3, 0x4C010), 3u);
}

TEST_F(LoaderTest, SixtyFourWholeMemoryTilesExceedTheTransport) {
  // 64 * 645 = 41,280 frames exceeds the 41,220 limit, so the first batch is rejected before the
  // device takes it.
  EXPECT_EQ(outcome(load(wide_package(k645Frames), 0)), "invalid device data: tile batch exceeds transport");
  EXPECT_EQ(sim.batches_taken(), 0u);
}

TEST_F(LoaderTest, TheLastMarkIsTheFinalMarkOrTheBatchCount) {
  struct Case {
    std::uint32_t startup_mark;  // what the simulated application expects
    std::uint32_t final_mark;
    std::uint32_t last_mark;
    const char* outcome;
  };
  // With a final mark of 0, the batch count (1 for 64 tiles) is written last; a mark up to 0xFFFF
  // is written as given. 0x10000 is rejected before the last write. When the application expects a
  // different startup mark, the initial sync times out.
  const Case cases[] = {
      {0, 0, 1, "ok"},
      {5, 5, 5, "ok"},
      {23, 0, 1,
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {0, 0x10000, 1, "invalid device data: HSP mark out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_mark);
    Card card;
    auto app = minimal_package(64);
    app.host_exchange.startup_mark = c.startup_mark;
    EXPECT_EQ(outcome(load_on(card.sim, card.device, app, c.final_mark)), c.outcome);
    std::vector<std::uint32_t> marks;
    for (const auto& [at, value] : card.sim.register_writes()) {
      if (at == 0x302C) marks.push_back(value);
    }
    // Batch, sentinel, last mark (none when it is out of range).
    ASSERT_EQ(marks.size(), c.final_mark > 0xFFFF ? 2u : 3u);
    EXPECT_EQ(marks.back(), c.last_mark);
  }
}

// The trace from the last read of the host mark register on.
std::vector<std::string> trace_after_last_mark_read(const vrk_sim::Simulator& sim) {
  const auto& trace = sim.trace();
  // If the trace has no mark read, `last` stays 0 and the returned lines start at index 1.
  std::size_t last = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].kind == TraceEvent::Kind::Load && trace[i].a == 0x302C) last = i;
  }
  std::vector<std::string> lines;
  for (std::size_t i = last + 1; i < trace.size(); ++i) lines.push_back(trace[i].text());
  return lines;
}

// The guard's restore of all exchange-block registers and CCSR.
std::vector<std::string> restore_all_lines(std::uint32_t ccsr) {
  std::vector<std::string> lines;
  // Each exchange-block register is restored to the control value of its group of eight, `i / 8`.
  // CCSR is then written back and read once.
  for (std::uint32_t i = 0; i < xb::kInstances; ++i) {
    lines.push_back(fmt::format("store 0x{:x} = 0x{:x}", xb::address(i), xb::control(i / 8)));
  }
  lines.push_back(fmt::format("store 0x2000 = 0x{:x}", ccsr));
  lines.push_back(fmt::format("load 0x2000 -> 0x{:x}", ccsr));
  return lines;
}

TEST_F(LoaderTest, ABatchNeverTakenTimesOutWithTheDeviceRestoredAndTheBufferReleased) {
  constexpr std::uint32_t kCcsr = 0x40F;
  // Poking a known CCSR value lets the test check that exactly this value is written back at
  // teardown.
  sim.poke(vrk_driver::kCcsrRegister, kCcsr);
  // Batch 0 is never taken, so the mark-register wait runs out its timeout, which lies between 10
  // and 11 simulated seconds.
  sim.inject_fault(SimFault::at(SimFault::Step::Batch, 0));
  const auto start = sim.now();
  auto loaded = load(minimal_package(64), 0);
  EXPECT_EQ(outcome(loaded),
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_EQ(loaded.error().kind(), DriverError::Kind::Timeout);
  EXPECT_GE(sim.now() - start, std::chrono::seconds(10));
  EXPECT_LT(sim.now() - start, std::chrono::seconds(11));

  // Registers restored, then index 0 detached, then the buffer unmapped.
  auto expected = restore_all_lines(kCcsr);
  // 42213376 is the transport size, 0x1000 + 41,220 * 1024, so the whole mapping is released after
  // the detach.
  expected.push_back("ioctl 0xc008ed0c detach host buffer 0");
  expected.push_back("munmap host 42213376");
  EXPECT_EQ(trace_after_last_mark_read(sim), expected);
  // After the failed load, no attachment or host mapping remains, and CCSR holds its original
  // value.
  EXPECT_TRUE(sim.attachments().empty());
  EXPECT_EQ(sim.host_mappings(), 0u);
  EXPECT_EQ(sim.peek(vrk_driver::kCcsrRegister), kCcsr);
}

TEST_F(LoaderTest, EveryHandshakeWrapsItsWaitInItsOwnText) {
  struct Case {
    SimFault fault;
    const char* outcome;
  };
  // Two batches: the last mark is 2.
  const Case cases[] = {
      {SimFault::at(SimFault::Step::Batch, 1),
       "bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {SimFault::at(SimFault::Step::BeforeSentinel),
       "before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {SimFault::at(SimFault::Step::Sentinel),
       "execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {SimFault::at(SimFault::Step::InitialSync),
       "application initial sync: device timeout: HSP register 0x302c: expected 0, observed 2"},
  };
  // Each fault stalls a different handshake of a two-batch load. The timeout is wrapped in that
  // step's name, and every path still detaches and unmaps the buffer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    Card card;
    card.sim.inject_fault(c.fault);
    card.sim.set_trace_registers(false);
    EXPECT_EQ(outcome(load_on(card.sim, card.device, minimal_package(128), 0)),
              fmt::format("device timeout: {}", c.outcome));
    EXPECT_TRUE(card.sim.attachments().empty());
    EXPECT_EQ(card.sim.host_mappings(), 0u);
  }
}

TEST_F(LoaderTest, ASuccessfulLoadRestoresTheDeviceTwiceThenReleasesTheBuffer) {
  constexpr std::uint32_t kCcsr = 0x402;
  sim.poke(vrk_driver::kCcsrRegister, kCcsr);
  ASSERT_EQ(outcome(load(minimal_package(64), 0)), "ok");
  // `restore_all` of the last step, then the guard's own when it goes.
  auto expected = restore_all_lines(kCcsr);
  const auto again = restore_all_lines(kCcsr);
  expected.insert(expected.end(), again.begin(), again.end());
  // The buffer is released only after both restores, in the same detach-then-unmap order as on the
  // timeout path.
  expected.push_back("ioctl 0xc008ed0c detach host buffer 0");
  expected.push_back("munmap host 42213376");
  EXPECT_EQ(trace_after_last_mark_read(sim), expected);
}

}  // namespace
}  // namespace vrk_driver_test
