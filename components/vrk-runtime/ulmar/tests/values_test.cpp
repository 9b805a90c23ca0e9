#include "ulmar/values.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/siglip/precision.hpp"
#include "vrk_testing/matchers.hpp"
#include "vrk_testing/rows.hpp"
#include "vrk_testing/threads.hpp"

namespace ulmar {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Weights long enough to be read in several slices, with `placed` values
// (index, value) put among ordinary ones.
std::vector<float> weights(std::size_t count, std::vector<std::pair<std::size_t, float>> placed) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 97) * 0.25F - 12.0F;
  for (const auto& [index, value] : placed) values[index] = value;
  return values;
}

TEST(FirstUnusableValue, FindsTheLowestIndexWhereverTheSlicesAre) {
  struct Row {
    const char* name;
    std::vector<float> values;
    bool binary16;
    std::size_t expected;  // values.size() when none
  };
  const Row rows[] = {
      {"nothing to check", {}, true, 0},
      {"ordinary weights", weights(200'001, {}), true, 200'001},
      {"a NaN in the last partial slice", weights(200'001, {{200'000, kNaN}}), false, 200'000},
      {"two slices fail: the earlier one counts", weights(300'000, {{250'000, kNaN}, {70'000, -kInfinity}}), false,
       70'000},
      {"two failures in one slice", weights(300'000, {{131'075, kInfinity}, {131'074, kNaN}}), false, 131'074},
      {"binary16's range matters only when asked for", weights(140'000, {{5, 70000.0F}}), false, 140'000},
      {"beyond binary16", weights(140'000, {{70'000, 70000.0F}, {130'000, kNaN}}), true, 70'000},
      // 65504 is binary16's largest value; up to 65520 rounds down to it.
      {"rounds down to binary16's largest", weights(140'000, {{1, 65504.0F}, {2, -65519.0F}}), true, 140'000},
      {"rounds up to binary16's infinity", weights(140'000, {{1, 65519.0F}, {139'999, -65520.0F}}), true, 139'999},
  };
  vrk_testing::for_each_row(rows, [](const Row& row) {
    EXPECT_EQ(first_unusable_value(vrk_models::F32View(std::as_bytes(std::span(row.values))), row.binary16),
              row.expected);
  });
}

// The check hands back the largest magnitude of the values it let pass,
// wherever its slice is and whatever its sign: the 8-bit weight scales are
// taken from it instead of from a second read.
TEST(RefuseUnusableValues, ReturnsTheLargestMagnitude) {
  struct Row {
    const char* name;
    std::vector<float> values;
    bool binary16;
    float largest;
  };
  const Row rows[] = {
      {"nothing", {}, false, 0.0F},
      {"ordinary weights", weights(200'001, {}), true, 12.0F},
      {"in the last partial slice", weights(200'001, {{200'000, -1e30F}}), false, 1e30F},
      {"in an early slice, negative", weights(300'000, {{70'000, -4096.5F}}), true, 4096.5F},
      {"rounds down to binary16's largest", weights(140'000, {{2, -65519.0F}}), true, 65519.0F},
  };
  vrk_testing::for_each_row(rows, [](const Row& row) {
    EXPECT_THAT(
        refuse_unusable_values(row.name, vrk_models::F32View(std::as_bytes(std::span(row.values))), row.binary16),
        vrk_testing::IsOkAndHolds(std::bit_cast<std::uint32_t>(row.largest)));
  });
}

// The refusal names the tensor, the value and the first index that cannot be
// used.
TEST(RefuseUnusableValues, NamesTheFirstUnusableValue) {
  struct Row {
    const char* name;
    std::vector<float> values;
    bool binary16;
    std::string error;
  };
  const Row rows[] = {
      {"NaN", weights(200'001, {{200'000, kNaN}}), false, "w holds NaN at element 200000"},
      {"earlier slice counts", weights(300'000, {{250'000, kNaN}, {70'000, -kInfinity}}), false,
       "w holds -inf at element 70000"},
      {"beyond binary16", weights(140'000, {{70'000, 70000.0F}}), true,
       "w holds 70000 at element 70000, beyond the binary16 range"},
  };
  vrk_testing::for_each_row(rows, [](const Row& row) {
    EXPECT_THAT(refuse_unusable_values("w", vrk_models::F32View(std::as_bytes(std::span(row.values))), row.binary16),
                vrk_testing::ErrorIs(row.error));
  });
}

// A hang of the check fails its test within a deadline of its own instead
// of at the test runner's timeout: the process ends with a report.
class HangDeadline {
 public:
  explicit HangDeadline(const char* what)
      : watchdog_([this, what] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, std::chrono::seconds(120), [this] { return done_; })) {
            std::fprintf(stderr, "%s did not end within 120 s\n", what);
            std::_Exit(1);
          }
        }) {}
  ~HangDeadline() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    watchdog_.join();
  }
  HangDeadline(const HangDeadline&) = delete;
  HangDeadline& operator=(const HangDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watchdog_;
};

