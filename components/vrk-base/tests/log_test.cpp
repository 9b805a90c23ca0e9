/*
 * Tests the logging library through a Capture, which sets a filter spec, an output format and a
 * fixed clock, and returns the lines written. One shared pair of events is checked in both text
 * and JSON form. Other tests cover span nesting order, filter parsing and its fallback to info,
 * fields left unevaluated when the level is off, and lines kept whole with several writers at
 * once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vrk_base/log.hpp"

namespace {

using vrk_base::log::Capture;
using vrk_base::log::Filter;
using vrk_base::log::Format;
using vrk_base::log::Level;
using vrk_base::log::Span;

// 2026-12-12T11:14:31.000042Z
std::chrono::system_clock::time_point fixed_time() {
  // A fixed instant with 42 microseconds, so each timestamp shows all six fractional digits and
  // every line compares exactly.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797074071) +
                                               std::chrono::microseconds(42));
}

void emit_sample() {
  // Logged before the span opens, so this line carries no span; the event below is inside it. The
  // fields cover quoting, a float, a bool, a negative int and a display value, which text writes
  // unquoted.
  VRK_INFO("vrk_runtime", "replaying device configuration", {"register_writes", 12u});
  Span span(Level::Info, "vrk_runtime", "siglip_encoder_layer", {{"layer", 3}});
  VRK_DEBUG("vrk_compiler", "planned SigLIP encoder layer", {"name", "q\"kv"}, {"ratio", 0.5f},
            {"ok", true}, {"delta", -4}, {"shape", vrk_base::log::display("[2, 3]")});
}

TEST(Log, TextLinesWithAndWithoutSpan) {
  Capture cap("debug", Format::Text, fixed_time());
  emit_sample();
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Text pads the level to five characters, hence two spaces before INFO but one before DEBUG.
  EXPECT_EQ(lines[0], "2026-12-12T11:14:31.000042Z  INFO replaying device configuration register_writes=12");
  EXPECT_EQ(lines[1],
            "2026-12-12T11:14:31.000042Z DEBUG siglip_encoder_layer{layer=3}: planned SigLIP encoder layer "
            "name=\"q\\\"kv\" ratio=0.5 ok=true delta=-4 shape=[2, 3]");
}

TEST(Log, JsonLinesWithAndWithoutSpan) {
  Capture cap("debug", Format::Json, fixed_time());
  emit_sample();
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"timestamp":"2026-12-12T11:14:31.000042Z","level":"INFO","fields":{"message":"replaying device configuration","register_writes":12}})");
  // JSON puts the message inside fields and quotes the display value. An event inside a span
  // repeats the span's fields and name under both span and the spans array.
  EXPECT_EQ(lines[1],
            R"({"timestamp":"2026-12-12T11:14:31.000042Z","level":"DEBUG","fields":{"message":"planned SigLIP encoder layer","name":"q\"kv","ratio":0.5,"ok":true,"delta":-4,"shape":"[2, 3]"},"span":{"layer":3,"name":"siglip_encoder_layer"},"spans":[{"layer":3,"name":"siglip_encoder_layer"}]})");
}

TEST(Log, NestedSpansOutermostFirst) {
  Capture cap("trace", Format::Text, fixed_time());
  Span outer(Level::Info, "vrk_runtime", "outer");
  Span inner(Level::Info, "vrk_runtime", "inner", {{"a", 1}, {"b", 2}});
  VRK_TRACE("vrk_x", "waiting for HSP mark");
  ASSERT_EQ(cap.lines().size(), 1u);
  // Spans print outermost first, joined by colons, and show braces only when they have fields.
  EXPECT_EQ(cap.lines()[0], "2026-12-12T11:14:31.000042Z TRACE outer:inner{a=1 b=2}: waiting for HSP mark");
}

TEST(Log, DisabledEventsFormatNothing) {
  Capture cap("info", Format::Text, fixed_time());
  int formatted = 0;
  auto expensive = [&] {
    ++formatted;
    return 1;
  };
  // Under an info filter this debug event is dropped before its fields are built, so expensive()
  // must never run.
  VRK_DEBUG("vrk_exchange", "assembled multicast exchange", {"count", expensive()});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Log, FilterParsing) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"debug", Level::Debug, "vrk_elf", true},
      {"debug", Level::Trace, "vrk_elf", false},
      {"DEBUG", Level::Debug, "vrk_elf", true},
      {"info,vrk_compiler=debug", Level::Debug, "vrk_compiler", true},
      {"info,vrk_compiler=debug", Level::Debug, "vrk_compiler::rowwise", true},
      {"info,vrk_compiler=debug", Level::Debug, "vrk_compilerx", false},
      {"info,vrk_compiler=debug", Level::Debug, "vrk_elf", false},
      {"info,vrk_compiler=debug", Level::Info, "vrk_elf", true},
      {"trace,vrk_elf=off", Level::Info, "vrk_elf", false},
      {"warn", Level::Info, "vrk_elf", false},
      {"off", Level::Info, "vrk_elf", false},
      // Anything unparsable falls back to info.
      {"garbage", Level::Info, "vrk_elf", true},
      {"garbage", Level::Debug, "vrk_elf", false},
      {"vrk_elf=loud", Level::Debug, "vrk_elf", false},
      {"", Level::Info, "vrk_elf", true},
      {"=debug", Level::Debug, "vrk_elf", false},
  };
  for (const auto& c : cases) {
    // A spec is a default level plus target=level overrides. An override covers its target and
    // that target's :: children, but not a longer name that only shares the prefix, and level
    // names ignore case. parse rejects "garbage", while parse_or_info falls back to info, which
    // also covers the empty spec, a bad level and an empty target.
    EXPECT_EQ(Filter::parse_or_info(c.spec).enabled(c.level, c.target), c.enabled)
        << c.spec << " " << c.target;
  }
  EXPECT_FALSE(Filter::parse("garbage").has_value());
  EXPECT_TRUE(Filter::parse("info,vrk_compiler=debug").has_value());
}

TEST(Log, LinesStayWholeAcrossThreads) {
  Capture cap("info", Format::Text, fixed_time());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) VRK_INFO("vrk_runtime", "encoded package blob", {"thread", t}, {"i", i});
    });
  for (auto& th : threads) th.join();
  const auto lines = cap.lines();
  // 400 events from four threads must come out as 400 lines, each starting with a whole prefix, so
  // no write breaks into another line.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("2026-12-12T11:14:31.000042Z  INFO encoded"));
}

}  // namespace
