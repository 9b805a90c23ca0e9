/*
 * Structured logging built on process-wide state: a configuration, filter, sink and clock guarded
 * by one shared mutex, plus a per-thread stack of open spans. Filter::parse turns a
 * comma-separated spec into a default level and per-target directives. enabled first checks a
 * cached most-verbose rank without locking, then runs the full filter under a shared lock.
 * Emitting renders one line as text or JSON, including the calling thread's open spans, then hands
 * it to the sink or writes it to standard output. install sets the configuration once; Capture
 * swaps in a recording sink and a fixed clock and restores the previous state when destroyed.
 */
#include "vrk_base/log.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vrk_base/display.hpp"

namespace vrk_base::log {
namespace {

// Ranks above every level (0 to 4), so the check "level < most_verbose" rejects every level while
// nothing is installed.
constexpr int kOff = 5;

using Sink = std::function<void(std::string_view)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Global {
  std::shared_mutex mutex;  // guards everything below
  Config config;
  Sink sink;    // empty: standard output
  Clock clock;  // empty: system clock
  bool installed = false;
  // Most verbose level any directive passes; kOff before anything is set up,
  // so libraries stay silent unless the executable (or a test) installs a logger.
  std::atomic<int> most_verbose{kOff};
};

// A function-local static is initialised once on first use, even when several threads call this at
// the same time.
Global& global() {
  static Global g;
  return g;
}

struct OpenSpan {
  std::string name;
  std::vector<std::pair<std::string, FieldValue>> fields;
};

// Spans entered on this thread, outermost first. Span pushes and its destructor pops, so spans on
// one thread must end in reverse order of entry.
thread_local std::vector<OpenSpan> open_spans;

// A level name as a rank (kOff for "off"); nullopt when it names no level.
std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff}};
  for (const auto& [name, rank] : kNames)
    if (lower == name) return rank;
  return std::nullopt;
}

// The cast takes ranks 0 to 4 as Level values, the same correspondence level_rank uses in reverse.
std::optional<Level> level_from_rank(int rank) {
  if (rank == kOff) return std::nullopt;
  return static_cast<Level>(rank);
}

// Accepts identifiers (a letter or underscore first, then letters, digits or underscores) joined
// by "::". "vrk_compiler" and "a::b2" pass; "", "::a", "a::", "a:b" and "2a" fail.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  bool at_start = true;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') {
      if (at_start || i + 1 >= target.size() || target[i + 1] != ':') return false;
      ++i;
      at_start = true;
      continue;
    }
    const bool alpha = std::isalpha(static_cast<unsigned char>(c)) || c == '_';
    if (!(alpha || (!at_start && std::isdigit(static_cast<unsigned char>(c))))) return false;
    at_start = false;
  }
  return !at_start;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A missing level means "off" and maps to kOff, the rank no level reaches.
int level_rank(std::optional<Level> level) { return level ? static_cast<int>(*level) : kOff; }

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the named enumerators.
  return "INFO";
}

const char* level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Strings are quoted and escaped through debug_str, Text is written as is, floats use display
// form, and everything else goes through fmt.
std::string text_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, float>) return display_f32(v);
        else if constexpr (std::is_same_v<V, double>) return display_f64(v);
        else if constexpr (std::is_same_v<V, std::string>) return debug_str(v);
        else if constexpr (std::is_same_v<V, Text>) return v.text;
        else return fmt::format("{}", v);
      },
      value);
}

// JSON has no NaN or infinity, so non-finite floats become null. Strings go through nlohmann::json
// so they are quoted and escaped.
std::string json_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
          if (!std::isfinite(v)) return "null";
          if constexpr (std::is_same_v<V, float>) return display_f32(v);
          else return display_f64(v);
        } else if constexpr (std::is_same_v<V, std::string>) return nlohmann::json(v).dump();
        else if constexpr (std::is_same_v<V, Text>) return nlohmann::json(v.text).dump();
        else return fmt::format("{}", v);
      },
      value);
}

std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Splits microseconds since the epoch into whole seconds and a fraction that is never negative.
// For -1 microseconds, division gives 0 seconds with remainder -1, which is corrected to second -1
// with fraction 999999.
std::string timestamp(std::chrono::system_clock::time_point now) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1000000);
  auto fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// Writes the timestamp, then the level padded right to five characters, then each open span as
