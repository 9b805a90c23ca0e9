#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Structured logging: levelled events with a fixed message and ordered named
// fields, nested spans, a target filter, text or JSON lines on standard output.
namespace vrk_base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A pre-rendered value shown as is in text lines and as a JSON string
// (the display or debug form of a value that has no native field type).
struct Text {
  std::string text;
};

inline Text display(std::string text) { return Text{std::move(text)}; }

// Field values. Plain strings show quoted in text lines (raw in JSON), like
// any text value recorded as a string; `Text` shows unquoted.
using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, float, double, std::string, Text>;

struct Field {
  std::string_view name;
  FieldValue value;

  template <class T>
  Field(std::string_view field_name, T&& v) : name(field_name), value(convert(std::forward<T>(v))) {}

 private:
  template <class T>
  static FieldValue convert(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
      return v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<U>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<U, Text>) {
      return std::forward<T>(v);
    } else {
      static_assert(std::is_convertible_v<T, std::string_view>, "unsupported log field type");
      return std::string(std::string_view(v));
    }
  }
};

// Which events pass: a default level and per-target directives. A directive
// for target `t` also covers `t::module`; the longest matching one wins.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::optional<Level> default_level) : default_(default_level) {}

  // "debug", or "info,vrk_compiler=debug,vrk_elf=off"; nullopt if unparsable.
  static std::optional<Filter> parse(std::string_view spec);
  // Parse or fall back to "info".
  static Filter parse_or_info(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (for the fast check).
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nullopt: off
  };
  std::optional<Level> default_ = Level::Info;  // nullopt: off
  std::vector<Directive> directives_;
};

enum class Format : std::uint8_t { Text, Json };

struct Config {
  Filter filter;
  Format format = Format::Text;
  bool color = false;
};

// Installs the global configuration once; later calls change nothing and
// return false.
bool install(Config config);

// Cheap check, done before any field is formatted.
bool enabled(Level level, std::string_view target) noexcept;

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
void emit_fields(Level level, std::string_view target, std::string_view message,
                 const std::vector<Field>& fields);

void flush() noexcept;

// An open span: events on this thread carry it while it lives. A span whose
// level is disabled is not recorded.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

// Test support: while alive, lines go to `lines()` instead of standard
// output, with the given filter and format, colours off and a fixed
// timestamp. Restores the previous state when destroyed.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace", Format format = Format::Text,
                   std::chrono::system_clock::time_point now = {});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  void clear();

 private:
  struct State;
  State* previous_;
};

}  // namespace vrk_base::log

// Events. Fields are `{"name", value}` pairs, formatted only when the event
// is enabled:
//   VRK_DEBUG("vrk_exchange", "assembled multicast exchange", {"sender", s}, {"count", n});
#define VRK_EVENT(level, target, message, ...)                                   \
  do {                                                                            \
    if (::vrk_base::log::enabled((level), (target)))                              \
      ::vrk_base::log::emit((level), (target), (message), {__VA_ARGS__});         \
  } while (0)
#define VRK_TRACE(target, message, ...) \
  VRK_EVENT(::vrk_base::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VRK_DEBUG(target, message, ...) \
  VRK_EVENT(::vrk_base::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VRK_INFO(target, message, ...) \
  VRK_EVENT(::vrk_base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
