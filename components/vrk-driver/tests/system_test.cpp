// The real system calls, exercised without a card.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <pthread.h>

#include "vrk_driver/driver.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_driver {
namespace {

using vrk_testing::ErrorIs;

// Counts the entries in /proc/self/fd, including the descriptor the iterator itself holds open.
// Every count in a test includes that one, so equal counts still mean no descriptor was left open.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A seam that does nothing and fails nothing; tests override what they need.
struct InertPlatform : Platform {
  std::expected<int, OsError> open(const char*, int) override { return 3; }
  void close(int) noexcept override {}
  std::expected<long, OsError> ioctl(int, unsigned long, unsigned long) override { return 0; }
  std::expected<void*, OsError> mmap(std::size_t, int, int, int, off_t) override {
    return std::unexpected(OsError{ENOMEM});
  }
    void munmap(void*, std::size_t) noexcept override {}
    std::size_t page_size() override { return 4096; }
    std::expected<void, OsError> block_all_signals() override { return {}; }
    std::uint32_t load32(const volatile std::uint32_t*) override { return 0; }
    void store32(volatile std::uint32_t*, std::uint32_t) override {}
    void fence() override {}
    std::chrono::nanoseconds now() override { return {}; }
    void sleep(std::chrono::nanoseconds) override {}
};

// Same as the fixture's outcome helper; this file is in namespace vrk_driver and does not include
// the fixture.
template <class E>
std::string outcome(const E& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(SystemPlatformTest, NodeWithoutMappingFailsAtTheMappingAndIsClosed) {
  const auto before = open_descriptor_count();
  auto device = Device::open("/dev/null");
  // /dev/null opens but cannot be mapped, so open fails at the mapping with ENODEV, and the
  // descriptor is closed again.
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(device.error().text(), "map configuration BAR");
  EXPECT_THAT(device, ErrorIs("map configuration BAR: No such device (os error 19)"));
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(SystemPlatformTest, NodeWithoutRequestsFailsToAttachAndIsReleased) {
  const auto before = open_descriptor_count();
  auto device = Device::open("/dev/zero");
  // /dev/zero maps, but the attach request gets ENOTTY, and the descriptor is still released.
  EXPECT_EQ(outcome(device), "attach VRK: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(SystemPlatformTest, MissingNode) {
  EXPECT_EQ(outcome(Device::open("/nonexistent/vrk0")), "open VRK device: No such file or directory (os error 2)");
}

TEST(SystemPlatformTest, HostBuffersAreZeroedMappings) {
  auto one = HostBuffer::create(1);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->bytes().size(), 1u);
  EXPECT_EQ(one->bytes()[0], 0);
  one->bytes_mut()[0] = 0x5A;
  EXPECT_EQ(one->bytes()[0], 0x5A);
  // A zero-byte request is refused with EINVAL instead of giving an empty buffer.
  EXPECT_EQ(outcome(HostBuffer::create(0)), "allocate pinned host buffer: Invalid argument (os error 22)");
  EXPECT_EQ(system_platform().page_size(), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

TEST(SystemPlatformTest, BlockingSignalsBlocksEveryBlockableSignalOfTheCallingThread) {
  // Never on the test runner's own thread: a helper thread takes the mask.
  bool blocked_all = false;
  std::string result;
  std::thread helper([&] {
    // block_device_interrupt_signals changes the mask of the thread that calls it, so it runs on a
    // helper thread. SIG_BLOCK with a null set only reads the mask back.
    result = outcome(block_device_interrupt_signals());
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // SIGRTMAX is checked besides the standard signals, so real-time signals are covered too.
    blocked_all = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                  sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGRTMAX) == 1;
  });
  helper.join();
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(blocked_all);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  // The runner's thread is left as it was, with SIGINT still unblocked.
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

TEST(SystemPlatformTest, ClockIsMonotonicAndSleepsAdvanceIt) {
  Platform& platform = system_platform();
  const auto start = platform.now();
  platform.sleep(std::chrono::microseconds(100));
  // Only a lower bound is checked, because a real sleep may overshoot.
  EXPECT_GE(platform.now() - start, std::chrono::microseconds(100));
}

TEST(SystemPlatformTest, ScopedPlatformsNestAndRestore) {
  EXPECT_EQ(&current_platform(), &system_platform());
  struct Marker : InertPlatform {
    // Marker makes open fail with EPERM, so Device::open shows which platform is installed.
    std::expected<int, OsError> open(const char*, int) override { return std::unexpected(OsError{EPERM}); }
  } outer, inner;
  {
    ScopedPlatform a(outer);
    {
      ScopedPlatform b(inner);
      EXPECT_EQ(&current_platform(), &inner);
    }
    EXPECT_EQ(&current_platform(), &outer);
    EXPECT_EQ(outcome(Device::open("/dev/zero")), "open VRK device: Operation not permitted (os error 1)");
  }
  EXPECT_EQ(&current_platform(), &system_platform());
}

TEST(SystemPlatformTest, PositiveRequestResultIsARefusal) {
  // A driver that answers a request with a positive value has not done it;
  // errno says nothing then, so the failure carries EIO.
  struct PositiveIoctl : InertPlatform {
    // mmap returns this 16-byte array, so the open gets past the mapping and reaches the attach
    // request.
    alignas(4) std::uint8_t window[16] = {};
    std::size_t closes = 0;
    std::expected<int, OsError> open(const char*, int) override { return 7; }
    void close(int) noexcept override { ++closes; }
    std::expected<long, OsError> ioctl(int, unsigned long, unsigned long) override { return 1; }
    std::expected<void*, OsError> mmap(std::size_t, int, int, int, off_t) override { return window; }
  } platform;
  ScopedPlatform scope(platform);
  // ioctl returning 1 makes the attach fail with EIO, and the descriptor from open is closed
  // exactly once.
  EXPECT_EQ(outcome(Device::open("/dev/vrk0")), "attach VRK: Input/output error (os error 5)");
  EXPECT_EQ(platform.closes, 1u);
}

}  // namespace
}  // namespace vrk_driver