// name{field=value ...}: outermost first. The message and its name=value fields come last. With
// color on, each part is wrapped in terminal escape sequences that are reset after it.
template <class Fields>
std::string render_text(Level level, std::string_view message, const Fields& fields, bool color,
                        const std::string& ts) {
  std::string out;
  if (color) out += "\x1b[2m" + ts + "\x1b[0m";
  else out += ts;
  out += ' ';
  const std::string lvl = fmt::format("{:>5}", level_name(level));
  if (color) out += std::string(level_color(level)) + lvl + "\x1b[0m";
  else out += lvl;
  out += ' ';
  auto field_text = [&](std::string_view name, const FieldValue& value) {
    if (color) return fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", name, text_value(value));
    return fmt::format("{}={}", name, text_value(value));
  };
  if (!open_spans.empty()) {
    for (const auto& span : open_spans) {
      out += color ? "\x1b[1m" + span.name + "\x1b[0m" : span.name;
      if (!span.fields.empty()) {
        out += color ? "\x1b[1m{\x1b[0m" : "{";
        bool first = true;
        for (const auto& [name, value] : span.fields) {
          if (!first) out += ' ';
          first = false;
          out += field_text(name, value);
        }
        out += color ? "\x1b[1m}\x1b[0m" : "}";
      }
      out += color ? "\x1b[2m:\x1b[0m" : ":";
    }
    out += ' ';
  }
  out += message;
  for (const auto& field : fields) {
    out += ' ';
    out += field_text(field.name, field.value);
  }
  return out;
}

// Span fields come first, each followed by a comma, and "name" always closes the object, so no
// trailing comma appears.
std::string json_span(const OpenSpan& span) {
  std::string out = "{";
  for (const auto& [name, value] : span.fields) out += json_string(name) + ":" + json_value(value) + ",";
  out += "\"name\":" + json_string(span.name) + "}";
  return out;
}

// Builds one object: timestamp, level, and "fields" holding the message and then each field. When
// spans are open, "span" repeats the innermost one and "spans" lists all of them, outermost first.
template <class Fields>
std::string render_json(Level level, std::string_view message, const Fields& fields,
                        const std::string& ts) {
  std::string out = "{\"timestamp\":" + json_string(ts) + ",\"level\":" + json_string(level_name(level)) +
                    ",\"fields\":{\"message\":" + json_string(message);
  for (const auto& field : fields) out += "," + json_string(field.name) + ":" + json_value(field.value);
  out += "}";
  if (!open_spans.empty()) {
    out += ",\"span\":" + json_span(open_spans.back()) + ",\"spans\":[";
    for (std::size_t i = 0; i < open_spans.size(); ++i) {
      if (i) out += ',';
      out += json_span(open_spans[i]);
    }
    out += "]";
  }
  out += "}";
  return out;
}

// Filtering and rendering happen under the shared lock, so the config, sink and clock cannot
// change in the middle of a line. A sink runs with that lock still held, so it must not log,
// install or construct a Capture. Writing to standard output happens after the lock is released.
template <class Fields>
void emit_impl(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  Global& g = global();
  std::string line;
  {
    std::shared_lock lock(g.mutex);
    if (!g.config.filter.enabled(level, target)) return;
    // A clock injected by Capture makes every timestamp equal to its fixed instant.
    const std::string ts = timestamp(g.clock ? g.clock() : std::chrono::system_clock::now());
    line = g.config.format == Format::Json ? render_json(level, message, fields, ts)
                                           : render_text(level, message, fields, g.config.color, ts);
    line += '\n';
    if (g.sink) {
      g.sink(line);
      return;
    }
  }
  // One write per line keeps lines whole when several threads log at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// The caller holds the unique lock. The cached rank is refreshed here, so the lock-free check in
// enabled follows the new filter: "warn,vrk_x=debug" stores rank 1.
void apply(Global& g, Config config) {
  g.config = std::move(config);
  const auto verbose = g.config.filter.most_verbose();
  g.most_verbose.store(level_rank(verbose), std::memory_order_relaxed);
}

}  // namespace