// Each layer's magnitudes, whoever checked it: with no worker to take the
// check up (a run on one processor) the thread that waits checks the layer
// itself instead of waiting for ever.
TEST(LayerWeightCheck, GivesEveryLayersMagnitudesWithOrWithoutWorkers) {
  const auto model = vrk_models::SiglipWeights::open(ULMAR_SIGLIP_4X128_DIR);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  const std::size_t layers = model->config().num_hidden_layers;
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const HangDeadline deadline("the weight check");
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    LayerWeightCheck check(*model, std::vector<vrk_runtime::siglip::SiglipEncoderPrecision>(layers));
    for (std::size_t layer = 0; layer < layers; ++layer) {
      const vrk_runtime::blocked_data::KnownMagnitudes& known = *check.wait(layer).value();
      for (const char* suffix : vrk_models::kLayerTensorSuffixes) {
        const std::string name = model->layer_name(layer, suffix).value();
        const vrk_models::F32View values = model->tensor_f32_view(name).value();
        EXPECT_EQ(known.find(values.bytes()), refuse_unusable_values(name, values, false).value()) << name;
      }
    }
  }
}

// The worker and the waiting thread claim layers side by side; each layer is
// checked exactly once, however their claims interleave: checks of uneven
// length keep the two meeting at the next claim.
TEST(LayerWeightCheck, ChecksEachLayerOnceUnderContention) {
  constexpr std::size_t kLayers = 512;
  constexpr std::size_t kRounds = 1'000;
  const HangDeadline deadline("the weight check");
  const vrk_parallel::WorkerLimit limit(4);
  vrk_testing::report_threads(4, vrk_parallel::available_threads());
  std::size_t twice = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    std::vector<std::atomic<int>> checks(kLayers);
    {
      LayerWeightCheck check(
          kLayers,
          [&checks](std::size_t layer,
                    vrk_runtime::blocked_data::KnownMagnitudes&) -> std::expected<void, vrk_base::Error> {
            checks[layer].fetch_add(1, std::memory_order_relaxed);
            // Checks of uneven length: 0 to 63 rounds of a loop the compiler
            // keeps.
            std::atomic<std::size_t> sink = 0;
            for (std::size_t spin = 0; spin < layer * 37 % 64; ++spin) sink.store(spin, std::memory_order_relaxed);
            return {};
          });
      for (std::size_t layer = 0; layer < kLayers; ++layer) ASSERT_TRUE(check.wait(layer).has_value());
    }
    for (const std::atomic<int>& count : checks) twice += count.load() != 1;
  }
  EXPECT_EQ(twice, 0u);
}

// What a check throws on a worker (an allocation that fails) reaches the
// thread that waits for that layer, which would otherwise wait for ever;
// the layers before it are handed over as usual. With workers, nothing is
// waited for until the worker has thrown, so that it, not the waiting
// thread, checks that layer. Without (one processor, or a CPU affinity of
// one, whatever the limit asks), the check runs only when waited for.
void expect_check_exception_where_waited_for(std::size_t threads) {
  constexpr std::size_t kLayers = 64;
  constexpr std::size_t kThrowing = 40;
  SCOPED_TRACE(threads);
  const HangDeadline deadline("the weight check");
  const vrk_parallel::WorkerLimit limit(threads);
  vrk_testing::report_threads(threads, vrk_parallel::available_threads());
  const bool workers = vrk_parallel::available_threads() > 1;
  std::atomic<bool> thrown{false};
  LayerWeightCheck check(
      kLayers,
      [&thrown](std::size_t layer,
                vrk_runtime::blocked_data::KnownMagnitudes&) -> std::expected<void, vrk_base::Error> {
        if (layer == kThrowing) {
          thrown.store(true);
          throw std::bad_alloc();
        }
        return {};
      });
  while (workers && !thrown.load()) std::this_thread::yield();
  for (std::size_t layer = 0; layer < kThrowing; ++layer) ASSERT_TRUE(check.wait(layer).has_value());
  EXPECT_THROW(static_cast<void>(check.wait(kThrowing)), std::bad_alloc);
}

TEST(LayerWeightCheck, AnExceptionOfTheCheckIsThrownWhereTheLayerIsWaitedFor) {
  for (const std::size_t threads : {1, 4}) expect_check_exception_where_waited_for(threads);
}

// Lets the calling process use only the first processor it may use now.
bool pin_to_one_processor() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  if (first == CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// The same in a process that may use one processor, on a machine with
// several: a limit of four threads gets one.
TEST(LayerWeightCheckDeathTest, AnExceptionOnOneProcessorIsThrownWhereTheLayerIsWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!pin_to_one_processor()) std::_Exit(2);
        // Pinned before the toolkit first counted the processors.
        if (vrk_parallel::available_threads() != 1) std::_Exit(3);
        expect_check_exception_where_waited_for(4);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A layer that holds an unusable value hands its refusal to the thread that
// waits for it; the layers before it are handed over as usual.
TEST(LayerWeightCheck, ARefusalIsReturnedWhereTheLayerIsWaitedFor) {
  constexpr std::size_t kLayers = 8;
  constexpr std::size_t kRefused = 5;
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const HangDeadline deadline("the weight check");
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    LayerWeightCheck check(
        kLayers,
        [](std::size_t layer, vrk_runtime::blocked_data::KnownMagnitudes&) -> std::expected<void, vrk_base::Error> {
          if (layer == kRefused) return vrk_base::failure("layer 5 holds NaN at element 3");
          return {};
        });
    for (std::size_t layer = 0; layer < kRefused; ++layer) ASSERT_TRUE(check.wait(layer).has_value());
    EXPECT_THAT(check.wait(kRefused), vrk_testing::ErrorIs("layer 5 holds NaN at element 3"));
  }
}

}  // namespace
}  // namespace ulmar
