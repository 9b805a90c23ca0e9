/*
 * Unit and death tests for the base library. They cover checked arithmetic and narrowing,
 * alignment, debug and float display, half-precision conversion, UTF-8 validation, error wrapping,
 * huge-page growth, SHA-256 and fatal exits. Several tests loop over tables of cases and print the
 * failing case. The death tests run the call in a child process and expect exit code 101 with the
 * report or assertion text on stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/error.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_base/sha256.hpp"
#include "vrk_base/utf8.hpp"

namespace {

using namespace vrk_base;

// 0xFFFFFFF0 + 0xF is exactly the uint32 maximum, while + 0x10 would be 2^32, so that form yields
// no value. The signed rows check both ends: INT64_MIN − 1 and int8 127 + 1.
TEST(Checked, Arithmetic) {
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFF0u, 0xFu), 0xFFFFFFFFu);
  EXPECT_FALSE(checked_add<std::uint32_t>(0xFFFFFFF0u, 0x10u));
  EXPECT_FALSE(checked_sub<std::uint64_t>(1, 2));
  EXPECT_EQ(checked_sub<std::int64_t>(1, 2), -1);
  EXPECT_FALSE(checked_sub<std::int64_t>(std::numeric_limits<std::int64_t>::min(), 1));
  // 255 × 257 = 65535 still fits uint16, while 256 × 256 = 65536 does not. −65536 × 65536 = −2^32
  // lies below the int32 range.
  EXPECT_EQ(checked_mul<std::uint16_t>(255, 257), 65535);
  EXPECT_FALSE(checked_mul<std::uint16_t>(256, 256));
  EXPECT_FALSE(checked_mul<std::int32_t>(-65536, 65536));
  EXPECT_FALSE(checked_add<std::int8_t>(127, 1));
}

// narrow yields a value only when the target can represent it. 65536 and 2^32 are one past the
// uint16 and uint32 ranges, −1 has no unsigned form, 200 exceeds int8's 127, and −128 is int8's
// lowest value.
TEST(Checked, Narrow) {
  EXPECT_EQ(narrow<std::uint16_t>(65535u), 65535);
  EXPECT_FALSE(narrow<std::uint16_t>(65536u));
  EXPECT_FALSE(narrow<std::uint32_t>(-1));
  EXPECT_FALSE(narrow<std::int8_t>(200));
  EXPECT_EQ(narrow<std::int8_t>(-128), -128);
  EXPECT_EQ(narrow<std::uint64_t>(std::int64_t{5}), 5u);
  EXPECT_FALSE(narrow<std::uint32_t>(std::uint64_t{1} << 32));
}

TEST(Align, RoundsUpToTheAlignment) {
  struct Case {
    std::uint32_t value, alignment, expected;
  };
  const Case cases[] = {{0, 8, 0},
                        {1, 8, 8},
                        {8, 8, 8},
                        {0x1010, 0x20, 0x1020},
                        {0x1001, 0x20, 0x1020},
                        {0x1020, 0x20, 0x1020},
                        {7, 3, 9},
                        {5, 1, 5},
                        {0xFFFFFFF8u, 8, 0xFFFFFFF8u}};
  // Every row goes through both the asserting and the checked form. {7, 3, 9} shows that rounding
  // up accepts an alignment that is not a power of two, and {0xFFFFFFF8, 8} shows that the top
  // aligned value stays put.
  for (const Case& c : cases) {
    EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << "/" << c.alignment;
    EXPECT_EQ(checked_align_up(c.value, c.alignment), c.expected) << c.value << "/" << c.alignment;
  }
  // 0xFFFFFFF9 rounds to 2^32: one past the type.
  EXPECT_FALSE(checked_align_up<std::uint32_t>(0xFFFFFFF9u, 8));
  // A zero alignment has no multiple to round to.
  EXPECT_FALSE(checked_align_up<std::uint32_t>(5, 0));
  // The same value in 64 bits does not wrap.
  EXPECT_EQ(align_up<std::uint64_t>(0xFFFFFFF9u, 8), std::uint64_t{1} << 32);
  // 0x5BFFF is one below 0x5C000, so it drops to the previous multiple of 0x4000, which is
  // 0x58000. An exact multiple stays where it is.
  EXPECT_EQ(align_down<std::uint32_t>(0x5BFFF, 0x4000), 0x58000u);
  EXPECT_EQ(align_down<std::uint64_t>(0x5C000, 0x4000), 0x5C000u);
}

// The fallible forms fail with the general error: the caller's overflow
// text, the executable's narrowing text.
TEST(Align, FallibleFormsFailWithTheCallersText) {
  // 0xFFFFFFF1 rounds to 0xFFFFFFF8, still in range. 0xFFFFFFF9 would need 2^32, so it returns the
  // failure carrying the caller's text.
  EXPECT_EQ(align_up_or_error<std::uint32_t>(0xFFFFFFF1u, 8, "plan address overflow"), 0xFFFFFFF8u);
  EXPECT_EQ(align_up_or_error<std::uint32_t>(0xFFFFFFF9u, 8, "plan address overflow"),
            failure("plan address overflow"));
  EXPECT_EQ(narrow_or_error<std::uint16_t>(65535u), 65535);
  EXPECT_EQ(narrow_or_error<std::uint16_t>(65536u), failure(kNarrowingFailure));
}

// The asserting forms end the child with code 101 on overflow, on a zero alignment, and on
// align_down given 12, which is not a power of two.
TEST(AlignDeathTest, OverflowZeroAlignmentAndNonPowerOfTwoAssert) {
  EXPECT_EXIT(align_up<std::uint32_t>(0xFFFFFFF9u, 8), testing::ExitedWithCode(101), "assertion failed");
  EXPECT_EXIT(align_up<std::uint32_t>(5, 0), testing::ExitedWithCode(101), "assertion failed");
  EXPECT_EXIT(align_down<std::uint32_t>(0x100, 12), testing::ExitedWithCode(101), "assertion failed");
}

TEST(Display, DebugForms) {
  EXPECT_EQ(debug_str("plain"), "\"plain\"");
  EXPECT_EQ(debug_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_str("l1\nl2\tx\r\x1b"), "\"l1\\nl2\\tx\\r\\u{1b}\"");
  EXPECT_EQ(debug_str(std::string_view("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug_str("it's é"), "\"it's é\"");
  EXPECT_EQ(debug_option(std::string("3")), "Some(3)");
  EXPECT_EQ(debug_option(std::nullopt), "None");
  const std::vector<int> items{1, 2, 3};
  EXPECT_EQ(debug_list(items, [](int v) { return std::to_string(v); }), "[1, 2, 3]");
  EXPECT_EQ(debug_list(std::vector<int>{}, [](int v) { return std::to_string(v); }), "[]");
  // A tuple with no fields prints its name alone, with no parentheses. A struct writes name: value
  // pairs, separated by commas, inside braces.
  EXPECT_EQ(DebugTuple("Count").field("0").finish(), "Count(0)");
  EXPECT_EQ(DebugTuple("Home").finish(), "Home");
  EXPECT_EQ(DebugStruct("HomeAlias").field("source", "TensorId(5)").finish(),
            "HomeAlias { source: TensorId(5) }");
  EXPECT_EQ(DebugStruct("P").field("a", "1").field("b", debug_str("x")).finish(), "P { a: 1, b: \"x\" }");
}

TEST(Display, Floats) {
  struct Case {
    float value;
    const char* display;
    const char* debug;
  };
  // Display writes plain decimals and drops a trailing .0. Debug keeps .0 on whole values and uses
  // an exponent for very small or large magnitudes, as 1e-5 and 1e20 show. Both keep the sign of
  // negative zero, and 0.2f prints without its binary tail.
  const Case cases[] = {
      {0.2f, "0.2", "0.2"},
      {0.995f, "0.995", "0.995"},
      {0.00001f, "0.00001", "1e-5"},
      {100.0f, "100", "100.0"},
      {1.5f, "1.5", "1.5"},
      {0.0f, "0", "0.0"},
      {-0.0f, "-0", "-0.0"},
      {1e20f, "100000000000000000000", "1e20"},
      {-2.5e-7f, "-0.00000025", "-2.5e-7"},
      {std::numeric_limits<float>::infinity(), "inf", "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_f32(c.value), c.display);
    EXPECT_EQ(debug_f32(c.value), c.debug);
  }
  EXPECT_EQ(display_f64(0.1), "0.1");
  EXPECT_EQ(display_f64(1e-5), "0.00001");
  EXPECT_EQ(display_f64(123456.789), "123456.789");
  EXPECT_EQ(debug_f64(1.0), "1.0");
}

TEST(Half, Conversions) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  // 65504 is the largest finite half, 0x7bff. 65519.99 still rounds down to it, but 65520 is the
  // midpoint to the next step, 65536. That tie goes to the even pattern 0x7c00, which is infinity.
  const Case cases[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {70000.0f, 0x7c00},
      {65504.0f, 0x7bff},
      {65519.99f, 0x7bff},
      {65520.0f, 0x7c00},
      {-65520.0f, 0xfc00},
      {std::ldexp(1.0f, -24), 0x0001},               // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},               // half of it: a tie, to even (zero)
      {std::ldexp(3.0f, -25), 0x0002},               // 1.5 ulp: a tie, to even (two)
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},        // tie between 1 and next: to even
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},        // tie: to even (up)
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16_bits(c.value), c.bits) << c.value;
  // NaN must stay NaN: all exponent bits set and a nonzero mantissa, because a zero mantissa there
  // is infinity.
  const std::uint16_t nan = f32_to_f16_bits(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
  EXPECT_TRUE(std::isnan(f16_bits_to_f32(0x7e00)));
  EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_bits_to_f32(0x7bff), 65504.0f);
  // The counter is uint32 so that it can reach 0x10000 and stop; a uint16 counter would wrap and
  // never end. Every non-NaN pattern, including zeros, subnormals and infinities, must survive the
  // widen-and-narrow round trip bit for bit.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto h = static_cast<std::uint16_t>(bits);
    if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) continue;  // NaNs
    ASSERT_EQ(f32_to_f16_bits(f16_bits_to_f32(h)), h);
  }
}

// Provides message() and source_chain(). The Error test below converts this struct and expects its
// chain as the Error's sources.
struct FakeComponentError {
  std::string message() const { return "exchange lowering failed: exchange count 0 is outside 1..=4148"; }
  std::vector<std::string> source_chain() const { return {"exchange count 0 is outside 1..=4148"}; }
};

// The rows reject each way a sequence can break: a continuation byte or 0xFF in lead position, a
// lead at the end, an overlong form, a surrogate, and the first four-byte value past U+10FFFF. For
// the overlong row, 0xC0 keeps payload 0, then 0xAF adds 0x2F, which is below the two-byte minimum
// 0x80.
TEST(Utf8, WellFormedOnly) {
  const struct {
    const char* name;
    std::string_view text;
    bool valid;
  } rows[] = {
      {"empty", "", true},
      {"ASCII", "f16", true},
      {"two bytes", "\xC3\xA9", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"byte FF", "\xFF", false},
      {"truncated", "a\xC3", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(valid_utf8(row.text), row.valid);
  }
}

// An Error built from text has no sources. One converted from a component error keeps that error's
// chain. report() prints "Error:" with the message, then one "Caused by:" line per source.
TEST(Error, ConvertsComponentErrorsAndTexts) {
  const Error from_text("SigLIP batch size exceeds u16");
  EXPECT_EQ(from_text.message(), "SigLIP batch size exceeds u16");
  EXPECT_TRUE(from_text.sources().empty());
  const Error wrapped = FakeComponentError{};
  EXPECT_EQ(wrapped.message(), FakeComponentError{}.message());
  ASSERT_EQ(wrapped.sources().size(), 1u);
  EXPECT_EQ(wrapped.report(),
            "Error: exchange lowering failed: exchange count 0 is outside 1..=4148\n"
            "Caused by: exchange count 0 is outside 1..=4148\n");
}

// Growth through the huge-page helpers keeps every element and grows like
// push_back: at least to the size asked for, at least doubling; buffers below
// a huge page take the plain reserve; strings move into the new buffer.
TEST(HugePages, GrowthKeepsElementsAndGrowsGeometrically) {
  // Two huge pages' worth of uint64, so this reservation is above the size that takes the plain
  // reserve.
  const std::size_t large = 2 * kHugePageBytes / sizeof(std::uint64_t);
  std::vector<std::uint64_t> numbers = {7, 8, 9};
  reserve_with_huge_pages(numbers, large);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{7, 8, 9}));
  EXPECT_GE(numbers.capacity(), large);
  const std::uint64_t* before = numbers.data();
  reserve_with_huge_pages(numbers, 4);  // already room: nothing moves
  EXPECT_EQ(numbers.data(), before);
  numbers.resize(large, 5);
  grow_with_huge_pages(numbers, large + 1);
  EXPECT_GE(numbers.capacity(), 2 * large);
  ASSERT_EQ(numbers.size(), large);
  EXPECT_EQ(numbers[2], 9u);
  EXPECT_EQ(numbers.back(), 5u);

  std::vector<std::string> texts = {std::string(40, 'a'), "b"};
  // Just over one huge page of std::string, so the long and the short string must both reach the
  // new buffer intact.
  grow_with_huge_pages(texts, kHugePageBytes / sizeof(std::string) + 1);
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(40, 'a'), "b"}));
  std::vector<std::uint8_t> small = {1};
  grow_with_huge_pages(small, 3);
  EXPECT_EQ(small, std::vector<std::uint8_t>{1});
  EXPECT_GE(small.capacity(), 3u);
  advise_huge_pages(small.data(), small.size());  // no whole huge page inside: nothing to advise

  // From kQuadruplingBytes of capacity on, growth quadruples. Nothing is
  // written, so the larger buffer stays address space.
  std::vector<std::uint8_t> big;
  // Capacity ends just below kQuadruplingBytes, so the next growth still doubles and lands between
  // 2× and 4× of it.
  reserve_with_huge_pages(big, kQuadruplingBytes - 1);
  grow_with_huge_pages(big, big.capacity() + 1);
  EXPECT_GE(big.capacity(), 2 * (kQuadruplingBytes - 1));
  EXPECT_LT(big.capacity(), 4 * (kQuadruplingBytes - 1));
  // Once capacity reaches kQuadruplingBytes, the next growth must be at least fourfold.
  big.reserve(kQuadruplingBytes);
  const std::size_t quadrupled_from = big.capacity();
  grow_with_huge_pages(big, quadrupled_from + 1);
  EXPECT_GE(big.capacity(), 4 * quadrupled_from);
  EXPECT_TRUE(big.empty());
}

struct Sha256Vector {
  std::string message;
  std::string digest;
};

// Known SHA-256 test messages with their hex digests. The 56-byte message needs a second block for
// its padding, and the million-byte one exercises long inputs.
std::vector<Sha256Vector> sha256_vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// Writes two lower-case hex digits per byte, the same spelling as the expected digests.
std::string hex(const Sha256Digest& digest) {
  std::string text;
  for (const std::uint8_t byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

Sha256Digest sha256_of(const std::string& message) {
  // Views the string's chars as bytes for the span overload.
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  const std::vector<Sha256Vector> vectors = sha256_vectors();
  for (const auto& [message, digest] : vectors) {
    EXPECT_EQ(hex(sha256_of(message)), digest) << message.size();
    // Pieces of 1 and 63 bytes cross block boundaries at every offset; a
    // one-shot digest between them must not disturb the running one.
    Sha256 incremental;
    // at runs 0, 1, 64, 65, 128 and so on, so each 64-byte block is split after its first byte and
    // the next piece ends on the block boundary. For the empty message the loop never runs, and
    // finish() alone must give the empty-input digest.
    for (std::size_t at = 0, piece = 1; at < message.size(); at += piece, piece = piece == 1 ? 63 : 1) {
      incremental.update(std::string_view(message).substr(at, piece));
      // After the first piece, sha256() reuses this thread's shared context while the incremental
      // object keeps its own context mid-stream.
      if (at == 0) {
        EXPECT_EQ(hex(sha256_of(vectors[1].message)), vectors[1].digest);
      }
    }
    EXPECT_EQ(hex(incremental.finish()), digest) << message.size();
  }
}

// Six threads each compute 40 digests of the first three vectors, so the per-thread contexts of
// sha256() run concurrently. Each thread appends only to its own preallocated results row, so no
// lock is needed.
TEST(Sha256, ThreadsDigestingAtOnceAgree) {
  const std::vector<Sha256Vector> vectors = sha256_vectors();
  std::vector<std::vector<std::string>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the vectors from its own start, many times over.
      for (std::size_t i = 0; i < 40; ++i) results[t].push_back(hex(sha256_of(vectors[(t + i) % 3].message)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    for (std::size_t i = 0; i < results[t].size(); ++i)
      EXPECT_EQ(results[t][i], vectors[(t + i) % 3].digest) << t << " " << i;
  }
}

TEST(FatalDeathTest, FatalExits101WithReport) {
  // fatal prints the error's report, the message followed by each cause, and exits with 101, the
  // same code a failed assertion uses.
  EXPECT_EXIT(fatal(Error("boom", {"inner cause"})), testing::ExitedWithCode(101),
              "Error: boom\nCaused by: inner cause\n");
}

TEST(FatalDeathTest, AssertionExits101) {
  const int x = 3;
  // The assertion text repeats the condition's source. The _MSG form appends ": " and the message.
  EXPECT_EXIT(VRK_ASSERT(x == 4), testing::ExitedWithCode(101), "assertion failed: x == 4");
  EXPECT_EXIT(VRK_ASSERT_MSG(x == 4, "tile out of table"), testing::ExitedWithCode(101),
              "assertion failed: x == 4: tile out of table");
}

}  // namespace