// Splits the spec on commas, trims each part and skips empty parts. A bare level sets the default,
// and a later one overrides an earlier one; "target=level" adds a directive. Any bad part rejects
// the whole spec, and a spec with no non-empty part, such as " , ", gives nullopt.
// "info,vrk_elf=off" gives default Info and one directive with no level.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  // Using "<=" also visits the part after the last comma; setting start to comma + 1 past the end
  // stops the loop.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view part = trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      const auto rank = parse_level(part);
      if (!rank) return std::nullopt;
      filter.default_ = level_from_rank(*rank);
    } else {
      const std::string_view target = trim(part.substr(0, eq));
      const auto rank = parse_level(trim(part.substr(eq + 1)));
      if (!rank || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back(Directive{std::string(target), level_from_rank(*rank)});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

// An unparsable or empty spec falls back to logging at Info and above.
Filter Filter::parse_or_info(std::string_view spec) {
  if (auto parsed = parse(spec)) return *parsed;
  return Filter(Level::Info);
}

// A directive matches its exact target or any target below it after "::". Directive "vrk" matches
// "vrk" and "vrk::elf" but not "vrk_elf". Without a match the default applies.
bool Filter::enabled(Level level, std::string_view target) const {
  std::optional<Level> threshold = default_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    const bool match = target == d.target ||
                       (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                        target.substr(d.target.size(), 2) == "::");
    // The most specific directive wins; of equal ones, the last.
    if (match && (!matched || d.target.size() >= best)) {
      matched = true;
      best = d.target.size();
      threshold = d.level;
    }
  }
  // A threshold of nullopt means off and disables everything. Otherwise, higher ranks are more
  // severe, so a level passes when it is at or above the threshold.
  return threshold && level >= *threshold;
}

// Takes the minimum rank over the default and all directives; when every one of them is off, the
// result is nullopt.
std::optional<Level> Filter::most_verbose() const {
  int rank = level_rank(default_);
  for (const auto& d : directives_) rank = std::min(rank, level_rank(d.level));
  return level_from_rank(rank);
}

// Only the first call takes effect, and later calls return false. Capture changes the
// configuration without setting installed.
bool install(Config config) {
  Global& g = global();
  std::unique_lock lock(g.mutex);
  if (g.installed) return false;
  g.installed = true;
  apply(g, std::move(config));
  return true;
}

bool enabled(Level level, std::string_view target) noexcept {
  Global& g = global();
  // Fast path: a level more verbose than anything the filter allows is rejected without taking the
  // lock.
  if (static_cast<int>(level) < g.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(g.mutex);
  return g.config.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit_impl(level, target, message, fields);
}

void emit_fields(Level level, std::string_view target, std::string_view message,
                 const std::vector<Field>& fields) {
  emit_impl(level, target, message, fields);
}

void flush() noexcept { std::fflush(stdout); }

// The span is pushed only when its level is enabled at construction; otherwise entered_ stays
// false and the destructor pops nothing. Names and values are copied into the span, so it does not
// depend on the caller's arguments.
Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
  if (!log::enabled(level, target)) return;
  OpenSpan span{std::string(name), {}};
  for (const auto& f : fields) span.fields.emplace_back(std::string(f.name), f.value);
  open_spans.push_back(std::move(span));
  entered_ = true;
}

Span::~Span() {
  if (entered_) open_spans.pop_back();
}

// Holds the global state saved at construction, plus the captured lines. The lines sit behind a
// shared pointer that the installed sink closure also holds.
struct Capture::State {
  Config config;
  Sink sink;
  Clock clock;
  int most_verbose;
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> lines =
      std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
};

// Saves the configuration, sink, clock and cached rank. It then installs the parsed filter (Info
// if unparsable), a sink that records lines without their trailing newline, and a clock fixed at
// now so timestamps are reproducible. Captures that overlap must end in reverse order, since each
// one restores what it saw at construction.
Capture::Capture(std::string_view filter, Format format, std::chrono::system_clock::time_point now)
    : previous_(new State) {
  Global& g = global();
  std::unique_lock lock(g.mutex);
  previous_->config = g.config;
  previous_->sink = g.sink;
  previous_->clock = g.clock;
  previous_->most_verbose = g.most_verbose.load();
  apply(g, Config{Filter::parse_or_info(filter), format, false});
  auto lines = previous_->lines;
  g.sink = [lines](std::string_view line) {
    std::lock_guard guard(lines->first);
    std::string_view trimmed = line;
    if (trimmed.ends_with('\n')) trimmed.remove_suffix(1);
    lines->second.emplace_back(trimmed);
  };
  g.clock = [now] { return now; };
}

// Restores all four saved pieces under the unique lock before freeing the saved state.
Capture::~Capture() {
  Global& g = global();
  std::unique_lock lock(g.mutex);
  g.config = previous_->config;
  g.sink = previous_->sink;
  g.clock = previous_->clock;
  g.most_verbose.store(previous_->most_verbose);
  delete previous_;
}

// Returns a copy taken under the buffer's lock, so logging can continue on other threads while the
// caller reads it.
std::vector<std::string> Capture::lines() const {
  std::lock_guard guard(previous_->lines->first);
  return previous_->lines->second;
}

void Capture::clear() {
  std::lock_guard guard(previous_->lines->first);
  previous_->lines->second.clear();
}

}  // namespace vrk_base::log
